// The shim's command line and its configuration rewriting for v2ray 4.34, and the fake core.
#include "support/core_kit/core_kit.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/types.h>

using namespace tarnix::corekit;

// Checks the shim from three sides: the configuration it writes for v2ray, what its commands print
// and return, and how its process behaves under signals and in the count of running cores. The
// configuration tests run from tables of rows, while the process tests start real children and
// wait for a port or an output line before they signal or count. The class has no fields, so tests
// pass nothing to each other and each picks its own ports and folders. Cores must be ended before
// a test returns, since coreChildPids() would otherwise see them in the next count.
Q_DECLARE_METATYPE(Json)

namespace {
// Malformed text throws here, so a typing error in a row cannot pass as a difference between
// configurations.
Json j(const char* text) {
    return Json::parse(text);
}

// Starts the shim as the program starts its core, with a SOCKS inbound on 127.0.0.1:socksPort.
bool startShimCore(QProcess& core, quint16 socksPort) {
    // Nobody reads the output, and a pipe that fills up could block the core. The environment is
    // left as the caller set it, which shimIgnoringTermNeedsKillAndTakesV2rayAlong relies on.
    core.setStandardOutputFile(QProcess::nullDevice());
    core.setStandardErrorFile(QProcess::nullDevice());
    core.start(shimPath(), {QStringLiteral("run"), QStringLiteral("-config"), QStringLiteral("stdin:")});
    if (!core.waitForStarted(10000))
        return false;
    core.write(QStringLiteral(R"({"inbounds": [{"listen": "127.0.0.1", "port": %1, "protocol": "socks",
                                                "settings": {"auth": "noauth"}}],
                                  "outbounds": [{"protocol": "freedom"}]})")
                   .arg(socksPort)
                   .toUtf8());
    const bool written = core.waitForBytesWritten(10000); // no event loop runs here to send it later
    // End of file tells the reader of "stdin:" that the configuration is complete. The channel is
    // closed even after a failed write, so the child is not left waiting for more.
    core.closeWriteChannel();
    return written;
}
} // namespace

class CoreKitShim : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rewrite_data();
    void rewrite();
    void configCheck_data();
    void configCheck();
    void statsQueryOnDeadPortFails();
    void placedCoreRunsFromItsFolder();
    void preparedCoreTwiceAtOnce();
    void fakeCoreIgnoringTermNeedsKill();
    void shimIgnoringTermNeedsKillAndTakesV2rayAlong();
    void fakeCoreListensCopiesStdinAndExits();
    void onlyTheRunCountsAsACore_data();
    void onlyTheRunCountsAsACore();
    void aCoreCountsFromItsStartToItsEnd();
};

