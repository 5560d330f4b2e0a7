// The settings tab while a real connection is up (the core through the shim, a v2ray peer, the
// system proxy in registry.json): the gated rows, the switches that still work, and the cache
// clearing with both questions answered, clicked in the overlay. Afterwards no core runs, the
// user's proxy values are back, only the kept keys remain and the icon cache is empty.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_localizations.h"
#include "core/http_service.h"
#include "core/locale_provider.h"
#include "nodes/custom_server_store.h"
#include "page_window.h"
#include "pages/fragment_selector.h"
#include "pages/settings_page.h"
#include "platform/clock.h"
#include "platform/device_info.h"
#include "platform/process_runner.h"
#include "platform/stand_in_command_runner.h"
#include "platform/stand_in_dns_cache.h"
#include "platform/system_appearance.h"
#include "services/ad_service.h"
#include "services/auto_start_service.h"
#include "services/download_provider.h"
#include "services/icon_cache_manager.h"
#include "services/version_service.h"
#include "sources/server_provider.h"
#include "sources/subscription_manager.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/core_rig.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/icon_view.h"
#include "ui/providers.h"
#include "ui/theme_provider.h"
#include "ui/toast_view.h"
#include "ui/ui_utils.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using Json = nlohmann::ordered_json;

namespace {

// Taken from the service's own constant, so the checks look under the same key the proxy code
// writes to.
const std::string kSettings = ProxyService::kSettingsKey;
// Spelled out here instead of taken from the auto-start service: a change of the place it writes
// to makes the later read of "Tarnix" come back empty.
const std::string kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Everything the page needs around a CoreRig, over the rig's own preferences file.
struct World : Providers {
    // Must stay the first member. Members are built from top to bottom and destroyed in reverse,
    // and the stores, providers and services below are built from rig.store or other members above
    // them.
    CoreRig rig;
    platform::ManualClock clock{QDateTime(QDate(2026, 3, 1), QTime(10, 0))};
    NodeIdGenerator ids{clock};
    HttpService http;
    CustomServerStore customs{rig.store, nullptr, clock, ids};
    SubscriptionManager subscriptions{rig.store, http, customs, clock};
    ServerProvider serverList{rig.store, customs, subscriptions};
    platform::FixedSystemAppearance desktop{false};
    platform::FixedDeviceInfo device{QStringLiteral("en_US"), QStringLiteral("UTC")};
    ThemeProvider themes{&rig.store, &desktop};
    LocaleProvider locales{&rig.store, &device};
    AdService adService;
    DownloadProvider downloadProvider;
    platform::StandInDnsCache dnsCache;
    platform::ProcessRunner local;
    // Both stay null until start() has run, because the runner needs a started rig. The runner is
    // declared first, so the service built on it is destroyed before it.
    std::unique_ptr<platform::StandInCommandRunner> standIn;
    std::unique_ptr<AutoStartService> autoStart;
    // The current version is fixed at 1.0.0 and the address is on the loopback interface, so a
    // version check from the page does not leave the machine.
    VersionService versions{rig.store, http, clock, [] { return QStringLiteral("1.0.0"); },
                            VersionService::Settings{QStringLiteral("https://127.0.0.1:1/")}};
    // Declared before icons, whose lambda asks for this path when it is called. The lambda
    // captures this, so a World must not be copied or moved once built.
    QTemporaryDir documents;
    IconCacheManager icons{http, [this] { return documents.path(); }};

    // The page gets references to the members themselves, so what a click changes can be read back
    // from the same objects in the test.
    ConnectionProvider& connection() override { return *rig.provider; }
    ServerListSource& servers() override { return serverList; }
    ThemeProvider& theme() override { return themes; }
    LocaleProvider& locale() override { return locales; }
    AdService& ads() override { return adService; }
    DownloadProvider& downloads() override { return downloadProvider; }

