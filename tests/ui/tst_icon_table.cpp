// The icon table against the screen layouts and the bundled font: every code point the layouts give is
// mapped by meaning, every glyph exists in the font under its ligature name, forward arrows turn round
// in right-to-left layouts. Leaves the icon sheet (every entry drawn, with its meaning) as an artifact.
#include "support/artifacts.h"
#include "ui/icon_font.h"
#include "ui/icon_table.h"
#include "ui/icon_view.h"

#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>
#include <QSet>
#include <QTextLayout>
#include <QtTest>

using namespace tarnix::ui;

namespace {

// Draws one icon through the real IconView widget into a transparent square image. The other tests
// compare these images by alpha only, so the black colour is just a fixed choice. The direction is
// set on the view itself and does not touch the application's.
QImage render(Icon icon, Qt::LayoutDirection direction, int size = 48) {
    IconView view(icon, size);
    view.setColor(Qt::black);
    view.setLayoutDirection(direction);
    view.resize(size, size);
    // Without the window background, so that the alpha channel holds the icon alone.
    QImage image(size, size, QImage::Format_ARGB32);
    // A new QImage has undefined content, so it must be cleared before drawing on it.
    image.fill(Qt::transparent);
    view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Largest alpha difference between two pictures of one size.
int alphaDifference(const QImage& a, const QImage& b) {
    // The loops take their bounds from the first image, so the second must be at least as large.
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            worst = qMax(worst, qAbs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y))));
    return worst;
}

// Sums the alpha of all pixels as a measure of how much is drawn: 0 for an empty image, and 48 *
// 48 * 255 = 587520 for a fully opaque one of 48 by 48.
qint64 coverage(const QImage& image) {
    qint64 sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            sum += qAlpha(image.pixel(x, y));
    return sum;
}

// Reads the font file straight from the resource, past the font database, so an installed font of
// the same family cannot stand in for it. If the file cannot be opened the result is an invalid
// font, which entry() checks for.
QRawFont bundledFont() {
    QFile file(QString::fromLatin1(IconFont::kResource));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QRawFont(file.readAll(), 48);
}

// Pads to at least four digits. toUpper() also changes the prefix, so that is put back: 984412
// goes from "0xf055c" over "0XF055C" to "0xF055C".
QString hex(char32_t codePoint) {
    return QStringLiteral("0x%1")
        .arg(quint32(codePoint), 4, 16, QLatin1Char('0'))
        .toUpper()
        .replace(QLatin1String("0X"), QLatin1String("0x"));
}

} // namespace

// Most tests walk the icon table or look entries up in it, then check them against the font or
// against rendered images. entry_data() gives one row per table entry and also serves the
// mirroring test, so a new entry is covered by both without adding rows. The lookup tests have
// hand-written rows instead, which must be extended when the layouts gain an icon. The last test
// writes the picture for checking by eye.
class TstIconTable : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void layoutCodePointMapped_data();
    void layoutCodePointMapped();
    void wordNamedIcon_data();
    void wordNamedIcon();
    void entry_data();
    void entry();
    void namesAreUnique();
    void fontLoadedOnce();
    void mirroring_data();
    void mirroring();
    void outlinedDrawsLessThanFilled_data();
    void outlinedDrawsLessThanFilled();
    void iconForButtons();
    void iconSheet();
};

