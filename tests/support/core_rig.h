#pragma once
// A real core behind the shim, a v2ray vmess peer and a /generate_204 server on loopback, with the
// system proxy on an in-memory registry: everything a connection needs, nothing of the machine's.
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "engine/connection_provider.h"
#include "engine/core_network.h"
#include "engine/proxy_service.h"
#include "engine/v2ray_service.h"
#include "nodes/config_template.h"
#include "platform/json_file_registry.h"
#include "support/await.h"
#include "support/connection_fixture.h"
#include "support/core_kit/core_kit.h"
#include "support/platform_fakes/fake_registry.h"
#include "support/platform_fakes/recording_command_runner.h"
#include "support/proxy_fixture.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <optional>
#include <sys/types.h>
#include <unistd.h>

namespace tarnix::testkit {

inline const QString kPeerUuid = QStringLiteral("7c2b3f6e-3a51-4d0c-9c55-2f3e4a6b8d01");

// The template with the peer as its "proxy" outbound: what a custom node carries.
inline nlohmann::ordered_json customConfigFor(const nlohmann::ordered_json& templ, quint16 peerPort) {
    nlohmann::ordered_json config = templ;
    nlohmann::ordered_json outbound = {
        {"tag", "proxy"},
        {"protocol", "vmess"},
        {"settings",
         {{"vnext", nlohmann::ordered_json::array(
                        {{{"address", "127.0.0.1"},
                          {"port", peerPort},
                          {"users", nlohmann::ordered_json::array(
                                        {{{"id", kPeerUuid.toStdString()}, {"alterId", 0}}})}}})}}}};
    auto& outbounds = config["outbounds"];
    bool replaced = false;
    for (auto& o : outbounds) {
        if (o.value("tag", "") == "proxy") {
            o = outbound;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        outbounds.insert(outbounds.begin(), outbound);
    return config;
}

// A core file at dir/xray/xray that cannot run as the row asks: "missing" (none there), "not
// executable" (a file without execute permission) or "not a program" (executable, but not one the
// system can start). Answers its path.
inline QString placeUnusableCore(const QString& dir, const QString& kind) {
    const QString path = dir + QStringLiteral("/xray/xray");
    QDir().mkpath(dir + QStringLiteral("/xray"));
    if (kind == QLatin1String("missing"))
        return path;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(QByteArrayLiteral("\x7f"
                                 "ELF not really\n"));
    file.close();
    QFileDevice::Permissions mode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (kind == QLatin1String("not a program"))
        mode |= QFileDevice::ExeOwner;
    file.setPermissions(mode);
    return path;
}

// Cores are recognised in one place, the kit's: by their run command line, never by name.
using corekit::coreChildPids;

struct CoreRig {
    QTemporaryDir dir;
    fakes::FakeRegistry registry;
    fakes::RecordingCommandRunner commands;
    CountingDnsCache dns;
    PreferencesStore store{dir.filePath(QStringLiteral("preferences.json"))};
    corekit::Generate204Server web;
    std::unique_ptr<corekit::V2rayPeer> peer;
    std::unique_ptr<HttpService> http;
    std::unique_ptr<CoreNetwork> network;
    std::unique_ptr<ProxyService> proxy;
    // The stand-in's own file registry, "registry.json" in the rig's folder, for tests that read
    // the values as the machine's stand-in keeps them.
    platform::JsonFileRegistry fileRegistry{dir.filePath(QStringLiteral("registry.json")).toStdString()};
    platform::Registry* proxyRegistry = &registry; // the machine's stand-in in the crash test
    ProxyTimings proxyTimings;
    QString corePath = corekit::shimPath(); // where the core service looks for its core
    std::unique_ptr<V2RayService> core;
    StaticServerList list;
    RecordingContext context{&list};
    std::unique_ptr<ConnectionProvider> provider;
    QString error;

    // The core service's timings; a test may change them before start().
    V2RayTimings coreTimings = rigCoreTimings();

    static V2RayTimings rigCoreTimings() {
        V2RayTimings t;
        t.restartPause = std::chrono::milliseconds(200);
        // The core is probed once after this settle; the shim (Python, then v2ray) can take well over
        // a second to listen on a loaded machine, so keep the program's own settle here.
        t.portSettle = std::chrono::milliseconds(2000);
        t.readySettle = std::chrono::milliseconds(300);
        // The core ends at SIGTERM in a few milliseconds; the program's two 1 s exit checks (and
        // the SIGKILL after them) are the core service's own subject, not a connection's.
        t.stopCheckInterval = std::chrono::milliseconds(250);
        t.stopExitWait = std::chrono::milliseconds(250);
        t.statsFirstDelay = std::chrono::milliseconds(60000);
        return t;
    }

    bool start(ConnectionTimings connectionTimings = {}) {
        peer = corekit::V2rayPeer::start(corekit::vmessInbound(kPeerUuid), &error);
        if (!peer || !web.isListening())
            return false;
        http = std::make_unique<HttpService>(HttpService::Timings{}, QUrl(web.url()));
        network = makeCoreNetwork(*http);
        proxy = std::make_unique<ProxyService>(*proxyRegistry, commands, dns, proxyTimings);
        core = std::make_unique<V2RayService>(
            V2RayDeps{&store, nullptr, network.get(), &commands, &dns, nullptr, corePath, {}}, coreTimings);
        connectionTimings.notifyDebounce = std::chrono::milliseconds(50);
        provider = std::make_unique<ConnectionProvider>(
            ConnectionDeps{core.get(), proxy.get(), &store, nullptr}, connectionTimings);
        provider->attachContext(&context);
        return true;
    }

    ServerNode customNode(const nlohmann::ordered_json& templ, int ping = 80) const {
        ServerNode n = node(QStringLiteral("custom_e2e"), ping);
        n.isCustom = true;
        n.protocol = QStringLiteral("vmess");
        n.v2rayConfig = customConfigFor(templ, peer->port());
        return n;
    }

    // The managed values, their backups and our mark, as the given registry holds them.
    static RegState stateOf(platform::Registry& r) {
        RegState s;
        for (const std::string base : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
            for (const std::string& name : {base, base + "_bak"}) {
                if (auto v = r.read(ProxyService::kSettingsKey, name))
                    s[name] = *v;
            }
        }
        if (auto v = r.read(ProxyService::kSettingsKey, ProxyService::kAppliedMarker))
            s[ProxyService::kAppliedMarker] = *v;
        return s;
    }

    RegState state() const {
        RegState s;
        for (const auto& name : registry.names(ProxyService::kSettingsKey))
            s[name] = *registry.get(ProxyService::kSettingsKey, name);
        return s;
    }
};

// For the child processes of the cross-process tests: the rig, on the machine's registry stand-in,
// started and connected to a custom node of the template. Answers what failed, or nothing.
inline std::optional<QString> connectOnMachineRegistry(CoreRig& rig) {
    const nlohmann::ordered_json templ = await(ConfigTemplate::load());
    rig.proxyRegistry = &platform::defaultRegistry();
    if (!rig.start())
        return QStringLiteral("start: ") + rig.error;
    rig.list.nodes = {rig.customNode(templ)};
    try {
        if (!await(rig.provider->connect()))
            return QStringLiteral("the connect was refused");
    } catch (const std::exception& e) {
        return QStringLiteral("connect: ") + QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

// The status of one GET of url through the core's HTTP inbound 127.0.0.1:7899; -1 when no answer
// comes within 20 s.
inline int statusThroughLocalProxy(const QString& url) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 7899));
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(15000);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    if (!reply->isFinished() && !done.wait(20000))
        return -1;
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Writes a marker file for a parent process whole: aside first, then renamed into place.
inline bool writeMarker(const QString& path, const QByteArray& text) {
    QFile out(path + QStringLiteral(".tmp"));
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size())
        return false;
    out.close();
    return QFile::rename(path + QStringLiteral(".tmp"), path);
}

} // namespace tarnix::testkit
