/*
 * Turns a data folder into the socket paths where its running program can be reached, and checks
 * which user is at the far end of a connection. The folder's path goes through the SHA-256 written
 * out here, and the shortened digest names the socket in the runtime folder. channelNames builds
 * both candidates and leaves a name empty when it does not fit a socket address, so a caller has
 * to test each one before use.
 */
#include "platform/instance_channel.h"

#include <array>
#include <cmath>

namespace tarnix::platform {

namespace {

std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

// The fractional part of a root of a prime, as 32 bits: SHA-256's constants.
std::uint32_t rootBits(int prime, int degree) {
    const auto value = static_cast<long double>(prime);
    const long double root = degree == 2 ? std::sqrt(value) : std::cbrt(value);
    // Scaling the fraction by 2^32 and cutting off the rest keeps its first 32 bits: the square
    // root of 2 leaves 0.41421356..., which becomes 0x6a09e667.
    return std::uint32_t((root - std::floor(root)) * 4294967296.0L);
}

struct Constants {
    std::array<std::uint32_t, 8> initial{};
    std::array<std::uint32_t, 64> round{};
    Constants() {
        int found = 0;
        // Walks the first 64 primes, 2 to 311. The first eight, 2 to 19, also give the initial
        // state from their square roots.
        for (int n = 2; found < 64; ++n) {
            bool prime = true;
            for (int d = 2; d * d <= n; ++d)
                prime = prime && n % d != 0;
            if (!prime)
                continue;
            if (found < 8)
                initial[std::size_t(found)] = rootBits(n, 2);
            round[std::size_t(found++)] = rootBits(n, 3);
        }
    }
};

std::array<std::uint8_t, 32> sha256(const std::string& data) {
    static const Constants c;
    std::array<std::uint32_t, 8> h = c.initial;
    std::string message = data;
    message += char(0x80);
    // Stops eight bytes short of a full block, which the length then fills. Three bytes of input
    // grow to 56 and end as one block of 64; 56 bytes of input already need a second block.
    while (message.size() % 64 != 56)
        message += char(0);
    const std::uint64_t bits = std::uint64_t(data.size()) * 8;
    for (int i = 7; i >= 0; --i)
        message += char((bits >> (i * 8)) & 0xff);
    for (std::size_t block = 0; block < message.size(); block += 64) {
        std::array<std::uint32_t, 64> w{};
        for (std::size_t i = 0; i < 16; ++i)
            for (std::size_t b = 0; b < 4; ++b)
                w[i] = (w[i] << 8) | std::uint8_t(message[block + i * 4 + b]);
        for (std::size_t i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::array<std::uint32_t, 8> v = h;
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
            const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const std::uint32_t t1 = v[7] + s1 + choice + c.round[i] + w[i];
            const std::uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
            const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            // The new array is complete before it is assigned, so every element is computed from
            // the previous round's values.
            v = {t1 + s0 + majority, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
        }
        for (std::size_t i = 0; i < 8; ++i)
            h[i] += v[i];
    }
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i)
        out[i] = std::uint8_t(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

} // namespace

std::string folderKey(const std::filesystem::path& folder) {
    const std::u8string text = folder.u8string();
    const auto digest = sha256(std::string(text.begin(), text.end()));
    static const char kHex[] = "0123456789abcdef";
    std::string key;
    // Twelve bytes give 24 digits. Programs that use another count would compute another name and
    // not find each other.
    for (std::size_t i = 0; i < 12; ++i) {
        key += kHex[digest[i] >> 4];
        key += kHex[digest[i] & 15];
    }
    return key;
}

} // namespace tarnix::platform

// The Windows side is in win/win_instance_channel.cpp.
#if !defined(_WIN32)

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tarnix::platform {

std::size_t longestSocketPath() {
    // One byte is kept for the terminating zero.
    return sizeof(sockaddr_un::sun_path) - 1;
}

ChannelNames channelNames(const std::filesystem::path& dataFolder,
                          const std::filesystem::path& runtimeFolder) {
    ChannelNames names;
    const std::string own = (dataFolder / "run" / "tarnix.sock").native();
    if (own.size() <= longestSocketPath())
        names.own = own;
    if (!runtimeFolder.empty()) {
        const std::string shared = (runtimeFolder / ("tarnix-" + folderKey(dataFolder) + ".sock")).native();
        if (shared.size() <= longestSocketPath())
            names.shared = shared;
    }
    return names;
}

bool peerIsThisUser(std::intptr_t descriptor) {
    ucred peer{};
    socklen_t size = sizeof peer;
    // A failed query or an answer of another size counts as a stranger, so peer.uid is compared
    // only once it has been filled in.
    return ::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == ::geteuid();
}

} // namespace tarnix::platform

#endif // !_WIN32
