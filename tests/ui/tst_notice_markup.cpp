// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
// The notice markup: body text to blocks and spans (one table over the language), colours, and the rich
// text made from the model, which must show a notice's own tags as text.
#include "ui/notice_markup.h"
#include "ui/theme.h"

#include <QGuiApplication>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

using namespace tarnix;
using namespace tarnix::ui;

// Checks notice markup at three levels: a whole body parsed into blocks and spans, a single line
// turned into one block, and the Qt rich text made from such a block. Whole bodies go through
// parseNoticeMarkdown and are then flattened to a string by describe, so one table row can hold
// the full expected result. The layout and rich text tests call renderMarkdownLine directly and
// hand in their own list for the link targets it finds. Colour parsing, the palette and link
// references have their own tests. Registering std::optional<QColor> with the meta-type system
// lets a table column hold "no colour" as a value.
Q_DECLARE_METATYPE(std::optional<QColor>)

namespace {

// The palette comes from a complete theme, so expected colours here depend on the theme builders
// as well as on the markup code.
MarkdownColors colorsFor(bool dark) {
    return MarkdownColors::forTheme(dark ? buildDarkTheme() : buildLightTheme());
}

// Four significant digits keep rounding noise out of the expected strings: 16.0 prints as 16 and
// 14.4 as 14.4. A difference beyond the fourth digit goes unnoticed.
QString number(double v) {
    return QString::number(v, 'g', 4);
}

// One line per document: blocks joined by " / "; a text block is its kind, size and style letters,
// then its spans as {text|flags}, where flags name what differs from a plain span.
QString describe(const NoticeDocument& doc, const MarkdownColors& colors) {
    QStringList blocks;
    for (const MarkdownBlock& b : doc.blocks) {
        QString d;
        // Empty, Gap and Image have no text to describe, so they add their entry and continue with
        // the next block. The text kinds only set a prefix and break, to pick up size, style and
        // spans below.
        switch (b.kind) {
        case MarkdownBlockKind::Empty:
            blocks << "E";
            continue;
        case MarkdownBlockKind::Gap:
            blocks << "G" + QString::number(b.height);
            continue;
        case MarkdownBlockKind::Image:
            blocks << "IMG(" + b.imageUrl + ")";
            continue;
        case MarkdownBlockKind::Quote:
            d = "Q";
            break;
        case MarkdownBlockKind::Heading:
            // The trailing space keeps level and size apart: "H1 22b", where "H122b" would be
            // ambiguous.
            d = "H" + QString::number(b.headingLevel) + " ";
            break;
        case MarkdownBlockKind::Bullet:
            d = "B";
            break;
        case MarkdownBlockKind::Paragraph:
            d = "P";
            break;
        }
        d += number(b.pixelSize) + (b.bold ? "b" : "") + (b.italic ? "i" : "") + " ";
        for (const MarkdownSpan& s : b.spans) {
            QStringList flags;
            if (s.bold)
                flags << "b";
            if (s.italic)
                flags << "i";
            if (s.underline)
                flags << "u";
            if (s.monospace)
                flags << "m";
            // Only a span with a size of its own gets this flag; otherwise the block's size,
            // already printed, is the one that counts.
            if (s.pixelSize)
                flags << "s=" + number(*s.pixelSize);
            // A negative index means the span is no link. The number is a position in the
            // document's link list, which bodies() compares separately.
            if (s.link >= 0)
                flags << "L" + QString::number(s.link);
            // The comparison includes opacity, but name() prints only #rrggbb, so the flag can
            // appear without showing that just the alpha differs.
            if (s.color != colors.text)
                flags << "c=" + s.color.name();
            if (s.background)
                flags << "bg";
            // Span text goes in unescaped, so a body containing braces or a bar would make the
            // description ambiguous.
            d += "{" + s.text + (flags.isEmpty() ? QString() : QString("|" + flags.join(' '))) + "}";
        }
        blocks << d;
    }
    return blocks.join(" / ");
}

} // namespace

