// The Cloudflare test dialog on a real window: its texts in English and Chinese, the disconnect
// before the test, the completed run that replaces the list's Cloudflare nodes and closes with a
// toast, and the failed run that waits for its close button. The test runs for real in the latency
// engine; only the connects and traces are scripted (loopback addresses throughout).
#undef QT_NO_CAST_FROM_ASCII
#include "latency/cloudflare_addresses.h"
#include "latency/cloudflare_test_service.h"
#include "sources/server_provider.h"
#include "sources/server_provider_fixture.h"
#include "support/artifacts.h"
#include "support/log_capture.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/cloudflare_test_dialog.h"
#include "ui/icon_view.h"
#include "ui/toast_view.h"
#include "ui/ui_utils.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <functional>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using namespace tarnix::testkit;
using tarnix::fakes::OverlayWindow;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The event column of the text table holds this type. The macro specialises a Qt template, so it
// stands at global scope and ahead of the first use in a column.
Q_DECLARE_METATYPE(std::optional<tarnix::CloudflareTestProgress>)

namespace {

AppLocalizations texts(const char* locale) {
    return AppLocalizations::load(LocaleId::fromString(QString::fromLatin1(locale)));
}

// Builds an event by hand for the text tables. Progress stays 0.0 there, since the texts are
// checked apart from the percentage.
CloudflareTestProgress ev(int step, const QString& stage, std::optional<QString> detail = {},
                          std::optional<QVariantMap> params = {}, double progress = 0.0) {
    CloudflareTestProgress e;
    e.step = step;
    e.stage = stage;
    e.detail = std::move(detail);
    e.params = std::move(params);
    e.progress = progress;
    return e;
}

int lastOctet(const QString& ip) {
    return ip.section('.', 3, 3).toInt();
}

QCoro::Task<ConnectOutcome> answerIn40(QString address, quint16, std::chrono::milliseconds) {
    ConnectOutcome out;
    // Three of the range answer; the rest refuse.
    if (lastOctet(address) >= 1 && lastOctet(address) <= 3) {
        out.connected = true;
        out.elapsedMs = 40 + lastOctet(address);
    } else {
        out.failure = SocketFailure::Refused;
    }
    co_return out;
}

// Gives the same result for every address. The completed run looks for this location and speed on
// each stored node, so a change here has to be made there too.
QCoro::Task<TraceResult> traceTokyo(QString) {
    TraceResult r;
    r.colo = "NRT";
    r.location = "JP";
    r.speed = 120.0;
    co_return r;
}

// A connection the test scripts: connected or not, a disconnect that takes its time or fails.
struct ScriptedConnection {
    bool connected = false;
    bool failDisconnect = false;
    int disconnects = 0;
    // Both functions hold this, so the object must stay where it is and outlive any call the
    // dialog can still make.
    CloudflareTestConnection seam() {
        CloudflareTestConnection c;
        c.isConnected = [this] { return connected; };
        c.disconnect = [this] { return disconnect(this); };
        return c;
    }
    // The task runs at once up to its first wait, so the count is already raised when the dialog's
    // open() returns. The 150 ms leave the test time to look at the disconnecting stage. On the
    // failing path connected stays true.
    static QCoro::Task<void> disconnect(ScriptedConnection* self) {
        ++self->disconnects;
        QTimer wait;
        wait.setSingleShot(true);
        wait.start(150ms);
        co_await wait;
        if (self->failDisconnect)
            throw std::runtime_error("disconnect_timeout");
        self->connected = false;
    }
};

// A missing label gives a visible marker text, so the comparison fails with a readable message
// instead of crashing on a null pointer.
QString labelText(QWidget* dialog, const char* name) {
    auto* label = dialog->findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<no label>");
}

// What the dialog showed at one change of its state. A stage lasts milliseconds and the dialog
// closes itself 2 s after the nodes went in, so a test records every change as it happens (the
// dialog refreshes its widgets first: it connected earlier) and reads the record afterwards.
struct Shown {
    // The raw stage key of the event, empty while there is none; phase and detail hold the
    // translated texts read from the labels.
    QString stage;
    QString phase;
    QString detail;
    bool nodesAdded = false;
    bool open = false;
    bool successIcon = false;
    bool closeButton = false;
    std::optional<double> ring;
};

// Connects to the state's change signal for as long as context lives. The dialog pointer, the
// handle and extra are copied into the slot, but the list is held by reference. Callers therefore
// declare the list, and whatever extra refers to, before the context object: locals are destroyed
// in reverse, so the connection ends before the list does.
void recordShown(CloudflareTestDialog* dialog, const DialogHandle& handle, QObject* context,
                 QList<Shown>& into, std::function<void(Shown&)> extra = {}) {
    QObject::connect(&dialog->state(), &CloudflareTestDialogState::changed, context, [=, &into] {
        Shown s;
        s.stage = dialog->state().event() ? dialog->state().event()->stage : QString();
        s.phase = labelText(dialog, "phaseLabel");
        s.detail = labelText(dialog, "detailLabel");
        s.nodesAdded = dialog->state().nodesAdded();
        s.open = handle.isOpen();
        // These lookups are used without a null check: the icon, the button and the ring have to
        // exist in the dialog even while they are hidden.
        s.successIcon = dialog->findChild<ui::IconView*>("successIcon")->isVisible();
        s.closeButton = dialog->findChild<QPushButton*>("closeButton")->isVisible();
        s.ring = dialog->findChild<CloudflareProgressRing*>()->progress();
        // Runs before the record is appended, so extra can still read or change it while the
        // dialog is in exactly this state.
        if (extra)
            extra(s);
        into.append(std::move(s));
    });
}

// Folds repeats that follow each other into one, because a stage such as testingDelay may report
// many times. A stage that came back after another would be listed twice and fail the comparison
// of the order.
QStringList stagesOf(const QList<Shown>& shown) {
    QStringList stages;
    for (const Shown& s : shown)
        if (stages.isEmpty() || stages.last() != s.stage)
            stages << s.stage;
    return stages;
}

} // namespace