void CoreKitShim::rewrite_data() {
    QTest::addColumn<Json>("input");
    QTest::addColumn<Json>("expected");

    QTest::newRow("api listen becomes inbound and rule")
        << j(R"({"api": {"tag": "api", "listen": "127.0.0.1:10085", "services": ["StatsService"]},
                "inbounds": [{"tag": "http", "port": 7899, "protocol": "http"}],
                "routing": {"rules": [{"type": "field", "outboundTag": "proxy", "network": "tcp"}]}})")
        << j(R"({"api": {"tag": "api", "listen": "127.0.0.1:10085", "services": ["StatsService"]},
                "inbounds": [{"tag": "api", "listen": "127.0.0.1", "port": 10085, "protocol": "dokodemo-door",
                              "settings": {"address": "127.0.0.1"}},
                             {"tag": "http", "port": 7899, "protocol": "http"}],
                "routing": {"rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"},
                                      {"type": "field", "outboundTag": "proxy", "network": "tcp"}]}})");
    // The missing tag becomes "api" and is added after the existing keys, and the absent inbounds
    // and routing are created to hold the one entry each needs.
    QTest::newRow("api without tag, config without inbounds or routing")
        << j(R"({"api": {"listen": "127.0.0.1:20001", "services": ["StatsService"]}})")
        << j(R"({"api": {"listen": "127.0.0.1:20001", "services": ["StatsService"], "tag": "api"},
                "inbounds": [{"tag": "api", "listen": "127.0.0.1", "port": 20001, "protocol": "dokodemo-door",
                              "settings": {"address": "127.0.0.1"}}],
                "routing": {"rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"}]}})");
    // An inbound and a rule for the tag already exist, so a second pair would only duplicate them;
    // the output must equal the input.
    QTest::newRow("separate api inbound and rule kept as they are")
        << j(R"({"api": {"tag": "api", "services": ["StatsService"]},
                "inbounds": [{"tag": "api", "listen": "127.0.0.1", "port": 10085, "protocol": "dokodemo-door",
                              "settings": {"address": "127.0.0.1"}}],
                "routing": {"rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"}]}})")
        << j(R"({"api": {"tag": "api", "services": ["StatsService"]},
                "inbounds": [{"tag": "api", "listen": "127.0.0.1", "port": 10085, "protocol": "dokodemo-door",
                              "settings": {"address": "127.0.0.1"}}],
                "routing": {"rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"}]}})");
    // The existing inbound on 10086 wins over the listen address with 10085: no second inbound
    // appears, and only the rule is added.
    QTest::newRow("separate api inbound gets its missing rule")
        << j(R"({"api": {"tag": "api", "listen": "127.0.0.1:10085", "services": ["StatsService"]},
                "inbounds": [{"tag": "api", "port": 10086, "protocol": "dokodemo-door"}]})")
        << j(R"({"api": {"tag": "api", "listen": "127.0.0.1:10085", "services": ["StatsService"]},
                "inbounds": [{"tag": "api", "port": 10086, "protocol": "dokodemo-door"}],
                "routing": {"rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"}]}})");
    // "type" is added after the keys the rule already has, and the rule that has one keeps its
    // place and order.
    QTest::newRow("rules without type get field, others untouched")
        << j(R"({"routing": {"domainStrategy": "AsIs", "rules": [
                  {"outboundTag": "direct", "domain": ["geosite:cn"]},
                  {"type": "field", "outboundTag": "block", "ip": ["geoip:private"]}]}})")
        << j(R"({"routing": {"domainStrategy": "AsIs", "rules": [
                  {"outboundTag": "direct", "domain": ["geosite:cn"], "type": "field"},
                  {"type": "field", "outboundTag": "block", "ip": ["geoip:private"]}]}})");
    // The path is copied as it is, while the host moves into the Host header, where ws settings
    // expect it. The old httpupgradeSettings stay beside the new object.
    QTest::newRow("httpupgrade becomes ws with host header")
        << j(R"({"outbounds": [{"tag": "proxy", "protocol": "vless", "streamSettings": {"network": "httpupgrade",
                "security": "tls", "httpupgradeSettings": {"path": "/up", "host": "h.example"}}}]})")
        << j(R"({"outbounds": [{"tag": "proxy", "protocol": "vless", "streamSettings": {"network": "ws",
                "security": "tls", "httpupgradeSettings": {"path": "/up", "host": "h.example"},
                "wsSettings": {"path": "/up", "headers": {"Host": "h.example"}}}}]})");
    // Only the network name changes, and xhttpSettings remain. The result is plain tcp rather than
    // the named transport, so client and server can talk only when both went through this
    // rewriting.
    QTest::newRow("xhttp and grpc become tcp, on inbounds too")
        << j(R"({"inbounds": [{"protocol": "vless", "streamSettings": {"network": "grpc"}}],
                "outbounds": [{"protocol": "vless", "streamSettings": {"network": "xhttp",
                               "xhttpSettings": {"path": "/x"}}}]})")
        << j(R"({"inbounds": [{"protocol": "vless", "streamSettings": {"network": "tcp"}}],
                "outbounds": [{"protocol": "vless", "streamSettings": {"network": "tcp",
                               "xhttpSettings": {"path": "/x"}}}]})");
    // Fields v2ray only ignores stay exactly as written, big numbers and key order included.
    const Json untouched = j(R"({"log": {"loglevel": "warning"}, "stats": {},
        "policy": {"levels": {"0": {"statsUserUplink": true}}, "system": {"statsOutboundUplink": true}},
        "inbounds": [{"tag": "socks", "port": 7898, "protocol": "socks",
                      "sniffing": {"enabled": true, "destOverride": ["http", "tls"], "routeOnly": true}}],
        "outbounds": [{"tag": "fragment", "protocol": "freedom", "settings": {"fragment":
                       {"packets": "tlshello", "length": "100-200", "interval": "10-20"}},
                       "streamSettings": {"sockopt": {"mark": 9007199254740993, "tcpKeepAliveIdle": 30}}},
                      {"tag": "proxy", "protocol": "vless", "settings": {"vnext": [{"address": "a", "port": 443,
                       "users": [{"id": "x", "flow": "xtls-rprx-vision", "encryption": "none"}]}]},
                       "streamSettings": {"network": "tcp", "security": "reality",
                                          "realitySettings": {"publicKey": "k", "fingerprint": "chrome"}}}]})");
    // The mark is 2^53 + 1, which a double would round to 9007199254740992, so a rewrite that
    // passes numbers through floating point fails here. The vision flow and REALITY also stay:
    // refusing them is the business of the check in configCheck, not of the rewrite.
    QTest::newRow("ignored fields stay") << untouched << untouched;
}