// Qt Test runs each private slot as a test, and a slot named like another plus _data fills that
// one's table first; the test then runs once per row. Since the class sits in a .cpp file, the
// .moc include at the end is what brings in its meta-object code.
class TestNoticeMarkup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bodies_data();
    void bodies();
    void blockLayout_data();
    void blockLayout();
    void colors_data();
    void colors();
    void rendererColorsByBrightness();
    void richTextShowsNoticeTagsAsText_data();
    void richTextShowsNoticeTagsAsText();
    void richTextCarriesTheModel();
    void linkIndexes_data();
    void linkIndexes();
};

// Values in a row must follow the order and types of the columns: body, dark, expected
// description, link targets. The expected strings use the notation of describe.
void TestNoticeMarkup::bodies_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("links");
    // A typed empty list, because the last column takes a QStringList.
    const QStringList none;
    // Line kinds.
    QTest::newRow("h1") << "# One" << false << "H1 22b {One}" << none;
    QTest::newRow("h2") << "## Title" << false << "H2 18b {Title}" << none;
    QTest::newRow("h3") << "### Three" << false << "H3 16b {Three}" << none;
    QTest::newRow("h4") << "#### Four" << false << "H4 14b {Four}" << none;
    // Headings stop at four signs; a fifth makes the line a paragraph that keeps its signs.
    QTest::newRow("five number signs") << "##### x" << false << "P16 {##### x}" << none;
    QTest::newRow("no space after #") << "#tag" << false << "P16 {#tag}" << none;
    // The letter i after Q14 is the block's own italics, while the flag on "so" comes from the
    // asterisks. Both are reported independently.
    QTest::newRow("quote") << "> said *so*" << false << "Q14i {said }{so|i}" << none;
    QTest::newRow("quote sign alone") << "> " << false << "P16 {>}" << none;
    // The bullet is a span of its own, the same sign whichever of -, * or + began the line.
    QTest::newRow("bullet -") << "- item" << false << "B16 {• }{item}" << none;
    QTest::newRow("bullet *") << "* item" << false << "B16 {• }{item}" << none;
    QTest::newRow("bullet +") << "+ **b**" << false << "B16 {• }{b|b}" << none;
    QTest::newRow("dash without space") << "-item" << false << "P16 {-item}" << none;
    QTest::newRow("trimmed line") << "   ## Title  \t" << false << "H2 18b {Title}" << none;
    // Inline spans.
    QTest::newRow("bold and italic") << "**a** and *b*" << false << "P16 {a|b}{ and }{b|i}" << none;
    QTest::newRow("underscores") << "__a__ _b_" << false << "P16 {a|b}{ }{b|i}" << none;
    QTest::newRow("italic keeps its neighbours") << "x *y* z" << false << "P16 {x }{y|i}{ z}" << none;
    QTest::newRow("link and bold") << "[x](u) **y**" << false << "P16 {x|u L0 c=#1565c0}{ }{y|b}"
                                   << QStringList{"u"};
    // Text inside bold is not parsed again, so the link stays as typed and no target is recorded.
    QTest::newRow("bold wins over the link inside") << "**[x](u)**" << false << "P16 {[x](u)|b}" << none;
    QTest::newRow("link title not used") << "[t](https://a.test/p \"Title\")" << false
                                         << "P16 {t|u L0 c=#1565c0}" << QStringList{"https://a.test/p"};
    QTest::newRow("two links") << "[a](https://a.test) or [b](mailto:x@y.test)" << false
                               << "P16 {a|u L0 c=#1565c0}{ or }{b|u L1 c=#1565c0}"
                               << QStringList{"https://a.test", "mailto:x@y.test"};
    // Code is nine tenths of the paragraph size, 16 × 0.9 = 14.4, and the asterisks inside it stay
    // text.
    QTest::newRow("code") << "run `a*b*` now" << false << "P16 {run }{a*b*|m s=14.4 c=#388e3c bg}{ now}"
                          << none;
    // The construct that opens first wins: the backtick comes before the asterisks, so they are
    // plain code text.
    QTest::newRow("code starts first") << "`**a**`" << false << "P16 {**a**|m s=14.4 c=#388e3c bg}" << none;
    // Escapes.
    QTest::newRow("escaped asterisks") << "\\*not italic\\*" << false << "P16 {*not italic*}" << none;
    // After C++ unescaping the body holds two backslashes and the result one. In the next row a
    // single backslash before an ordinary letter stays.
    QTest::newRow("escaped backslash") << "a\\\\b" << false << "P16 {a\\b}" << none;
    QTest::newRow("lone backslash") << "a\\b" << false << "P16 {a\\b}" << none;
    QTest::newRow("escaped bracket opens no link") << "\\[x](u)" << false << "P16 {[x](u)}" << none;
    QTest::newRow("escape inside a link target")
        << "[t](https://a.test/\\_b)" << false << "P16 {t|u L0 c=#1565c0}"
        << QStringList{"https://a.test/_b"};
    QTest::newRow("escaped underscore inside bold") << "**a\\_b**" << false << "P16 {a_b|b}" << none;
    // A U+FDD0 that arrives in the body comes out as the replacement character U+FFFD, neither
    // unchanged nor turned into an escaped sign.
    QTest::newRow("noncharacters cannot pose as escapes")
        << QString("a") + QChar(0xFDD0) + "b" << false << QString("P16 {a") + QChar(0xFFFD) + "b}" << none;
    // Colours.
    QTest::newRow("#abc") << "[color=#abc]t[/color]" << false << "P16 {t|c=#aabbcc}" << none;
    // The tag is recognised and removed although its colour is unusable; the text just keeps the
    // normal colour. Compare "Red" below, where the whole tag stays as text.
    QTest::newRow("#abcd") << "[color=#abcd]t[/color]" << false << "P16 {t}" << none;
    QTest::newRow("named") << "[color=green]t[/color]" << false << "P16 {t|c=#4caf50}" << none;
    QTest::newRow("unknown name") << "[color=teal]t[/color]" << false << "P16 {t}" << none;
    // The tag syntax refuses the capital letter, even though parseMarkdownColor accepts "Red" when
    // called directly, as the colors table shows.
    QTest::newRow("Red is no tag") << "[color=Red]t[/color]" << false << "P16 {[color=Red]t[/color]}" << none;
    // The tag's colour also replaces the link colour #1565c0, while bold, underline and link index
    // survive.
    QTest::newRow("colour over spans and links")
        << "[color=red]**b** [x](u)[/color]" << false << "P16 {b|b c=#f44336}{ |c=#f44336}{x|u L0 c=#f44336}"
        << QStringList{"u"};
    // In dark mode the tags are still stripped but even a valid colour has no effect.
    QTest::newRow("dark ignores #abc") << "[color=#abc]t[/color]" << true << "P16 {t}" << none;
    QTest::newRow("dark ignores #abcd") << "[color=#abcd]t[/color]" << true << "P16 {t}" << none;
    QTest::newRow("dark keeps inner spans") << "[color=red]**b**[/color]" << true << "P16 {b|b}" << none;
    // Empty lines.
    QTest::newRow("two blank lines, one gap") << "P1\n\n\nP2" << false << "P16 {P1} / G8 / P16 {P2}" << none;
    QTest::newRow("blank lines of spaces") << "P1\n  \n\t\nP2" << false << "P16 {P1} / G8 / P16 {P2}" << none;
    QTest::newRow("leading blanks, none") << "\n\n \nP" << false << "P16 {P}" << none;
    QTest::newRow("trailing blanks, one") << "P\n\n\n" << false << "P16 {P} / G8" << none;
    QTest::newRow("Windows line ends") << "A\r\n\r\nB" << false << "P16 {A} / G8 / P16 {B}" << none;
    // An empty body yields one Empty block, unlike the next row, whose blank image tag yields no
    // block at all.
    QTest::newRow("empty body") << "" << false << "E" << none;
    // Images.
    QTest::newRow("image with blanks only adds nothing") << "[img] [/img]" << false << "" << none;
    QTest::newRow("image mid-line splits it")
        << "before [img] https://a.test/p.png [/img] after" << false
        << "P16 {before} / IMG(https://a.test/p.png) / P16 {after}" << none;
    QTest::newRow("image tag over lines")
        << "[img]\nhttps://a.test/p.png\n[/img]" << false << "IMG(https://a.test/p.png) / G8" << none;
    // The empty rest of the line after the image and the blank line below it merge into one gap.
    // The gap before the image does not suppress it.
    QTest::newRow("gaps counted afresh between images")
        << "A\n\n\n[img]u[/img]\n\nB" << false << "P16 {A} / G8 / IMG(u) / G8 / P16 {B}" << none;
    // The empty text after an image is one empty line, so a gap follows it.
    QTest::newRow("two images") << "[img]a[/img][img]b[/img]" << false << "IMG(a) / G8 / IMG(b) / G8" << none;
    QTest::newRow("unclosed image tag is text") << "[img]a" << false << "P16 {[img]a}" << none;
    // Markup of the toolkit is text.
    QTest::newRow("html tags literal") << "<b>x</b>" << false << "P16 {<b>x</b>}" << none;
    QTest::newRow("img tag literal") << "<img src=\"file:///etc/passwd\">" << false
                                     << "P16 {<img src=\"file:///etc/passwd\">}" << none;
}

