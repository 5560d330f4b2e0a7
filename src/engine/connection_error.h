#pragma once
#include <stdexcept>
#include <string>

namespace tarnix {

// A failure inside a connection attempt; what() is one connection error code such as
// "CONFIG_INVALID", "PORT_OCCUPIED" or "REMOTE_UNREACHABLE".
class ConnectionError : public std::runtime_error {
public:
    explicit ConnectionError(const std::string& code)
        : std::runtime_error(code) {}
};

} // namespace tarnix