void CoreKitShim::rewrite() {
    QFETCH(Json, input);
    QFETCH(Json, expected);
    const auto out = rewrittenConfig(input);
    // Ends the row before the result is dereferenced when no configuration came back.
    QVERIFY(out);
    // Compares the printed text, so a failure shows what differs. Key order counts too, which is
    // why the rows put added keys exactly where the shim does.
    QCOMPARE(QString::fromStdString(out->dump(1)), QString::fromStdString(expected.dump(1)));
}

void CoreKitShim::configCheck_data() {
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("message"); // part of the output

    const QByteArray xrayStyle = R"({
      // the program's template carries comments
      "api": {"tag": "api", "listen": "127.0.0.1:10085", "services": ["StatsService"]}, /* and these */
      "stats": {},
      "dns": {"servers": ["1.1.1.1", {"address": "8.8.8.8", "domains": ["geosite:geolocation-!cn"],
               "expectIPs": ["geoip:ru"], "skipFallback": true}]},
      "inbounds": [{"tag": "http", "listen": "127.0.0.1", "port": 7899, "protocol": "http"}],
      "outbounds": [{"tag": "proxy", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"}],
      "routing": {"rules": [
        {"outboundTag": "direct", "domain": ["geosite:cn", "geosite:geolocation-cn", "geosite:ir",
                                             "geosite:ru", "geosite:private", "geosite:category-ads-all"]},
        {"outboundTag": "direct", "ip": ["geoip:cn", "geoip:ir", "geoip:ru", "geoip:private", "geoip:in"]}]}
    })";
    // Accepted only if the comments are tolerated, the rules without a type are completed and each
    // geosite and geoip code named here is found.
    QTest::newRow("xray style with geo rules") << xrayStyle << true << "Configuration OK";
    // The message must name the code, so that the user can tell which rule is at fault.
    QTest::newRow("unknown geosite code") << QByteArray(R"({"routing": {"rules": [
        {"outboundTag": "direct", "domain": ["geosite:nowhere"]}]}})")
                                          << false << "nowhere";
    QTest::newRow("protocol v2ray lacks")
        << QByteArray(R"({"outbounds": [{"protocol": "hysteria2"}]})") << false << "hysteria2";
    // The rest of the outbound is filled in, so that the refusal is for REALITY and not for a
    // missing server or user. Ignoring it would mean connecting without the security that was
    // asked for.
    QTest::newRow("reality v2ray would ignore")
        << QByteArray(R"({"outbounds": [{"tag": "proxy", "protocol": "vless", "settings": {"vnext": [
             {"address": "127.0.0.1", "port": 443, "users": [{"id": "a3482e88-686a-4a58-8126-99c9df64b7bf",
              "encryption": "none"}]}]}, "streamSettings": {"network": "tcp", "security": "reality",
              "realitySettings": {"publicKey": "k", "serverName": "s.example"}}}]})")
        << false << "REALITY";
    QTest::newRow("vision flow v2ray would ignore")
        << QByteArray(R"({"outbounds": [{"tag": "proxy", "protocol": "vless", "settings": {"vnext": [
             {"address": "127.0.0.1", "port": 443, "users": [{"id": "a3482e88-686a-4a58-8126-99c9df64b7bf",
              "encryption": "none", "flow": "xtls-rprx-vision"}]}]}}]})")
        << false << "xtls-rprx-vision";
    // Cut off in the middle of an array, so parsing itself fails; the next row parses well but has
    // an array at the top.
    QTest::newRow("broken json") << QByteArray(R"({"outbounds": [)") << false << "invalid JSON";
    QTest::newRow("not an object") << QByteArray("[1, 2]") << false << "not a JSON object";
}

