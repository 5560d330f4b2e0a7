#pragma once
// Whole-file writes that a kill, a crash or a power cut cannot tear: every file the program rewrites
// whole (the preferences, the registry stand-in, the record of started processes, the desktop's
// auto-start entry) is replaced through this one function. Paths are in the system's own form:
// UTF-16 on Windows, bytes here.
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnix::platform {

// Replaces the file at path by bytes, so that afterwards, whatever ends the program or the machine,
// the file holds its old content or the new one, whole. The bytes go into copy (created, or emptied
// when it is there, readable by the user only), which is flushed to the disk and renamed over the
// file; the rename itself reaches the disk too (here the folder is flushed, Windows moves with
// write-through). Answers an empty text once the new content is in place; else what failed, with
// the file as it was and the copy removed. The caller keeps other writers of the file away.
std::string replaceFileDurably(const std::filesystem::path& path, std::string_view bytes,
                               const std::filesystem::path& copy);

// A path as UTF-8 text, for messages.
std::string pathText(const std::filesystem::path& path);

} // namespace tarnix::platform