// Each test gets a fresh provider fixture and window from init(). The engine's environment is set
// through static calls and so is shared by the whole process, which is why init() sets it again
// every time.
class TestCloudflareTestDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void phaseAndDetailTexts_data();
    void phaseAndDetailTexts();
    void progressPercent_data();
    void progressPercent();

    void withoutConnectionStartsWithThePreparation();
    void connectedDisconnectsFirst();
    void failedDisconnectStillTests();
    void completedReplacesCloudflareNodesAndCloses();
    void failedRunWaitsForItsCloseButton();
    void dialogGoneStopsListening();
    void failedStoreEndsTheHold();

private:
    // Replaces the connects, the traces, the pauses and the address ranges of the engine. It must
    // run before the dialog opens; a test that needs other ranges calls it again, and the later
    // call replaces what init() set.
    void useRanges(QStringList ranges) {
        auto env = EngineScope::loopback();
        env.connector = &answerIn40;
        env.tracer = &traceTokyo;
        env.timings.attemptPause = 1ms;
        env.timings.preparePause = 50ms;
        env.addresses.ipRanges = std::move(ranges);
        CloudflareTestService::setEnvironment(std::move(env));
        CloudflareTestService::reset();
    }
    // The provider goes in by reference and the callback captures this, so both have to outlive
    // the dialog. The callback count tells a completed run from a failed or abandoned one.
    DialogHandle openDialog(CloudflareTestConnection connection, const char* locale = "en_US") {
        return CloudflareTestDialog::open(
            m_w->page, std::move(connection), *m_f->provider, [this] { ++m_callbacks; }, texts(locale));
    }
    CloudflareTestConnection noConnection() {
        CloudflareTestConnection c;
        c.isConnected = [] { return false; };
        // This lambda is a coroutine itself, which works because it captures nothing: captures
        // would live in the lambda object, not in the coroutine's frame.
        c.disconnect = []() -> QCoro::Task<void> { co_return; };
        return c;
    }
    // Does nothing when no artifact folder is given. QVERIFY returns from this helper alone, so a
    // picture that cannot be saved marks the test as failed while the calling test carries on.
    void shot(const QString& name) {
        const QString folder = tarnix::testkit::artifactDir();
        if (!folder.isEmpty())
            QVERIFY(m_w->window.grab().toImage().save(folder + "/cloudflare_test_dialog_" + name + ".png"));
    }

    std::unique_ptr<ServerProviderFixture> m_f;
    std::unique_ptr<OverlayWindow> m_w;
    int m_callbacks = 0;
    bool m_shotTaken = false;
};

