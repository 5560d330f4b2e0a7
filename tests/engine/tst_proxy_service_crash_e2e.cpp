// Crash repair across processes: a child process connects through the real core with the
// machine's registry stand-in and is killed with SIGKILL, which leaves its core running on the local
// ports; the next start ends that core by its recorded pid, gives the user's values back, for every
// kind of prior value, and a connect then succeeds.
#include "core/proxy_crash_recovery.h"
#include "platform/registry.h"
#include "platform/started_processes.h"
#include "support/await.h"
#include "support/core_rig.h"
#include "support/marker_child.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <cstdlib>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

const char* kChildEnv = "TARNIX_CRASH_CHILD_MARKER";

RegState machineState() {
    return proxyValuesIn(platform::defaultRegistry());
}

void resetMachine(const RegState& prior) {
    resetProxyValues(platform::defaultRegistry(), prior);
}

// The child: connect, say so with the pids of its cores, then wait to be killed.
int runChild(const QString& marker) {
    CoreRig rig;
    if (const auto failure = connectOnMachineRegistry(rig)) {
        qWarning("child: %s", qPrintable(*failure));
        return 2;
    }
    // The cores are the program's (so its own record holds them too); the peer is the test's, and the
    // parent ends it itself.
    const std::vector<std::int64_t> recorded = platform::StartedProcesses::instance().pidsOf("xray.exe");
    QByteArray pids;
    for (qint64 pid : coreChildPids()) {
        if (std::find(recorded.begin(), recorded.end(), pid) != recorded.end())
            pids += "core " + QByteArray::number(pid) + '\n';
    }
    for (qint64 pid : corekit::kitProcessPids())
        pids += "peer " + QByteArray::number(pid) + '\n';
    if (!writeMarker(marker, pids))
        return 3;
    QTest::qWait(60000); // bounded: the parent kills us long before
    return 4;
}

} // namespace

class TestCrashRepair : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void killedWhileConnected_data() {
        QTest::addColumn<RegState>("prior");
        for (const auto& c : priorCases())
            QTest::newRow(c.name) << c.values;
    }
    void killedWhileConnected() {
        QFETCH(RegState, prior);
        resetMachine(prior);
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("connected"));
        QProcess child;
        QVERIFY(testkit::startMarkerChild(child, kChildEnv, marker));
        QVERIFY2(QFile::exists(marker), "the child did not connect");
        QFile pidsFile(marker);
        QVERIFY(pidsFile.open(QIODevice::ReadOnly));
        QList<qint64> cores;
        for (const QByteArray& line : pidsFile.readAll().split('\n')) {
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 2 || parts[1].toLongLong() <= 0)
                continue;
            if (parts[0] == "core")
                cores << parts[1].toLongLong();
            else
                ::kill(pid_t(parts[1].toLongLong()), SIGKILL); // the test's peer, not the program's
        }
        QCOMPARE(cores.size(), 1);

        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(10000));
        QCOMPARE(machineState().at("ProxyServer"), platform::RegistryValue::ofString("127.0.0.1:7899"));
        // What the crash left: the core runs on, holding the local ports.
        QVERIFY(platform::processIdentity(cores.front()));
        QVERIFY(corekit::isListening(7899));

        // The next start, as main runs it: the orphaned core is ended (by its recorded pid) before
        // the repair completes, so the ports are free at once.
        installProxyCrashRecovery();
        await(restoreProxyAfterCrash());
        QVERIFY(!platform::processIdentity(cores.front()));
        // A killed process loses its executable (and so its identity) a moment before the kernel
        // closes its sockets: the ports are free within that moment, not a shutdown later.
        QTRY_VERIFY_WITH_TIMEOUT(!corekit::isListening(7898), 1000);
        QTRY_VERIFY_WITH_TIMEOUT(!corekit::isListening(7899), 1000);
        const RegState after = machineState();
        QVERIFY2(after == restoredForm(prior),
                 qPrintable(QStringLiteral("got ") + describe(after) + QStringLiteral("\nwant ") +
                            describe(restoredForm(prior))));
        // A second start finds nothing to do.
        await(restoreProxyAfterCrash());
        QVERIFY(machineState() == after);

        // And the first connect after it succeeds (it failed on "端口已被占用" before).
        nlohmann::ordered_json templ = await(ConfigTemplate::load());
        CoreRig rig;
        rig.proxyRegistry = &platform::defaultRegistry();
        QVERIFY2(rig.start(), qPrintable(rig.error));
        rig.list.nodes = {rig.customNode(templ)};
        QVERIFY(await(rig.provider->connect()));
        QVERIFY(rig.provider->isConnected());
        await(rig.provider->disconnect());
        QVERIFY(machineState() == after);
    }
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (const char* marker = std::getenv(kChildEnv))
        return runChild(QString::fromLocal8Bit(marker));
    TestCrashRepair test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_proxy_service_crash_e2e.moc"
