#pragma once
// Lines about setting up and running the core, whichever part of the engine writes them.
#include "core/tagged_log.h"

namespace tarnix {

inline const TaggedLog& coreLog() {
    static const TaggedLog log(QStringLiteral("V2RayService"));
    return log;
}

} // namespace tarnix