    // Starts the peer and the core's world; the proxy lives in the given registry.
    bool start(platform::Registry* proxyRegistry) {
        // The registry has to be in place before rig.start(). One test passes the file-backed
        // registry, the other the fake that can be told to refuse writes.
        rig.proxyRegistry = proxyRegistry;
        if (!rig.start())
            return false;
        standIn = std::make_unique<platform::StandInCommandRunner>(rig.fileRegistry, dnsCache, local);
        autoStart = std::make_unique<AutoStartService>(*standIn, QStringLiteral("C:\\Tarnix\\tarnix.exe"));
        // The replacement coroutine finishes at once and leaves the provider untouched, so it adds
        // no nodes to the list during a test.
        serverList.setCloudflareGeneration([](ServerProvider&) -> QCoro::Task<void> { co_return; });
        return true;
    }

    // Call it after start(): before that autoStart.get() is null. The returned struct holds plain
    // pointers into this World, so it must not outlive it. The cleaner gets the same store and
    // managers that the assertions look at afterwards.
    SettingsServices services() {
        SettingsServices s;
        s.autoStart = autoStart.get();
        s.versions = &versions;
        s.cleaner.store = &rig.store;
        s.cleaner.icons = &icons;
        s.cleaner.customs = &customs;
        s.cleaner.subscriptions = &subscriptions;
        s.websiteUrl = QStringLiteral("https://127.0.0.1/tarnix");
        s.contactEmail = QStringLiteral("help@tarnix.test");
        return s;
    }

    // Puts together the temporary documents folder and the manager's folder name, so the test can
    // place a file there and list the folder after clearing.
    QString iconFolder() const { return documents.path() + "/" + IconCacheManager::kFolderName; }

    // The stored state a user leaves behind before clearing.
    void fillStore() {
        // None of these seven keys is in the kept set at the end of the first test, so a
        // successful clearing has to remove each of them, the unknown one included.
        for (const char* k : {"fragment_selected_preset", "filter_domain_whitelist", "saved_version_info",
                              "last_version_check", "user_info_cache", "unknown_key", "selected_locale"})
            rig.store.setString(k, "v");
        // A value other than 0 is needed here: the key survives the clearing but its value goes
        // from 2 back to 0, which a stored 0 could not show.
        rig.store.setInt("theme_mode", 2);
        // One built-in and one user subscription share a single stored list. The tests compare key
        // names, so they show that the list's key survives, not which entries are left in it.
        Json builtIn = {{"id", "built_in_subscription"},
                        {"remarks", "b"},
                        {"url", "https://127.0.0.1/b"},
                        {"isBuiltIn", true}};
        Json user = {
            {"id", "sub_user"}, {"remarks", "u"}, {"url", "https://127.0.0.1/u"}, {"isBuiltIn", false}};
        rig.store.setString("subscriptions_v2ray",
                            QString::fromStdString(Json::array({builtIn, user}).dump()));
        Json pool = Json::array();
        // Makes one node per subscription. The ids become "sub_built_in_subscription" and
        // "sub_sub_user"; apart from the id and subscriptionId the two nodes are equal.
        for (const char* sub : {"built_in_subscription", "sub_user"})
            pool.push_back({{"id", std::string("sub_") + sub},
                            {"name", "PS01"},
                            {"location", "HK"},
                            {"ip", "127.0.0.2"},
                            {"port", 8443},
                            {"ping", 80},
                            {"subscriptionId", sub}});
        rig.store.setString("all_subscription_nodes", QString::fromStdString(pool.dump()));
        rig.store.setString("hidden_subscription_nodes", "[]");
        // The same moment the manual clock starts at, so by that clock no time has passed since
        // the last automatic update.
        rig.store.setString("last_subscription_auto_update", "2026-03-01T10:00:00.000");
        rig.store.setString("custom_servers_v2ray", "[]");
        // One file of 1536 bytes. The first test expects no files in this folder after clearing,
        // the second expects exactly this one to be left.
        QDir().mkpath(iconFolder());
        QFile icon(iconFolder() + "/a.png");
        if (icon.open(QIODevice::WriteOnly))
            icon.write(QByteArray(1536, 'i'));
    }

