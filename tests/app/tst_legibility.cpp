// Every page and dialog as the program draws it, in light, dark and right to left: each visible text
// stands out 4.5:1 and each icon 3:1 from what is behind it, and no text is cut off. Also after live
// switches of theme and language on a running main screen, whose widgets must all follow.
#undef QT_NO_CAST_FROM_ASCII
#include "app/tab_pages.h"
#include "core/app_localizations.h"
#include "core/locale_provider.h"
#include "latency/batch_node_tester.h"
#include "latency/batch_test_global_state.h"
#include "latency/engine_scope.h"
#include "nodes/config_template.h"
#include "pages/add_custom_server_page.h"
#include "pages/custom_filter_page.h"
#include "pages/policy_page.h"
#include "pages/server_node_tile.h"
#include "pages/servers_page.h"
#include "services/icon_cache_manager.h"
#include "shell/app_icon_image.h"
#include "shell/app_recommend_page.h"
#include "shell/home_fixture.h"
#include "shell/home_root.h"
#include "shell/main_screen.h"
#include "sources/server_provider_fixture.h"
#include "support/await.h"
#include "support/core_rig.h"
#include "support/fake_service/fake_service.h"
#include "support/legibility.h"
#include "support/recording_tray.h"
#include "support/root_window.h"
#include "support/test_ca/test_ca.h"
#include "support/test_nodes.h"
#include "ui/cloudflare_test_dialog.h"
#include "ui/icon_view.h"
#include "ui/notice_detail_page.h"
#include "ui/overlay_host.h"
#include "ui/real_connection_test_dialog.h"
#include "ui/theme_provider.h"
#include "ui/toast_view.h"
#include "ui/ui_utils.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

namespace {

// The main screen with the program's own tab pages in the real root and window.
struct Screen {
    // The server list over real stores, when the test fills them; made before the root, which takes
    // the list over, and so gone after it.
    std::unique_ptr<ServerProviderFixture> list;
    RootWindow root;
    std::shared_ptr<TrayRecord> tray = std::make_shared<TrayRecord>();
    MainScreen* screen = nullptr;
    // The connection the root takes over, when the test has one of its own.
    std::function<ConnectionProvider*()> connection;

    // fill: writes the node stores; none gives the standard empty list.
    Screen(int theme, const QString& locale, std::function<void(ServerProviderFixture&)> fill = {})
        : root(theme, locale) {
        if (fill) {
            list = std::make_unique<ServerProviderFixture>();
            fill(*list);
        }
    }

