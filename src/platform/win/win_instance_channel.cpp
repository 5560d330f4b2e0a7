/*
 * Derives the channel name from the data folder and checks that the process serving a pipe runs as
 * the same user as this one. The check goes from pipe handle to server pid, process token and SID;
 * a failure at any step counts as a different user.
 */
#include "platform/instance_channel.h"

#include <windows.h>

#include <vector>

namespace tarnix::platform {

namespace {

// The user of a process's token, copied out; empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // The size comes from the first call, since the variable-length SID is stored behind the
    // TOKEN_USER structure.
    std::vector<unsigned char> buffer(size);
    const bool read = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    if (!read)
        return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const DWORD length = ::GetLengthSid(user->User.Sid);
    const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
    // The SID pointer leads into buffer, so its bytes are copied before buffer is freed.
    return std::vector<unsigned char>(sid, sid + length);
}

} // namespace

std::size_t longestSocketPath() {
    return 256; // a pipe name; the folder never appears in it
}

ChannelNames channelNames(const std::filesystem::path& dataFolder, const std::filesystem::path&) {
    return {"tarnix-" + folderKey(dataFolder), {}};
}

bool peerIsThisUser(std::intptr_t descriptor) {
    ULONG pid = 0;
    if (!::GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(descriptor), &pid))
        return false;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return false;
    const auto peer = tokenUser(process);
    ::CloseHandle(process);
    const auto own = tokenUser(::GetCurrentProcess());
    // Two failed reads would compare equal as empty vectors, hence the test on own.
    return !own.empty() && peer == own;
}

} // namespace tarnix::platform