    // A set, so that two snapshots compare equal whatever order the store lists its keys in. It
    // holds names without values.
    QSet<QString> keys() const {
        const QStringList k = rig.store.keys();
        return QSet<QString>(k.begin(), k.end());
    }
};

// Brings both kinds of registry value to one comparable form: a DWORD 1 becomes "1", a string is
// returned as it is. A missing value gives nullopt, which keeps it apart from an empty string.
std::optional<std::string> textValue(platform::Registry& r, const std::string& key, const std::string& name) {
    const auto v = r.read(key, name);
    if (!v)
        return std::nullopt;
    return v->type == platform::RegistryType::Dword ? std::to_string(v->dword) : v->text;
}

// Puts a new settings page, without margins, into a host page and pushes that on the window's
// stack. The page is a child of the host and goes with it, so callers must not delete it. Two
// pages opened on one World share its connection and store.
SettingsPage* openPage(World& w, testkit::PageWindow& window) {
    auto* host = new Page;
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new SettingsPage(w, w.services(), {}, host);
    layout->addWidget(page);
    window.stack->push(host);
    return page;
}

// The text of the toast on screen; empty without one.
QString toastText(OverlayHost& host) {
    // The cast also gives null for a toast widget of another class, so that case reads as empty
    // too and a polling comparison goes on waiting.
    auto* toast = qobject_cast<ToastView*>(host.toast());
    return toast ? toast->message() : QString();
}

// The confirm dialog on top once it shows this title; none after 10 s.
QWidget* dialogTitled(OverlayHost& host, const QString& title) {
    // Carries the outcome out of the wait, which is why the result of qWaitFor can be dropped:
    // after a timeout it is still null.
    QWidget* found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            if (!host.topLayer().isOpen())
                return false;
            // Matching the title, not just an open layer, matters when one question follows
            // another: while "Clear Cache" is still on top, a search for "Tip" must go on waiting.
            QWidget* dialog = host.topLayer().content();
            for (QLabel* l : dialog->findChildren<QLabel*>())
                if (l->text() == title)
                    found = dialog;
            return found != nullptr;
        },
        10000);
    return found;
}

// Presses the confirm button of the confirm dialog with this title.
bool confirmTop(OverlayHost& host, const QString& title) {
    // False covers both a dialog that never came and one without a button of that object name.
    // True means the click was sent; callers wait for its effect themselves.
    QWidget* dialog = dialogTitled(host, title);
    auto* b = dialog ? dialog->findChild<QAbstractButton*>("confirmButton") : nullptr;
    if (!b)
        return false;
    QTest::mouseClick(b, Qt::LeftButton);
    return true;
}

} // namespace

// Each slot builds its World before its window, so the window and its page are destroyed first and
// the references into the World stay valid for them. Both connect before the page opens and then
// clear the cache while connected; the first lets the disconnect succeed, the second makes it
// fail.
class TestSettingsPageE2e : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void connectedRowsAndClearing() {
        const Json templ = await(ConfigTemplate::load());
        World w;
        // The user's own proxy, which the connection replaces and the disconnect must give back.
        w.rig.fileRegistry.write(kSettings, "ProxyEnable", platform::RegistryValue::ofDword(1));
        w.rig.fileRegistry.write(kSettings, "ProxyServer",
                                 platform::RegistryValue::ofString("127.0.0.9:3128"));
        QVERIFY2(w.start(&w.rig.fileRegistry), qPrintable(w.rig.error));
        // Set before connect(), as this custom node is what the rig's list offers to connect to.
        w.rig.list.nodes = {w.rig.customNode(templ)};
        w.fillStore();
        // Cores are counted relative to this number. With 0 running before, the test expects 1
        // while connected and 0 again at the end.
        const int coresBefore = int(coreChildPids().size());
        QVERIFY(await(w.rig.provider->connect()));
        QVERIFY(w.rig.provider->isConnected());
        QCOMPARE(int(coreChildPids().size()), coresBefore + 1);
        QCOMPARE(textValue(w.rig.fileRegistry, kSettings, "ProxyServer"),
                 std::optional<std::string>("127.0.0.1:7899"));

