// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
// Node avatars: the badge and flag decisions on AvatarSpec, their measures, the painted pictures by
// pixel samples, the picture cache, and a gallery of every badge and some flags saved as screenshots.
#include "nodes/server_node.h"
#include "support/artifacts.h"
#include "support/window_wait.h"
#include "ui/avatar_painter.h"
#include "ui/node_badges.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QTest>

using namespace tarnix;
using namespace tarnix::ui;

// Checks avatars from the decision to the painted pixel. Nodes built by node() become an
// AvatarSpec or a source icon that is compared as plain data; later tests paint specs into pixmaps
// and read single points through sample(), judging colours with mix() and distance(). Tests with a
// _data slot get their rows from it, and the metatype declarations let those rows carry optional
// strings and enums. The picture cache is reached through free functions and outlives a single
// test, so the one test that counts its entries empties it first.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(tarnix::ui::AvatarKind)
Q_DECLARE_METATYPE(tarnix::ui::Icon)

namespace {

// Ends with a slash, so a file name can be appended directly.
const QString kFlags = ":/assets/images/flag/";

// Only the values that the tests vary are parameters. The default protocol is what makes the badge
// rows of nodeAvatars expect "VL" and the vless colours.
ServerNode node(std::optional<QString> subscriptionId, bool isCustom, QString location,
                std::optional<QString> protocol = QString("vless")) {
    ServerNode n;
    n.id = "n1";
    n.subscriptionId = std::move(subscriptionId);
    n.isCustom = isCustom;
    n.location = std::move(location);
    n.protocol = std::move(protocol);
    return n;
}

// Colour distance by the largest channel difference.
int distance(const QColor& a, const QColor& b) {
    // Alpha is left out, so transparency has to be checked separately. For example (10, 20, 30)
    // against (14, 12, 30) gives 8, which a limit of 8 still accepts.
    return std::max(
        {std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// Linear blend: t = 0 gives a and t = 1 gives b. t is not clamped, so callers must keep it between
// 0 and 1, as they do by passing x / size.
QColor mix(const QColor& a, const QColor& b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t));
}

// A pixel of the picture, in the circle's own coordinates.
QColor sample(const QPixmap& picture, double x, double y) {
    const QImage image = picture.toImage();
    const qreal ratio = picture.devicePixelRatio();
    // The margin is added before scaling, because both it and x, y are logical units while the
    // image is indexed in device pixels. Slightly negative coordinates are valid and read the
    // shadow area around the circle, as long as they stay within the margin.
    return image.pixelColor(int((kAvatarShadowMargin + x) * ratio), int((kAvatarShadowMargin + y) * ratio));
}

void save(const QImage& image, const QString& name) {
    const QString dir = tarnix::testkit::artifactDir();
    // Without an artifact directory the screenshot is skipped and the calling test goes on.
    if (dir.isEmpty())
        return;
    QDir().mkpath(dir);
    // A failing QVERIFY marks the test as failed but returns only from this helper, so the caller
    // keeps running.
    QVERIFY(image.save(dir + "/" + name + ".png"));
}

} // namespace

// Qt Test runs the private slots in the order of declaration, and a slot named with _data fills
// the table for its namesake. A new test needs its declaration here, or it is not run.
class TestNodeBadges : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void protocolBadges_data();
    void protocolBadges();
    void nodeAvatars_data();
    void nodeAvatars();
    void sourceIcons_data();
    void sourceIcons();
    void measures_data();
    void measures();
    void flagFallbacks_data();
    void flagFallbacks();
    void badgePixels_data();
    void badgePixels();
    void flagPixels();
    void globeStandsInWhenNoPictureLoads();
    void picturesAreCachedBySpecSizeAndRatio();
    void shadowSpillsBeyondTheView();
    void gallery_data();
    void gallery();
};