void TestNoticeMarkup::bodies() {
    QFETCH(QString, body);
    QFETCH(bool, dark);
    QFETCH(QString, expected);
    QFETCH(QStringList, links);
    const MarkdownColors colors = colorsFor(dark);
    // Parser and describe must get the same palette, or every plain span would be reported with a
    // c= flag.
    const NoticeDocument doc = parseNoticeMarkdown(body, dark, colors);
    QCOMPARE(describe(doc, colors), expected);
    QCOMPARE(doc.links, links);
}

void TestNoticeMarkup::blockLayout_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("bottom");
    QTest::addColumn<int>("indent");
    QTest::newRow("quote") << "> q" << 4 << 12 << 0;
    QTest::newRow("heading") << "## h" << 12 << 8 << 0;
    QTest::newRow("bullet") << "- b" << 4 << 4 << 8;
    QTest::newRow("paragraph") << "p" << 0 << 8 << 0;
}

// Margins, indent and line height do not appear in describe's output, so they are checked here on
// single blocks.
void TestNoticeMarkup::blockLayout() {
    QFETCH(QString, line);
    QFETCH(int, top);
    QFETCH(int, bottom);
    QFETCH(int, indent);
    QStringList links;
    const MarkdownBlock b = renderMarkdownLine(line, false, colorsFor(false), links);
    QCOMPARE(b.marginTop, top);
    QCOMPARE(b.marginBottom, bottom);
    QCOMPARE(b.indent, indent);
    QCOMPARE(b.lineHeight, 1.6);
}