// Runs before every test function and again for each data row, so the text tables pay for a
// fixture and a window per row as well.
void TestCloudflareTestDialog::init() {
    m_f = std::make_unique<ServerProviderFixture>();
    m_w = std::make_unique<OverlayWindow>();
    m_callbacks = 0;
    m_shotTaken = false;
    useRanges({"127.64.7.0/29"});
}

// The order matters: the window goes first because its dialog refers to the provider, then the
// event loop turns so that deferred deletions run, and the fixture goes last.
void TestCloudflareTestDialog::cleanup() {
    m_w.reset();
    QTest::qWait(20); // deleteLater of layers and toasts
    m_f.reset();
}

void TestCloudflareTestDialog::phaseAndDetailTexts_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<std::optional<CloudflareTestProgress>>("event");
    QTest::addColumn<QString>("phase");
    QTest::addColumn<QString>("detail");
    // An empty optional stands for the moment before the first event, when the dialog already
    // needs a phase text.
    const std::optional<CloudflareTestProgress> none;
    // Wraps the event, because the type streamed into a row has to match the column's type
    // exactly.
    const auto e = [](CloudflareTestProgress p) {
        return std::optional<CloudflareTestProgress>(std::move(p));
    };
    QTest::newRow("en before any event") << "en_US" << none << "Preparing"
                                         << "";
    QTest::newRow("zh before any event") << "zh_CN" << none << "正在准备测试节点"
                                         << "";
    QTest::newRow("en disconnecting") << "en_US" << e(ev(1, "disconnecting")) << "Disconnecting"
                                      << "";
    QTest::newRow("zh disconnecting") << "zh_CN" << e(ev(1, "disconnecting")) << "正在断开"
                                      << "";
    QTest::newRow("en preparing") << "en_US" << e(ev(1, "preparingTestEnvironment", "initializing"))
                                  << "Preparing environment"
                                  << "Initializing";
    QTest::newRow("zh preparing") << "zh_CN" << e(ev(1, "preparingTestEnvironment", "initializing"))
                                  << "准备测试环境"
                                  << "正在初始化应用";
    const QVariantMap ranges{{"count", 15}};
    QTest::newRow("en sampling") << "en_US" << e(ev(2, "generatingTestIPs", "ipRanges", ranges))
                                 << "Generating IPs"
                                 << "Sampling 15 ranges";
    QTest::newRow("zh sampling") << "zh_CN" << e(ev(2, "generatingTestIPs", "ipRanges", ranges))
                                 << "生成测试IP"
                                 << "从 15 个IP段采样";
    // Missing params count as zero, here and in the latency row that expects "0/0", so an
    // incomplete event still gives a full sentence.
    QTest::newRow("sampling without a count")
        << "en_US" << e(ev(2, "generatingTestIPs", "ipRanges")) << "Generating IPs"
        << "Sampling 0 ranges";
    const QVariantMap done{{"current", 20}, {"total", 500}};
    QTest::newRow("en latency") << "en_US" << e(ev(3, "testingDelay", "nodeProgress", done))
                                << "Testing latency"
                                << "20/500";
    QTest::newRow("zh latency") << "zh_CN" << e(ev(3, "testingDelay", "nodeProgress", done)) << "测试节点延迟"
                                << "20/500";
    QTest::newRow("latency without params")
        << "en_US" << e(ev(3, "testingDelay", "nodeProgress")) << "Testing latency"
        << "0/0";
    QTest::newRow("en speed") << "en_US" << e(ev(4, "testingResponseSpeed")) << "Testing speed"
                              << "";
    QTest::newRow("zh speed") << "zh_CN" << e(ev(4, "testingResponseSpeed")) << "测试节点响应速度"
                              << "";
    // The event carries a count of 3, but the expected text does not mention it.
    QTest::newRow("en completed") << "en_US"
                                  << e(ev(5, "testCompleted", "foundQualityNodes", QVariantMap{{"count", 3}}))
                                  << "Completed"
                                  << "Free nodes updated";
    QTest::newRow("zh completed") << "zh_CN"
                                  << e(ev(5, "testCompleted", "foundQualityNodes", QVariantMap{{"count", 3}}))
                                  << "节点测试完成"
                                  << "已完成免费节点的更新";
    // The same key is treated differently by place: noQualifiedNodes has a translation as a stage,
    // as the rows below show, while as a detail it appears unchanged in both languages.
    QTest::newRow("en no sample") << "en_US" << e(ev(-1, "testFailed", "noQualifiedNodes")) << "Test Failed"
                                  << "noQualifiedNodes";
    QTest::newRow("zh no sample") << "zh_CN" << e(ev(-1, "testFailed", "noQualifiedNodes")) << "节点测试失败"
                                  << "noQualifiedNodes";
    QTest::newRow("en none qualified")
        << "en_US" << e(ev(-1, "noQualifiedNodes", "checkNetworkOrRequirements")) << "No valid servers"
        << "Check network";
    QTest::newRow("zh none qualified")
        << "zh_CN" << e(ev(-1, "noQualifiedNodes", "checkNetworkOrRequirements")) << "未找到符合条件的节点"
        << "请检查网络设置";
    QTest::newRow("an error text stays as it is")
        << "zh_CN" << e(ev(-1, "testFailed", "bad_alloc: out of memory")) << "节点测试失败"
        << "bad_alloc: out of memory";
    QTest::newRow("an unknown stage stays as it is") << "en_US" << e(ev(2, "someStage")) << "someStage"
                                                     << "";
}