void TestNodeBadges::protocolBadges_data() {
    QTest::addColumn<std::optional<QString>>("protocol");
    QTest::addColumn<QString>("letters");
    QTest::addColumn<QColor>("start");
    QTest::addColumn<QColor>("end");
    const QColor purple0("#8E24AA"), purple1("#AB47BC"), grey("#607D8B");
    // The value streamed must have exactly the column's type, hence the explicit optional; a plain
    // literal is stored as a QString, which suits the letters column.
    QTest::newRow("vmess") << std::optional<QString>("vmess") << "VM" << purple0 << purple1;
    QTest::newRow("VMess") << std::optional<QString>("VMess") << "VM" << purple0 << purple1;
    QTest::newRow("VMESS") << std::optional<QString>("VMESS") << "VM" << purple0 << purple1;
    QTest::newRow("vless") << std::optional<QString>("vless") << "VL" << QColor("#3949AB")
                           << QColor("#5C6BC0");
    QTest::newRow("trojan") << std::optional<QString>("Trojan") << "TR" << QColor("#FB8C00")
                            << QColor("#FFA726");
    QTest::newRow("shadowsocks") << std::optional<QString>("shadowsocks") << "SS" << QColor("#43A047")
                                 << QColor("#66BB6A");
    QTest::newRow("ss") << std::optional<QString>("SS") << "SS" << QColor("#43A047") << QColor("#66BB6A");
    QTest::newRow("socks") << std::optional<QString>("socks") << "SK" << QColor("#757575")
                           << QColor("#BDBDBD");
    QTest::newRow("http") << std::optional<QString>("http") << "HT" << QColor("#00ACC1") << QColor("#26C6DA");
    QTest::newRow("hysteria2") << std::optional<QString>("hysteria2") << "H2" << QColor("#D81B60")
                               << QColor("#EC407A");
    QTest::newRow("hy2") << std::optional<QString>("hy2") << "H2" << QColor("#D81B60") << QColor("#EC407A");
    // Unknown protocols share one neutral badge. Its gradient has the same colour at both ends, so
    // the list still holds two entries.
    QTest::newRow("wireguard") << std::optional<QString>("wireguard") << "UN" << grey << grey;
    QTest::newRow("empty") << std::optional<QString>("") << "UN" << grey << grey;
    QTest::newRow("none") << std::optional<QString>() << "UN" << grey << grey;
    // The lookup ignores case but does not trim, so a leading space makes the name unknown.
    QTest::newRow("padded is unknown") << std::optional<QString>(" vmess") << "UN" << grey << grey;
}

void TestNodeBadges::protocolBadges() {
    QFETCH(std::optional<QString>, protocol);
    QFETCH(QString, letters);
    QFETCH(QColor, start);
    QFETCH(QColor, end);
    const AvatarSpec spec = badgeSpecForProtocol(protocol);
    QCOMPARE(spec.kind, AvatarKind::Badge);
    QCOMPARE(spec.letters, letters);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(spec.colors, (QList<QColor>{start, end}));
    // Keys are lower case, so that the lookup's lower-casing finds them.
    for (auto it = protocolBadgeTable().cbegin(); it != protocolBadgeTable().cend(); ++it)
        QCOMPARE(it.key(), it.key().toLower());
}

void TestNodeBadges::nodeAvatars_data() {
    QTest::addColumn<std::optional<QString>>("subscriptionId");
    QTest::addColumn<bool>("isCustom");
    QTest::addColumn<QString>("location");
    QTest::addColumn<AvatarKind>("kind");
    QTest::addColumn<QString>("expected"); // flag asset or badge letters
    const std::optional<QString> mine("sub_1700000000000"), builtIn("built_in_subscription"), none;
    // For a user's own subscription the flag is used only when the location is two letters, in
    // either case; the file name is always lower case. Other locations give the protocol badge.
    QTest::newRow("user subscription, us") << mine << true << "us" << AvatarKind::Flag << kFlags + "us.svg";
    QTest::newRow("user subscription, JP") << mine << true << "JP" << AvatarKind::Flag << kFlags + "jp.svg";
    QTest::newRow("user subscription, USA") << mine << true << "USA" << AvatarKind::Badge << "VL";
    QTest::newRow("user subscription, U1") << mine << true << "U1" << AvatarKind::Badge << "VL";
    QTest::newRow("user subscription, empty") << mine << true << "" << AvatarKind::Badge << "VL";
    // The two-letter test has to cover the whole string. A pattern that merely ends in $ would
    // also match before a final line end and let this one through.
    QTest::newRow("user subscription, us and a line end") << mine << true << "us\n"
                                                          << AvatarKind::Badge << "VL";
    QTest::newRow("user subscription, not custom")
        << mine << false << "de" << AvatarKind::Flag << kFlags + "de.svg";
    QTest::newRow("Cloudflare, US") << none << false << "US" << AvatarKind::Flag << kFlags + "us.svg";
    // Without a subscription, a node that is not custom takes any location as a flag name, only
    // lower-cased.
    QTest::newRow("Cloudflare, any text")
        << none << false << "Tokyo" << AvatarKind::Flag << kFlags + "tokyo.svg";
    QTest::newRow("built-in, HK") << builtIn << false << "HK" << AvatarKind::Flag << kFlags + "hk.svg";
    // The built-in subscription gives a flag whatever isCustom says. The decision names the file
    // without asking whether it exists; the fallback is settled later, when the picture is drawn.
    QTest::newRow("built-in, no flag for it")
        << builtIn << true << "XX" << AvatarKind::Flag << kFlags + "xx.svg";
    // A custom node without a subscription gets its badge even when the location is a valid
    // country code.
    QTest::newRow("custom, US") << none << true << "US" << AvatarKind::Badge << "VL";
    QTest::newRow("custom, empty") << none << true << "" << AvatarKind::Badge << "VL";
}

