// The shared registry, command-runner, auto-start, instance-lock, hand-over channel and durable-replace cases
// against this machine's stand-ins and implementations. The same table runs against the Win32 implementations
// under Wine.
#include "contract/platform_contract.h"
#include "platform/json_file_registry.h"
#include "platform/process_runner.h"
#include "platform/stand_in_command_runner.h"
#include "platform/stand_in_dns_cache.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace tarnix;

// Runs each shared contract case as a Qt data row of its own. For each table, a _data slot lists
// the cases by index and the slot of the same name looks that index up in the same table and runs
// the case. The registry and command runner are built once in initTestCase, and the registry,
// runner and auto-start cases share them, so values left by one case are still there for the next.
class TestPlatformContract : public QObject {
    Q_OBJECT
private:
    // Members are destroyed in reverse order, so the runner goes before the objects it was built
    // from, and the folder goes last, after the registry whose file lies in it.
    QTemporaryDir m_dir;
    std::unique_ptr<platform::JsonFileRegistry> m_registry;
    platform::StandInDnsCache m_dns;
    platform::ProcessRunner m_local;
    std::unique_ptr<platform::StandInCommandRunner> m_runner;

    // The row carries a plain int, which Qt's test data can hold without registering a type; the
    // third case of a table is index 2.
    template <typename Env> static void rows(const std::vector<contract::Case<Env>>& cases) {
        QTest::addColumn<int>("index");
        for (std::size_t i = 0; i < cases.size(); ++i)
            QTest::newRow(cases[i].name.c_str()) << int(i);
    }
    // A case gathers its failures instead of stopping at the first one, so one failed row can
    // report several. The environment is passed by value, but its references still reach the
    // shared objects.
    template <typename Env> static void runRow(const std::vector<contract::Case<Env>>& cases, Env env) {
        QFETCH(int, index);
        contract::Failures failures;
        cases[std::size_t(index)].run(env, failures);
        QVERIFY2(failures.empty(), failures.text().c_str());
    }

private Q_SLOTS:
    // A failure here makes Qt skip the test slots, so they never dereference an empty pointer.
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_registry = std::make_unique<platform::JsonFileRegistry>(
            m_dir.filePath(QStringLiteral("registry.json")).toStdString());
        m_runner = std::make_unique<platform::StandInCommandRunner>(*m_registry, m_dns, m_local);
    }

    void registry_data() { rows(contract::registryCases()); }
    void registry() {
        runRow(contract::registryCases(),
               contract::RegistryEnv{*m_registry, "Software\\Tarnix\\ContractTest"});
    }

    void runner_data() { rows(contract::runnerCases()); }
    void runner() { runRow(contract::runnerCases(), contract::RunnerEnv{*m_runner, TARNIX_CONTRACT_HELPER}); }

    void autoStart_data() { rows(contract::autoStartCases()); }
    void autoStart() { runRow(contract::autoStartCases(), contract::AutoStartEnv{*m_runner, *m_registry}); }

    void durableFile_data() { rows(contract::durableFileCases()); }
    void durableFile() {
        runRow(contract::durableFileCases(),
               contract::DurableFileEnv{std::filesystem::path(m_dir.path().toStdString()) / "durable"});
    }

    void instanceLock_data() { rows(contract::instanceLockCases()); }
    void instanceLock() {
        runRow(contract::instanceLockCases(), contract::InstanceLockEnv{m_dir.path().toStdString()});
    }

    void instanceChannel_data() { rows(contract::instanceChannelCases()); }
    void instanceChannel() {
        // The test's own runtime folder: one below the temporary folder may leave no room for a name.
        const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR", QDir::tempPath());
        runRow(contract::instanceChannelCases(),
               contract::InstanceChannelEnv{std::filesystem::path(m_dir.path().toStdString()) / "channel",
                                            runtime.toStdString()});
    }
};

QTEST_GUILESS_MAIN(TestPlatformContract)
#include "tst_platform_contract.moc"
