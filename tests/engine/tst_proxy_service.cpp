// The system proxy on an in-memory registry: every prior-value case through enable, disable and
// the start-up repair; unpaired and overlapping calls; failures and time-outs half-way; the
// refresh commands.
#include "core/app_logger.h"
#include "engine/proxy_service.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/platform_fakes/fake_registry.h"
#include "support/platform_fakes/recording_command_runner.h"
#include "support/proxy_fixture.h"

#include <QElapsedTimer>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace std::chrono_literals;
using tarnix::ProxyError;
using tarnix::ProxyService;
using tarnix::fakes::FakeRegistry;
using tarnix::fakes::RecordingCommandRunner;
using tarnix::platform::RegistryValue;
using namespace tarnix::testkit;

namespace {

const std::string kKey = ProxyService::kSettingsKey;

struct Rig {
    FakeRegistry registry;
    RecordingCommandRunner commands;
    CountingDnsCache dns;
    std::unique_ptr<ProxyService> service;

    explicit Rig(ProxyService::Timings t = {}) {
        // Fast enough for a unit test, still far above what the fakes need.
        t.enable = std::min(t.enable, std::chrono::milliseconds(4000));
        t.disable = std::min(t.disable, std::chrono::milliseconds(4000));
        service = std::make_unique<ProxyService>(registry, commands, dns, t);
    }
    void load(const RegState& s) {
        for (const auto& [name, value] : s)
            registry.set(kKey, name, value);
    }
    RegState state() const {
        RegState s;
        for (const auto& name : registry.names(kKey))
            s[name] = *registry.get(kKey, name);
        return s;
    }
    // A new service on the same registry, as the next start of the program would have.
    void restart() { service = std::make_unique<ProxyService>(registry, commands, dns, service->timings()); }
};

RegState applied(const RegState& prior) {
    RegState s = {{"ProxyEnable", RegistryValue::ofDword(1)},
                  {"ProxyServer", RegistryValue::ofString("127.0.0.1:7899")},
                  {"ProxyOverride", RegistryValue::ofString(ProxyService::bypassList().toStdString())},
                  {ProxyService::kAppliedMarker, RegistryValue::ofDword(1)}};
    for (const auto& [name, value] : prior) {
        RegistryValue backup = value;
        if (backup.type == tarnix::platform::RegistryType::ExpandString)
            backup.type = tarnix::platform::RegistryType::String;
        s[name + "_bak"] = backup;
    }
    return s;
}

QString errorOf(QCoro::Task<void> task) {
    try {
        await(std::move(task));
    } catch (const ProxyError& e) {
        return e.text();
    }
    return {};
}

} // namespace

#define COMPARE_STATE(actual, expected)                                                                      \
    QVERIFY2((actual) == (expected), qPrintable(QStringLiteral("got ") + describe(actual) +                  \
                                                QStringLiteral("\nwant ") + describe(expected)))