void TestNoticeMarkup::colors_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<std::optional<QColor>>("expected");
    // Wraps the colour in an optional so the streamed value has exactly the column's type.
    const auto c = [](const char* name) { return std::optional<QColor>(QColor(name)); };
    QTest::newRow("#abc") << "#abc" << c("#AABBCC");
    QTest::newRow("#ABCDEF") << "#ABCDEF" << c("#ABCDEF");
    QTest::newRow("#abcd") << "#abcd" << std::optional<QColor>();
    QTest::newRow("#abcde") << "#abcde" << std::optional<QColor>();
    QTest::newRow("#ggg") << "#ggg" << std::optional<QColor>();
    // This row and the next have six characters after the sign, just as a valid colour does, so a
    // length check alone would let them through. A number parser that tolerates a 0x prefix or
    // leading blanks would too.
    QTest::newRow("#0x1234") << "#0x1234" << std::optional<QColor>();
    QTest::newRow("# 12345") << "# 12345" << std::optional<QColor>();
    QTest::newRow("#") << "#" << std::optional<QColor>();
    QTest::newRow("red") << "red" << c("#F44336");
    QTest::newRow("Red, when asked directly") << "Red" << c("#F44336");
    QTest::newRow("gray") << "gray" << c("#9E9E9E");
    QTest::newRow("yellow") << "yellow" << c("#FFEB3B");
    QTest::newRow("pink") << "pink" << c("#E91E63");
    QTest::newRow("cyan") << "cyan" << c("#00BCD4");
    QTest::newRow("brown") << "brown" << c("#795548");
    QTest::newRow("grey is not gray") << "grey" << std::optional<QColor>();
    QTest::newRow("empty") << "" << std::optional<QColor>();
}