void TestNodeBadges::nodeAvatars() {
    QFETCH(std::optional<QString>, subscriptionId);
    QFETCH(bool, isCustom);
    QFETCH(QString, location);
    QFETCH(AvatarKind, kind);
    QFETCH(QString, expected);
    const AvatarSpec spec = nodeAvatarSpec(node(subscriptionId, isCustom, location));
    QCOMPARE(spec.kind, kind);
    if (kind == AvatarKind::Flag) {
        QCOMPARE(spec.asset, expected);
        // Each flag spec carries the world picture as its fallback, including those whose own flag
        // exists.
        QCOMPARE(spec.fallbackAsset, kFlags + "world.svg");
    } else {
        QCOMPARE(spec.letters, expected);
        QCOMPARE(spec.colors, (QList<QColor>{QColor("#3949AB"), QColor("#5C6BC0")}));
    }
}

void TestNodeBadges::sourceIcons_data() {
    QTest::addColumn<std::optional<QString>>("subscriptionId");
    QTest::addColumn<bool>("isCustom");
    QTest::addColumn<Icon>("icon");
    // Checked besides the enum value, so that an icon table entry paired with the wrong code point
    // also fails.
    QTest::addColumn<uint>("layoutCodePoint");
    QTest::newRow("built-in") << std::optional<QString>("built_in_subscription") << false
                              << Icon::SourceBuiltIn << 0xE6C6u;
    // The built-in id is decisive: the custom flag does not change its icon.
    QTest::newRow("built-in, custom flag set")
        << std::optional<QString>("built_in_subscription") << true << Icon::SourceBuiltIn << 0xE6C6u;
    QTest::newRow("user subscription")
        << std::optional<QString>("sub_42") << true << Icon::SourceSubscription << 0xE544u;
    // An empty id still counts as a subscription. What matters is whether the optional holds a
    // value, not whether the text is empty.
    QTest::newRow("empty subscription id")
        << std::optional<QString>("") << true << Icon::SourceSubscription << 0xE544u;
    QTest::newRow("Cloudflare") << std::optional<QString>() << false << Icon::SourceCloudflare << 0xE3ABu;
    QTest::newRow("user added") << std::optional<QString>() << true << Icon::SourceCustom << 0xE57Fu;
}

void TestNodeBadges::sourceIcons() {
    QFETCH(std::optional<QString>, subscriptionId);
    QFETCH(bool, isCustom);
    QFETCH(Icon, icon);
    QFETCH(uint, layoutCodePoint);
    const Icon got = nodeSourceIcon(node(subscriptionId, isCustom, "US"));
    QCOMPARE(got, icon);
    QCOMPARE(uint(iconEntry(got).layoutCodePoint), layoutCodePoint);
}

void TestNodeBadges::measures_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<double>("letters");
    QTest::addColumn<int>("inner");
    QTest::addColumn<double>("globe");
    // The rows follow three rules: letters are 0.35 of the size, the inner side is the size less 4
    // (a 2 px border on both sides), and the globe is half the inner side. For 56 that gives 19.6,
    // 52 and 26.
    QTest::newRow("56") << 56 << 19.6 << 52 << 26.0;
    QTest::newRow("50") << 50 << 17.5 << 46 << 23.0;
    QTest::newRow("36") << 36 << 12.6 << 32 << 16.0;
}