// Each configuration is checked twice, once from stdin and once from a file, and both runs must
// give the same verdict and contain the row's message.
void CoreKitShim::configCheck() {
    QFETCH(QByteArray, config);
    QFETCH(bool, accepted);
    QFETCH(QString, message);
    // Both spellings of the check: `run -test -config stdin:` and `-test -c FILE` without a command.
    const ShimResult viaStdin = runShim(
        {QStringLiteral("run"), QStringLiteral("-test"), QStringLiteral("-config"), QStringLiteral("stdin:")},
        config);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("c.json")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(config);
    // Closing flushes the text to disk before the shim opens the file.
    file.close();
    const ShimResult viaFile = runShim({QStringLiteral("-test"), QStringLiteral("-c"), file.fileName()});
    for (const ShimResult& r : {viaStdin, viaFile}) {
        // Both streams are joined, so the message may appear on either.
        const QString text = QString::fromUtf8(r.out + r.err);
        QVERIFY2((r.exitCode == 0) == accepted, qPrintable(text));
        // -1 differs from 0, so on a refused row the check above would count a run that did not
        // end by itself as a proper refusal.
        QVERIFY2(r.exitCode != -1, "the check must end by itself");
        QVERIFY2(text.contains(message), qPrintable(text));
        // Python prints "Traceback" for an uncaught exception, which also exits with a code other
        // than 0 and may even contain the expected word. A refusal has to be a message, not a
        // crash.
        QVERIFY2(!text.contains(QLatin1String("Traceback")), qPrintable(text));
    }
}

void CoreKitShim::statsQueryOnDeadPortFails() {
    // A port just found free has no listener, so the connection is refused.
    const quint16 port = freePort();
    const ShimResult r = runShim({QStringLiteral("api"), QStringLiteral("statsquery"),
                                  QStringLiteral("--server=127.0.0.1:%1").arg(port)});
    // Greater than 0 excludes both success and the -1 of a run that did not end by itself.
    QVERIFY(r.exitCode > 0);
    QVERIFY(r.out.isEmpty()); // nothing a caller could take for statistics
    QVERIFY2(r.err.contains("failed to query stats"), r.err.constData());
}

void CoreKitShim::placedCoreRunsFromItsFolder() {
    // Where the program looks for its core: <dir>/xray/xray, replaceable by the fake one.
    QTemporaryDir dir;
    QVERIFY(placeCore(dir.path(), shimPath()));
    const QString core = dir.filePath(QStringLiteral("xray/xray"));
    QProcess p;
    // Started through the link in the temporary folder, so this also shows that the shim finds
    // v2ray when called by another path.
    p.start(core, {QStringLiteral("version")});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(p.readAllStandardOutput().contains("V2Ray 4."));
    // The link to the shim is still there, so placing the fake core has to replace it rather than
    // fail on an existing name.
    QVERIFY(placeCore(dir.path(), fakeCorePath()));
    QCOMPARE(QFileInfo(core).symLinkTarget(), QFileInfo(fakeCorePath()).absoluteFilePath());
}