        testkit::PageWindow window;
        // With no slide time a sheet is in place at once, so clicks and pictures do not meet it
        // halfway.
        window.host->setTimings({.sheetSlide = std::chrono::milliseconds(0)});
        SettingsPage* page = openPage(w, window);
        QVERIFY(window.show());
        QTRY_VERIFY(page->globalProxyTile()->isBlocked());
        QVERIFY(page->customFilterRow()->isGreyed());
        QTRY_VERIFY(page->fragmentSelector()->isGreyed());
        // Checked after the waits above: by now the page has taken in the connected state, so an
        // unblocked row is a result and not just the state before the update.
        QVERIFY(!page->autoStartTile()->isBlocked());
        QVERIFY(!page->autoConnectTile()->isBlocked());
        QVERIFY(saveShot(window.window, "settings_connected_light"));
        {
            // A second page on the same connected World, for the picture in dark colours. The
            // inner scope removes it before the clicks start.
            testkit::PageWindow dark(buildDarkTheme());
            SettingsPage* darkPage = openPage(w, dark);
            QVERIFY(dark.show());
            QTRY_VERIFY(darkPage->globalProxyTile()->isBlocked());
            QVERIFY(saveShot(dark.window, "settings_connected_dark"));
        }
        window.host->setTheme(buildLightTheme());