// Every code point of the screen layouts, with the icon it must lead to.
void TstIconTable::layoutCodePointMapped_data() {
    QTest::addColumn<uint>("codePoint");
    QTest::addColumn<QString>("name");
    // Some code points are in hex and some in decimal; both forms are the same to the test, so
    // 57689 is 0xE159.
    const struct {
        uint codePoint;
        const char* name;
    } rows[] = {
        {0xE6C6, "source_built_in"},
        {0xE544, "source_subscription"},
        {0xE3AB, "source_cloudflare"},
        {0xE57F, "source_custom"},
        {0xE4F0, "globe"},
        {0xE16A, "close"},
        {0xE09C, "option_chevron"},
        {0xE15F, "forward_arrow"},
        {0xF3EC, "download_count"},
        {0xEFF2, "app_version"},
        {0xEEFF, "broken_image"},
        {0xE238, "error"},
        {0xE0E1, "fragment_disabled"},
        {0xE596, "fragment_standard"},
        {0xE569, "fragment_aggressive"},
        {0xE2DA, "fragment_severe"},
        {0xE424, "fragment_tcp_mode"},
        {0xE159, "check_circle"},
        {0xE33D, "info"},
        {0xE192, "paste"},
        {0xE550, "save"},
        {984412, "connect"},
        {984413, "disconnect"},
        {58927, "connect_busy"},
        {57689, "check_circle"},
        {57714, "no_nodes"},
        {59029, "upload"},
        {57857, "download"},
        {58003, "auto_select"},
        {63467, "stop_auto_select"},
        {58785, "switch_node"},
        {57487, "apps"},
        {0xE047, "empty_view_action"},
        {0xE156, "check"},
        {0xE514, "refresh"},
        {0xEE93, "no_content"},
        {0xE6EB, "network_error"},
        {0xE667, "timeout"},
    };
    // The tag prints the number in decimal, whichever way the row is written.
    for (const auto& row : rows)
        QTest::addRow("%u %s", row.codePoint, row.name) << row.codePoint << QString::fromLatin1(row.name);
}

void TstIconTable::layoutCodePointMapped() {
    QFETCH(uint, codePoint);
    QFETCH(QString, name);
    const IconEntry* entry = iconByLayoutCodePoint(char32_t(codePoint));
    // A failed check returns from the function, so the entry is not read when the lookup gives
    // null.
    QVERIFY2(entry, "no icon for this code point");
    QCOMPARE(QString::fromLatin1(entry->name), name);
}