void TestNodeBadges::measures() {
    QFETCH(int, size);
    QFETCH(double, letters);
    QFETCH(int, inner);
    QFETCH(double, globe);
    const AvatarMetrics m = avatarMetrics(size);
    // The products of fractions may differ in the last bits, so they are compared with a relative
    // tolerance. This works because no expected value is zero.
    QVERIFY(qFuzzyCompare(m.letterPixelSize, letters));
    QCOMPARE(m.innerSide, inner);
    QVERIFY(qFuzzyCompare(m.globeIconSide, globe));
    // The picture holds the circle and room for its shadows.
    QCOMPARE(flagImage("us", size).size(),
             QSize(size + 2 * kAvatarShadowMargin, size + 2 * kAvatarShadowMargin));
    // At ratio 2 the margins double along with the circle, so the whole picture has twice the
    // device pixels per side.
    QCOMPARE(flagImage("us", size, 2.0).toImage().size(),
             QSize(size + 2 * kAvatarShadowMargin, size + 2 * kAvatarShadowMargin) * 2);
}

void TestNodeBadges::flagFallbacks_data() {
    QTest::addColumn<QString>("asset");
    QTest::addColumn<QString>("fallback");
    QTest::addColumn<std::optional<QString>>("drawn");
    const QString us = kFlags + "us.svg", world = kFlags + "world.svg", missing = kFlags + "zz.svg";
    QTest::newRow("flag present") << us << world << std::optional<QString>(us);
    QTest::newRow("flag missing") << missing << world << std::optional<QString>(world);
    // An empty optional means that neither file can be drawn.
    QTest::newRow("flag and world missing") << missing << kFlags + "nowhere.svg" << std::optional<QString>();
    // This resource exists but does not load as an image, so existence alone is not enough to
    // choose the asset.
    QTest::newRow("not a picture") << QString(":/assets/fonts/MaterialIcons-Regular.ttf") << world
                                   << std::optional<QString>(world);
}

void TestNodeBadges::flagFallbacks() {
    QFETCH(QString, asset);
    QFETCH(QString, fallback);
    QFETCH(std::optional<QString>, drawn);
    // Starts from a real flag spec, so that only the two paths under test differ from what the
    // page would use.
    AvatarSpec spec = flagSpec("us");
    spec.asset = asset;
    spec.fallbackAsset = fallback;
    QCOMPARE(drawnFlagAsset(spec), drawn);
}

void TestNodeBadges::badgePixels_data() {
    QTest::addColumn<QString>("protocol");
    QTest::addColumn<int>("size");
    QTest::newRow("vmess 56") << "vmess" << 56;
    QTest::newRow("trojan 36") << "trojan" << 36;
    QTest::newRow("hy2 50") << "hy2" << 50;
}

void TestNodeBadges::badgePixels() {
    QFETCH(QString, protocol);
    QFETCH(int, size);
    const ProtocolBadge& entry = protocolBadgeFor(protocol);
    const QPixmap picture = badgeForProtocol(protocol, size);
    const double mid = size / 2.0;
    // Inside the 2 px border, on the middle line: the gradient runs from left to right.
    const double left = 5, right = size - 5;
    // The gradient spans the full circle, border included, so the blend factor is x / size: at 56
    // px the two points are 5/56, about 0.09, and 51/56, about 0.91. The limit of 8 leaves room
    // for rounding.
    QVERIFY2(distance(sample(picture, left, mid), mix(entry.start, entry.end, left / size)) <= 8,
             qPrintable(sample(picture, left, mid).name()));
    QVERIFY2(distance(sample(picture, right, mid), mix(entry.start, entry.end, right / size)) <= 8,
             qPrintable(sample(picture, right, mid).name()));
    // The border: mostly white over the gradient.
    const QColor rim = sample(picture, mid, 0.8);
    QVERIFY2(rim.red() > 200 && rim.green() > 200 && rim.blue() > 200, qPrintable(rim.name()));
    // Outside the circle the corner stays clear; the shadow lies below the circle.
    QVERIFY(sample(picture, 0, 0).alpha() <= 6);
    // The outermost pixel must be fully clear; a shadow still visible there would be cut off in a
    // straight edge.
    QCOMPARE(picture.toImage().pixelColor(0, 0).alpha(), 0);
    QVERIFY(sample(picture, mid, size + 2).alpha() > 10);
    // At equal distance from the circle the shadow is stronger below than above, which shows that
    // it is shifted down.
    QVERIFY(sample(picture, mid, size + 2).alpha() > sample(picture, mid, -2).alpha());
    // White letters somewhere on the centre line.
    int white = 0;
    // Only the middle half is scanned, 14 to 41 for size 56, so the white border cannot be counted
    // as letters.
    for (int x = int(size * 0.25); x < int(size * 0.75); ++x) {
        const QColor c = sample(picture, x, mid);
        white += c.red() > 240 && c.green() > 240 && c.blue() > 240 ? 1 : 0;
    }
    QVERIFY(white > 0);
}