void TestNoticeMarkup::colors() {
    QFETCH(QString, text);
    QFETCH(std::optional<QColor>, expected);
    // The second answer comes from the cache and must be the same, failures too.
    for (int i = 0; i < 2; ++i) {
        const std::optional<QColor> got = parseMarkdownColor(text);
        // QCOMPARE leaves the test on a mismatch, so got is known to hold a value when it is
        // dereferenced below.
        QCOMPARE(got.has_value(), expected.has_value());
        if (expected) {
            QCOMPARE(got->name(QColor::HexArgb), expected->name(QColor::HexArgb));
            QCOMPARE(got->alpha(), 255);
        }
    }
}

// Translucent colours are compared as HexArgb because plain name() drops the alpha. Of 255, 204 is
// 80% opacity, 77 about 30% and 128 about half.
void TestNoticeMarkup::rendererColorsByBrightness() {
    const MarkdownColors dark = colorsFor(true), light = colorsFor(false);
    QCOMPARE(dark.text.name(QColor::HexArgb), QColor(255, 255, 255, 204).name(QColor::HexArgb));
    QCOMPARE(dark.quoteBar.name(), "#64b5f6");
    QCOMPARE(dark.quoteBackground.name(QColor::HexArgb), QColor(0x42, 0x42, 0x42, 77).name(QColor::HexArgb));
    QCOMPARE(dark.codeText.name(), "#81c784");
    QCOMPARE(dark.codeBackground.name(QColor::HexArgb), QColor(0x42, 0x42, 0x42, 128).name(QColor::HexArgb));
    QCOMPARE(dark.heading.name(QColor::HexArgb), "#ffffffff");
    QCOMPARE(light.text, buildLightTheme().onSurface);
    QCOMPARE(light.quoteBar.name(), "#1e88e5");
    QCOMPARE(light.quoteBackground.name(QColor::HexArgb),
             QColor(0xEE, 0xEE, 0xEE, 128).name(QColor::HexArgb));
    QCOMPARE(light.codeText.name(), "#388e3c");
    QCOMPARE(light.codeBackground.name(QColor::HexArgb), "#ffeeeeee");
}

void TestNoticeMarkup::richTextShowsNoticeTagsAsText_data() {
    QTest::addColumn<QString>("line");
    QTest::newRow("bold tag") << "<b>x</b>";
    QTest::newRow("image tag") << "<img src=\"file:///etc/passwd\">";
    QTest::newRow("image tag in bold") << "**<img src=file:///etc/hosts>**";
    // The entities must show up exactly as typed. If the ampersands were passed on unescaped, Qt
    // would decode them and the reader would see "<b> & <".
    QTest::newRow("entity") << "&lt;b&gt; &amp; &#60;";
    QTest::newRow("anchor") << "<a href=\"file:///x\">y</a>";
    // Read as HTML, the style element would vanish from the visible text and leave only "z", which
    // the plain text comparison would catch.
    QTest::newRow("style") << "<style>p{color:red}</style>z";
    QTest::newRow("quote in a link label") << "[\"><img src=q>](https://a.test)";
}

