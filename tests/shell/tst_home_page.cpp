// The home page in the real root and window: each look of the connect button (colour of its core,
// label, pointer) in both themes and right to left, the node card and the no-nodes card, the traffic
// card, the action row and the banner, with the connection's outcomes scripted.
#undef QT_NO_CAST_FROM_ASCII
#include "home_fixture.h"
#include "home_root.h"

#include "shell/app_recommend_page.h"
#include "shell/notice_banner.h"
#include "shell/shell_flags.h"
#include "sources/server_provider.h"
#include "ui/app_lifecycle.h"
#include "ui/cloudflare_test_dialog.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QLabel>
#include <QSet>
#include <QTest>
#include <QVariantAnimation>

using namespace std::chrono_literals;
using namespace tarnix;
using namespace tarnix::testkit;

namespace {

const AppLocalizations& t() {
    return AppLocalizations::current();
}

HomePageOptions optionsFor(ScriptedConnection& connection) {
    HomePageOptions options;
    options.connection = &connection;
    options.deps.timings.disconnectHold = 300ms;
    options.deps.timings.autoConnectDelay = 50ms;
    return options;
}

struct Rig {
    platform::Clock wall;
    ScriptedConnection connection{wall};
    std::unique_ptr<HomeRoot> home;

    Rig(int themeMode = 1, const QString& locale = QStringLiteral("en_US")) {
        ShellFlags::instance().reset();
        AppLifecycle::instance().setState(AppLifecycleState::Resumed);
        home = std::make_unique<HomeRoot>(themeMode, locale);
    }
    ~Rig() {
        home.reset();
        ShellFlags::instance().reset();
    }
    bool open() {
        if (!home->open(optionsFor(connection)))
            return false;
        // The page starts after its first frame.
        return QTest::qWaitFor([this] { return home->page->state().isStarted(); }, 5000);
    }
    HomePage* page() const { return home->page; }
    OverlayHost* host() const { return &home->root->overlay(); }
    // The colour of the window at a point of a widget.
    QColor colourAt(const QImage& shot, QWidget* w, QPoint p) const {
        return shot.pixelColor(w->mapTo(home->root, p));
    }
};

// The page's slide-in and the button's label fade are over: nothing on the page moves any more
// but the busy look's spin.
bool settles(HomePage* page) {
    HomeConnectButton* button = page->connectButton();
    const double target = button->look() == HomePageState::ButtonLook::connecting      ? 0.7
                          : button->look() == HomePageState::ButtonLook::disconnecting ? 0.8
                                                                                       : 1.0;
    return QTest::qWaitFor(
        [&] {
            for (auto* a : page->findChildren<QVariantAnimation*>(Qt::FindDirectChildrenOnly))
                if (a->state() == QAbstractAnimation::Running)
                    return false;
            return qFuzzyCompare(button->labelOpacity(), target);
        },
        10000);
}

void click(QWidget* w, QPoint at = {}) {
    QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
}

struct InkBlob {
    QRect box;
    int pixels = 0;
};

// Whether a pixel is far from the colour at the top left corner of the area (the background).
bool inkAt(const QImage& image, const QRect& area, QPoint p) {
    const QColor b = image.pixelColor(area.topLeft()), c = image.pixelColor(p);
    return qAbs(c.red() - b.red()) + qAbs(c.green() - b.green()) + qAbs(c.blue() - b.blue()) > 200;
}

// The ink of a drawn text in connected groups, each with its bounding box and its pixel count.
QList<InkBlob> inkBlobs(const QImage& image, const QRect& area) {
    QList<InkBlob> blobs;
    QSet<quint64> seen;
    const auto key = [](QPoint p) { return (quint64(quint32(p.x())) << 32) | quint32(p.y()); };
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QPoint start(x, y);
            if (seen.contains(key(start)) || !inkAt(image, area, start))
                continue;
            InkBlob blob{QRect(start, start), 0};
            QList<QPoint> todo{start};
            seen.insert(key(start));
            while (!todo.isEmpty()) {
                const QPoint p = todo.takeLast();
                blob.box = blob.box.united(QRect(p, p));
                ++blob.pixels;
                for (const QPoint d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                    const QPoint n = p + d;
                    if (area.contains(n) && !seen.contains(key(n)) && inkAt(image, area, n)) {
                        seen.insert(key(n));
                        todo << n;
                    }
                }
            }
            blobs << blob;
        }
    }
    return blobs;
}