void TestNodeBadges::flagPixels() {
    const QPixmap us = flagImage("us", 56);
    // The same spec with its fallback moved into the asset gives a reference picture painted by
    // the same code, so the images can be compared pixel for pixel.
    const QPixmap world = avatarPicture(
        [] {
            AvatarSpec spec = flagSpec("us");
            spec.asset = spec.fallbackAsset;
            return spec;
        }(),
        56);
    // A flag that exists is drawn, not the world picture; a missing one draws exactly the world picture.
    QVERIFY(us.toImage() != world.toImage());
    QCOMPARE(flagImage("zz", 56).toImage(), world.toImage());
    // Round: clear corners; opaque inside the inner circle.
    QVERIFY(sample(us, 1, 1).alpha() <= 6);
    QCOMPARE(sample(us, 28, 28).alpha(), 255);
    QCOMPARE(sample(us, 28, 3).alpha(), 255);
}

void TestNodeBadges::globeStandsInWhenNoPictureLoads() {
    AvatarSpec spec = flagSpec("zz");
    // Both paths now lead nowhere, which leaves only the drawn globe.
    spec.fallbackAsset = kFlags + "nowhere.svg";
    const QPixmap picture = avatarPicture(spec, 56);
    // Blue between the globe icon (26 wide, centred) and the border.
    QCOMPARE(sample(picture, 8, 28).name(), QColor("#42A5F5").name());
    QCOMPARE(sample(picture, 28, 50).name(), QColor("#42A5F5").name());
    // The white globe itself in the middle part.
    int white = 0;
    for (int y = 16; y < 40; ++y)
        for (int x = 16; x < 40; ++x) {
            const QColor c = sample(picture, x, y);
            white += c.red() > 240 && c.green() > 240 && c.blue() > 240 ? 1 : 0;
        }
    // The loops take 24 x 24 = 576 samples; more than 20 near-white ones rule out a few stray edge
    // pixels.
    QVERIFY(white > 20);
}

void TestNodeBadges::picturesAreCachedBySpecSizeAndRatio() {
    clearAvatarPictureCache();
    const QPixmap a = flagImage("de", 36);
    QCOMPARE(avatarPictureCacheCount(), 1);
    // Copies of one QPixmap share a cacheKey, so equal keys show that the stored picture was
    // returned and not painted again.
    QCOMPARE(flagImage("de", 36).cacheKey(), a.cacheKey());
    QCOMPARE(avatarPictureCacheCount(), 1);
    QVERIFY(flagImage("de", 56).cacheKey() != a.cacheKey());
    QVERIFY(flagImage("de", 36, 2.0).cacheKey() != a.cacheKey());
    QVERIFY(flagImage("fr", 36).cacheKey() != a.cacheKey());
    // Same letters and size, but a different colour list: the colours must be part of the key, or
    // one badge would appear in place of the other.
    QVERIFY(protocolBadge("AD", {QColor("#1E88E5"), QColor("#42A5F5")}, 36).cacheKey() !=
            protocolBadge("AD", {QColor("#1E88E5")}, 36).cacheKey());
    // The six are de at 36, de at 56, de at 36 with ratio 2, fr at 36, and the two AD badges. The
    // repeated de at 36 added none.
    QCOMPARE(avatarPictureCacheCount(), 6);
}