void TestCloudflareTestDialog::phaseAndDetailTexts() {
    QFETCH(QString, locale);
    QFETCH(std::optional<CloudflareTestProgress>, event);
    QFETCH(QString, phase);
    QFETCH(QString, detail);
    // The temporary byte array lives until the end of this statement, long enough for texts() to
    // read the pointer.
    const AppLocalizations t = texts(locale.toLatin1().constData());
    // Both functions are static and work from the event and the translations alone, so the table
    // needs no open dialog.
    QCOMPARE(CloudflareTestDialogState::phaseText(event, t), phase);
    QCOMPARE(CloudflareTestDialogState::detailText(event, t), detail);
}

void TestCloudflareTestDialog::progressPercent_data() {
    QTest::addColumn<double>("progress");
    QTest::addColumn<int>("percent");
    QTest::newRow("disconnecting") << 0.1 << 10;
    // Latency is the third of five steps, so two fifths are behind it: (2 + 1/500) / 5 = 0.4004,
    // expected as 40.
    QTest::newRow("first finished target of 500") << (2.0 + 1.0 / 500.0) / 5.0 << 40;
    QTest::newRow("halfway through latency") << (2.0 + 0.5) / 5.0 << 50;
    // The traces start at 0.6 and share 0.3 between them, so the first of three ends at 0.6 + 0.1
    // = 0.7.
    QTest::newRow("trace 1 of 3") << 0.6 + 0.3 / 3.0 << 70;
    QTest::newRow("done") << 1.0 << 100;
    QTest::newRow("failed") << 0.0 << 0;
}

void TestCloudflareTestDialog::progressPercent() {
    QFETCH(double, progress);
    QFETCH(int, percent);
    CloudflareTestProgress e;
    e.progress = progress;
    QCOMPARE(CloudflareTestDialogState::progressPercent(e), percent);
}

void TestCloudflareTestDialog::withoutConnectionStartsWithThePreparation() {
    QVERIFY(m_w->show());
    ScriptedConnection connection;
    DialogHandle h = openDialog(connection.seam());
    QVERIFY(h.isOpen());
    QCOMPARE(h.layer()->objectName(), QString(CloudflareTestDialog::kLayerName));
    auto* dialog = qobject_cast<CloudflareTestDialog*>(h.content());
    QVERIFY(dialog);
    // The event loop has not turned since the dialog opened, so this also checks that the first
    // event is set during open() and the dialog does not start out blank.
    QVERIFY(dialog->state().event());
    QCOMPARE(dialog->state().event()->stage, QStringLiteral("preparingTestEnvironment"));
    // The preparation stands at one fifth, the share of one step in five.
    QCOMPARE(CloudflareTestDialogState::progressPercent(*dialog->state().event()), 20);
    QCOMPARE(labelText(dialog, "phaseLabel"), QStringLiteral("Preparing environment"));
    QCOMPARE(labelText(dialog, "titleLabel"), QStringLiteral("Update Free Nodes"));
    QCOMPARE(connection.disconnects, 0);
    shot("running");
    // Waits for the nodes, so the run gets through its stages before cleanup() takes the window
    // and provider away.
    QTRY_VERIFY_WITH_TIMEOUT(dialog->state().nodesAdded(), 10000);
}