        {
            // Takes the place of the real dialogs within this block, recording requests and giving
            // the queued answers. The block must end before the part below that clicks through the
            // overlay.
            fakes::ScriptedDialogService dialogs;
            // A tap anywhere on a greyed row, its switch and its arrow included, changes nothing and
            // says to disconnect first.
            const int depth = window.stack->depth();
            const struct {
                const char* what;
                QWidget* target;
            } taps[] = {
                {"the global proxy switch", page->globalProxyTile()->toggle()},
                {"the global proxy title", page->globalProxyTile()->titleLabel()},
                {"the global proxy row's free room", page->globalProxyTile()},
                {"the fragment title", page->fragmentSelector()->titleLabel()},
                {"the fragment arrow", page->fragmentSelector()->arrow()},
                {"the split tunnelling title", page->customFilterRow()->titleLabel()},
                {"the split tunnelling arrow", page->customFilterRow()->findChild<ui::IconView*>()},
            };
            // Collects the dead spots instead of stopping at the first, so one failing run names
            // them together.
            QStringList unanswered;
            for (const auto& tap : taps) {
                QVERIFY2(tap.target, tap.what);
                // Counted anew before each tap; otherwise the toast of an earlier tap would
                // satisfy the wait for this one.
                const qsizetype before = dialogs.requestsOf("toast").size();
                // The row's own free room: between its texts and its switch.
                const QPoint at = tap.target == page->globalProxyTile()
                                      ? QPoint(tap.target->width() / 2, tap.target->height() - 4)
                                      : tap.target->rect().center();
                QTest::mouseClick(tap.target, Qt::LeftButton, {}, at);
                if (!QTest::qWaitFor([&] { return dialogs.requestsOf("toast").size() > before; }, 2000))
                    unanswered << tap.what;
            }
            QVERIFY2(unanswered.isEmpty(), qPrintable("no toast for a tap on " + unanswered.join(", ")));
            // The tile's value, the drawn switch and the provider are checked apart, since a
            // switch could flip on screen without reaching the provider, or the other way round.
            QVERIFY(!page->globalProxyTile()->displayedValue());
            QVERIFY(!page->globalProxyTile()->toggle()->isOn());
            QVERIFY(!w.rig.provider->globalProxy());
            // Each tap has been shown to add a toast, so this loop does not pass by running over
            // an empty list.
            for (const fakes::DialogRequest& t : dialogs.requestsOf("toast")) {
                QCOMPARE(t.message, AppLocalizations::current().disconnectVpnFirst());
                QCOMPARE(t.color, std::optional<QColor>(kWarningOrange));
                QCOMPARE(t.duration, std::optional<std::chrono::milliseconds>(4000));
            }
            QCOMPARE(window.stack->depth(), depth);
            QVERIFY(!w.rig.store.contains("global_proxy"));

            // Auto-start and auto-connect still change.
            QTest::mouseClick(page->autoStartTile()->toggle(), Qt::LeftButton);
            // Waited for, because the change goes through a command run in the background. The
            // value is the path given in start() with quotes added around it.
            QTRY_COMPARE(textValue(w.rig.fileRegistry, kRun, "Tarnix"),
                         std::optional<std::string>("\"C:\\Tarnix\\tarnix.exe\""));
            QTest::mouseClick(page->autoConnectTile()->toggle(), Qt::LeftButton);
            QVERIFY(w.rig.provider->autoConnect());
            QCOMPARE(w.rig.store.getBool("auto_connect"), std::optional<bool>(true));

            // The second question declined: still connected, nothing cleared.
            const QSet<QString> before = w.keys();
            // The answers must be queued before the click and are used in order: the first goes to
            // the clearing question, the second to the disconnect question.
            dialogs.answerConfirm(ConfirmChoice::Confirm);
            dialogs.answerConfirm(ConfirmChoice::Cancel);
            QTest::mouseClick(page->clearCacheButton(), Qt::LeftButton);
            QTRY_COMPARE(dialogs.requestsOf("confirm").size(), 2);
            const fakes::DialogRequest second = dialogs.requestsOf("confirm")[1];
            QCOMPARE(second.title, QString("Tip"));
            QCOMPARE(second.message, QString("VPN will disconnect. Continue?"));
            QCOMPARE(second.confirmText, QString("Continue"));
            QCOMPARE(second.color, std::optional<QColor>(kWarningOrange));
            // The checks below are for things that must not happen, so a wrong disconnect or
            // clearing gets 300 ms to show itself first.
            QTest::qWait(300);
            QVERIFY(w.rig.provider->isConnected());
            QCOMPARE(w.keys(), before);
            QVERIFY(dialogs.requestsOf("loading").isEmpty());
        }

        // Both questions accepted in the real dialogs.
        QTest::mouseClick(page->clearCacheButton(), Qt::LeftButton);
        QVERIFY(confirmTop(*window.host, "Clear Cache"));
        // Waits for the second question before the picture is taken; confirmTop would find it too,
        // but would close it in the same step.
        QVERIFY(dialogTitled(*window.host, "Tip"));
        QVERIFY(saveShot(window.window, "settings_connected_second_question"));
        QVERIFY(confirmTop(*window.host, "Tip"));
        // The long limit leaves room for the whole chain: the disconnect, the clearing, and the
        // toast that reports the end of both.
        QTRY_COMPARE_WITH_TIMEOUT(toastText(*window.host), QString("Cache Cleared"), 30000);
        QVERIFY(!window.host->topLayer().isOpen());
        QVERIFY(saveShot(window.window, "settings_connected_cleared"));
        // Both files go to keep() before the remaining checks, because a failing check leaves the
        // function at once.
        keep(w.rig.store.filePath(), "preferences.json");
        keep(QString::fromStdString(w.rig.fileRegistry.path()), "registry.json");