// A filled round mark such as a bullet: about as wide as high, and solid: every row and every column
// of its box holds one unbroken run of ink (letters such as "o", "e" or "s" break somewhere).
bool isDisc(const QImage& image, const QRect& area, const InkBlob& b) {
    if (qAbs(b.box.width() - b.box.height()) > 1)
        return false;
    const auto oneRun = [&](QPoint from, QPoint step, int count) {
        int runs = 0;
        bool inRun = false;
        for (int i = 0; i < count; ++i) {
            const bool ink = inkAt(image, area, from + step * i);
            runs += ink && !inRun;
            inRun = ink;
        }
        return runs == 1;
    };
    for (int y = b.box.top(); y <= b.box.bottom(); ++y)
        if (!oneRun(QPoint(b.box.left(), y), QPoint(1, 0), b.box.width()))
            return false;
    for (int x = b.box.left(); x <= b.box.right(); ++x)
        if (!oneRun(QPoint(x, b.box.top()), QPoint(0, 1), b.box.height()))
            return false;
    return true;
}

} // namespace

class TestHomePage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void buttonLooks_data() {
        QTest::addColumn<int>("themeMode");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("look");
        QTest::addColumn<QString>("colour");
        const QList<std::tuple<int, QString, QString>> variants{
            {1, "en_US", "light"}, {2, "en_US", "dark"}, {1, "ar_SA", "ar_SA"}};
        const QList<std::pair<int, QString>> looks{
            {0, "#2196f3"}, {1, "#4caf50"}, {2, "#ff9800"}, {3, "#f44336"}};
        const char* lookNames[] = {"connect", "disconnect", "connecting", "disconnecting"};
        for (const auto& [mode, locale, name] : variants)
            for (const auto& [look, colour] : looks)
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(lookNames[look]), name)))
                    << mode << locale << look << colour;
    }
    // Each look as the user sees it; during an operation a click on the button or on the switch
    // action calls nothing.
    void buttonLooks() {
        QFETCH(int, themeMode);
        QFETCH(QString, locale);
        QFETCH(int, look);
        QFETCH(QString, colour);
        Rig rig(themeMode, locale);
        rig.home->initialNodes = {customNode("a", 120), customNode("b", 260)};
        rig.connection.selected = rig.home->initialNodes[0];
        const bool connected = look == 1 || look == 3;
        if (connected) {
            rig.connection.connected = true;
            rig.connection.connectedNode = rig.home->initialNodes[0];
            rig.connection.since = rig.wall.now().addSecs(-3);
            rig.connection.status.uploadTotal = 123456;
            rig.connection.status.downloadTotal = 7654321;
        }
        // Long enough that the operation is still running while its look is checked on a loaded
        // machine; the row waits for its end anyway.
        rig.connection.connectTakes = 5000ms;
        rig.connection.disconnectTakes = 5000ms;
        QVERIFY(rig.open());
        HomePage* page = rig.page();
        QCOMPARE(page->layoutDirection(), locale == "ar_SA" ? Qt::RightToLeft : Qt::LeftToRight);
        HomeConnectButton* button = page->connectButton();
        if (look >= 2) {
            click(button);
            QTRY_VERIFY(page->state().isOperating.value());
            // Dimmed to 70 %, but only to 80 % on the red disc of disconnecting, where no ink
            // would read 4.5:1 through 70 %.
            QTRY_COMPARE(button->labelOpacity(), look == 3 ? 0.8 : 0.7);
            const int before = rig.connection.calls.size();
            click(button);
            click(page->switchButton());
            QTest::qWait(50);
            QCOMPARE(rig.connection.calls.size(), before);
            QVERIFY(!page->switchButton()->isEnabled());
        }
        const auto expected = HomePageState::ButtonLook(look);
        QCOMPARE(button->look(), expected);
        QCOMPARE(button->label(), HomePageState::buttonLabel(expected, t()));
        QCOMPARE(button->cursor().shape(), look >= 2 ? Qt::ArrowCursor : Qt::PointingHandCursor);
        QCOMPARE(page->trafficCard()->isVisible(), connected);
        const QString chip = look == 0 ? t().disconnected()
                             : look == 2
                                 ? QString(t().connecting() + QLatin1Char(' ') + QStringLiteral("node a"))
                                 : QString(t().connected() + QStringLiteral(" • 00:00:0"));
        if (connected)
            QVERIFY2(page->statusText()->text().startsWith(chip), qPrintable(page->statusText()->text()));
        else
            QCOMPARE(page->statusText()->text(), chip);
        QVERIFY(settles(page));
        const QImage shot =
            rig.home->shot(QStringLiteral("home_%1_%2")
                               .arg(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'))
                               .arg(themeMode == 2 ? "dark" : "light"));
        QCOMPARE(rig.colourAt(shot, button, button->corePoint()).name(), colour);
        // Let an operation end before the connection goes.
        QTRY_VERIFY_WITH_TIMEOUT(!page->state().isOperating.value(), 15000);
    }

    void statusChipReadingOrder_data() {
        QTest::addColumn<int>("themeMode");
        QTest::addColumn<QString>("locale");
        QTest::newRow("en_US light") << 1 << "en_US";
        QTest::newRow("ar_SA light") << 1 << "ar_SA";
        QTest::newRow("ar_SA dark") << 2 << "ar_SA";
        QTest::newRow("fa_IR dark") << 2 << "fa_IR";
    }
    // Connected: the dot, the state's words, the separator, then the time, in the reading
    // direction; right to left the time, which has no letters of its own, still comes after the
    // separator (left of it), as the chip is drawn.
    void statusChipReadingOrder() {
        QFETCH(int, themeMode);
        QFETCH(QString, locale);
        Rig rig(themeMode, locale);
        rig.home->initialNodes = {customNode("a", 120)};
        rig.connection.selected = rig.home->initialNodes[0];
        rig.connection.setConnected(rig.home->initialNodes[0]);
        rig.connection.since = rig.wall.now().addSecs(-3);
        QVERIFY(rig.open());
        HomePage* page = rig.page();
        QWidget* chip = page->statusChip();
        const auto shown = [chip] {
            QString all;
            for (QLabel* label : chip->findChildren<QLabel*>())
                if (label->isVisible())
                    all += label->text();
            return all;
        };
        QTRY_VERIFY(shown().contains(QStringLiteral("00:00:0")));
        QVERIFY(settles(page));
        const bool rtl = locale != "en_US";
        QCOMPARE(chip->isRightToLeft(), rtl);
        QWidget* dot = chip->findChild<QWidget*>(QStringLiteral("statusDot"));
        QVERIFY(dot);
        // The chip at two seconds in a row: the columns that change are the time's last digit.
        const QString first = shown();
        const QImage before = chip->grab().toImage();
        QTRY_VERIFY_WITH_TIMEOUT(shown() != first, 3000);
        const QImage after = chip->grab().toImage();
        QCOMPARE(after.size(), before.size()); // digits of one width: the chip keeps its size
        const qreal dpr = before.devicePixelRatio();
        int changedFrom = before.width(), changedTo = -1;
        for (int y = 0; y < before.height(); ++y)
            for (int x = 0; x < before.width(); ++x)
                if (before.pixel(x, y) != after.pixel(x, y)) {
                    changedFrom = qMin(changedFrom, x);
                    changedTo = qMax(changedTo, x);
                }
        QVERIFY2(changedTo >= 0, "the time did not change on screen");
        // The separator: the one filled round mark of the text, larger than a colon's dots.
        const QRect dotBox(dot->geometry().topLeft() * dpr, dot->geometry().size() * dpr);
        const QRect area = after.rect().adjusted(2, 2, -2, -2);
        QList<QRect> separators;
        for (const InkBlob& b : inkBlobs(after, area)) {
            if (!b.box.intersects(dotBox) && b.box.width() >= 4 * dpr && b.box.width() <= 8 * dpr &&
                isDisc(after, area, b))
                separators << b.box;
        }
        const QString where = shown();
        QCOMPARE(separators.size(), 1);
        const QRect separator = separators.front();
        if (rtl) {
            // Right to left: the dot at the right, the time's last digit left of the separator.
            QVERIFY2(dotBox.left() > separator.right(), qPrintable(where));
            QVERIFY2(changedTo < separator.left(), qPrintable(where));
        } else {
            QVERIFY2(dotBox.right() < separator.left(), qPrintable(where));
            QVERIFY2(changedFrom > separator.right(), qPrintable(where));
        }
        // The state's words lie between the dot and the separator.
        bool wordsBetween = false;
        for (const InkBlob& b : inkBlobs(after, area)) {
            if (b.box.height() >= 8 * dpr &&
                (rtl ? b.box.left() > separator.right() && b.box.right() < dotBox.left()
                     : b.box.left() > dotBox.right() && b.box.right() < separator.left()))
                wordsBetween = true;
        }
        QVERIFY2(wordsBetween, qPrintable(where));
        rig.home->shot(QStringLiteral("home_chip_%1_%2").arg(locale, themeMode == 2 ? "dark" : "light"));
    }

    // Connected to the card's node: the check on the avatar, the dot before the latency, not
    // tappable. Another node selected: tappable, and a tap asks to switch to it.
    void nodeCard() {
        Rig rig;
        rig.home->initialNodes = {customNode("a", 120), customNode("b", 320)};
        rig.connection.selected = rig.home->initialNodes[0];
        rig.connection.setConnected(rig.home->initialNodes[0]);
        QVERIFY(rig.open());
        HomePage* page = rig.page();
        QTRY_VERIFY(page->nodeCard());
        QCOMPARE(page->nodeCard()->findChild<QLabel*>("nodeName")->text(), QStringLiteral("node a"));
        QCOMPARE(page->nodeCard()->findChild<QLabel*>("nodeLocation")->text(), t().customNode());
        QCOMPARE(page->nodeCard()->findChild<QLabel*>("latencyValue")->text(), QStringLiteral("120ms"));
        QVERIFY(page->nodeCard()->findChild<QWidget*>("connectedCheck"));
        QVERIFY(page->nodeCard()->findChild<QWidget*>("latencyDot"));
        QVERIFY(!page->nodeCard()->isTappable());
        QCOMPARE(page->nodeCard()->cursor().shape(), Qt::ArrowCursor);
        click(page->nodeCard());
        QTest::qWait(50);
        QVERIFY(!rig.host()->topLayer().isOpen());

        rig.connection.setCurrentServer(rig.home->initialNodes[1]);
        QTRY_COMPARE(page->nodeCard() ? page->nodeCard()->findChild<QLabel*>("nodeName")->text() : QString(),
                     QStringLiteral("node b"));
        QVERIFY(!page->nodeCard()->findChild<QWidget*>("connectedCheck"));
        QVERIFY(!page->nodeCard()->findChild<QWidget*>("latencyDot"));
        QVERIFY(page->nodeCard()->isTappable());
        auto* ping = page->nodeCard()->findChild<QLabel*>("latencyValue");
        QCOMPARE(ping->text(), QStringLiteral("320ms"));
        // The band's orange, deepened until it reads 4.5:1 on the card.
        const QColor pingColour = ping->palette().color(QPalette::WindowText);
        QVERIFY(std::abs(pingColour.hslHue() - QColor(QStringLiteral("#ff5722")).hslHue()) <= 1);
        QVERIFY(contrast(pingColour, buildLightTheme().card) >= 4.5);
        QCOMPARE(pingColour.name(), QStringLiteral("#da3400")); // the band's table below
        rig.home->shot(QStringLiteral("home_card_other_node"));
        click(page->nodeCard());
        QTRY_VERIFY(rig.host()->topLayer().isOpen());
        QVERIFY(openDialogText(rig.host()).contains(t().confirmSwitchNode(QStringLiteral("node b"))));
        QVERIFY(pressConfirmButton(rig.host(), "cancelButton"));
        QVERIFY(rig.connection.calls.filter("disconnect").isEmpty());
    }

    void latencyColours_data() {
        QTest::addColumn<int>("themeMode");
        QTest::addColumn<int>("ping");
        QTest::addColumn<QString>("band");
        QTest::addColumn<QString>("text");
        const std::tuple<int, const char*, const char*, const char*> rows[] = {
            {120, "#4caf50", "#39843c", "#4caf50"},
            {220, "#8bc34a", "#577d2a", "#8bc34a"},
            {280, "#ff9800", "#a36100", "#ff9800"},
            {320, "#ff5722", "#da3400", "#ff5722"},
            {600, "#f44336", "#e01b0c", "#f44336"}};
        for (const auto& [ping, band, light, dark] : rows) {
            QTest::addRow("%d ms light", ping)
                << 1 << ping << QString::fromLatin1(band) << QString::fromLatin1(light);
            QTest::addRow("%d ms dark", ping)
                << 2 << ping << QString::fromLatin1(band) << QString::fromLatin1(dark);
        }
    }
    // The latency on the node card in each band: the band's hue, deepened (lightened in the dark)
    // only as far as it takes to read 4.5:1 on the card.
    void latencyColours() {
        QFETCH(int, themeMode);
        QFETCH(int, ping);
        QFETCH(QString, band);
        QFETCH(QString, text);
        Rig rig(themeMode);
        rig.home->initialNodes = {customNode("a", ping)};
        rig.connection.selected = rig.home->initialNodes[0];
        QVERIFY(rig.open());
        QTRY_VERIFY(rig.page()->nodeCard());
        QCOMPARE(HomePageState::latencyColor(ping).name(), band);
        const QColor card = (themeMode == 2 ? buildDarkTheme() : buildLightTheme()).card;
        for (const char* name : {"latencyTitle", "latencyValue"}) {
            auto* label = rig.page()->nodeCard()->findChild<QLabel*>(name);
            QVERIFY2(label, name);
            const QColor shown = label->palette().color(QPalette::WindowText);
            QCOMPARE(shown.name(), text);
            QVERIFY(std::abs(shown.hslHue() - QColor(band).hslHue()) <= 1);
            QVERIFY(contrast(shown, card) >= 4.5);
        }
    }

    // The figures of the core while connected, on the traffic card only.
    void trafficCard() {
        Rig rig;
        rig.home->initialNodes = {customNode("a", 80)};
        rig.connection.selected = rig.home->initialNodes[0];
        QVERIFY(rig.open());
        HomePage* page = rig.page();
        QVERIFY(!page->trafficCard()->isVisible());
        rig.connection.setConnected(rig.home->initialNodes[0]);
        QTRY_VERIFY(page->trafficCard()->isVisible());
        V2RayStatus s;
        s.state = V2RayConnectionState::connected;
        s.uploadTotal = 1536;
        s.downloadTotal = 5 * 1073741824LL;
        Q_EMIT rig.connection.statusChanged(s);
        QCOMPARE(page->uploadValue()->text(), QStringLiteral("1.5"));
        QCOMPARE(page->uploadUnit()->text(), QStringLiteral("KB"));
        QCOMPARE(page->downloadValue()->text(), QStringLiteral("5.0"));
        QCOMPARE(page->downloadUnit()->text(), QStringLiteral("GB"));
        QCOMPARE(page->trafficCard()->findChild<QLabel*>("uploadTitle")->text(), t().upload());
        rig.connection.setConnected(std::nullopt);
        QTRY_VERIFY(!page->trafficCard()->isVisible());
        QCOMPARE(page->uploadUnit()->text(), QStringLiteral("B"));
    }

    // No node selected or the selected node gone: the card that fetches Cloudflare nodes.
    void noNodesCard() {
        Rig rig;
        rig.home->initialNodes = {customNode("a", 80)};
        rig.connection.selected = rig.home->initialNodes[0];
        QVERIFY(rig.open());
        HomePage* page = rig.page();
        QVERIFY(page->nodeCard());
        QVERIFY(!page->noNodesCard());
        rig.home->list->replace({});
        QTRY_VERIFY(page->noNodesCard());
        QVERIFY(!page->nodeCard());
        QCOMPARE(page->noNodesCard()->findChild<QLabel*>("noNodesText")->text(), t().noNodesHint());
        rig.home->shot(QStringLiteral("home_no_nodes_light"));
        // Without nodes the button says so instead of connecting.
        click(page->connectButton());
        QTRY_VERIFY(rig.host()->toast());
        QVERIFY(rig.connection.connectCalls().isEmpty());
    }

    // On the program's real server list the no-nodes card opens the Cloudflare test, which an
    // outside click does not close.
    void noNodesCardOpensTheCloudflareTest() {
        Rig rig;
        rig.home->makeServers = []() -> ServerListSource* { return new ServerProvider; };
        QVERIFY(rig.open());
        HomePage* page = rig.page();
        QTRY_VERIFY(page->noNodesCard());
        click(page->noNodesCard());
        QTRY_VERIFY(rig.host()->layerNamed(QString::fromLatin1(CloudflareTestDialog::kLayerName)).isOpen());
        DialogHandle layer = rig.host()->layerNamed(QString::fromLatin1(CloudflareTestDialog::kLayerName));
        QVERIFY(!layer.layer()->isBarrierDismissible());
        rig.home->shot(QStringLiteral("home_cloudflare_test"));
        layer.close();
    }

    // The first action turns into the red stop request while an automatic selection runs; the
    // third pushes the recommended apps over the main screen.
    void actionRow() {
        Rig rig;
        rig.home->initialNodes = {customNode("a", 80), customNode("b", 90)};
        rig.connection.selected = rig.home->initialNodes[0];
        rig.connection.connectTakes = 800ms;
        QVERIFY(rig.open());
        HomePage* page = rig.page();
        QCOMPARE(page->autoSelectButton()->text(), t().autoSelectNode());
        QVERIFY(page->autoSelectButton()->isEnabled());
        QVERIFY(page->switchButton()->isEnabled());
        click(page->autoSelectButton());
        QTRY_COMPARE(page->autoSelectButton()->text(), t().stopConnection());
        QCOMPARE(page->autoSelectButton()->color(), kFailureRed);
        QVERIFY(page->autoSelectButton()->isEnabled());
        QVERIFY(!page->switchButton()->isEnabled());
        QVERIFY(page->appsButton()->isEnabled());
        rig.home->shot(QStringLiteral("home_auto_selecting_light"));
        click(page->autoSelectButton()); // the stop request
        QVERIFY(page->state().isStopping.value());
        QVERIFY(!page->autoSelectButton()->isEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(page->autoSelectButton()->text(), t().autoSelectNode(), 5000);
        QTRY_VERIFY(page->switchButton()->isEnabled());

        PageStack& stack = rig.home->root->pages();
        QCOMPARE(stack.depth(), 1);
        click(page->appsButton());
        QCOMPARE(stack.depth(), 2);
        QVERIFY(qobject_cast<AppRecommendPage*>(stack.top()));
    }

    // With the program's own timings: Connect pressed within the automatic connect's delay. The
    // automatic connect yields: the selection stays the user's, the button keeps its look until the
    // user's connect has ended, and the failure is charged to the node the user tried.
    void connectPressedDuringTheAutoConnectDelay() {
        Rig rig;
        rig.home->initialNodes = {builtInNode("fast", 120), customNode("mine", 300)};
        rig.connection.selected = rig.home->initialNodes[0]; // not the automatic connect's first pick
        rig.connection.autoConnectOn = true;
        rig.connection.connectTakes = 2000ms; // well past the delay
        rig.connection.script << testkit::ConnectOutcome{testkit::ConnectOutcome::fails,
                                                         "REMOTE_UNREACHABLE"};
        HomePageOptions options;
        options.connection = &rig.connection;
        QVERIFY(rig.home->open(options));
        QVERIFY(QTest::qWaitFor([&] { return rig.page()->state().isStarted(); }, 5000));
        HomePageState& state = rig.page()->state();
        QStringList looks; // each change of the button's look, and whether a connect ran meanwhile
        connect(&state.isOperating, &ValueNotifierBase::changed, this, [&] {
            looks << QString(state.isOperating.value() ? "operation" : "idle") +
                         (rig.connection.busy ? " while connecting" : "");
        });
        QTRY_VERIFY(ShellFlags::instance().autoConnectAttempted); // the page has started: the delay runs
        click(rig.page()->connectButton());
        QVERIFY(state.isOperating.value());
        QVERIFY(QTest::qWaitFor([&] { return !rig.connection.busy && !state.isOperating.value(); }, 10000));
        QTest::qWait(1200); // longer than the delay again: nothing starts afterwards
        QCOMPARE(looks, (QStringList{"operation", "idle"}));
        QCOMPARE(rig.connection.calls.filter("select"), QStringList{});
        QCOMPARE(rig.connection.connectCalls(), QStringList{"connect fast"});
        QCOMPARE(rig.connection.failures, (QList<std::pair<QString, QString>>{{"fast", "手动连接操作"}}));
        QCOMPARE(rig.connection.selected->id, QStringLiteral("fast"));
        QVERIFY(!state.isAutoSelecting.value());
    }

    // The servers page selects another node while the connect button's connect fails: the failure is
    // the tried node's, and the user's new selection stays.
    void selectionChangedDuringAFailingConnect() {
        Rig rig;
        rig.home->initialNodes = {customNode("a", 80), customNode("b", 90)};
        rig.connection.selected = rig.home->initialNodes[0];
        rig.connection.connectTakes = 1000ms;
        rig.connection.script << testkit::ConnectOutcome{testkit::ConnectOutcome::fails,
                                                         "REMOTE_UNREACHABLE"};
        QVERIFY(rig.open());
        click(rig.page()->connectButton());
        QVERIFY(rig.page()->state().isOperating.value());
        rig.connection.setCurrentServer(rig.home->initialNodes[1]); // what a row of the servers page does
        QTRY_VERIFY_WITH_TIMEOUT(!rig.page()->state().isOperating.value(), 10000);
        QCOMPARE(rig.connection.connectCalls(), QStringList{"connect a"});
        QCOMPARE(rig.connection.failures, (QList<std::pair<QString, QString>>{{"a", "手动连接操作"}}));
        QCOMPARE(rig.connection.selected->id, QStringLiteral("b"));
    }

    // The banner shows the ads of position "home" and only when there are some.
    void banner() {
        Rig rig;
        rig.home->initialNodes = {customNode("a", 80)};
        rig.connection.selected = rig.home->initialNodes[0];
        QVERIFY(rig.open());
        HomePage* page = rig.page();
        QVERIFY(!page->banner()->isVisible());
        AdItem home;
        home.id = QStringLiteral("n1");
        home.type = QStringLiteral("text");
        home.pages = {QStringLiteral("home")};
        home.content.text = QStringLiteral("Maintenance tonight");
        AdItem elsewhere = home;
        elsewhere.id = QStringLiteral("n2");
        elsewhere.pages = {QStringLiteral("servers")};
        rig.home->root->providers().ads().applyAds({home, elsewhere});
        QTRY_VERIFY(page->banner()->isVisible());
        QCOMPARE(page->banner()->items().size(), 1);
        QCOMPARE(page->banner()->items()[0].id, QStringLiteral("n1"));
        rig.home->shot(QStringLiteral("home_banner_light"));
        rig.home->root->providers().ads().applyAds({});
        QTRY_VERIFY(!page->banner()->isVisible());
    }
};

QTEST_MAIN(TestHomePage)
#include "tst_home_page.moc"