void TestCloudflareTestDialog::connectedDisconnectsFirst() {
    QVERIFY(m_w->show());
    ScriptedConnection connection;
    connection.connected = true;
    DialogHandle h = openDialog(connection.seam(), "zh_CN");
    auto* dialog = qobject_cast<CloudflareTestDialog*>(h.content());
    QVERIFY(dialog);
    // Checked straight after opening, while the scripted disconnect is still in its 150 ms wait.
    QCOMPARE(dialog->state().event()->stage, QStringLiteral("disconnecting"));
    QCOMPARE(CloudflareTestDialogState::progressPercent(*dialog->state().event()), 10);
    QCOMPARE(labelText(dialog, "phaseLabel"), QStringLiteral("正在断开"));
    QCOMPARE(dialog->findChild<CloudflareProgressRing*>()->progress(), std::optional<double>(0.1));
    QCOMPARE(connection.disconnects, 1);
    // Recording begins after the disconnecting event, so that stage is missing from the expected
    // list below. Both lists are declared before the recorder, whose end cuts the connection.
    QList<Shown> shown;
    QList<bool> connectedAt;
    QObject recorder;
    recordShown(dialog, h, &recorder, shown, [&](Shown&) { connectedAt << connection.connected; });
    QTRY_VERIFY_WITH_TIMEOUT(dialog->state().nodesAdded(), 10000);
    // The test starts only once the disconnect is over.
    QCOMPARE(stagesOf(shown), (QStringList{"preparingTestEnvironment", "generatingTestIPs", "testingDelay",
                                           "testingResponseSpeed", "testCompleted"}));
    // The first recorded change already finds the connection down: the flag is cleared after the
    // wait, and the preparation event follows it.
    QVERIFY(!connectedAt.first());
    QCOMPARE(shown.first().phase, QStringLiteral("准备测试环境"));
    QCOMPARE(shown.first().detail, QStringLiteral("正在初始化应用"));
}

void TestCloudflareTestDialog::failedDisconnectStillTests() {
    QVERIFY(m_w->show());
    ScriptedConnection connection;
    connection.connected = true;
    connection.failDisconnect = true;
    // Capturing starts before the dialog opens, since the disconnect begins during open() and its
    // failure is logged soon after.
    LogCapture log;
    DialogHandle h = openDialog(connection.seam());
    auto* dialog = qobject_cast<CloudflareTestDialog*>(h.content());
    QVERIFY(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->state().nodesAdded(), 10000);
    QCOMPARE(connection.disconnects, 1);
    // The logged text ends with the message of the exception thrown by the scripted disconnect,
    // which shows that the error was caught and reported while the run went on to add its nodes.
    QVERIFY(!log.entries().filter("测试前断开VPN失败: disconnect_timeout").isEmpty());
}

