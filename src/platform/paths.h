#pragma once
#include <QString>
#include <filesystem>

namespace tarnix::platform {

// The program's data folder (preferences, registry stand-in, logs); created on first use.
// Tests get a private one through their private HOME.
QString dataDir();

// The folder of the running executable.
QString executableDir();

// A path as the system's own calls take it: UTF-16 on Windows, the bytes of the file name here
// (QFile::encodeName would give the ANSI code page on Windows, which cannot hold most names).
std::filesystem::path nativePath(const QString& path);

} // namespace tarnix::platform
