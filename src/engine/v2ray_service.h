#pragma once
#include "core/attempt.h"
#include "engine/v2ray_status.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

namespace tarnix {

class PreferencesStore;
class ServerGroupSource;
class CoreNetwork;
class CoreConfigBuilder;
class ServerGroupChooser;
class CoreStatsMonitor;
namespace platform {
class CommandRunner;
class DnsCache;
class Clock;
} // namespace platform

// Timings of the core service; tests shorten them.
struct V2RayTimings {
    using ms = std::chrono::milliseconds;
    ms restartPause{1000};     // after stopping a running core before a new start
    ms portSettle{2000};       // after launching, before probing the local ports
    ms readySettle{2000};      // after the ports listen, before the remote check
    ms portProbeTimeout{2000}; // connect time-out of one port probe
    ms durationTick{1000};
    ms statsFirstDelay{5000};
    ms statsInterval{10000};
    ms statsTimeout{10000};     // one statistics query
    ms coreStartTimeout{10000}; // until the launched process runs
    ms stopCheckInterval{1000};
    ms stopExitWait{100};    // how long each stop check waits for the exit code
    ms commandTimeout{5000}; // taskkill and the DNS flush
    ms usageTimeout{5000};   // the usage query of one server group
};

// Collaborators; any left empty takes the program's default.
struct V2RayDeps {
    PreferencesStore* store = nullptr;
    ServerGroupSource* groups = nullptr; // none: no server groups
    CoreNetwork* network = nullptr;
    platform::CommandRunner* commands = nullptr;
    platform::DnsCache* dns = nullptr;
    platform::Clock* clock = nullptr;
    QString corePath;     // empty: "xray/xray" (".exe" on Windows) beside the executable
    QString templatePath; // empty: the bundled template
};

// Runs the Xray core for one connection at a time: builds its configuration, starts it with the
// configuration on standard input, waits until both local inbounds listen and a check through the
// HTTP inbound passes, then publishes the connected time and the traffic statistics. A start never
// fails to its caller: it answers false after cleaning up.
class V2RayService : public QObject {
    Q_OBJECT
public:
    using Timings = V2RayTimings;
    using Deps = V2RayDeps;

    static constexpr quint16 socksPort = 7898;
    static constexpr quint16 httpPort = 7899;
    static constexpr int defaultApiPort = 10085;

    static V2RayService& instance();
    explicit V2RayService(Deps deps = {}, Timings timings = {}, QObject* parent = nullptr);
    ~V2RayService() override;

    // The node sources hand in the server groups once they exist.
    void setServerGroupSource(ServerGroupSource* groups);

    // Standard road (a Cloudflare-test node): the template filled with the node and a server group.
    QCoro::Task<bool> startStandard(bool globalProxy, QString ip, QString name, int port);
    // Custom road: the node's own stored configuration.
    QCoro::Task<bool> startWithCustomConfig(bool globalProxy, nlohmann::ordered_json config);
    // Runs the stop sequence; never fails. A stop while one is under way waits for that one.
    QCoro::Task<void> stop();

    V2RayStatus lastStatus() const { return m_lastStatus; }
    bool isRunning() const { return m_running; }
    std::optional<int> apiPort() const { return m_apiPort; }
    // Why the last start failed when no node is to blame: another program held its local ports
    // (PortOccupiedError), or the core could not run at all (CoreUnavailableError). Null when that
    // start got past these checks (or has not reached them).
    std::exception_ptr localFailure() const { return m_localFailure; }
    QString corePath() const;

    // One statistics query now, if the core runs.
    QCoro::Task<void> refreshTrafficStats();
    // Flushes the system's DNS cache; never fails.
    QCoro::Task<void> flushDns();

    // The configuration builders (also used by the start).
    QCoro::Task<nlohmann::ordered_json> buildConfig(bool globalProxy, QString ip, QString name, int port);
    QCoro::Task<nlohmann::ordered_json> buildCustomConfig(nlohmann::ordered_json config, bool globalProxy);

    CoreConfigBuilder& builder() { return *m_builder; }
    ServerGroupChooser& chooser() { return *m_chooser; }

    // Reads the statistics answer of the core and publishes the new totals and speeds.
    void parseTrafficStats(const QString& text);

Q_SIGNALS:
    // The status stream: every published snapshot, in order.
    void statusChanged(const tarnix::V2RayStatus& status);
    // A core process has ended. requested: a stop sequence had let go of it (a stop, or the restart
    // of a start); otherwise it ended by itself. Queued after the disconnected status.
    void coreExited(int exitCode, bool requested);

private:
    struct Impl;
    friend struct Impl;
    void publishStatus(const V2RayStatus& status);
    QCoro::Task<bool> start(QString mode,
                            std::function<QCoro::Task<nlohmann::ordered_json>(V2RayService&)> builder);
    QCoro::Task<bool> launchCore(nlohmann::ordered_json config, Attempt attempt);
    QCoro::Task<bool> testRemoteConnection();
    void onCoreExit(int exitCode, Attempt core);
    void publishExit(int exitCode, bool requested, bool publish = true);

    Deps m_deps;
    Timings m_timings;
    std::unique_ptr<CoreNetwork> m_ownNetwork;
    std::unique_ptr<ServerGroupChooser> m_chooser;
    std::unique_ptr<CoreConfigBuilder> m_builder;
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<CoreStatsMonitor> m_stats;
    V2RayStatus m_lastStatus;
    bool m_running = false;
    std::optional<int> m_apiPort;
    std::exception_ptr m_localFailure;
};

} // namespace tarnix
