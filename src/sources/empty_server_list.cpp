#include "sources/empty_server_list.h"

// The class lives in its header; this file gives the node sources' library its first object.
