#pragma once
#include <QString>

namespace tarnix::platform {

// The program's data folder (preferences, registry stand-in, logs); created on first use.
// Tests get a private one through their private HOME.
QString dataDir();

// The folder of the running executable.
QString executableDir();

} // namespace tarnix::platform