    bool open() {
        installTabPages();
        ProviderFactories factories = root.factories();
        if (list) {
            await(list->provider->init());
            factories.servers = [this]() -> ServerListSource* { return list->provider.release(); };
        }
        if (connection)
            factories.connection = connection;
        const bool shown = root.open(factories, [this](Providers& p) -> Page* {
            MainScreenServices services{
                .pageStatistics = [](const QWidget*, const QString&) {},
                .scheduleInterstitial = [](QWidget*) {},
                .trayIcon = recordingTray(tray),
            };
            MainScreenTimings timings;
            timings.pageSwitch = 1ms;
            timings.navigationIndicator = 1ms;
            screen = new MainScreen(p, MainScreenPages::standard(), services, timings);
            return screen;
        });
        // Closing asks only once the tray has come up.
        return shown && screen && QTest::qWaitFor([this] { return tray->menus.size() == 1; }, 5000);
    }
    bool showTab(int index) {
        if (screen->tabIndex() == index)
            return true;
        QSignalSpy switched(screen, &MainScreen::pageSwitched);
        const char* names[] = {"navHome", "navServers", "navSettings"};
        auto* button = screen->findChild<QAbstractButton*>(names[index]);
        if (!button)
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
        return switched.wait(5000);
    }
    QWidget* tab(int index) const { return screen->pageSlot(index); }
    QWidget* titleBar() const { return screen->findChild<QWidget*>(QStringLiteral("titleBar")); }
};

const char* const kTabNames[] = {"home", "servers", "settings"};

// The dialog or sheet on top of the window: the layer that holds it, barrier and all.
QWidget* topLayerOf(QWidget* inside) {
    OverlayHost* host = OverlayHost::of(inside);
    const DialogHandle top = host ? host->topLayer() : DialogHandle();
    if (!top.isOpen())
        return nullptr;
    for (QWidget* w = top.content(); w; w = w->parentWidget())
        if (qobject_cast<OverlayLayer*>(w))
            return w;
    return nullptr;
}

// The page on top of the screen's stack once it is of type P.
template <typename P> P* pushedPage(Screen& s) {
    P* page = nullptr;
    const bool pushed =
        QTest::qWaitFor([&] { return (page = qobject_cast<P*>(s.screen->stack()->top())) != nullptr; }, 5000);
    return pushed ? page : nullptr;
}

// Clicks the named button of the widget and answers the dialog or sheet that opens over the screen.
QWidget* layerAfterClicking(Screen& s, QWidget* in, const char* name) {
    auto* button = in->findChild<QWidget*>(QString::fromLatin1(name));
    if (!button)
        return nullptr;
    QWidget* before = topLayerOf(s.screen);
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    QWidget* layer = nullptr;
    const bool opened =
        QTest::qWaitFor([&] { return (layer = topLayerOf(s.screen)) != nullptr && layer != before; }, 5000);
    return opened ? layer : nullptr;
}

// What a look means: the stored theme and the language.
struct Look {
    const char* name;
    int theme;
    const char* locale;
};
const Look kLooks[] = {{"light", 1, "en_US"},          {"dark", 2, "en_US"},      {"rtl_ar_SA", 1, "ar_SA"},
                       {"rtl_ar_SA_dark", 2, "ar_SA"}, {"rtl_fa_IR", 1, "fa_IR"}, {"zh_CN_dark", 2, "zh_CN"}};

// A connection that is up on the node and does nothing when asked.
ServersConnection connectedTo(const ServerNode& node) {
    ServersConnection c;
    c.isConnected = [] { return true; };
    c.currentServer = [node] { return std::optional(node); };
    c.connectedServer = [node] { return std::optional(node); };
    c.setCurrentServer = [](const std::optional<ServerNode>&) {};
    c.connect = []() -> QCoro::Task<bool> { co_return true; };
    c.disconnect = []() -> QCoro::Task<void> { co_return; };
    c.recordNodeFailure = [](const ServerNode&, const QString&) {};
    c.clearFailureCounts = [] {};
    return c;
}

// Columns theme and locale; per look a row "<what>_<look>".
void addOneRowPerLook(const char* what) {
    QTest::addColumn<int>("theme");
    QTest::addColumn<QString>("locale");
    for (const Look& look : kLooks)
        QTest::addRow("%s_%s", what, look.name) << look.theme << QString::fromLatin1(look.locale);
}

// Columns theme, locale and a flag; per look a row "<without>_<look>" and one "<with>_<look>".
void addTwoRowsPerLook(const char* flag, const char* without, const char* with) {
    QTest::addColumn<int>("theme");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>(flag);
    for (const Look& look : kLooks)
        for (const bool on : {false, true})
            QTest::addRow("%s_%s", on ? with : without, look.name)
                << look.theme << QString::fromLatin1(look.locale) << on;
}

QStringList judged(QWidget* window, QWidget* scope, const QString& name, QStringList* readings = nullptr) {
    LegibilityCheck check(window, scope);
    QStringList problems = check.problems(name);
    if (check.textsJudged() == 0)
        problems << QStringLiteral("no text judged");
    if (readings)
        *readings = check.readings();
    return problems;
}

// What a tab shows after a live switch is what it shows after a fresh start in that look: the same
// texts in the same colours on the same backgrounds.
void compareWithFreshStart(Screen& live, int theme, const QString& locale, int tab, const QString& name) {
    QStringList liveReadings;
    QStringList problems = judged(&live.root.window, live.screen, name, &liveReadings);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    Screen fresh(theme, locale);
    QVERIFY(fresh.open());
    QVERIFY(fresh.showTab(tab));
    QStringList freshReadings;
    problems = judged(&fresh.root.window, fresh.screen, name + "_fresh", &freshReadings);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    QCOMPARE(liveReadings, freshReadings);
}

// A node of each source, with latencies across the bands and places with and without a flag.
void storeNodesOfEverySource(ServerProviderFixture& f) {
    using F = ServerProviderFixture;
    ServerProviderFixture::Json customs = ServerProviderFixture::Json::array();
    customs.push_back(F::customRecord(QStringLiteral("custom_1"), 120));
    customs.push_back(F::customRecord(QStringLiteral("custom_2"), 999));
    f.storeCustoms(customs);
    ServerProviderFixture::Json pool = ServerProviderFixture::Json::array();
    pool.push_back(
        F::poolEntry(QStringLiteral("public_1"), QString::fromLatin1(kBuiltInSubscriptionId), 280));
    pool.push_back(F::poolEntry(QStringLiteral("sub_1"), QStringLiteral("user_sub_1"), 320));
    pool.push_back(F::poolEntry(QStringLiteral("sub_2"), QStringLiteral("user_sub_1"), 600));
    f.storePool(pool);
    f.storeCf(ServerProviderFixture::Json::array({F::cfJson(QStringLiteral("cf_1"), 230)}));
}

// Three addresses of the range answer in about 40 ms; the rest refuse.
QCoro::Task<tarnix::ConnectOutcome> threeAnswer(QString address, quint16, std::chrono::milliseconds) {
    tarnix::ConnectOutcome out;
    const int last = address.section(QLatin1Char('.'), 3, 3).toInt();
    out.connected = last >= 1 && last <= 3;
    out.elapsedMs = 40 + last;
    if (!out.connected)
        out.failure = tarnix::SocketFailure::Refused;
    co_return out;
}

// Traces after the first wait while they are held, so that a test stays in its speed stage.
bool s_tracesHeld = false;
int s_tracesStarted = 0;
int s_tracesWaiting = 0;
QCoro::Task<TraceResult> heldTrace(QString) {
    TraceResult r;
    r.colo = QStringLiteral("NRT");
    r.location = QStringLiteral("JP");
    r.speed = 120.0;
    if (s_tracesStarted++ == 0)
        co_return r;
    ++s_tracesWaiting;
    for (int i = 0; i < 1200 && s_tracesHeld; ++i) {
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(std::chrono::milliseconds(50));
        co_await pause;
    }
    --s_tracesWaiting;
    co_return r;
}
} // namespace

