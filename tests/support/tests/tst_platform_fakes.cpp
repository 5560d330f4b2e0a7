// The fakes other tests build on: their faults, delays and scripted answers must behave as
// documented, or every test that uses them proves nothing.
#include "support/platform_fakes/fake_registry.h"
#include "support/platform_fakes/recording_command_runner.h"

#include <QElapsedTimer>
#include <QTest>

using namespace std::chrono_literals;
using tarnix::fakes::FakeRegistry;
using tarnix::fakes::RecordingCommandRunner;
using tarnix::platform::RegistryResult;
using tarnix::platform::RegistryValue;

namespace {
// The one key all the registry tests use; the tests tell entries apart by value name.
const std::string kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}

// Each test builds its own fake on the stack, so faults, rules and call logs never carry over from
// one test to the next.
class TestPlatformFakes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void registryFaultsCountDownAndFilterByName() {
        FakeRegistry reg;
        reg.set(kKey, "ProxyEnable", RegistryValue::ofDword(1));
        // The last argument is how many matching writes fail. The write to ProxyEnable must not
        // use one up, or the loop below would see a single failure instead of two.
        reg.fail(FakeRegistry::Op::Write, FakeRegistry::kAccessDenied, "ProxyServer", 2);

        // Another value is untouched by the fault.
        QVERIFY(reg.write(kKey, "ProxyEnable", RegistryValue::ofDword(0)).ok);
        for (int i = 0; i < 2; ++i) {
            // The lower-case name must still hit the fault set for ProxyServer, since value names
            // match without regard to case.
            const RegistryResult r = reg.write(kKey, "proxyserver", RegistryValue::ofString("x"));
            QVERIFY(!r.ok);
            QCOMPARE(r.code, FakeRegistry::kAccessDenied);
            // A failed write must store nothing.
            QVERIFY(!reg.has(kKey, "ProxyServer"));
        }
        // The third matching write succeeds because both failures are spent.
        QVERIFY(reg.write(kKey, "ProxyServer", RegistryValue::ofString("x")).ok);
        QCOMPARE(reg.get(kKey, "PROXYSERVER"), RegistryValue::ofString("x"));

        // With no name given the fault hits ProxyEnable too, and with -1 it keeps firing until
        // clearFaults.
        reg.fail(FakeRegistry::Op::Read, FakeRegistry::kRegistryCorrupt, {}, -1);
        for (int i = 0; i < 3; ++i) {
            RegistryResult err;
            QVERIFY(!reg.read(kKey, "ProxyEnable", &err));
            QCOMPARE(err.code, FakeRegistry::kRegistryCorrupt);
        }
        reg.clearFaults();
        // Starts at 99 so that the later check for 0 proves the reads overwrite it. Code 0 with no
        // value means absent, as opposed to a read that failed.
        RegistryResult err{true, 99, {}};
        QCOMPARE(reg.read(kKey, "ProxyEnable", &err), RegistryValue::ofDword(0));
        QVERIFY(!reg.read(kKey, "Missing", &err));
        QCOMPARE(err.code, 0L);
        // Failed reads count as well: three under the fault, one that found its value and one that
        // did not, making five.
        QCOMPARE(reg.callCount(FakeRegistry::Op::Read), 5);
    }

    void registryHookSeesOperationsInOrder() {
        FakeRegistry reg;
        std::vector<std::string> seen;
        reg.setHook(
            [&](FakeRegistry::Op, const std::string&, const std::string& name) { seen.push_back(name); });
        reg.write(kKey, "A", RegistryValue::ofString("1"));
        reg.exists(kKey, "B");
        reg.remove(kKey, "A");
        QCOMPARE(seen, (std::vector<std::string>{"A", "B", "A"}));
        QCOMPARE(reg.calls().back(), (FakeRegistry::Call{FakeRegistry::Op::Remove, kKey, "A"}));
        // A was removed, and asking whether B exists must not create it.
        QVERIFY(reg.names(kKey).empty());
    }

    void runnerMatchesLatestRuleOnLeadingArguments() {
        RecordingCommandRunner runner;
        runner.answer({"netsh", "winhttp"}, RecordingCommandRunner::exitCode(1, "denied"));
        // Both rules fit a reset command. The newer one wins but is good for one use, so the first
        // run gives 5 and the second falls back to the older rule's 1.
        runner.answer({"netsh", "winhttp", "reset"}, RecordingCommandRunner::exitCode(5), 0ms, 1);

        QCOMPARE(runner.run("NETSH.EXE", {"winhttp", "reset", "proxy"}, 1s).exitCode, 5);
        QCOMPARE(runner.run("netsh", {"winhttp", "reset", "proxy"}, 1s).exitCode, 1);
        QCOMPARE(runner.run("netsh", {"winhttp", "import", "proxy", "source=ie"}, 1s).error,
                 std::string("denied"));
        // A command that no rule fits succeeds, and it is still logged as the fourth call.
        QVERIFY(runner.run("ipconfig", {"/flushdns"}, 1s).ok());
        QCOMPARE(runner.log().count("ipconfig", {"/flushdns"}), 1);
        QCOMPARE(runner.calls().size(), std::size_t(4));
        // Matching ignores the case and the .EXE suffix, but the log keeps the program name as the
        // caller spelled it.
        QCOMPARE(runner.calls().front().argv(),
                 (std::vector<std::string>{"NETSH.EXE", "winhttp", "reset", "proxy"}));
    }

    void runnerDelayBeyondTimeoutEndsAsTimeout() {
        RecordingCommandRunner runner;
        runner.answer({"ipconfig"}, RecordingCommandRunner::success(), 10s);
        QElapsedTimer t;
        t.start();
        const auto r = runner.run("ipconfig", {"/flushdns"}, 50ms);
        QVERIFY(r.timedOut);
        QVERIFY(!r.ok());
        // The bound lies between the 50ms limit and the 10s delay: a slow machine still passes,
        // while sitting out the whole delay fails.
        QVERIFY(t.elapsed() < 5000);
        QCOMPARE(runner.timeouts(), (std::vector<std::chrono::milliseconds>{50ms}));
    }
};

QTEST_GUILESS_MAIN(TestPlatformFakes)
#include "tst_platform_fakes.moc"