// Icons the layouts name only in words.
void TstIconTable::wordNamedIcon_data() {
    QTest::addColumn<QString>("name");
    for (const char* name : {"window_minimize",
                             "window_close",
                             "exit_app",
                             "tab_home",
                             "tab_home_selected",
                             "tab_servers",
                             "tab_servers_selected",
                             "tab_settings",
                             "tab_settings_selected",
                             "filter",
                             "filter_active",
                             "sort_by_name",
                             "sort_by_ping_ascending",
                             "sort_by_ping_descending",
                             "test_latency",
                             "latency",
                             "delete",
                             "add",
                             "edit",
                             "cloudflare",
                             "timer",
                             "broken_image",
                             "refresh",
                             "warning",
                             "no_results",
                             "no_servers",
                             "image_placeholder",
                             "tap_to_learn_more",
                             "notice_arrow",
                             "update_available",
                             "new_version",
                             "theme_system",
                             "theme_light",
                             "theme_dark",
                             "clear_cache",
                             "website",
                             "email",
                             "password_shown",
                             "password_hidden",
                             "document_version",
                             "document_date",
                             "subscriptions",
                             "unchecked"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TstIconTable::wordNamedIcon() {
    QFETCH(QString, name);
    const IconEntry* entry = iconByName(name);
    QVERIFY2(entry, "no icon of this name");
    // Compares addresses, not contents: the lookup by name and the lookup by enum value must lead
    // to the same table entry.
    QVERIFY(&iconEntry(entry->icon) == entry);
}

// Rows carry the position in the table, and the entry's name is the tag, so a failure names the
// icon.
void TstIconTable::entry_data() {
    QTest::addColumn<int>("index");
    const auto table = iconTable();
    for (std::size_t i = 0; i < table.size(); ++i)
        QTest::newRow(table[i].name) << int(i);
}

// Each entry has a meaning, its glyph is in the bundled font under its code point, and its ligature
// name shapes to that glyph (so the name in the table is the font's own name for that glyph).
void TstIconTable::entry() {
    QFETCH(int, index);
    const IconEntry& entry = iconTable()[std::size_t(index)];
    // The enum value must equal the position in the table. An entry inserted in one place but not
    // at the same place in the enum fails here.
    QCOMPARE(int(entry.icon), index);
    QVERIFY(QString::fromLatin1(entry.meaning).trimmed().size() >= 4);
    QVERIFY(QString::fromLatin1(entry.glyph).size() > 0);

    const QRawFont font = bundledFont();
    QVERIFY(font.isValid());
    QVERIFY2(font.supportsCharacter(entry.codePoint), qPrintable(hex(entry.codePoint)));
    // fromUcs4() makes a surrogate pair for code points above 0xFFFF, and even then a single glyph
    // must come out.
    const QList<quint32> glyphs = font.glyphIndexesForString(QString::fromUcs4(&entry.codePoint, 1));
    QCOMPARE(glyphs.size(), 1);
    // Glyph 0 is the font's placeholder for a missing character.
    QVERIFY(glyphs.front() != 0);
    // A glyph can exist and still have no outline, which would draw nothing.
    QVERIFY(!font.pathForGlyph(glyphs.front()).isEmpty());

    // glyphIndexesForString() maps characters one by one without forming ligatures, so the name
    // has to go through QTextLayout, which does the shaping.
    QFont shaped(IconFont::family());
    shaped.setPixelSize(48);
    QTextLayout layout(QString::fromLatin1(entry.glyph), shaped);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    // Collects the glyphs of all runs. If the ligature did not form, the letters of the name would
    // give several glyphs and the comparison with the single one would fail.
    QList<quint32> ligature;
    for (const QGlyphRun& run : layout.glyphRuns())
        ligature += run.glyphIndexes();
    // The family may name an installed copy of the whole font instead of the bundled one, which keeps
    // only the table's glyphs and so numbers them apart: the name must give the glyph of the code
    // point in whichever of them shapes it.
    const QRawFont shaping = QRawFont::fromFont(shaped);
    QCOMPARE(ligature, shaping.glyphIndexesForString(QString::fromUcs4(&entry.codePoint, 1)));
    // Without this, a name and a code point that are both missing would match as glyph 0.
    QVERIFY(ligature.front() != 0);
}

void TstIconTable::namesAreUnique() {
    QSet<QString> names;
    QSet<char32_t> layoutCodePoints;
    for (const IconEntry& entry : iconTable()) {
        const QString name = QString::fromLatin1(entry.name);
        QVERIFY2(!names.contains(name), qPrintable(name));
        names.insert(name);
        // 0 marks an entry that the layouts name only in words. Many entries may share it, so it
        // is left out of the uniqueness check.
        if (entry.layoutCodePoint != 0) {
            QVERIFY2(!layoutCodePoints.contains(entry.layoutCodePoint),
                     qPrintable(hex(entry.layoutCodePoint)));
            layoutCodePoints.insert(entry.layoutCodePoint);
        }
    }
    QVERIFY(!iconByName(u"no_such_icon"));
    // 0 must find nothing, although entries without a layout code point store that value.
    QVERIFY(!iconByLayoutCodePoint(0));
}

// Asks for the family twice and draws an icon in between, then checks that the database still
// lists the family once.
void TstIconTable::fontLoadedOnce() {
    const QString family = IconFont::family();
    QCOMPARE(family, QStringLiteral("Material Icons"));
    QCOMPARE(IconFont::family(), family);
    IconFont::pixmap(Icon::Close, 16, Qt::black);
    QCOMPARE(QFontDatabase::families().count(family), 1);
}

void TstIconTable::mirroring_data() {
    entry_data();
}

void TstIconTable::mirroring() {
    QFETCH(int, index);
    const IconEntry& entry = iconTable()[std::size_t(index)];
    const QImage ltr = render(entry.icon, Qt::LeftToRight);
    const QImage rtl = render(entry.icon, Qt::RightToLeft);
    // An empty picture would equal its own mirror image and pass the comparisons below.
    QVERIFY(coverage(ltr) > 0);
    // Antialiasing may round the two sides of an edge apart by a step or two.
    constexpr int kTolerance = 8;
    if (entry.mirrored) {
        // mirrored(true, false) flips left and right only, so the right-to-left drawing must be
        // the exact reflection apart from rounding.
        QVERIFY(alphaDifference(rtl, ltr.mirrored(true, false)) <= kTolerance);
        // A symmetric glyph would pass the reflection check whether or not it was turned. This
        // requires at least one pixel to differ clearly between the two directions.
        QVERIFY2(alphaDifference(rtl, ltr) > 64, "a mirrored icon must point one way");
    } else {
        // Icons that are not marked as mirrored must come out identical, with no tolerance.
        QCOMPARE(rtl, ltr);
    }
}

// Each pair shares one glyph and differs only in style, which the test confirms before it compares
// the pictures.
void TstIconTable::outlinedDrawsLessThanFilled_data() {
    QTest::addColumn<Icon>("outlined");
    QTest::addColumn<Icon>("filled");
    QTest::newRow("home") << Icon::TabHome << Icon::TabHomeSelected;
    QTest::newRow("servers") << Icon::TabServers << Icon::TabServersSelected;
    QTest::newRow("settings") << Icon::TabSettings << Icon::TabSettingsSelected;
}

// The unselected tab shows only the glyph's rim: inside the filled glyph and clearly less of it.
void TstIconTable::outlinedDrawsLessThanFilled() {
    QFETCH(Icon, outlined);
    QFETCH(Icon, filled);
    QCOMPARE(iconEntry(outlined).style, IconStyle::Outlined);
    QCOMPARE(iconEntry(filled).style, IconStyle::Filled);
    QCOMPARE(iconEntry(outlined).codePoint, iconEntry(filled).codePoint);
    const QImage rim = render(outlined, Qt::LeftToRight);
    const QImage full = render(filled, Qt::LeftToRight);
    // The rim must have more than a fifth and less than nine tenths of the filled icon's coverage:
    // for a filled sum of 100000, between 20000 and 90000. The lower bound catches a rim that has
    // almost vanished, the upper one an icon that is practically filled.
    QVERIFY(coverage(rim) > coverage(full) / 5);
    QVERIFY(coverage(rim) < coverage(full) * 9 / 10);
    // The totals say nothing about position, so each pixel is compared too: the rim may not reach
    // outside the filled shape, apart from 8 steps of alpha for antialiasing.
    for (int y = 0; y < rim.height(); ++y)
        for (int x = 0; x < rim.width(); ++x)
            QVERIFY(qAlpha(rim.pixel(x, y)) <= qAlpha(full.pixel(x, y)) + 8);
}

// The QIcon form draws the same glyph, follows the application's direction and fades when disabled.
void TstIconTable::iconForButtons() {
    const QIcon icon = IconFont::icon(Icon::ForwardArrow, Qt::black);
    // Converted to the format that render() uses, so both images hold alpha in the same form.
    const QImage normal = icon.pixmap(48, 48).toImage().convertToFormat(QImage::Format_ARGB32);
    // No tolerance here: at the same size and direction, the icon and the widget must give the
    // same alpha at each pixel.
    QCOMPARE(alphaDifference(normal, render(Icon::ForwardArrow, Qt::LeftToRight)), 0);
    const QImage disabled =
        icon.pixmap(48, 48, QIcon::Disabled).toImage().convertToFormat(QImage::Format_ARGB32);
    // Disabled must be clearly fainter, at under half the coverage, but still visible.
    QVERIFY(coverage(disabled) < coverage(normal) / 2);
    QVERIFY(coverage(disabled) > 0);

    // The same QIcon object is asked again after the direction changes, so an answer kept from the
    // first request would fail. The direction is global to the application and is put back before
    // the check, because a failing check returns at once and would leave later tests running right
    // to left.
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    const QImage rtl = icon.pixmap(48, 48).toImage().convertToFormat(QImage::Format_ARGB32);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    QVERIFY(alphaDifference(rtl, normal.mirrored(true, false)) <= 8);
}

// Every entry drawn with its names and meaning, so that the choices can be checked by eye.
void TstIconTable::iconSheet() {
    // The folder comes from the environment; without it the test fails instead of skipping the
    // sheet.
    const QString folder = tarnix::testkit::artifactDir();
    QVERIFY2(!folder.isEmpty(), "TARNIX_ARTIFACT_DIR is not set");
    const auto table = iconTable();
    constexpr int kColumns = 2;
    constexpr int kCellWidth = 620;
    constexpr int kCellHeight = 64;
    constexpr int kIcon = 32;
    // Rounds up so that an odd last entry gets its own row: 5 entries give (5 + 1) / 2 = 3 rows.
    const int rows = int(table.size() + kColumns - 1) / kColumns;
    QImage sheet(kColumns * kCellWidth, rows * kCellHeight, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    QFont text;
    text.setPixelSize(12);
    QFont bold = text;
    bold.setBold(true);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const IconEntry& entry = table[i];
        // Fills row by row: entry 5 is in column 1 of row 2, so its cell starts at x 620 and y
        // 128.
        const QRect cell(int(i % kColumns) * kCellWidth, int(i / kColumns) * kCellHeight, kCellWidth,
                         kCellHeight);
        painter.setPen(QColor(0xE0, 0xE0, 0xE0));
        // A one pixel outline is drawn one pixel beyond the right and bottom of its rectangle, so
        // it is shrunk to stay inside the cell.
        painter.drawRect(cell.adjusted(0, 0, -1, -1));
        const QRect iconBox(cell.left() + 12, cell.top() + (kCellHeight - kIcon) / 2, kIcon, kIcon);
        IconFont::paint(painter, iconBox, entry.icon, QColor(0x21, 0x21, 0x21));
        if (entry.mirrored)
            IconFont::paint(painter, iconBox.translated(kIcon + 8, 0), entry.icon, QColor(0x19, 0x76, 0xD2),
                            Qt::RightToLeft);
        // Leaves room for two icons even when only one is drawn, so the text lines up across rows.
        // The text starts 92 from the cell's edge, and the mirrored icon ends at 12 + 40 + 32 =
        // 84.
        const int textLeft = cell.left() + 12 + 2 * kIcon + 16;
        const QString layout =
            entry.layoutCodePoint == 0
                ? QStringLiteral("named in words")
                : QStringLiteral("layout %1 (%2)").arg(hex(entry.layoutCodePoint)).arg(entry.layoutCodePoint);
        QString glyph =
            QStringLiteral("glyph %1 %2").arg(QString::fromLatin1(entry.glyph), hex(entry.codePoint));
        if (entry.style == IconStyle::Outlined)
            glyph += QStringLiteral(", outlined");
        if (entry.mirrored)
            glyph += QStringLiteral(", mirrored right-to-left (blue)");
        painter.setPen(Qt::black);
        painter.setFont(bold);
        painter.drawText(QPoint(textLeft, cell.top() + 18), QString::fromLatin1(entry.name));
        painter.setFont(text);
        painter.drawText(QPoint(textLeft, cell.top() + 35), QString::fromLatin1(entry.meaning));
        painter.setPen(QColor(0x61, 0x61, 0x61));
        painter.drawText(QPoint(textLeft, cell.top() + 52), layout + QStringLiteral("  \u2192  ") + glyph);
    }
    // The painter must let go of the image before it is saved.
    painter.end();
    const QString path = folder + QStringLiteral("/icon_sheet.png");
    QVERIFY2(sheet.save(path), qPrintable(path));
    // Reads the file back, which shows that it can be decoded and has the full size.
    QCOMPARE(QImage(path).size(), sheet.size());
}

// The class with Q_OBJECT is declared in this source file and not in a header, so the moc output
// has to be included after it.
QTEST_MAIN(TstIconTable)
#include "tst_icon_table.moc"
