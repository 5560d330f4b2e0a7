#pragma once
#include <QString>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarnix {

// A failure inside a connection attempt; what() is one connection error code such as
// "CONFIG_INVALID", "PORT_OCCUPIED" or "REMOTE_UNREACHABLE".
class ConnectionError : public std::runtime_error {
public:
    explicit ConnectionError(const std::string& code)
        : std::runtime_error(code) {}
};

// "PORT_OCCUPIED": another program holds local ports the core listens on. Unlike every other
// failure this one is not the node's, so it names the ports for the user.
class PortOccupiedError : public ConnectionError {
public:
    explicit PortOccupiedError(std::vector<int> ports)
        : ConnectionError("PORT_OCCUPIED")
        , m_ports(std::move(ports)) {}
    const std::vector<int>& ports() const { return m_ports; }

private:
    std::vector<int> m_ports;
};

// The core itself cannot run: its file is missing, cannot be executed, or the system would not
// start it. No node would fare better, so the failure names the file that was looked for.
class CoreUnavailableError : public ConnectionError {
public:
    enum class Reason { missing, notExecutable, notStarted };
    CoreUnavailableError(Reason reason, QString path, QString detail = {})
        : ConnectionError("CONFIG_INVALID")
        , m_reason(reason)
        , m_path(std::move(path))
        , m_detail(std::move(detail)) {}
    Reason reason() const { return m_reason; }
    const QString& path() const { return m_path; }
    // The system's own words for a start that failed; empty otherwise.
    const QString& detail() const { return m_detail; }

private:
    Reason m_reason;
    QString m_path;
    QString m_detail;
};

// The busy ports a failure names; empty for every other failure.
inline std::vector<int> busyPortsOf(const std::exception& e) {
    const auto* occupied = dynamic_cast<const PortOccupiedError*>(&e);
    return occupied ? occupied->ports() : std::vector<int>{};
}

} // namespace tarnix
