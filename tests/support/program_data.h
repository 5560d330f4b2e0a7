#pragma once
// A data folder for the program binary (tests/support/program_process.h) as a user would have it:
// one custom node for a v2ray peer on loopback, written through the program's own stores, the
// user's own proxy in the registry stand-in, and the evidence (logs, final stores) kept in the
// test's artifact folder on every path out of the test.
#include "core/preferences_store.h"
#include "engine/connection_provider.h"
#include "nodes/config_template.h"
#include "nodes/custom_server_store.h"
#include "nodes/server_node.h"
#include "platform/clock.h"
#include "platform/json_file_registry.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/core_rig.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <optional>

namespace tarnix::testkit {

// What the home page logs once its automatic connect has succeeded.
inline const QString kAutoConnectedLine = QStringLiteral("自动连接成功");

// The program's log files and its final stores, on every path out of the test (declared before the
// program, so that they are copied once it has ended). prefix: before each name, for tests with
// several cases.
struct KeepEvidence {
    QString dataDir;
    QString prefix;
    ~KeepEvidence() {
        const QDir logs(dataDir + QStringLiteral("/logs"));
        for (const QString& file : logs.entryList(QDir::Files))
            keep(logs.filePath(file), prefix + QStringLiteral("log-") + file);
        keep(dataDir + QStringLiteral("/registry.json"), prefix + QStringLiteral("registry.json"));
        keep(dataDir + QStringLiteral("/preferences.json"), prefix + QStringLiteral("preferences.json"));
    }
};

inline QString logText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A vmess share link for the peer, in the usual base64 form, as the user would have pasted it.
inline QString shareLinkFor(quint16 port) {
    const QJsonDocument doc(QJsonObject{{QStringLiteral("v"), QStringLiteral("2")},
                                        {QStringLiteral("ps"), QStringLiteral("loopback peer")},
                                        {QStringLiteral("add"), QStringLiteral("127.0.0.1")},
                                        {QStringLiteral("port"), QString::number(port)},
                                        {QStringLiteral("id"), kPeerUuid},
                                        {QStringLiteral("aid"), QStringLiteral("0")},
                                        {QStringLiteral("net"), QStringLiteral("tcp")},
                                        {QStringLiteral("type"), QStringLiteral("none")},
                                        {QStringLiteral("tls"), QString()}});
    return QStringLiteral("vmess://") + QString::fromLatin1(doc.toJson(QJsonDocument::Compact).toBase64());
}

// The data folder of a first start with the auto-connect switch as given and one custom node,
// written through the program's own stores; the user's own proxy in the registry stand-in.
inline bool seedDataFolder(const QString& dataDir, const nlohmann::ordered_json& templ, quint16 peerPort,
                           bool autoConnect = true) {
    if (!QDir().mkpath(dataDir))
        return false;
    PreferencesStore preferences(dataDir + QStringLiteral("/preferences.json"));
    if (!preferences.setBool(QString::fromLatin1(ConnectionProvider::kAutoConnectKey), autoConnect))
        return false;
    const platform::Clock& clock = platform::defaultClock();
    NodeIdGenerator ids(clock);
    CustomServerStore store(preferences, nullptr, clock, ids);
    CustomServerStore::Json record = CustomServerStore::Json::object();
    record["id"] = store.makeNodeId(QStringLiteral("custom")).toStdString();
    record["name"] = "loopback peer";
    record["protocol"] = "vmess";
    record["shareLink"] = shareLinkFor(peerPort).toStdString();
    record["ip"] = "127.0.0.1";
    record["port"] = peerPort;
    record["ping"] = 80;
    record["addedTime"] = NodeTimestamp(clock.now()).toIsoText().toStdString();
    record["v2rayConfig"] = customConfigFor(templ, peerPort);
    await(store.saveCustomServers({record}));
    platform::JsonFileRegistry registry(QString(dataDir + QStringLiteral("/registry.json")).toStdString());
    resetProxyValues(registry, kUserProxy);
    return proxyValuesIn(registry) == kUserProxy;
}

// A private HOME whose data folder holds one custom node for a v2ray peer on loopback; whatever the
// client asks the peer for, the peer takes it to the local web server, the program's own
// connectivity check included.
struct PeerHome {
    corekit::Generate204Server web;
    std::unique_ptr<corekit::V2rayPeer> peer;
    QTemporaryDir home;
    QString dataDir = home.filePath(QStringLiteral(".local/share/Tarnix"));
    QString registryFile = dataDir + QStringLiteral("/registry.json");
    QString preferencesFile = dataDir + QStringLiteral("/preferences.json");
    QString logFile = dataDir + QStringLiteral("/logs/tarnix.log");

    // Starts the peer and writes the data folder; answers what failed, or nothing.
    std::optional<QString> seed(bool autoConnect = true) {
        if (!web.isListening() || !home.isValid())
            return QStringLiteral("no web server or home folder");
        QString error;
        peer = corekit::V2rayPeer::start(corekit::vmessInbound(kPeerUuid), &error,
                                         {{"redirect", "127.0.0.1:" + std::to_string(web.port())}});
        if (!peer)
            return error;
        const nlohmann::ordered_json templ = await(ConfigTemplate::load());
        if (!seedDataFolder(dataDir, templ, peer->port(), autoConnect))
            return QStringLiteral("the data folder could not be written");
        return std::nullopt;
    }
};

} // namespace tarnix::testkit