// The spans' joined text is the reference: after Qt has parsed the generated HTML, the document
// must show the same characters, with nothing swallowed or added.
void TestNoticeMarkup::richTextShowsNoticeTagsAsText() {
    QFETCH(QString, line);
    QStringList links;
    const MarkdownBlock block = renderMarkdownLine(line, false, colorsFor(false), links);
    QString shown;
    for (const MarkdownSpan& s : block.spans)
        shown += s.text;
    QTextDocument doc;
    doc.setHtml(noticeBlockHtml(block));
    QCOMPARE(doc.toPlainText(), shown);
    // Nothing but our own text fragments: no picture, no anchor other than ours.
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            QVERIFY(!f.isImageFormat());
            if (f.isAnchor())
                QVERIFY2(noticeLinkIndex(f.anchorHref()) >= 0, qPrintable(f.anchorHref()));
        }
}

void TestNoticeMarkup::richTextCarriesTheModel() {
    QStringList links;
    const MarkdownColors dark = colorsFor(true);
    const MarkdownBlock block = renderMarkdownLine("## a [go](https://a.test) `c` *i*", true, dark, links);
    QTextDocument doc;
    doc.setHtml(noticeBlockHtml(block));
    // The later checks look at the first block only, so the HTML must not split the line into
    // several.
    QCOMPARE(doc.blockCount(), 1);
    const QTextBlock b = doc.begin();
    QCOMPARE(b.blockFormat().lineHeightType(), int(QTextBlockFormat::ProportionalHeight));
    // Qt counts proportional height in percent, so the block's factor 1.6 becomes 160.
    QCOMPARE(b.blockFormat().lineHeight(), 160.0);
    // Looking formats up by text works because the checked fragments all differ. The single blanks
    // around the code span share one key and the last wins, but no check uses them.
    QMap<QString, QTextCharFormat> byText;
    for (auto it = b.begin(); !it.atEnd(); ++it)
        byText.insert(it.fragment().text(), it.fragment().charFormat());
    // Checked first because operator[] on a missing key would insert an empty format and make the
    // following failures misleading.
    QVERIFY(byText.contains("go"));
    // The HTML carries only the position in the link list; the real target stays in links, as
    // compared below.
    QCOMPARE(byText["go"].anchorHref(), "#0");
    QCOMPARE(byText["go"].foreground().color().name(), "#2196f3");
    QVERIFY(byText["go"].fontUnderline());
    QCOMPARE(links, QStringList{"https://a.test"});
    // The text colour keeps its opacity; the heading is bold.
    QCOMPARE(byText["a "].foreground().color().alpha(), 204);
    QCOMPARE(byText["a "].fontWeight(), 700);
    QCOMPARE(byText["c"].fontFamilies().toStringList().value(0), "monospace");
    // Code keeps its 14.4 pixels even inside an 18 pixel heading: 14.4 × 72 / 96 = 10.8 points.
    // Scaling with the heading would give 16.2 pixels, or 12.15 points.
    QCOMPARE(byText["c"].fontPointSize(), 10.8);
    QCOMPARE(byText["c"].background().color().alpha(), 128);
    QVERIFY(byText["i"].fontItalic());
}

// The result -1 stands for every reference that is not a hash followed by a non-negative number,
// so "#-1" and "#x" end up alike, and "3" fails for lack of the hash.
void TestNoticeMarkup::linkIndexes_data() {
    QTest::addColumn<QString>("href");
    QTest::addColumn<int>("index");
    QTest::newRow("#0") << "#0" << 0;
    QTest::newRow("#12") << "#12" << 12;
    QTest::newRow("#-1") << "#-1" << -1;
    QTest::newRow("#x") << "#x" << -1;
    QTest::newRow("no hash") << "3" << -1;
    QTest::newRow("a target") << "https://a.test" << -1;
}

void TestNoticeMarkup::linkIndexes() {
    QFETCH(QString, href);
    QFETCH(int, index);
    QCOMPARE(noticeLinkIndex(href), index);
}

// QTextDocument needs a GUI application object for its fonts; with Qt GUI linked, this macro
// creates one before running the tests.
QTEST_MAIN(TestNoticeMarkup)
#include "tst_notice_markup.moc"