void TestNodeBadges::shadowSpillsBeyondTheView() {
    QWidget host;
    host.setFixedSize(100, 100);
    // Without this the host would not paint its own Window colour, and the shadow could not be
    // measured against white.
    host.setAutoFillBackground(true);
    QPalette palette = host.palette();
    palette.setColor(QPalette::Window, Qt::white);
    host.setPalette(palette);
    auto* view = new AvatarView(badgeSpecForProtocol(QString("vmess")), 56, &host);
    // The view covers 22 to 78 on both axes, so its centre is at 50 and the host keeps a 22 px rim
    // for the shadow.
    view->move(22, 22);
    // The host is never shown; grab() renders it with its children. The pixel positions below
    // equal widget positions at a device pixel ratio of 1.
    const QImage image = host.grab().toImage();
    // Inside the view: the badge; just below it, outside the view: the shadow darkens the white.
    QVERIFY(distance(image.pixelColor(22 + 5, 50), QColor("#8E24AA")) <= 12);
    const QColor below = image.pixelColor(50, 22 + 56 + 2);
    QVERIFY2(below.red() < 250, qPrintable(below.name()));
    // Far from the badge the host is still pure white, so the darkening is local to the shadow.
    QCOMPARE(image.pixelColor(2, 2).name(), QColor(Qt::white).name());
}

void TestNodeBadges::gallery_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestNodeBadges::gallery() {
    QFETCH(bool, dark);
    const Theme& theme = dark ? buildDarkTheme() : buildLightTheme();
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, theme.pageBackground);
    palette.setColor(QPalette::WindowText, theme.onSurface);
    window.setPalette(palette);
    auto* grid = new QGridLayout(&window);
    grid->setContentsMargins(20, 20, 20, 20);
    grid->setHorizontalSpacing(18);
    grid->setVerticalSpacing(18);
    const QStringList protocols{"vmess", "vless", "trojan",    "shadowsocks",
                                "socks", "http",  "hysteria2", "wireguard"};
    const QStringList flags{"us", "jp", "de", "gb", "cn", "br", "zz"};
    int row = 0;
    QList<AvatarView*> views;
    // Each size fills two grid rows: the protocols, then the flags followed by the globe.
    for (int size : {56, 36}) {
        grid->addWidget(new QLabel(QString::number(size) + " px", &window), row, 0);
        for (int i = 0; i < protocols.size(); ++i) {
            // The window owns the views as their parent; the list only borrows the pointers for
            // the check at the end.
            views << new AvatarView(badgeSpecForProtocol(protocols[i]), size, &window);
            grid->addWidget(views.last(), row, i + 1, Qt::AlignCenter);
        }
        ++row;
        for (int i = 0; i < flags.size(); ++i) {
            views << new AvatarView(flagSpec(flags[i]), size, &window);
            grid->addWidget(views.last(), row, i + 1, Qt::AlignCenter);
        }
        AvatarSpec globe = flagSpec("zz");
        // The zz entry in the flags list shows the world picture; without a fallback the same flag
        // shows the globe instead.
        globe.fallbackAsset.clear();
        views << new AvatarView(globe, size, &window);
        // With 7 flags this is column 8, the same column as the last of the 8 protocols.
        grid->addWidget(views.last(), row, int(flags.size()) + 1, Qt::AlignCenter);
        ++row;
    }
    window.show();
    // The layout must have placed the views before the grab, since the positions read below come
    // from their final geometry.
    QVERIFY(tarnix::testkit::waitForWindowExposed(&window));
    const QImage image = window.grab().toImage();
    save(image, dark ? "avatars_dark" : "avatars_light");
    // Each view shows its picture: the circle's centre is opaque and not the page background.
    for (AvatarView* view : views) {
        // A quarter of the way down on the vertical middle line, for example 14 px from the top of
        // a view 56 px high, which is above the badge letters.
        const QColor c =
            image.pixelColor(view->mapTo(&window, QPoint(view->width() / 2, view->height() / 4)));
        QVERIFY(c != theme.pageBackground);
    }
}

// Widgets and pixmaps need a running application object; this macro creates it before any slot
// runs.
QTEST_MAIN(TestNodeBadges)
#include "tst_node_badges.moc"
