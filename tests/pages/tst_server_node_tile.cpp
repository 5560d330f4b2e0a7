// One row of the servers list in a real window: the latency bands, what the connected and the
// selected looks show, and the mouse gestures sent as real events (click, double click, hold, right
// click, drag both ways) with the callbacks they reach.
#include "pages/server_node_tile.h"

#include "core/app_localizations.h"
#include "pages/page_window.h"
#include "pages/servers_page_state.h"
#include "support/window_wait.h"
#include "ui/shared_widgets.h"

#include <QApplication>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>

using namespace tarnix;
using namespace Qt::Literals::StringLiterals;
using namespace tarnix::testkit;

namespace {

ServerNode makeNode(const QString& id, int ping, std::optional<QString> subscription = std::nullopt) {
    ServerNode n;
    n.id = id;
    n.name = QStringLiteral("Node ") + id;
    n.location = id.startsWith(QLatin1String("cf_")) ? QStringLiteral("US") : QStringLiteral("CUSTOM");
    n.ip = QStringLiteral("127.0.0.1");
    n.port = 443;
    n.ping = ping;
    n.isCustom = !id.startsWith(QLatin1String("cf_"));
    n.protocol = QStringLiteral("vless");
    n.subscriptionId = std::move(subscription);
    return n;
}

struct Calls {
    int taps = 0;
    int connects = 0;
    int deletes = 0;
    int edits = 0;
    int total() const { return taps + connects + deletes + edits; }
};

// The callbacks the page gives a row: edit only for the user's own nodes.
ServerNodeTileCallbacks record(Calls& calls, const ServerNode& node) {
    ServerNodeTileCallbacks c;
    c.onTap = [&calls] { ++calls.taps; };
    c.onConnect = [&calls] { ++calls.connects; };
    c.onDelete = [&calls] { ++calls.deletes; };
    if (isEditableNode(node))
        c.onEdit = [&calls] { ++calls.edits; };
    return c;
}

void drag(QWidget* w, int dx) {
    const QPoint start(w->width() / 2, w->height() / 2);
    QTest::mousePress(w, Qt::LeftButton, Qt::NoModifier, start);
    const int steps = 8;
    for (int i = 1; i <= steps; ++i) {
        QTest::mouseMove(w, start + QPoint(dx * i / steps, 0), 10);
    }
    QTest::mouseRelease(w, Qt::LeftButton, Qt::NoModifier, start + QPoint(dx, 0), 10);
}

} // namespace

class TestServerNodeTile : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> window;

    ServerNodeTile* show(const ServerNode& node, Calls& calls, bool selected = false,
                         bool connected = false) {
        window = std::make_unique<QWidget>();
        window->resize(420, 120);
        auto* layout = new QVBoxLayout(window.get());
        auto* tile = new ServerNodeTile(node, selected, connected, record(calls, node));
        layout->addWidget(tile);
        layout->addStretch();
        window->show();
        if (!testkit::waitForWindowExposed(window.get()))
            return nullptr;
        return tile;
    }
    // Long enough for a pending click to have been reported.
    static int clickSettle() { return QApplication::doubleClickInterval() + 150; }