// Two tests that need the program's core stand-in may put it beside the binary at the same moment:
// both succeed, and the one link there is the shim.
void CoreKitShim::preparedCoreTwiceAtOnce() {
    const QString tool = QStringLiteral(TARNIX_SOURCE_DIR "/tools/prepare-core");
    // Whether the two runs collide is a matter of timing, so the race is tried ten times, each in
    // a fresh folder where no link exists yet.
    for (int round = 0; round < 10; ++round) {
        QTemporaryDir dir;
        // Only a path: the folder is not created here, so making it is part of what the two runs
        // compete over.
        const QString bin = dir.filePath(QStringLiteral("bin"));
        QProcess first, second;
        first.start(tool, {bin});
        // Started before the first is waited for; waiting in between would remove the overlap
        // under test.
        second.start(tool, {bin});
        QVERIFY(first.waitForFinished(20000) && second.waitForFinished(20000));
        QVERIFY2(first.exitCode() == 0 && second.exitCode() == 0,
                 QByteArray(first.readAllStandardError() + second.readAllStandardError()).constData());
        QCOMPARE(QFileInfo(bin + QStringLiteral("/xray/xray")).symLinkTarget(),
                 QFileInfo(shimPath()).absoluteFilePath());
    }
}

void CoreKitShim::fakeCoreIgnoringTermNeedsKill() {
    KitProcess fake;
    QString error;
    QVERIFY2(fake.start(fakeCorePath(),
                        {QStringLiteral("run"), QStringLiteral("-config"), QStringLiteral("stdin:")},
                        QByteArray("{}"), {QStringLiteral("TARNIX_FAKE_CORE_IGNORE_TERM=1")}, &error),
             qPrintable(error));
    // The signal has to wait for this line: sent earlier, it could arrive before the process
    // ignores SIGTERM and end it.
    QTRY_VERIFY_WITH_TIMEOUT(fake.output().contains("fake core started"), 10000);
    ::kill(static_cast<pid_t>(fake.pid()), SIGTERM);
    QVERIFY(!fake.waitForExit(1500)); // still there after SIGTERM
    // SIGTERM gets 300 ms here, and -1 instead of an exit code says that the process did not end
    // by its own exit.
    QCOMPARE(fake.stop(300), -1);     // the escalation had to kill it
    QVERIFY(!fake.isRunning());
    // QProcess reports an end by a signal, SIGKILL included, as a crash.
    QCOMPARE(fake.exitStatus(), QProcess::CrashExit);
}

// The shim as a core that ignores SIGTERM: it outlasts SIGTERM with its port still served, and
// SIGKILL ends it together with the v2ray behind it, so that the port is free again.
void CoreKitShim::shimIgnoringTermNeedsKillAndTakesV2rayAlong() {
    const quint16 port = freePort();
    QProcess core;
    // setProcessEnvironment replaces the whole environment, so the variable is added to a copy of
    // the current one and PATH and the rest are kept.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARNIX_XRAY_IGNORE_TERM"), QStringLiteral("1"));
    core.setProcessEnvironment(env);
    QVERIFY(startShimCore(core, port));
    // The signal is sent only once v2ray serves the port, so that the test meets the shim in its
    // running state and not during its start.
    QVERIFY(waitForPort(port, 15000));
    ::kill(static_cast<pid_t>(core.processId()), SIGTERM);
    QVERIFY(!core.waitForFinished(1500)); // still there after SIGTERM
    // The shim being alive is not enough: the v2ray behind it must also have outlasted the signal.
    QVERIFY(isListening(port));
    // SIGKILL cannot be caught, so the shim gets no chance to stop v2ray itself; v2ray has to end
    // all the same.
    core.kill();
    QVERIFY(core.waitForFinished(5000));
    QCOMPARE(core.exitStatus(), QProcess::CrashExit);
    // waitForFinished covers only the shim, which is the direct child. The end of v2ray shows only
    // in its port, polled here every 50 ms for up to 10 seconds.
    QDeadlineTimer bound(10000);
    while (isListening(port) && !bound.hasExpired())
        QThread::msleep(50);
    QVERIFY2(!isListening(port), "v2ray outlived the shim");
}