class TestProxyService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bypassListIsTheDocumentedOne() {
        QCOMPARE(ProxyService::bypassList().size(), 182);
        QVERIFY(ProxyService::bypassList().startsWith(QStringLiteral("localhost;127.*;10.*;172.16.*;")));
        QVERIFY(ProxyService::bypassList().endsWith(QStringLiteral("172.31.*;192.168.*;<local>")));
    }

    void roundTrip_data() {
        QTest::addColumn<RegState>("prior");
        QTest::addColumn<bool>("crash");
        for (const auto& c : priorCases()) {
            QTest::addRow("%s, disable", c.name) << c.values << false;
            QTest::addRow("%s, crash and next start", c.name) << c.values << true;
        }
    }
    // Enable applies our values over faithful backups; disable, or the next start after a crash,
    // gives back exactly what was there and leaves nothing of ours behind.
    void roundTrip() {
        QFETCH(RegState, prior);
        QFETCH(bool, crash);
        Rig rig;
        rig.load(prior);
        await(rig.service->enableSystemProxy());
        COMPARE_STATE(rig.state(), applied(prior));
        QVERIFY(await(rig.service->verifySystemProxy()));

        if (crash) {
            rig.restart();
            await(rig.service->restoreProxyAfterCrash());
        } else {
            await(rig.service->disableSystemProxy());
        }
        COMPARE_STATE(rig.state(), restoredForm(prior));
        const auto query = await(rig.service->querySystemProxy());
        QVERIFY(!query.error);
    }

    void unpairedCalls_data() {
        QTest::addColumn<RegState>("prior");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<bool>("endsApplied");
        // E enable, D disable, R start-up repair, "D|D" two at once (the second started before the
        // first is done).
        const QStringList sequences = {QStringLiteral("D"),       QStringLiteral("R"),
                                       QStringLiteral("E E D"),   QStringLiteral("E D D"),
                                       QStringLiteral("E D|D"),   QStringLiteral("E E|D"),
                                       QStringLiteral("E D E D"), QStringLiteral("E D R")};
        for (const auto& c : priorCases()) {
            if (std::string(c.name) == "expand-string override" || std::string(c.name) == "binary server")
                continue; // the type cases are covered by roundTrip
            for (const auto& s : sequences)
                QTest::addRow("%s: %s", c.name, qPrintable(s)) << c.values << s << false;
            // A disable overlapped by a new enable: the later request wins.
            QTest::addRow("%s: E D|E", c.name) << c.values << QStringLiteral("E D|E") << true;
        }
        QTest::addRow("own proxy: E E") << priorCases()[2].values << QStringLiteral("E E") << true;
    }
    // The backups record one enable: a disable while nothing is applied, a second disable, an
    // enable while applied and overlapping calls all keep the user's values and backups.
    void unpairedCalls() {
        QFETCH(RegState, prior);
        QFETCH(QString, steps);
        QFETCH(bool, endsApplied);
        Rig rig;
        rig.load(prior);
        const bool onlyUnpaired = !steps.contains(QLatin1Char('E'));
        for (const QString& step : steps.split(QLatin1Char(' '))) {
            if (step == QLatin1String("E"))
                await(rig.service->enableSystemProxy());
            else if (step == QLatin1String("D"))
                await(rig.service->disableSystemProxy());
            else if (step == QLatin1String("R"))
                await(rig.service->restoreProxyAfterCrash());
            else {
                const auto start = [&](QChar c) {
                    return c == QLatin1Char('E') ? rig.service->enableSystemProxy()
                                                 : rig.service->disableSystemProxy();
                };
                auto first = start(step.front());
                auto second = start(step.back());
                await(std::move(first));
                await(std::move(second));
            }
        }
        if (onlyUnpaired) {
            // Not even a rewrite of the same value.
            COMPARE_STATE(rig.state(), prior);
            QCOMPARE(rig.registry.callCount(FakeRegistry::Op::Write), 0);
            QCOMPARE(rig.registry.callCount(FakeRegistry::Op::Remove), 0);
        } else {
            // After a disable the user's values are in their restored form (an absent ProxyEnable is 0).
            const RegState before = steps.contains(QLatin1Char('D')) ? restoredForm(prior) : prior;
            COMPARE_STATE(rig.state(), endsApplied ? applied(before) : restoredForm(prior));
        }
    }

    void failingStep_data() {
        QTest::addColumn<int>("op");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("error");
        const int write = int(FakeRegistry::Op::Write);
        const int read = int(FakeRegistry::Op::Read);
        QTest::newRow("backup write") << write << "ProxyServer_bak"
                                      << "无法设置系统代理: Failed to set";
        QTest::newRow("marker write")
            << write << ProxyService::kAppliedMarker << "无法设置系统代理: Failed to set DWORD value: 5";
        QTest::newRow("enable write") << write << "ProxyEnable"
                                      << "无法设置系统代理: Failed to set DWORD value: 5";
        QTest::newRow("last write") << write << "ProxyOverride"
                                    << "无法设置系统代理: Failed to set string value: 5";
        QTest::newRow("unreadable value") << read << "ProxyOverride"
                                          << "无法设置系统代理: Failed to read value: 5";
    }
    // An enable that fails half-way gives the user's values back before it reports the error,
    // so the user is never left pointing at a port without a core.
    void failingStep() {
        QFETCH(int, op);
        QFETCH(QString, value);
        QFETCH(QString, error);
        for (const auto& c : priorCases()) {
            if (value.endsWith(QLatin1String("_bak")) && !c.values.count(value.chopped(4).toStdString()))
                continue; // no backup to write
            Rig rig;
            rig.load(c.values);
            rig.registry.fail(FakeRegistry::Op(op), FakeRegistry::kAccessDenied, value.toStdString(), 1);
            const QString actual = errorOf(rig.service->enableSystemProxy());
            QVERIFY2(actual.startsWith(error) && actual.endsWith(QLatin1String(": 5")), qPrintable(actual));
            const RegState expected = [&] {
                // Before anything of ours was written nothing needs giving back, not even a 0.
                const bool wroteOurs =
                    value == QLatin1String("ProxyEnable") || value == QLatin1String("ProxyOverride");
                return wroteOurs ? restoredForm(c.values) : c.values;
            }();
            if (op == int(FakeRegistry::Op::Read)) {
                // Nothing was overwritten without its backup.
                COMPARE_STATE(rig.state(), c.values);
            } else {
                COMPARE_STATE(rig.state(), expected);
            }
        }
    }

    // A disable that fails half-way reports it; the marks it leaves let the next start finish.
    void failedDisableIsFinishedAtNextStart() {
        for (const auto& c : priorCases()) {
            Rig rig;
            rig.load(c.values);
            await(rig.service->enableSystemProxy());
            rig.registry.fail(FakeRegistry::Op::Remove, FakeRegistry::kAccessDenied,
                              ProxyService::kAppliedMarker, 1);
            QCOMPARE(errorOf(rig.service->disableSystemProxy()),
                     QStringLiteral("无法禁用系统代理: Failed to delete value: 5"));
            rig.restart();
            await(rig.service->restoreProxyAfterCrash());
            COMPARE_STATE(rig.state(), restoredForm(c.values));
        }
    }

    // Registry steps slower than the 8 s limit (shortened here): the enable fails on time and has
    // rolled back; the disable completes, forces the proxy off and leaves the rest to the next start.
    void timeOutBetweenSteps() {
        const RegState prior = priorCases()[2].values;
        ProxyService::Timings t;
        t.enable = 600ms;
        t.disable = 600ms;
        t.cleanup = 3000ms;
        {
            // The rollback's own bound is the disable's: here it outlasts the rollback's few slow
            // writes and the step in flight, so the rollback is done when the enable answers.
            ProxyService::Timings roomyRollback = t;
            roomyRollback.disable = 3000ms;
            Rig rig(roomyRollback);
            rig.load(prior);
            rig.registry.setDelay(FakeRegistry::Op::Write, 150ms);
            QElapsedTimer clock;
            clock.start();
            QCOMPARE(errorOf(rig.service->enableSystemProxy()),
                     QStringLiteral("系统代理设置超时: 系统代理设置超时"));
            QVERIFY(clock.elapsed() < 6000);
            rig.registry.setDelay(FakeRegistry::Op::Write, 0ms);
            // The rollback waits for the step in flight, so nothing of ours lands afterwards.
            COMPARE_STATE(rig.state(), prior);
            QTest::qWait(400);
            COMPARE_STATE(rig.state(), prior);
        }
        {
            Rig rig(t);
            rig.load(prior);
            await(rig.service->enableSystemProxy());
            rig.registry.setDelay(FakeRegistry::Op::Write, 400ms);
            QElapsedTimer clock;
            clock.start();
            QCOMPARE(errorOf(rig.service->disableSystemProxy()), QString());
            QVERIFY(clock.elapsed() < 6000);
            rig.registry.setDelay(FakeRegistry::Op::Write, 0ms);
            const RegState left = rig.state();
            QCOMPARE(left.at("ProxyEnable"), RegistryValue::ofDword(0));
            QVERIFY(left.count(ProxyService::kAppliedMarker));
            rig.restart();
            await(rig.service->restoreProxyAfterCrash());
            COMPARE_STATE(rig.state(), restoredForm(prior));
        }
    }

    // A disable that runs out of time while a later enable is already waiting: its forced
    // "ProxyEnable = 0" must not land after that enable. The last request wins.
    void disableTimeOutThenEnable() {
        const RegState prior = priorCases()[2].values;
        ProxyService::Timings t;
        t.disable = 600ms;
        t.cleanup = 3000ms;
        Rig rig(t);
        rig.load(prior);
        await(rig.service->enableSystemProxy());
        rig.registry.setDelay(FakeRegistry::Op::Write, 500ms);
        auto disable = rig.service->disableSystemProxy();
        QTest::qWait(100);
        auto enable = rig.service->enableSystemProxy();
        QCOMPARE(errorOf(std::move(disable)), QString());
        QCOMPARE(errorOf(std::move(enable)), QString());
        rig.registry.setDelay(FakeRegistry::Op::Write, 0ms);
        // Whatever was queued has run by now: a query waits behind every registry job.
        QVERIFY(await(rig.service->verifySystemProxy()));
        COMPARE_STATE(rig.state(), applied(prior));
        await(rig.service->disableSystemProxy());
        COMPARE_STATE(rig.state(), restoredForm(prior));
    }

    // The service destroyed while a refresh command runs: nothing resumes into it and no further
    // command starts (each step checks that the service still lives).
    void destroyedWithRefreshInFlight() {
        Rig rig;
        rig.commands.answer({"netsh"}, RecordingCommandRunner::success(), 400ms);
        auto enable = rig.service->enableSystemProxy();
        QTRY_COMPARE_WITH_TIMEOUT(rig.commands.calls().size(), std::size_t(1), 5000);
        rig.service.reset();
        QTest::qWait(1200); // the command in flight ends; a resumed refresh would start the next
        QCOMPARE(rig.commands.calls().size(), std::size_t(1));
    }

    void refreshCommands_data() {
        QTest::addColumn<bool>("dnsApiWorks");
        QTest::addColumn<int>("netshExit");
        QTest::addColumn<int>("netshDelayMs");
        QTest::newRow("all fine") << true << 0 << 0;
        QTest::newRow("dns api fails: ipconfig") << false << 0 << 0;
        QTest::newRow("netsh without rights") << true << 1 << 0;
        QTest::newRow("netsh hangs") << true << 0 << 2000;
    }
    // After each change the system picks it up: DNS flush (ipconfig only as fallback), WinHTTP
    // reset, WinHTTP import, in this order; a failing or hanging command never fails the caller.
    void refreshCommands() {
        QFETCH(bool, dnsApiWorks);
        QFETCH(int, netshExit);
        QFETCH(int, netshDelayMs);
        ProxyService::Timings t;
        t.refreshStep = 300ms;
        t.enable = 4000ms;
        Rig rig(t);
        rig.dns.result = dnsApiWorks;
        rig.commands.answer({"netsh"}, RecordingCommandRunner::exitCode(netshExit, "Access is denied."),
                            std::chrono::milliseconds(netshDelayMs));
        QCOMPARE(errorOf(rig.service->enableSystemProxy()), QString());
        QCOMPARE(errorOf(rig.service->disableSystemProxy()), QString());

        std::vector<std::vector<std::string>> once;
        if (!dnsApiWorks)
            once.push_back({"ipconfig", "/flushdns"});
        once.push_back({"netsh", "winhttp", "reset", "proxy"});
        once.push_back({"netsh", "winhttp", "import", "proxy", "source=ie"});
        std::vector<std::vector<std::string>> expected = once;
        expected.insert(expected.end(), once.begin(), once.end());
        QTRY_COMPARE_WITH_TIMEOUT(rig.commands.log().argvs().size(), expected.size(), 10000);
        QVERIFY(rig.commands.log().argvs() == expected);
        QCOMPARE(rig.dns.flushes.load(), 2);
        for (auto timeout : rig.commands.timeouts())
            QCOMPARE(timeout, 300ms);
        QCOMPARE(rig.state(), restoredForm({}));
        if (netshDelayMs)
            QTest::qWait(netshDelayMs); // let the abandoned commands end before the rig goes
    }

    void startupWithoutBackupsChangesNothing() {
        Rig rig;
        const RegState prior = priorCases()[2].values;
        rig.load(prior);
        LogCapture capture;
        await(rig.service->restoreProxyAfterCrash());
        const QStringList log = capture.entries();
        QVERIFY(log.contains(QStringLiteral("INFO [ProxyService] 未发现备份，系统正常")));
        QCOMPARE(rig.registry.callCount(FakeRegistry::Op::Write), 0);
        QVERIFY(rig.commands.calls().empty());
    }

    // Backups without our mark (an enable stopped before it wrote a value): only values with a
    // backup are given back; the others keep whatever they hold.
    void repairWithBackupsOnly() {
        Rig rig;
        rig.load({{"ProxyEnable", RegistryValue::ofDword(1)},
                  {"ProxyEnable_bak", RegistryValue::ofDword(0)},
                  {"ProxyServer", RegistryValue::ofString("someone.else:1")}});
        await(rig.service->restoreProxyAfterCrash());
        COMPARE_STATE(rig.state(), (RegState{{"ProxyEnable", RegistryValue::ofDword(0)},
                                             {"ProxyServer", RegistryValue::ofString("someone.else:1")}}));
    }
};

QTEST_GUILESS_MAIN(TestProxyService)
#include "tst_proxy_service.moc"
