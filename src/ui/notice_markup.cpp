/*
 * Turns a notice's markup into blocks of styled spans, and a block into HTML for Qt's rich text.
 * The body is cut at its picture tags, the pieces into trimmed lines, and a line becomes a quote,
 * heading, bullet or paragraph by how it begins. Within a line, escaped characters are first
 * swapped for markers so that the inline patterns miss them, then matches are picked from left to
 * right, and the characters come back as the span texts are made. Link addresses gather in one
 * list for the whole document; a span keeps its index there, which the HTML carries as "#n" and
 * noticeLinkIndex() reads back.
 */
#include "ui/notice_markup.h"

#include "core/lru_cache.h"
#include "ui/theme.h"

#include <QRegularExpression>

#include <algorithm>

namespace tarnix::ui {

namespace {

// Escaped characters are set aside as noncharacters, which none of the inline patterns matches and
// which a notice cannot smuggle in (they are replaced on entry).
constexpr char16_t kMarkerBase = 0xFDD0;
// A character's place here is its marker's offset: * is U+FDD0 and ] is U+FDD5. The six characters
// must agree with the class in escapePattern() and with the 6 in isMarker(); one missing here
// would get index -1 and a marker outside the range.
const QString kEscapable = QStringLiteral("*_`[\\]");

bool isHexDigit(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

bool isMarker(QChar c) {
    return c.unicode() >= kMarkerBase && c.unicode() < kMarkerBase + 6;
}

// The escapable pair is tried first and captured; a backslash before anything else matches the
// second branch and stays a backslash.
const QRegularExpression& escapePattern() {
    static const QRegularExpression re(QStringLiteral(R"re(\\([*_`\[\\\]])|\\)re"));
    return re;
}

// Takes the nearest closing tag, so two pictures on one line stay two, and lets the address run
// over line breaks. An unclosed tag does not match and stays text.
const QRegularExpression& imagePattern() {
    static const QRegularExpression re(QStringLiteral(R"re(\[img\](.*?)\[\/img])re"),
                                       QRegularExpression::DotMatchesEverythingOption);
    return re;
}

// A link may carry a quoted title, which is matched but not used. The colour pattern lets 3 to 6
// hex digits through, so parseMarkdownColor() still has to turn down 4 and 5. Italic asks for a
// neighbour that is not the same mark, or the text's edge, which keeps it off the double marks of
// bold.
const QRegularExpression& inlinePattern(MarkdownType type) {
    static const QRegularExpression link(
        QStringLiteral(R"re(\[([^\]]+)\]\(\s*([^\s]+)\s*(?:"([^"]*)")?\s*\))re"));
    static const QRegularExpression color(
        QStringLiteral(R"re(\[color=(#[0-9A-Fa-f]{3,6}|[a-z]+)\](.+?)\[/color\])re"));
    static const QRegularExpression code(QStringLiteral(R"re(`([^`]+)`)re"));
    static const QRegularExpression bold(QStringLiteral(R"re(\*\*\s?(.+?)\s?\*\*|__\s?(.+?)\s?__)re"));
    static const QRegularExpression italic(
        QStringLiteral(R"re((?:^|[^*])\*([^*\n]+?)\*(?:[^*]|$)|(?:^|[^_])_([^_\n]+?)_(?:[^_]|$))re"));
    switch (type) {
    case MarkdownType::Link:
        return link;
    case MarkdownType::Color:
        return color;
    case MarkdownType::Code:
        return code;
    case MarkdownType::Bold:
        return bold;
    case MarkdownType::Italic:
        break;
    }
    return italic;
}

// The line patterns need white space after the mark: ">text" stays a paragraph, and a line that
// starts with "**bold**" is no bullet. Five hashes are no heading either.
const QRegularExpression& quotePattern() {
    static const QRegularExpression re(QStringLiteral(R"re(^>\s+(.+)$)re"));
    return re;
}
const QRegularExpression& headingPattern() {
    static const QRegularExpression re(QStringLiteral(R"re(^(#{1,4})\s+(.+)$)re"));
    return re;
}
const QRegularExpression& bulletPattern() {
    static const QRegularExpression re(QStringLiteral(R"re(^[-*+]\s+(.+)$)re"));
    return re;
}

// Markers already in the text become U+FFFD first, so that those in the result come from escapes
// alone. With \*a\* the stars turn into markers and the italic pattern finds nothing. Must run
// once per text: a second run would wipe its own markers.
QString setAside(const QString& text) {
    QString clean = text;
    for (QChar& c : clean)
        if (isMarker(c))
            c = QChar(0xFFFD);
    QString out;
    out.reserve(clean.size());
    qsizetype pos = 0;
    auto it = escapePattern().globalMatch(clean);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(clean).mid(pos, m.capturedStart() - pos);
        if (m.hasCaptured(1))
            out += QChar(char16_t(kMarkerBase + kEscapable.indexOf(m.captured(1))));
        else
            out += QLatin1Char('\\');
        pos = m.capturedEnd();
    }
    out += QStringView(clean).mid(pos);
    return out;
}

// One character for one, so lengths stay the same. It belongs after the matching, on text that
// goes into a span; earlier, the escaped characters would act as markup again.
QString restore(QString text) {
    for (QChar& c : text)
        if (isMarker(c))
            c = kEscapable.at(c.unicode() - kMarkerBase);
    return text;
}

// Bold and italic have one branch for stars and one for underscores, and just the branch that
// matched has its group set.
QString group(const QRegularExpressionMatch& m, int first, int second) {
    return m.hasCaptured(first) ? m.captured(first) : m.captured(second);
}

MarkdownSpan plain(const QString& text, const MarkdownColors& colors) {
    MarkdownSpan span;
    span.text = text;
    span.color = colors.text;
    return span;
}

QList<MarkdownSpan> renderMarked(const QString& text, bool dark, const MarkdownColors& colors,
                                 QStringList& links);

// The patterns search the whole text independently, so the matches may overlap or nest;
// renderMarked() decides which of them count.
QList<MarkdownSpanMatch> collectMatches(const QString& text) {
    QList<MarkdownSpanMatch> matches;
    for (MarkdownType type : {MarkdownType::Link, MarkdownType::Color, MarkdownType::Code, MarkdownType::Bold,
                              MarkdownType::Italic}) {
        auto it = inlinePattern(type).globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            MarkdownSpanMatch found{m.capturedStart(), m.capturedEnd(), type, m};
            if (type == MarkdownType::Italic) {
                // The pattern takes the neighbours of the markers; they stay plain text.
                const QString all = m.captured(0);
                // In "a*b*c" the pattern takes 0 to 5; dropping the neighbours leaves 1 to 4, so a
                // and c come out as plain text. At the text's edge there is no neighbour and
                // nothing is dropped.
                if (!all.startsWith(QLatin1Char('*')) && !all.startsWith(QLatin1Char('_')))
                    ++found.start;
                if (!all.endsWith(QLatin1Char('*')) && !all.endsWith(QLatin1Char('_')))
                    --found.end;
            }
            matches.append(found);
        }
    }
    // Equal starts keep the collection order.
    std::stable_sort(
        matches.begin(), matches.end(),
        [](const MarkdownSpanMatch& a, const MarkdownSpanMatch& b) { return a.start < b.start; });
    return matches;
}

void emitMatch(const MarkdownSpanMatch& match, bool dark, const MarkdownColors& colors, QStringList& links,
               QList<MarkdownSpan>& out) {
    const QRegularExpressionMatch& m = match.match;
    switch (match.type) {
    case MarkdownType::Link: {
        const QString label = restore(m.captured(1));
        if (label.isEmpty())
            return;
        MarkdownSpan span;
        span.text = label;
        span.color = colors.link;
        span.underline = true;
        // The index is read before the address is appended, so it is the place the address is
        // about to take.
        span.link = int(links.size());
        links.append(restore(m.captured(2)));
        out.append(span);
        return;
    }
    case MarkdownType::Color: {
        const QString inner = m.captured(2);
        if (inner.isEmpty())
            return;
        // On a dark theme the given colour is left out and the inner text keeps the theme's
        // colours, with its other markup still applied.
        if (dark) {
            out += renderMarked(inner, dark, colors, links);
            return;
        }
        const std::optional<QColor> color = parseMarkdownColor(m.captured(1));
        // A colour that cannot be read, such as #1234 or an unknown name, drops the tag but keeps
        // the text, and marks inside it show as typed.
        if (!color) {
            out.append(plain(restore(inner), colors));
            return;
        }
        // Goes to renderMarked() and not renderMarkdownInline(), because the escapes are already
        // markers here. The colour then replaces that of the inner spans, links and code included;
        // a code background stays.
        QList<MarkdownSpan> spans = renderMarked(inner, dark, colors, links);
        for (MarkdownSpan& span : spans)
            span.color = *color;
        out += spans;
        return;
    }
    // The content is not searched for further markup, so stars between backticks show as stars.
    case MarkdownType::Code: {
        MarkdownSpan span;
        span.text = restore(m.captured(1));
        span.color = colors.codeText;
        span.background = colors.codeBackground;
        span.monospace = true;
        span.pixelSize = 14.4;
        out.append(span);
        return;
    }
    case MarkdownType::Bold: {
        // Taken as plain text too: "**a *b* c**" is one bold span with the inner stars visible.
        MarkdownSpan span = plain(restore(group(m, 1, 2)), colors);
        span.bold = true;
        out.append(span);
        return;
    }
    case MarkdownType::Italic: {
        const QString text = restore(group(m, 1, 2));
        if (text.isEmpty())
            return;
        MarkdownSpan span = plain(text, colors);
        span.italic = true;
        out.append(span);
        return;
    }
    }
}

// The result has at least one span. The recursion through a colour tag ends because the inner text
// is shorter than the tag around it.
QList<MarkdownSpan> renderMarked(const QString& text, bool dark, const MarkdownColors& colors,
                                 QStringList& links) {
    QList<MarkdownSpan> out;
    qsizetype taken = 0;
    for (const MarkdownSpanMatch& match : collectMatches(text)) {
        // A match that begins inside one already taken is dropped. In "`a*b*`" the code span takes
        // 0 to 6, and the italic match at 2 is passed over.
        if (match.start < taken)
            continue;
        if (match.start > taken)
            out.append(plain(restore(text.mid(taken, match.start - taken)), colors));
        emitMatch(match, dark, colors, links, out);
        taken = match.end;
    }
    // taken is above 0 once a match was taken.
    if (taken > 0 && taken < text.size())
        out.append(plain(restore(text.mid(taken)), colors));
    // Without a match the whole text is one plain span, an empty text included.
    if (out.isEmpty())
        out.append(plain(restore(text), colors));
    return out;
}

MarkdownBlock block(MarkdownBlockKind kind, const MarkdownColors& colors) {
    MarkdownBlock b;
    b.kind = kind;
    b.color = colors.text;
    return b;
}

// With transparency the alpha comes first, as Qt reads it: white at 0.8 is #ccffffff.
QString cssColor(const QColor& c) {
    return c.alpha() == 255 ? c.name(QColor::HexRgb) : c.name(QColor::HexArgb);
}

QString cssSize(double px) {
    // Whole pixels as such; fractions in points (at the 96 dpi of logical pixels).
    if (px == double(qRound(px)))
        return QString::number(qRound(px)) + QStringLiteral("px");
    // 14.4 pixels become 10.80pt.
    return QString::number(px * 0.75, 'f', 2) + QStringLiteral("pt");
}

} // namespace

// The values go by the order of the struct's members. The dark list stops one short of the light
// one, so the last member keeps its default there.
MarkdownColors MarkdownColors::forTheme(const Theme& theme) {
    const auto alpha = [](QColor c, double opacity) {
        c.setAlpha(qRound(opacity * 255));
        return c;
    };
    if (theme.isDark())
        return {alpha(Qt::white, 0.8), kQuoteBarOnDark,       alpha(kDarkFill, 0.3),
                kCodeTextOnDark,       alpha(kDarkFill, 0.5), Qt::white};
    const QColor text = theme.onSurface.isValid() ? theme.onSurface : QColor(Qt::black);
    return {text, kNoticeBlue, alpha(kLightFill, 0.5), kCodeTextOnLight, kLightFill, text, kLinkOnLight};
}

std::optional<QColor> parseMarkdownColor(const QString& text) {
    // Bounded, since the texts come from notices; a run sees only a few.
    static LruCache<std::optional<QColor>> cache(256);
    // A hit can itself hold no colour, since texts that name none are remembered as well.
    if (const auto hit = cache.get(text))
        return *hit;
    std::optional<QColor> result;
    if (text.startsWith(QLatin1Char('#'))) {
        const QString given = text.mid(1);
        const bool hex = std::all_of(given.cbegin(), given.cend(), [](QChar c) { return isHexDigit(c); });
        QString digits;
        if (given.size() == 3) {
            for (QChar c : given)
                digits += QString(2, c);
        } else {
            digits = given;
        }
        // #f60 is doubled to ff6600 and gives an opaque colour; a length other than 3 or 6, or a
        // character that is no hex digit, gives none.
        if (hex && digits.size() == 6)
            result = QColor::fromRgb(QRgb(0xFF000000u | digits.toUInt(nullptr, 16)));
    } else {
        static const QHash<QString, QRgb> named{
            {QStringLiteral("red"), 0xF44336},    {QStringLiteral("blue"), 0x2196F3},
            {QStringLiteral("green"), 0x4CAF50},  {QStringLiteral("orange"), 0xFF9800},
            {QStringLiteral("purple"), 0x9C27B0}, {QStringLiteral("gray"), 0x9E9E9E},
            {QStringLiteral("yellow"), 0xFFEB3B}, {QStringLiteral("pink"), 0xE91E63},
            {QStringLiteral("cyan"), 0x00BCD4},   {QStringLiteral("brown"), 0x795548},
        };
        // Names are compared in lower case. The table holds no alpha, and QColor::fromRgb() makes
        // the colour opaque.
        const auto found = named.constFind(text.toLower());
        if (found != named.cend())
            result = QColor::fromRgb(*found);
    }
    cache.put(text, result);
    return result;
}

QList<MarkdownSpan> renderMarkdownInline(const QString& text, bool dark, const MarkdownColors& colors,
                                         QStringList& links) {
    return renderMarked(setAside(text), dark, colors, links);
}

// The line must come trimmed and not empty, since the patterns are anchored at its first
// character. Kinds do not nest: "> # a" is a quote whose text is "# a".
MarkdownBlock renderMarkdownLine(const QString& line, bool dark, const MarkdownColors& colors,
                                 QStringList& links) {
    if (const auto m = quotePattern().match(line); m.hasMatch()) {
        MarkdownBlock b = block(MarkdownBlockKind::Quote, colors);
        b.spans = renderMarkdownInline(m.captured(1), dark, colors, links);
        b.pixelSize = 14;
        b.italic = true;
        b.marginTop = 4;
        b.marginBottom = 12;
        return b;
    }
    if (const auto m = headingPattern().match(line); m.hasMatch()) {
        MarkdownBlock b = block(MarkdownBlockKind::Heading, colors);
        b.headingLevel = int(m.capturedLength(1));
        static constexpr double kSizes[] = {22, 18, 16, 14};
        // The pattern allows one to four hashes, so the index stays within 0 to 3; "## x" gives
        // level 2 and 18 pixels.
        b.pixelSize = kSizes[b.headingLevel - 1];
        b.bold = true;
        b.color = colors.heading;
        b.spans = renderMarkdownInline(m.captured(2), dark, colors, links);
        b.marginTop = 12;
        b.marginBottom = 8;
        return b;
    }
    if (const auto m = bulletPattern().match(line); m.hasMatch()) {
        MarkdownBlock b = block(MarkdownBlockKind::Bullet, colors);
        // The bullet sign is a span of its own in the text colour, so markup at the start of the
        // item does not style it.
        b.spans.append(plain(QStringLiteral("• "), colors));
        b.spans += renderMarkdownInline(m.captured(1), dark, colors, links);
        b.indent = 8;
        b.marginTop = 4;
        b.marginBottom = 4;
        return b;
    }
    MarkdownBlock b = block(MarkdownBlockKind::Paragraph, colors);
    b.spans = renderMarkdownInline(line, dark, colors, links);
    b.marginBottom = 8;
    return b;
}

// An empty body gives a single Empty block, but one of blank lines alone gives no blocks, so
// callers have to cope with an empty list.
NoticeDocument parseNoticeMarkdown(const QString& body, bool dark, const MarkdownColors& colors) {
    NoticeDocument doc;
    if (body.isEmpty()) {
        MarkdownBlock empty;
        empty.kind = MarkdownBlockKind::Empty;
        doc.blocks.append(empty);
        return doc;
    }
    const auto addText = [&](QStringView piece) {
        int emptyLines = 0; // counted afresh in every piece between images
        for (QStringView raw : piece.split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed().toString();
            if (!line.isEmpty()) {
                doc.blocks.append(renderMarkdownLine(line, dark, colors, doc.links));
                emptyLines = 0;
                continue;
            }
            // A run of empty lines makes one gap, and none before the first block. The line break
            // beside a picture tag leaves an empty line in its piece: "a", a picture and "b" on
            // three lines give a, gap, picture, gap, b.
            if (emptyLines == 0 && !doc.blocks.isEmpty()) {
                MarkdownBlock gap;
                gap.kind = MarkdownBlockKind::Gap;
                gap.height = 8;
                doc.blocks.append(gap);
            }
            ++emptyLines;
        }
    };
    qsizetype pos = 0;
    // Pictures are sought in the raw body, before lines and escapes are looked at, so a tag in the
    // middle of a line splits it into two blocks.
    auto it = imagePattern().globalMatch(body);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        addText(QStringView(body).mid(pos, m.capturedStart() - pos));
        const QString url = m.captured(1).trimmed();
        // A tag without an address makes no block but is still cut from the text.
        if (!url.isEmpty()) {
            MarkdownBlock image;
            image.kind = MarkdownBlockKind::Image;
            image.imageUrl = url;
            image.marginTop = 8;
            image.marginBottom = 8;
            doc.blocks.append(image);
        }
        pos = m.capturedEnd();
    }
    addText(QStringView(body).mid(pos));
    return doc;
}