void CoreKitShim::fakeCoreListensCopiesStdinAndExits() {
    QTemporaryDir dir;
    const quint16 port = freePort();
    const QString copy = dir.filePath(QStringLiteral("stdin.json"));
    KitProcess fake;
    QString error;
    // The variables make the fake core listen on the port, save its stdin to a file and exit by
    // itself after 1500 ms with code 3, a value that neither success nor a common failure would
    // give.
    QVERIFY2(fake.start(fakeCorePath(), {QStringLiteral("run")}, QByteArray(R"({"inbounds": []})"),
                        {QStringLiteral("TARNIX_FAKE_CORE_LISTEN=%1").arg(port),
                         QStringLiteral("TARNIX_FAKE_CORE_STDIN_FILE=") + copy,
                         QStringLiteral("TARNIX_FAKE_CORE_EXIT_AFTER_MS=1500"),
                         QStringLiteral("TARNIX_FAKE_CORE_EXIT_CODE=3")},
                        &error),
             qPrintable(error));
    // Comes before the wait for the exit, because the port is open only while the fake core lives.
    QVERIFY(waitForPort(port, 10000));
    // Nothing stops the process here, so the exit must come from its own timer.
    QVERIFY(fake.waitForExit(15000));
    QCOMPARE(fake.exitStatus(), QProcess::NormalExit);
    QCOMPARE(fake.exitCode(), 3);
    QFile f(copy);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Byte for byte what was sent, without reformatting.
    QCOMPARE(f.readAll(), QByteArray(R"({"inbounds": []})"));
    QVERIFY(!isListening(port));
}

// Whatever else runs beside a core (a statistics query in flight, a child that merely carries the core's
// name, the test's own peer), the core is the only one counted.
void CoreKitShim::onlyTheRunCountsAsACore_data() {
    QTest::addColumn<QString>("beside"); // "query", "peer" or "standin"
    QTest::addColumn<QStringList>("arguments");
    // No arguments here, because the query's server address depends on a port known only when the
    // test runs.
    QTest::newRow("statistics query in flight") << QStringLiteral("query") << QStringList();
    QTest::newRow("a peer of the test") << QStringLiteral("peer") << QStringList();
    // The process carries the core's name and a command line the shim really takes, so neither the
    // name nor the presence of arguments is enough to count it.
    QTest::newRow("stand-in named xray: api statsquery")
        << QStringLiteral("standin")
        << QStringList{QStringLiteral("api"), QStringLiteral("statsquery"),
                       QStringLiteral("--server=127.0.0.1:1")};
    // Differs from the start of a real core only by "-test", which makes it the closest case.
    QTest::newRow("stand-in named xray: configuration check")
        << QStringLiteral("standin")
        << QStringList{QStringLiteral("run"), QStringLiteral("-test"), QStringLiteral("-config"),
                       QStringLiteral("stdin:")};
    QTest::newRow("stand-in named xray: version")
        << QStringLiteral("standin") << QStringList{QStringLiteral("version")};
}

