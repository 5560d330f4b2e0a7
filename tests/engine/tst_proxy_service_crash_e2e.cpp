// Crash repair across processes: a child process connects through the real core with the
// machine's registry stand-in and is killed with SIGKILL; the next start gives the user's values
// back, for every kind of prior value.
#include "support/await.h"
#include "core/proxy_crash_recovery.h"
#include "support/core_rig.h"
#include "platform/registry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <cstdlib>

using namespace tarnix;
using namespace tarnix::testkit;

namespace {

const std::string kKey = ProxyService::kSettingsKey;
const char* kChildEnv = "TARNIX_CRASH_CHILD_MARKER";

RegState machineState()
{
    auto& registry = platform::defaultRegistry();
    RegState s;
    for (const std::string base : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
        for (const std::string& name : {base, base + "_bak"}) {
            if (auto v = registry.read(kKey, name))
                s[name] = *v;
        }
    }
    if (auto v = registry.read(kKey, ProxyService::kAppliedMarker))
        s[ProxyService::kAppliedMarker] = *v;
    return s;
}

void resetMachine(const RegState& prior)
{
    auto& registry = platform::defaultRegistry();
    for (const auto& [name, value] : machineState())
        registry.remove(kKey, name);
    for (const auto& [name, value] : prior)
        registry.write(kKey, name, value);
}

// The child: connect, say so with the pids of its cores, then wait to be killed.
int runChild(const QString& marker)
{
    nlohmann::ordered_json templ = await(ConfigTemplate::load());
    CoreRig rig;
    rig.proxyRegistry = &platform::defaultRegistry();
    if (!rig.start()) {
        qWarning("child: %s", qPrintable(rig.error));
        return 2;
    }
    rig.list.nodes = {rig.customNode(templ)};
    try {
        if (!await(rig.provider->connect()))
            return 3;
    } catch (const std::exception& e) {
        qWarning("child: %s", e.what());
        return 4;
    }
    QFile out(marker + QStringLiteral(".tmp"));
    if (!out.open(QIODevice::WriteOnly))
        return 5;
    for (qint64 pid : coreChildPids())
        out.write(QByteArray::number(pid) + '\n');
    out.close();
    QFile::rename(marker + QStringLiteral(".tmp"), marker);
    QTest::qWait(60000); // bounded: the parent kills us long before
    return 6;
}

} // namespace

class TestCrashRepair : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void killedWhileConnected_data()
    {
        QTest::addColumn<RegState>("prior");
        for (const auto& c : priorCases())
            QTest::newRow(c.name) << c.values;
    }
    void killedWhileConnected()
    {
        QFETCH(RegState, prior);
        resetMachine(prior);
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("connected"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kChildEnv), marker);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.setStandardOutputFile(QProcess::nullDevice());
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForStarted(10000));
        QElapsedTimer clock;
        clock.start();
        while (!QFile::exists(marker) && child.state() == QProcess::Running && clock.elapsed() < 60000)
            QTest::qWait(100);
        QVERIFY2(QFile::exists(marker), "the child did not connect");
        QFile pidsFile(marker);
        QVERIFY(pidsFile.open(QIODevice::ReadOnly));
        const QList<QByteArray> pids = pidsFile.readAll().split('\n');

        ::kill(pid_t(child.processId()), SIGKILL);
        QVERIFY(child.waitForFinished(10000));
        for (const QByteArray& p : pids) {
            if (p.toLongLong() > 0)
                ::kill(pid_t(p.toLongLong()), SIGKILL); // the orphaned core and peer
        }
        QCOMPARE(machineState().at("ProxyServer"), platform::RegistryValue::ofString("127.0.0.1:7899"));

        // The next start, as main runs it.
        installProxyCrashRecovery();
        await(restoreProxyAfterCrash());
        const RegState after = machineState();
        QVERIFY2(after == restoredForm(prior),
                 qPrintable(QStringLiteral("got ") + describe(after) + QStringLiteral("\nwant ") + describe(restoredForm(prior))));
        // A second start finds nothing to do.
        await(restoreProxyAfterCrash());
        QVERIFY(machineState() == after);
        QTRY_VERIFY_WITH_TIMEOUT(!corekit::isListening(7899), 10000);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (const char* marker = std::getenv(kChildEnv))
        return runChild(QString::fromLocal8Bit(marker));
    TestCrashRepair test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_proxy_service_crash_e2e.moc"