private Q_SLOTS:
    void initTestCase() {
        AppLocalizations::setCurrent(
            AppLocalizations::load(LocaleId(QStringLiteral("en"), QStringLiteral("US"))));
    }
    void cleanup() { window.reset(); }

    void latencyBands_data() {
        QTest::addColumn<int>("ping");
        QTest::addColumn<QString>("colour");
        QTest::addColumn<int>("bars");
        const std::tuple<int, const char*, int> rows[] = {
            {0, "#4caf50", 5},   {199, "#4caf50", 5}, {200, "#8bc34a", 4}, {249, "#8bc34a", 4},
            {250, "#ff9800", 3}, {299, "#ff9800", 3}, {300, "#ff5722", 2}, {349, "#ff5722", 2},
            {350, "#f44336", 1}, {998, "#f44336", 1}, {999, "#f44336", 0}, {1500, "#f44336", 0}};
        for (const auto& [ping, colour, bars] : rows)
            QTest::addRow("%d ms", ping) << ping << QString::fromLatin1(colour) << bars;
    }
    void latencyBands() {
        QFETCH(int, ping);
        QFETCH(QString, colour);
        QFETCH(int, bars);
        Calls calls;
        ServerNodeTile* tile = show(makeNode(QStringLiteral("custom_1"), ping), calls);
        QVERIFY(tile);
        QCOMPARE(tile->band().color.name(), colour);
        QCOMPARE(tile->band().bars, bars);
        QCOMPARE(tile->pingText(), QString::number(ping) + QStringLiteral("ms"));

        // The bars as drawn on a white card: the first `bars` in the band's hue, deep enough to stand
        // out 3:1, the rest a faint grey.
        LatencyBars group(ping);
        QImage image(LatencyBars::groupSize(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        group.render(&image);
        for (int i = 0; i < LatencyBars::kBarCount; ++i) {
            const QRectF r = LatencyBars::barRect(i);
            QCOMPARE(r.width(), 4.0);
            QCOMPARE(r.height(), 8.0 + 3 * i);
            const QColor drawn = image.pixelColor(r.center().toPoint());
            const bool bandHue =
                drawn.hslSaturation() > 60 && std::abs(drawn.hslHue() - QColor(colour).hslHue()) <= 3;
            const bool standsOut = contrast(drawn, Qt::white) >= 3.0;
            QVERIFY2(bandHue == (i < bars) && standsOut == (i < bars),
                     qPrintable(u"bar %1 drawn %2"_s.arg(i).arg(drawn.name())));
        }
    }

    void connectedLook_data() {
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("connected");
        QTest::newRow("plain") << false << false;
        QTest::newRow("selected only") << true << false;
        QTest::newRow("connected") << true << true;
    }
    void connectedLook() {
        QFETCH(bool, selected);
        QFETCH(bool, connected);
        Calls calls;
        ServerNodeTile* tile = show(makeNode(QStringLiteral("cf_1"), 120), calls, selected, connected);
        QVERIFY(tile);
        QCOMPARE(tile->showsConnectedBadge(), connected);
        QCOMPARE(tile->showsCheckMark(), connected);
        QCOMPARE(tile->isSelected(), selected);
        // The selected row has the primary border; the connected badge is drawn in green.
        const QImage shot = tile->grab().toImage();
        const QColor border = shot.pixelColor(tile->cardRect().center().x(), tile->cardRect().top() + 1);
        QCOMPARE(border.blue() > border.red() + 40, selected);
    }

    void clickIsOneTapAndNoConnect() {
        Calls calls;
        ServerNodeTile* tile = show(makeNode(QStringLiteral("custom_1"), 120), calls);
        QVERIFY(tile);
        QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
        QCOMPARE(calls.taps, 0); // not before the double-click interval
        QTRY_COMPARE_WITH_TIMEOUT(calls.taps, 1, clickSettle() + 2000);
        QTest::qWait(clickSettle());
        QCOMPARE(calls.total(), 1);
    }

    void doubleClickIsOneConnectAndNoTap() {
        Calls calls;
        ServerNodeTile* tile = show(makeNode(QStringLiteral("custom_1"), 120), calls);
        QVERIFY(tile);
        QTest::mouseDClick(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
        QTest::qWait(clickSettle());
        QCOMPARE(calls.connects, 1);
        QCOMPARE(calls.total(), 1);

        // Two clicks in quick succession, as the hardware sends them.
        QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
        QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center(), 30);
        QTest::qWait(clickSettle());
        QCOMPARE(calls.connects, 2);
        QCOMPARE(calls.total(), 2);
    }

    // A long press and a right click open the same: the edit of the rows that have one.
    void hold_data() {
        QTest::addColumn<bool>("rightClick");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("subscription");
        QTest::addColumn<int>("edits");
        for (const bool right : {false, true}) {
            const char* how = right ? "right click" : "hold";
            QTest::addRow("%s, cloudflare row", how) << right << u"cf_1"_s << u""_s << 0;
            QTest::addRow("%s, built-in row", how)
                << right << u"sub_1"_s << QString::fromLatin1(kBuiltInSubscriptionId) << 0;
            QTest::addRow("%s, user subscription row", how) << right << u"sub_2"_s << u"mine"_s << 0;
            QTest::addRow("%s, custom row", how) << right << u"custom_1"_s << u""_s << 1;
        }
    }
    void hold() {
        QFETCH(bool, rightClick);
        QFETCH(QString, id);
        QFETCH(QString, subscription);
        QFETCH(int, edits);
        Calls calls;
        ServerNodeTile* tile = show(
            makeNode(id, 120, subscription.isEmpty() ? std::nullopt : std::optional<QString>(subscription)),
            calls);
        QVERIFY(tile);
        if (rightClick) {
            // Through the window, as the desktop sends it: the press and release of the right button
            // and the context menu request that comes with them.
            QWindow* handle = tile->window()->windowHandle();
            QVERIFY(handle);
            QTest::mouseClick(handle, Qt::RightButton, Qt::NoModifier,
                              tile->mapTo(tile->window(), tile->rect().center()));
        } else {
            QTest::mousePress(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
            QTest::qWait(700);
            // A loaded machine may end the wait before the hold's timer had its turn: the release
            // comes only once the row knows it is held.
            QTRY_VERIFY(tile->isHeld());
            QTest::mouseRelease(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
        }
        QTest::qWait(clickSettle());
        QCOMPARE(calls.edits, edits);
        QCOMPARE(calls.total(), edits);
    }

    void drags_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("dx");
        QTest::addColumn<int>("deletes");
        QTest::addColumn<int>("edits");
        QTest::newRow("left on a cloudflare row") << u"cf_1"_s << -300 << 1 << 0;
        QTest::newRow("left on a custom row") << u"custom_1"_s << -300 << 1 << 0;
        QTest::newRow("right on a cloudflare row") << u"cf_1"_s << 300 << 0 << 0;
        QTest::newRow("right on a custom row") << u"custom_1"_s << 300 << 0 << 1;
        QTest::newRow("short drag left") << u"custom_1"_s << -60 << 0 << 0;
    }
    void drags() {
        QFETCH(QString, id);
        QFETCH(int, dx);
        QFETCH(int, deletes);
        QFETCH(int, edits);
        Calls calls;
        ServerNodeTile* tile = show(makeNode(id, 120), calls);
        QVERIFY(tile);
        drag(tile, dx);
        QCOMPARE(calls.deletes, deletes);
        QCOMPARE(calls.edits, edits);
        // The card springs back over 200 ms and the row stays.
        QCOMPARE(tile->springAnimation()->duration(), 200);
        QTRY_COMPARE(tile->dragOffset(), 0.0);
        QTest::qWait(clickSettle());
        QCOMPARE(calls.taps + calls.connects, 0);
        QVERIFY(tile->isVisible());
    }

    void dragInRightToLeft() {
        Calls calls;
        ServerNodeTile* tile = show(makeNode(QStringLiteral("custom_1"), 120), calls);
        QVERIFY(tile);
        tile->setLayoutDirection(Qt::RightToLeft);
        // Right to left, the end is at the left: a drag to the right deletes.
        drag(tile, 300);
        QCOMPARE(calls.deletes, 1);
        QCOMPARE(calls.edits, 0);
    }
};

QTEST_MAIN(TestServerNodeTile)
#include "tst_server_node_tile.moc"