// The block's margins and indent are not written into the HTML; they are left to whoever lays the
// block out. pre-wrap keeps runs of spaces.
QString noticeBlockHtml(const MarkdownBlock& block) {
    QString style = QStringLiteral("margin:0; white-space:pre-wrap; line-height:%1%; font-size:%2; color:%3;")
                        .arg(qRound(block.lineHeight * 100))
                        .arg(cssSize(block.pixelSize), cssColor(block.color));
    if (block.bold)
        style += QStringLiteral(" font-weight:700;");
    if (block.italic)
        style += QStringLiteral(" font-style:italic;");
    QString html = QStringLiteral("<p style=\"") + style + QStringLiteral("\">");
    for (const MarkdownSpan& span : block.spans) {
        QString css = QStringLiteral("color:") + cssColor(span.color) + QLatin1Char(';');
        if (span.background)
            css += QStringLiteral(" background-color:") + cssColor(*span.background) + QLatin1Char(';');
        if (span.bold)
            css += QStringLiteral(" font-weight:700;");
        if (span.italic)
            css += QStringLiteral(" font-style:italic;");
        css += span.underline ? QStringLiteral(" text-decoration:underline;")
                              : QStringLiteral(" text-decoration:none;");
        if (span.monospace)
            css += QStringLiteral(" font-family:monospace;");
        if (span.pixelSize)
            css += QStringLiteral(" font-size:") + cssSize(*span.pixelSize) + QLatin1Char(';');
        // Escaped, so that < and & in a notice show as characters and cannot become HTML tags.
        const QString text = span.text.toHtmlEscaped();
        // The link number is filled in first, then css and text in one pass, so that a "%1" in the
        // notice's text is not taken for a placeholder. The address itself stays out of the HTML.
        if (span.link >= 0)
            html += QStringLiteral("<a href=\"#%1\" style=\"%2\">%3</a>").arg(span.link).arg(css, text);
        else
            html += QStringLiteral("<span style=\"%1\">%2</span>").arg(css, text);
    }
    html += QStringLiteral("</p>");
    return html;
}

// "#3" gives 3; "3", "#", "#x" and "#-1" give -1. The upper end is not checked here, so the caller
// compares the index with the size of the link list.
int noticeLinkIndex(const QString& href) {
    if (!href.startsWith(QLatin1Char('#')))
        return -1;
    bool ok = false;
    const int index = href.mid(1).toInt(&ok);
    return ok && index >= 0 ? index : -1;
}

} // namespace tarnix::ui