        QVERIFY(!w.rig.provider->isConnected());
        // The provider may report the disconnect before the system has dropped the child process,
        // so the count is polled.
        QTRY_COMPARE(int(coreChildPids().size()), coresBefore);
        QCOMPARE(textValue(w.rig.fileRegistry, kSettings, "ProxyEnable"), std::optional<std::string>("1"));
        QCOMPARE(textValue(w.rig.fileRegistry, kSettings, "ProxyServer"),
                 std::optional<std::string>("127.0.0.9:3128"));
        // The marker is the proxy service's own value beside the user's two, so it has to be gone
        // while those are back.
        QCOMPARE(textValue(w.rig.fileRegistry, kSettings, ProxyService::kAppliedMarker), std::nullopt);
        // Compared as a whole set, so one key too many fails just as one missing does. The
        // auto_connect stored by the click above and custom_servers_v2ray from fillStore() are
        // expected to be gone.
        const QSet<QString> kept{"subscriptions_v2ray",
                                 "all_subscription_nodes",
                                 "hidden_subscription_nodes",
                                 "last_subscription_auto_update",
                                 "servers",
                                 "theme_mode"};
        QCOMPARE(w.keys(), kept);
        QCOMPARE(w.rig.store.getInt("theme_mode"), std::optional<int>(0));
        // Looks at files alone, so an empty folder left in place passes as well.
        QVERIFY(QDir(w.iconFolder()).entryList(QDir::Files).isEmpty());
    }

    // The disconnect fails (the proxy values cannot be written back): nothing is cleared and the
    // failure is shown in red.
    void failedDisconnectClearsNothing() {
        const Json templ = await(ConfigTemplate::load());
        World w;
        // Uses the fake registry for the proxy, since it can be told to fail later.
        QVERIFY2(w.start(&w.rig.registry), qPrintable(w.rig.error));
        w.rig.list.nodes = {w.rig.customNode(templ)};
        w.fillStore();
        QVERIFY(await(w.rig.provider->connect()));
        testkit::PageWindow window;
        SettingsPage* page = openPage(w, window);
        QVERIFY(window.show());
        QTRY_VERIFY(page->globalProxyTile()->isBlocked());
        const QSet<QString> before = w.keys();
        // Must come after connect(), which has to write the proxy values itself. Writing and
        // removing both fail, so the disconnect can neither put values back nor take its own away.
        w.rig.registry.fail(fakes::FakeRegistry::Op::Write, fakes::FakeRegistry::kAccessDenied, {}, -1);
        w.rig.registry.fail(fakes::FakeRegistry::Op::Remove, fakes::FakeRegistry::kAccessDenied, {}, -1);

        fakes::ScriptedDialogService dialogs;
        // Both questions are accepted, so what stops the clearing is the failed disconnect and not
        // a declined answer.
        dialogs.answerConfirm(ConfirmChoice::Confirm);
        dialogs.answerConfirm(ConfirmChoice::Confirm);
        QTest::mouseClick(page->clearCacheButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!dialogs.requestsOf("toast").isEmpty(), 20000);
        const fakes::DialogRequest toast = dialogs.requestsOf("toast")[0];
        // Just the start is compared; the reason after the colon is left open and printed if the
        // check fails.
        QVERIFY2(toast.message.startsWith("Operation Failed: "), qPrintable(toast.message));
        QCOMPARE(toast.color, std::optional<QColor>(kFailureRed));
        QCOMPARE(toast.duration, std::optional<std::chrono::milliseconds>(6000));
        // No loading request means that the clearing did not even begin; the next two checks
        // confirm it for the stored keys and the icon file.
        QVERIFY(dialogs.requestsOf("loading").isEmpty());
        QCOMPARE(w.keys(), before);
        QCOMPARE(QDir(w.iconFolder()).entryList(QDir::Files).size(), 1);
        // The faults are lifted before the World is destroyed, so that registry writes during its
        // teardown are not refused.
        w.rig.registry.clearFaults();
    }
};

// Creates the application object the widgets need and runs the slots. The moc file has to be
// included after it because the Q_OBJECT class lives in this source file.
QTEST_MAIN(TestSettingsPageE2e)
#include "tst_settings_page_e2e.moc"
