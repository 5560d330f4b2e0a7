#pragma once
#include <QtGlobal>

namespace tarnix {

// Whether anyone holds the TCP port on 127.0.0.1 now: a bind without any address reuse, so that a
// listener that shares its port with others (SO_REUSEPORT), one on every address and a port still
// closing all count as held. A core given such a port either fails to listen or shares the
// connections meant for it with a stranger.
bool isLocalPortHeld(quint16 port);

} // namespace tarnix
