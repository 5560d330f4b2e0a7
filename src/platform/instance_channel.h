#pragma once
// Where the one program of a data folder answers a later start (a local socket here, a named pipe
// on Windows), and whether the far end of such a connection is this user's. Paths are in the
// system's own form: UTF-16 on Windows, bytes here.
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnix::platform {

// The key of a data folder in the names of its per-user lock and channel: the first 24 hex digits
// of the SHA-256 of the folder's path as UTF-8.
std::string folderKey(const std::filesystem::path& folder);

// The names the channel of a data folder may have, as a local server listens on them.
struct ChannelNames {
    // Here "<folder>/run/tarnix.sock", empty where that path does not fit a socket's address; on
    // Windows the one pipe name "tarnix-<key>".
    std::string own;
    // Here "tarnix-<key>.sock" in the user's runtime folder, empty without one (or where it would
    // not fit either); on Windows empty.
    std::string shared;
};
ChannelNames channelNames(const std::filesystem::path& dataFolder,
                          const std::filesystem::path& runtimeFolder);

// The longest socket path this system takes, in bytes.
std::size_t longestSocketPath();

// Whether the process at the far end of a connected local socket (its descriptor, or the pipe's
// handle on Windows) runs as this user.
bool peerIsThisUser(std::intptr_t descriptor);

} // namespace tarnix::platform