class TestLegibility : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tabs_data() {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("tab");
        for (const Look& look : kLooks)
            for (int tab = 0; tab < MainScreen::kTabCount; ++tab)
                QTest::addRow("%s_%s", kTabNames[tab], look.name)
                    << look.theme << QString::fromLatin1(look.locale) << tab;
    }
    // A fresh start in each look: the title bar and the tab read well and nothing is cut off.
    void tabs() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        QFETCH(int, tab);
        Screen s(theme, locale);
        QVERIFY(s.open());
        QVERIFY(s.showTab(tab));
        LegibilityCheck check(&s.root.window, s.screen);
        const QStringList problems = check.problems(QString("tab_") + QTest::currentDataTag());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        QVERIFY(check.textsJudged() > 3);
        QVERIFY(check.iconsJudged() > 3);
    }

    void serversWithNodes_data() { addTwoRowsPerLook("filterSheet", "servers_nodes", "filter_sheet"); }
    // The servers tab with a row of every source and latency band, and the filter sheet over it
    // with every type chosen: the rows' painted names, places, latencies and icons read well too.
    void serversWithNodes() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        QFETCH(bool, filterSheet);
        Screen s(theme, locale, storeNodesOfEverySource);
        QVERIFY(s.open());
        QVERIFY(s.showTab(1));
        QTRY_VERIFY(s.screen->findChildren<ServerNodeTile*>().size() >= 4);
        // The toast that tells which node was chosen at start lies over the title bar for a while;
        // toasts are judged on their own below.
        if (QTest::qWaitFor([] { return Toasts::currentEntry() != nullptr; }, 5000))
            Toasts::currentEntry()->dismissNow();
        QWidget* scope = s.screen;
        if (filterSheet) {
            auto* filter = s.screen->findChild<QAbstractButton*>("filterTitle");
            QVERIFY(filter);
            QTest::mouseClick(filter, Qt::LeftButton);
            QTRY_VERIFY((scope = topLayerOf(s.screen)));
            QTRY_VERIFY(scope->findChild<QAbstractButton*>("filterRow_custom"));
        }
        LegibilityCheck check(&s.root.window, scope);
        const QStringList problems = check.problems(QTest::currentDataTag());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        // Each row's own name and latency at least, painted as they are.
        QVERIFY(check.textsJudged() >= (filterSheet ? 8 : 8));
        QVERIFY(check.iconsJudged() >= (filterSheet ? 4 : 8));
    }

    void connectedServerRow_data() { addOneRowPerLook("servers_connected"); }
    // The servers tab while connected: the connected row's badge and check read well too.
    void connectedServerRow() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        ServerProviderFixture list; // before the root, which takes its provider over
        storeNodesOfEverySource(list);
        await(list.provider->init());
        const std::optional<ServerNode> node = list.provider->findServerById(QStringLiteral("custom_1"));
        QVERIFY(node);
        RootWindow root(theme, locale);
        ProviderFactories factories = root.factories();
        factories.servers = [&list]() -> ServerListSource* { return list.provider.release(); };
        ServersPage* page = nullptr;
        QVERIFY(root.open(factories, [&](Providers& p) -> Page* {
            auto* host = new Page;
            auto* layout = new QVBoxLayout(host);
            layout->setContentsMargins(0, 0, 0, 0);
            ServersPageOptions options;
            options.connection = connectedTo(*node);
            page = new ServersPage(p, options, host);
            layout->addWidget(page);
            return host;
        }));
        QVERIFY(page);
        QTRY_VERIFY(page->tileFor(node->id) && page->tileFor(node->id)->isConnected());
        const QStringList problems = judged(&root.window, page, QTest::currentDataTag());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void toasts_data() {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QColor>("background");
        for (const Look& look : kLooks) {
            const std::pair<const char*, std::optional<QColor>> colours[] = {{"plain", std::nullopt},
                                                                             {"success", kSuccessGreen},
                                                                             {"warning", kWarningOrange},
                                                                             {"failure", kFailureRed}};
            for (const auto& [name, colour] : colours)
                QTest::addRow("toast_%s_%s", name, look.name)
                    << look.theme << QString::fromLatin1(look.locale) << colour.value_or(QColor());
        }
    }
    // A toast in each of the colours the program shows them in.
    void toasts() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        QFETCH(QColor, background);
        Screen s(theme, locale);
        QVERIFY(s.open());
        UIUtils::showToast(s.screen, AppLocalizations::current().translate(u"linkCopied"),
                           background.isValid() ? std::optional(background) : std::nullopt, 60s);
        QTRY_VERIFY(Toasts::currentEntry() && Toasts::currentEntry()->opacity() == 1.0);
        ToastView* toast = Toasts::currentEntry();
        LegibilityCheck check(&s.root.window, toast);
        const QStringList problems = check.problems(QTest::currentDataTag());
        toast->dismissNow();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        QCOMPARE(check.textsJudged(), 1);
    }

    void dialogsAndPushedPages_data() {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("what");
        for (const Look& look : kLooks)
            for (const char* what :
                 {"exit", "language", "theme", "add_link", "add_form", "edit_link", "edit_form", "notice"})
                QTest::addRow("%s_%s", what, look.name)
                    << look.theme << QString::fromLatin1(look.locale) << QString::fromLatin1(what);
    }
    // The dialogs of the main screen and the pages pushed over it, each in its own look.
    void dialogsAndPushedPages() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        QFETCH(QString, what);
        Screen s(theme, locale);
        QVERIFY(s.open());
        QWidget* scope = nullptr;
        if (what == "exit") {
            s.root.window.close();
            QTRY_VERIFY((scope = topLayerOf(s.screen)));
        } else if (what == "language" || what == "theme") {
            QVERIFY(s.showTab(2));
            auto* row = s.screen->findChild<QAbstractButton*>(what + "Row");
            QVERIFY(row);
            QTest::mouseClick(row, Qt::LeftButton);
            QTRY_VERIFY((scope = topLayerOf(s.screen)));
        } else if (what.startsWith("add_") || what.startsWith("edit_")) {
            ServerPageArguments arguments;
            if (what.startsWith("edit_")) {
                arguments.nodeId = QStringLiteral("edited");
                arguments.shareLink =
                    QStringLiteral("trojan://pw@127.0.0.1:1?security=tls&sni=a.example#edited");
                arguments.name = QStringLiteral("edited");
            }
            auto* page = new AddCustomServerPage(arguments, &s.root.root->providers().servers());
            s.screen->stack()->push(page);
            page->setCurrentTab(what.endsWith("_form") ? 1 : 0);
            QCOMPARE(page->currentTab(), what.endsWith("_form") ? 1 : 0);
            scope = page;
        } else {
            AdItem item;
            item.content.text = QStringLiteral("Notice");
            item.content.content =
                QStringLiteral("# Service update\n\nThe **new** servers are ready.\n\n- "
                               "Faster nodes\n- More places\n\n[Read more](https://a.test/)");
            auto* page = new ui::NoticeDetailPage(item);
            s.screen->stack()->push(page);
            scope = page;
        }
        const QStringList problems = judged(&s.root.window, scope, QString(QTest::currentDataTag()));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void homeConnectedAndSwitching_data() {
        addTwoRowsPerLook("switching", "home_connected", "switch_dialog");
    }
    // The home page while connected, and the dialog that asks to switch to another node.
    void homeConnectedAndSwitching() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        QFETCH(bool, switching);
        platform::Clock wall;
        ScriptedConnection connection{wall};
        HomeRoot home(theme, locale);
        home.initialNodes = {customNode("a", 120), customNode("b", 320)};
        connection.selected = home.initialNodes[0];
        connection.setConnected(home.initialNodes[0]);
        HomePageOptions options;
        options.connection = &connection;
        QVERIFY(home.open(options));
        QTRY_VERIFY(home.page->state().isStarted());
        QTRY_VERIFY(home.page->nodeCard());
        QWidget* scope = home.page;
        if (switching) {
            connection.setCurrentServer(home.initialNodes[1]);
            QTRY_VERIFY(home.page->nodeCard() && home.page->nodeCard()->isTappable());
            QTest::mouseClick(home.page->nodeCard(), Qt::LeftButton);
            QTRY_VERIFY((scope = topLayerOf(home.page)));
        }
        const QStringList problems = judged(&home.window, scope, QTest::currentDataTag());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void homeBusy_data() {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("disconnecting");
        for (const Look& look : kLooks) {
            QTest::addRow("home_connecting_%s", look.name)
                << look.theme << QString::fromLatin1(look.locale) << false;
            QTest::addRow("home_disconnecting_%s", look.name)
                << look.theme << QString::fromLatin1(look.locale) << true;
        }
    }
    // While connecting or disconnecting: the button's label, dimmed, and its turning icon.
    void homeBusy() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        QFETCH(bool, disconnecting);
        platform::Clock wall;
        ScriptedConnection connection{wall};
        // Long enough that the operation is still going when the picture is taken.
        connection.connectTakes = 3s;
        connection.disconnectTakes = 3s;
        HomeRoot home(theme, locale);
        home.initialNodes = {customNode("a", 120)};
        connection.selected = home.initialNodes[0];
        if (disconnecting)
            connection.setConnected(home.initialNodes[0]);
        HomePageOptions options;
        options.connection = &connection;
        QVERIFY(home.open(options));
        QTRY_VERIFY(home.page->state().isStarted());
        HomeConnectButton* button = home.page->connectButton();
        QTest::mouseClick(button, Qt::LeftButton, {}, button->corePoint());
        QTRY_VERIFY(home.page->state().isOperating.value());
        QCOMPARE(button->look(), disconnecting ? HomePageState::ButtonLook::disconnecting
                                               : HomePageState::ButtonLook::connecting);
        const QStringList problems = judged(&home.window, button, QTest::currentDataTag());
        QVERIFY(home.page->state().isOperating.value()); // the picture shows the operation
        // The operation ends before the connection it runs on goes.
        QTRY_VERIFY_WITH_TIMEOUT(!home.page->state().isOperating.value(), 15000);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void morePagesAndDialogs_data() {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("what");
        for (const Look& look : kLooks)
            for (const char* what :
                 {"add_sheet", "subscription", "test_method", "delete_choice", "fragment_picker",
                  "clear_cache", "privacy", "terms", "custom_filter", "protocol_popup"})
                QTest::addRow("%s_%s", what, look.name)
                    << look.theme << QString::fromLatin1(look.locale) << QString::fromLatin1(what);
    }
    // The sheets, dialogs and pages opened from the servers and settings tabs, as a user opens them,
    // and the protocol list of the server form while it is open.
    void morePagesAndDialogs() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        QFETCH(QString, what);
        const bool servers =
            what == "add_sheet" || what == "subscription" || what == "test_method" || what == "delete_choice";
        Screen s(theme, locale,
                 servers ? storeNodesOfEverySource : std::function<void(ServerProviderFixture&)>());
        QVERIFY(s.open());
        QWidget* scope = nullptr;
        QComboBox* popup = nullptr;
        if (servers) {
            QVERIFY(s.showTab(1));
            QTRY_VERIFY(s.screen->findChildren<ServerNodeTile*>().size() >= 4);
            if (QTest::qWaitFor([] { return Toasts::currentEntry() != nullptr; }, 5000))
                Toasts::currentEntry()->dismissNow();
            if (what == "add_sheet" || what == "subscription") {
                QVERIFY((scope = layerAfterClicking(s, s.screen, "addServerButton")));
                if (what == "subscription")
                    QVERIFY((scope = layerAfterClicking(s, scope, "addOptionSubscription")));
            } else {
                QVERIFY((scope = layerAfterClicking(s, s.screen,
                                                    what == "test_method" ? "testAction" : "deleteAction")));
            }
        } else if (what == "protocol_popup") {
            auto* page = new AddCustomServerPage(ServerPageArguments{}, &s.root.root->providers().servers());
            s.screen->stack()->push(page);
            page->setCurrentTab(1);
            QTRY_VERIFY((popup = page->findChild<QComboBox*>("protocolSelect")) && popup->isVisible());
            popup->showPopup();
            QTRY_VERIFY(popup->view()->isVisible());
            scope = page;
        } else {
            QVERIFY(s.showTab(2));
            if (what == "fragment_picker" || what == "clear_cache") {
                QVERIFY(
                    (scope = layerAfterClicking(
                         s, s.screen, what == "fragment_picker" ? "fragmentSelector" : "clearCacheButton")));
            } else {
                const char* row = what == "privacy" ? "privacyRow"
                                  : what == "terms" ? "termsRow"
                                                    : "customFilterRow";
                auto* button = s.screen->findChild<QAbstractButton*>(row);
                QVERIFY(button);
                QTest::mouseClick(button, Qt::LeftButton);
                if (what == "custom_filter") {
                    QVERIFY((scope = pushedPage<CustomFilterPage>(s)));
                } else {
                    PolicyPage* page = pushedPage<PolicyPage>(s);
                    QVERIFY(page);
                    QTRY_VERIFY_WITH_TIMEOUT(page->bodyKind() == "document", 10000);
                    scope = page;
                }
            }
        }
        const QStringList problems = judged(&s.root.window, scope, QTest::currentDataTag());
        if (popup)
            popup->hidePopup();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void testDialogs_data() {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("what");
        for (const Look& look : kLooks)
            for (const char* what :
                 {"real_test_running", "real_test_cancelled", "real_test_completed", "real_test_failed",
                  "cloudflare_test_running", "cloudflare_test_completed", "cloudflare_test_failed"})
                QTest::addRow("%s_%s", what, look.name)
                    << look.theme << QString::fromLatin1(look.locale) << QString::fromLatin1(what);
    }
    // Both test dialogs while their test runs, once it has ended and once it has failed: the red
    // stop button, the red failure lines and the green and grey marks read well too.
    void testDialogs() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        QFETCH(QString, what);
        ServerProviderFixture list; // the Cloudflare test's list, outliving the dialog
        RootWindow root(theme, locale);
        Page* page = nullptr;
        QVERIFY(root.open([&](Providers&) -> Page* { return page = new Page; }));
        BatchTestGlobalState global(&root.store);
        QTemporaryDir cores;
        std::optional<EngineScope> engine;
        DialogHandle handle;
        if (what.startsWith("real_")) {
            RealConnectionTestDialogState::Timings timings;
            timings.closeDelay = 60s; // the final look stays while it is judged
            if (what == "real_test_failed") {
                // A test of nodes that need the core, where there is none.
                const QString dir = cores.path();
                handle = RealConnectionTestDialog::show(
                    page, testkit::plainNodes(2, true), nullptr, global,
                    [dir] {
                        BatchNodeTester::Deps deps;
                        deps.corePath = dir + "/xray/xray";
                        deps.configDir = dir + "/private";
                        return std::make_unique<BatchNodeTester>(deps);
                    },
                    timings);
            } else {
                // The dialog opened again over a test that runs: it shows that test's progress.
                QVERIFY(global.begin(testkit::plainNodes(10, false)));
                global.publishBatchProgress(3, 10);
                handle = RealConnectionTestDialog::show(page, testkit::plainNodes(10, false), nullptr, global,
                                                        {}, timings);
            }
            auto* dialog = qobject_cast<RealConnectionTestDialog*>(handle.content());
            QVERIFY(dialog);
            if (what == "real_test_cancelled") {
                auto* stop = dialog->findChild<QPushButton*>("stopButton");
                QVERIFY(stop);
                QTRY_VERIFY(stop->isVisible());
                QTest::mouseClick(stop, Qt::LeftButton);
                QTRY_VERIFY(dialog->state().isCancelled());
            } else if (what == "real_test_completed") {
                global.end();
                QTRY_VERIFY(dialog->state().isCompleted());
            } else if (what == "real_test_failed") {
                QTRY_VERIFY_WITH_TIMEOUT(dialog->state().isFailed(), 10000);
            } else {
                QCOMPARE(dialog->state().done(), 3);
            }
        } else {
            auto environment = EngineScope::loopback();
            environment.connector = &threeAnswer;
            environment.tracer = &heldTrace;
            environment.timings.attemptPause = 1ms;
            environment.timings.preparePause = 50ms;
            environment.addresses.ipRanges = {what == "cloudflare_test_failed" ? "bogus" : "127.64.7.0/29"};
            engine.emplace(std::move(environment));
            s_tracesStarted = 0;
            s_tracesHeld = what == "cloudflare_test_running";
            await(list.provider->init());
            CloudflareTestConnection none;
            none.isConnected = [] { return false; };
            none.disconnect = []() -> QCoro::Task<void> { co_return; };
            CloudflareTestDialog::Timings timings;
            timings.closeDelay = 60s;
            handle = CloudflareTestDialog::open(page, std::move(none), *list.provider, {},
                                                AppLocalizations::current(), timings);
            auto* dialog = qobject_cast<CloudflareTestDialog*>(handle.content());
            QVERIFY(dialog);
            if (what == "cloudflare_test_running")
                QTRY_VERIFY_WITH_TIMEOUT(s_tracesWaiting > 0 && dialog->state().event() &&
                                             dialog->state().event()->subProgress.value_or(0) > 0,
                                         10000);
            else if (what == "cloudflare_test_completed")
                QTRY_VERIFY_WITH_TIMEOUT(dialog->state().nodesAdded(), 10000);
            else
                QTRY_VERIFY_WITH_TIMEOUT(dialog->state().event() && dialog->state().event()->failed(), 10000);
        }
        QWidget* scope = nullptr;
        QTRY_VERIFY((scope = topLayerOf(page)));
        // The toast a state change shows is judged with the toasts.
        if (Toasts::currentEntry())
            Toasts::currentEntry()->dismissNow();
        const QStringList problems = judged(&root.window, scope, QTest::currentDataTag());
        s_tracesHeld = false;
        handle.close();
        if (global.running())
            global.end();
        QTRY_COMPARE(s_tracesWaiting, 0);
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    void recommendedApps_data() { addOneRowPerLook("apps"); }
    // The recommended apps from the service: a featured card with its picture, cards whose icon is
    // the painted stand-in, below the fold too.
    void recommendedApps() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        testkit::TestCa ca;
        QVERIFY2(ca.isValid(), qPrintable(ca.errorString()));
        testkit::FakeService service;
        QVERIFY(service.startHttps(ca));
        HttpService http;
        http.addTrustedCertificates({ca.caCertificate()});
        QTemporaryDir documents;
        IconCacheManager icons(http, [&documents] { return documents.path(); });
        QImage picture(96, 96, QImage::Format_ARGB32);
        picture.fill(QColor(0x21, 0x96, 0xF3));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        service.setRoute("/icon.png", testkit::FakeResponse::text(200, png));
        nlohmann::ordered_json apps = nlohmann::ordered_json::array();
        for (int i = 0; i < 6; ++i)
            apps.push_back(
                {{"id", "app" + std::to_string(i)},
                 {"name", "App " + std::to_string(i)},
                 {"description", "What the app does, in a sentence or two that may need more than one line."},
                 {"downloads", "1.2M"},
                 {"version", "3.1." + std::to_string(i)},
                 {"featured", i == 0},
                 {"icon", i == 0 ? service.httpsUrl("/icon.png").toString().toStdString() : ""},
                 {"windowsUrl", "https://127.0.0.1/app.exe"}});
        service.setRoute("/app_recommend.json",
                         testkit::FakeResponse::text(
                             200, QByteArray::fromStdString(nlohmann::ordered_json{{"apps", apps}}.dump())));
        Screen s(theme, locale);
        QVERIFY(s.open());
        auto* page = new AppRecommendPage(s.root.root->providers(),
                                          AppRecommendSettings{.http = &http,
                                                               .icons = &icons,
                                                               .baseUrl = service.httpsUrl("/").toString()});
        s.screen->stack()->push(page);
        QTRY_COMPARE(page->view(), AppRecommendPage::View::List);
        auto* featured = page->cards().first()->findChild<AppIconImage*>();
        QVERIFY(featured);
        QTRY_COMPARE(featured->state(), AppIconImage::State::Picture);
        LegibilityCheck check(&s.root.window, page);
        const QStringList problems = check.problems(QTest::currentDataTag());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        // The painted stand-ins of the cards without a picture, those below the fold included.
        QVERIFY(check.iconsJudged() >= 5);
    }

    void settingsWhileConnected_data() { addOneRowPerLook("settings_connected"); }
    // The settings tab while a connection through the real core is up: the rows that only answer
    // "disconnect first" now, and every row below them.
    void settingsWhileConnected() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        const nlohmann::ordered_json templ = await(ConfigTemplate::load());
        CoreRig rig;
        QVERIFY2(rig.start(), qPrintable(rig.error));
        rig.list.nodes = {rig.customNode(templ)};
        QVERIFY(await(rig.provider->connect()));
        ConnectionProvider* connection = rig.provider.get();
        Screen s(theme, locale);
        s.connection = [&rig] { return rig.provider.release(); };
        QVERIFY(s.open());
        QVERIFY(s.showTab(2));
        QVERIFY(connection->isConnected());
        auto* fragment = s.screen->findChild<QWidget*>("fragmentSelector");
        QVERIFY(fragment);
        const QStringList problems = judged(&s.root.window, s.tab(2), QTest::currentDataTag());
        await(connection->disconnect());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
    }

    // Light, dark, light again on the running screen: the servers header takes each theme's colours
    // at once, and the whole tab reads well in each.
    void liveThemeSwitchReachesTheServersHeader() {
        Screen s(1, "en_US");
        QVERIFY(s.open());
        QVERIFY(s.showTab(1));
        ThemeProvider& provider = s.root.root->providers().theme();
        const std::pair<ThemeMode, const Theme*> steps[] = {{ThemeMode::Dark, &buildDarkTheme()},
                                                            {ThemeMode::Light, &buildLightTheme()}};
        QStringList seen;
        for (const auto& [mode, theme] : steps) {
            QVERIFY(await(provider.setThemeMode(mode)));
            auto* title = s.screen->findChild<QLabel*>("serverListTitle");
            QVERIFY(title);
            QStringList colours{title->palette().color(QPalette::WindowText).name()};
            for (const char* name : {"filterIcon", "testAction", "sortAction", "deleteAction"}) {
                auto* w = s.screen->findChild<QWidget*>(name);
                QVERIFY2(w, name);
                auto* icon = qobject_cast<ui::IconView*>(w) ? qobject_cast<ui::IconView*>(w)
                                                            : w->findChild<ui::IconView*>();
                QVERIFY2(icon, name);
                // The icons are drawn in the theme's text colour (the filter's dimmed a little).
                QColor c = icon->color();
                c.setAlpha(255);
                colours << c.name();
            }
            seen << colours.join(' ');
            const QString on = theme->onSurface.name();
            QCOMPARE(colours, (QStringList{on, on, on, on, on}));
            // Every tab, not only the one shown at the switch.
            for (int tab : {1, 0, 2, 1}) {
                QVERIFY(s.showTab(tab));
                compareWithFreshStart(
                    s, theme->isDark() ? 2 : 1, "en_US", tab,
                    QString("live_theme_%1_%2").arg(theme->isDark() ? "dark" : "light", kTabNames[tab]));
                if (QTest::currentTestFailed())
                    return;
            }
        }
        QCOMPARE(seen.size(), 2);
        QVERIFY(seen[0] != seen[1]);
    }

    // English, Arabic, Chinese on the running screen: the servers header speaks each language at once,
    // turns round for Arabic, and nothing is cut off or hard to read.
    void liveLanguageSwitchReachesTheServersHeader() {
        Screen s(1, "en_US");
        QVERIFY(s.open());
        QVERIFY(s.showTab(1));
        LocaleProvider& provider = s.root.root->providers().locale();
        const std::tuple<const char*, const char*, Qt::LayoutDirection> steps[] = {
            {"ar", "SA", Qt::RightToLeft}, {"zh", "CN", Qt::LeftToRight}, {"en", "US", Qt::LeftToRight}};
        QStringList titles;
        for (const auto& [language, country, direction] : steps) {
            QVERIFY(await(provider.setLocale(LocaleId(language, country))));
            QCoreApplication::processEvents();
            auto* title = s.screen->findChild<QLabel*>("serverListTitle");
            QVERIFY(title);
            const QString expected = AppLocalizations::current().translate(u"serverList");
            QCOMPARE(AppLocalizations::current().localeId().language, QString(language));
            QCOMPARE(title->text(), expected);
            QCOMPARE(title->layoutDirection(), direction);
            titles << title->text();
            for (int tab : {0, 2, 1}) {
                QVERIFY(s.showTab(tab));
                compareWithFreshStart(s, 1, QString("%1_%2").arg(language, country), tab,
                                      QString("live_language_%1_%2").arg(language, kTabNames[tab]));
                if (QTest::currentTestFailed())
                    return;
            }
        }
        // Three languages, three different titles.
        titles.removeDuplicates();
        QCOMPARE(titles.size(), 3);
    }
};

QTEST_MAIN(TestLegibility)
#include "tst_legibility.moc"