void TestCloudflareTestDialog::completedReplacesCloudflareNodesAndCloses() {
    // Two earlier Cloudflare nodes, one of them made automatically, and a custom one that stays.
    m_f->storeCf(Json::array({ServerProviderFixture::cfJson("cf_1700000000000_12_1276411"),
                              ServerProviderFixture::cfJson("cf_older")}));
    m_f->storeCustoms(Json::array({ServerProviderFixture::customRecord("custom_a")}));
    // The stored records have to be in place before init(), which loads them into the provider;
    // the count of two below confirms that there is something to replace.
    await(m_f->provider->init());
    QCOMPARE(m_f->provider->cfNodes().size(), std::size_t(2));
    QVERIFY(m_w->show());
    DialogHandle h = openDialog(noConnection());
    auto* dialog = qobject_cast<CloudflareTestDialog*>(h.content());
    QVERIFY(dialog);
    // While the test runs, the automatic generation gives way; the hold ends with the test.
    QVERIFY(m_f->provider->isCloudflareTestRunning());
    QList<Shown> shown;
    QObject recorder;
    // The picture is taken as the nodes go in, before the dialog closes itself.
    recordShown(dialog, h, &recorder, shown, [this](Shown& s) {
        // Later changes may also have nodesAdded set, so the flag limits the picture to the first
        // of them. It is raised before the posted events are sent.
        if (s.nodesAdded && !m_shotTaken) {
            m_shotTaken = true;
            // Only the layouts the change asked for, no timers: the moment stays the same.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            shot("completed");
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(dialog->state().nodesAdded(), 10000);
    // The nodes go in before the hold is released, so the end of the hold needs a wait of its own.
    QTRY_VERIFY(!m_f->provider->isCloudflareTestRunning());
    QVERIFY(m_shotTaken);
    QCOMPARE(m_callbacks, 1);
    // Still open right after the nodes went in: the dialog closes itself 2 s later.
    const auto added =
        std::find_if(shown.cbegin(), shown.cend(), [](const Shown& s) { return s.nodesAdded; });
    QVERIFY(added != shown.cend());
    QVERIFY(added->open);
    QVERIFY(added->successIcon);
    // A successful run offers no close button, because the dialog closes by itself.
    QVERIFY(!added->closeButton);
    QCOMPARE(added->phase, QStringLiteral("Completed"));
    QCOMPARE(added->detail, QStringLiteral("Free nodes updated"));
    QCOMPARE(added->ring, std::optional<double>(1.0));

    const auto nodes = m_f->provider->cfNodes();
    QStringList names;
    for (const ServerNode& n : nodes) {
        names << n.name;
        QVERIFY(n.id != "cf_older" && n.id != "cf_1700000000000_12_1276411");
        // Location and speed come from traceTokyo, so they show that the trace results reached the
        // stored nodes.
        QCOMPARE(n.location, QStringLiteral("JP"));
        QCOMPARE(n.downloadSpeed, 120.0);
        QCOMPARE(n.port, 443);
        QVERIFY(!n.isCustom);
        QVERIFY(!n.isSelected);
    }
    // One name for each of the three answering addresses, numbered from 01; the five refused
    // addresses leave no node behind.
    QCOMPARE(names, (QStringList{"FR01", "FR02", "FR03"}));
    // The stored list is checked as well as the one in memory, and the custom node must have
    // survived the replacement.
    QCOMPARE(m_f->cfStored().size(), std::size_t(3));
    QCOMPARE(m_f->provider->customNodes().size(), std::size_t(1));

    // Four seconds cover the 2 s the dialog stays open, with room for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(!h.isOpen(), 4000);
    ToastView* toast = nullptr;
    // The assignment sits inside the condition because the macro evaluates it again until the
    // toast exists; the pointer is then ready for the checks below.
    QTRY_VERIFY((toast = qobject_cast<ToastView*>(m_w->host->toast())) != nullptr);
    QCOMPARE(toast->message(), QStringLiteral("Free nodes updated"));
    QCOMPARE(toast->background(), kSuccessGreen);
}

void TestCloudflareTestDialog::failedRunWaitsForItsCloseButton() {
    // This is not an address range, so no address can be sampled and the run ends with
    // noQualifiedNodes without a single connect.
    useRanges({"bogus"});
    QVERIFY(m_w->show());
    DialogHandle h = openDialog(noConnection());
    auto* dialog = qobject_cast<CloudflareTestDialog*>(h.content());
    QVERIFY(dialog);
    // The event is tested first, since the state can be without one and the expression is
    // evaluated repeatedly.
    QTRY_VERIFY_WITH_TIMEOUT(dialog->state().event() && dialog->state().event()->failed(), 5000);
    QTRY_VERIFY(!m_f->provider->isCloudflareTestRunning());
    QCOMPARE(labelText(dialog, "phaseLabel"), QStringLiteral("Test Failed"));
    QCOMPARE(labelText(dialog, "detailLabel"), QStringLiteral("noQualifiedNodes"));
    QVERIFY(dialog->findChild<CloudflareProgressRing*>()->isFailed());
    auto* close = dialog->findChild<QPushButton*>("closeButton");
    QVERIFY(close->isVisible());
    QCOMPARE(close->text(), QStringLiteral("Close"));
    ToastView* toast = nullptr;
    QTRY_VERIFY((toast = qobject_cast<ToastView*>(m_w->host->toast())) != nullptr);
    QCOMPARE(toast->message(), QStringLiteral("Test Failed: noQualifiedNodes"));
    QCOMPARE(toast->background(), kFailureRed);
    // The callback belongs to a completed run, so a failed one must leave the count at zero.
    QCOMPARE(m_callbacks, 0);
    shot("failed");

    // Neither a click outside nor Esc closes it.
    OverlayLayer* layer = h.layer();
    // The point is in the middle of the layer's top edge, 3 pixels down, away from the dialog's
    // content.
    QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(layer->width() / 2, 3));
    // Esc goes to the widget with the focus, as a real key press would; the dialog stands in when
    // nothing has the focus.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dialog, Qt::Key_Escape);
    // Gives a close that should not happen the time to show itself before the handle is checked.
    QTest::qWait(50);
    QVERIFY(h.isOpen());
    QTest::mouseClick(close, Qt::LeftButton);
    QTRY_VERIFY(!h.isOpen());
}

void TestCloudflareTestDialog::dialogGoneStopsListening() {
    QVERIFY(m_w->show());
    DialogHandle h = openDialog(noConnection());
    QVERIFY(h.isOpen());
    // The hold is already in place when open() returns, so its release after the close is a real
    // change.
    QVERIFY(m_f->provider->isCloudflareTestRunning());
    h.close();
    // Waits until the dialog object itself is gone, not just closed, since deletion may need a
    // turn of the event loop.
    QTRY_VERIFY(!h.content());
    QTRY_VERIFY(!m_f->provider->isCloudflareTestRunning());
    // The run sees the cancelled stream after its preparation and adds nothing.
    QTest::qWait(500);
    QVERIFY(m_f->provider->cfNodes().empty());
    QCOMPARE(m_callbacks, 0);
}

// Storing the test's nodes fails once (the list's change notice throws, as a failing store would):
// the hold on the automatic generation still ends, and a later generation runs and makes nodes.
void TestCloudflareTestDialog::failedStoreEndsTheHold() {
    m_f->storeCf(Json::array({ServerProviderFixture::cfJson("cf_older")}));
    await(m_f->provider->init());
    m_f->provider->setCloudflareGeneration({}); // the real generation, on the scripted addresses
    bool thrown = false;
    // Declared after the flag that its slot refers to, so the connection ends first. Connecting
    // after init() keeps the notices of the first load from using up the one failure.
    QObject listener;
    connect(m_f->provider.get(), &ServerProvider::serversChanged, &listener, [&thrown] {
        // Just the first notice throws; the later generation raises the same signal and must get
        // through.
        if (thrown)
            return;
        thrown = true;
        throw std::runtime_error("the store failed");
    });
    QVERIFY(m_w->show());
    LogCapture log;
    DialogHandle h = openDialog(noConnection());
    QTRY_VERIFY_WITH_TIMEOUT(thrown, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_f->provider->isCloudflareTestRunning(), 5000);
    // The earlier node is gone too: the failed replacement leaves the list empty, so the nodes
    // found below can only come from the later generation.
    QVERIFY(m_f->provider->cfNodes().empty());
    // Had the hold remained, the generation would have given way to the test and made nothing. The
    // wait is bounded at 20 s.
    await(m_f->provider->generateCloudflareNodes(), 20000ms);
    const auto made = m_f->provider->cfNodes();
    QVERIFY(!made.empty());
    QCOMPARE(made.front().name, QStringLiteral("FR01"));
    // The list in memory and the stored one must agree in size again after the failure.
    QCOMPARE(m_f->cfStored().size(), made.size());
    h.close();
}

// The class uses Q_OBJECT inside a source file, so the generated moc code is included below, after
// the full class definition.
QTEST_MAIN(TestCloudflareTestDialog)
#include "tst_cloudflare_test_dialog.moc"