// Starts one real core, puts the row's process beside it, and expects the list of cores to hold
// exactly the first one's process id both times it should.
void CoreKitShim::onlyTheRunCountsAsACore() {
    QFETCH(QString, beside);
    QFETCH(QStringList, arguments);
    // The core: a child of this process started the way the program starts its own.
    const quint16 socksPort = freePort();
    QProcess core;
    QVERIFY(startShimCore(core, socksPort));
    // Once the port answers, the exec into v2ray is over, so the count below looks at the core in
    // its lasting form.
    QVERIFY(waitForPort(socksPort, 20000));

    QTemporaryDir dir;
    QTcpServer silent; // accepts in the kernel and never answers: a query to it stays in flight
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    std::unique_ptr<V2rayPeer> peer;
    QProcess other;
    other.setStandardOutputFile(QProcess::nullDevice());
    other.setStandardErrorFile(QProcess::nullDevice());
    if (beside == QLatin1String("query")) {
        other.start(shimPath(), {QStringLiteral("api"), QStringLiteral("statsquery"),
                                 QStringLiteral("--server=127.0.0.1:%1").arg(silent.serverPort())});
        QVERIFY(other.waitForStarted(10000));
    } else if (beside == QLatin1String("standin")) {
        // The file name decides the process name, so the script is called "xray" and sits in a
        // folder of its own.
        const QString standIn = dir.filePath(QStringLiteral("xray"));
        QFile script(standIn);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nsleep 30\n"); // no exec: the process keeps the name xray
        script.close();
        // A newly written file is not executable, and starting it would fail without this.
        QVERIFY(
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        other.start(standIn, arguments);
        QVERIFY(other.waitForStarted(10000));
    } else {
        QString error;
        peer =
            V2rayPeer::start(Json::parse(R"({"protocol": "socks", "settings": {"auth": "noauth"}})"), &error);
        QVERIFY2(peer, qPrintable(error));
    }

    // The whole list is compared, so both an extra process and a missing core fail. The id
    // QProcess knows is still right, because exec keeps the process id.
    QCOMPARE(coreChildPids(), QList<qint64>{core.processId()});
    // The other child was alive through the count, so it was seen and passed over.
    if (beside != QLatin1String("peer"))
        QCOMPARE(other.state(), QProcess::Running);
    else
        QVERIFY(kitProcessPids().contains(peer->pid()));

    // In the peer row this process was never started, so both calls do nothing there and their
    // results are not checked.
    other.kill();
    other.waitForFinished(10000);
    // This core was started without the variable that ignores SIGTERM, so a plain terminate is
    // enough.
    core.terminate();
    QVERIFY(core.waitForFinished(10000));
    // An ended core leaves the count. In the peer row the peer still runs at this point and must
    // not be counted now either.
    QCOMPARE(coreChildPids(), QList<qint64>{});
}

// The shim execs v2ray, and for a moment in between the process shows an empty command line. Polled
// without a break from its start until it listens, a core is counted once it is seen and never drops
// out while it runs: a test that waits for one core reads that result again, and a count that drops
// for a moment fails it.
void CoreKitShim::aCoreCountsFromItsStartToItsEnd() {
    // Collected over all starts instead of failing at the first, so the message shows how often a
    // drop happened.
    QStringList drops;
    // The gap around the exec is short and a poll may miss it, so several starts raise the chance
    // of hitting it.
    constexpr int kStarts = 12;
    for (int start = 0; start < kStarts; ++start) {
        const quint16 socksPort = freePort();
        QProcess core;
        QVERIFY(startShimCore(core, socksPort));
        const qint64 pid = core.processId();
        // Before the first sighting a missing core is normal, as the child may not yet show the
        // shim's command line. Only an absence after that is a drop.
        bool seen = false;
        const QDeadlineTimer deadline(20000);
        // Until the core listens (the exec lies before that), and a little longer.
        QDeadlineTimer settle(QDeadlineTimer::Forever);
        // Ends at whichever comes first: a million polls, 20 seconds, or 200 ms after the core
        // listens. There is no sleep in the loop, since a pause could step over the very moment
        // looked for.
        for (int poll = 0;
             poll < 1'000'000 && !deadline.hasExpired() && (settle.isForever() || !settle.hasExpired());
             ++poll) {
            const QList<qint64> pids = coreChildPids();
            if (pids.contains(pid))
                seen = true;
            else if (seen && core.state() == QProcess::Running)
                drops << QStringLiteral("start %1: %2 cores").arg(start).arg(pids.size());
            // Done once, at the first poll that finds the port open. A core that listens after 800
            // ms is watched until about 1000 ms.
            if (settle.isForever() && isListening(socksPort))
                settle = QDeadlineTimer(200);
        }
        // A core that was never seen records no drops, so without this check and the next a start
        // that went wrong would pass.
        QVERIFY2(seen, "the core was never counted");
        QVERIFY2(!settle.isForever(), "the core never listened");
        // Ended before the next round, so that each start is counted with no earlier core beside
        // it.
        core.terminate();
        QVERIFY(core.waitForFinished(10000));
    }
    // A failure reads like "start 3: 0 cores", which gives the round and the number of cores seen
    // instead.
    QVERIFY2(drops.isEmpty(), qPrintable(drops.join(QStringLiteral(", "))));
}

QTEST_GUILESS_MAIN(CoreKitShim)
#include "tst_core_kit_shim.moc"
