#pragma once
// The notice markup: a small subset of Markdown with colour and image tags, parsed into a model of
// blocks and spans that the notice page shows. Parsing is plain logic; the page turns the model into
// rich text built only from escaped text and our own tags (noticeBlockHtml), so nothing in a notice
// reaches Qt's rich text as markup.
#include "ui/palette.h"

#include <QColor>
#include <QList>
#include <QRegularExpressionMatch>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnix {
struct Theme;
}

namespace tarnix::ui {

// Links take the accent on the dark page; the light page takes a deeper blue that reads 4.5:1 on
// white.

// The five renderer colours of one brightness, the heading colour and the links' colour.
struct MarkdownColors {
    QColor text;
    QColor quoteBar;
    QColor quoteBackground;
    QColor codeText;
    QColor codeBackground;
    QColor heading;
    QColor link = kAccentBlue;

    static MarkdownColors forTheme(const Theme& theme);
};

// One run of styled text. Styles not set are those of the block around it.
struct MarkdownSpan {
    QString text;
    QColor color;
    std::optional<QColor> background;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool monospace = false;
    std::optional<double> pixelSize;
    // Index into NoticeDocument::links; -1 for text that is no link.
    int link = -1;

    friend bool operator==(const MarkdownSpan&, const MarkdownSpan&) = default;
};

enum class MarkdownType { Link, Color, Code, Bold, Italic };

// One inline match: where the span lies in the line and what it is.
struct MarkdownSpanMatch {
    qsizetype start = 0;
    qsizetype end = 0;
    MarkdownType type = MarkdownType::Link;
    QRegularExpressionMatch match;
};

enum class MarkdownBlockKind { Empty, Gap, Quote, Heading, Bullet, Paragraph, Image };

struct MarkdownBlock {
    MarkdownBlockKind kind = MarkdownBlockKind::Empty;
    QList<MarkdownSpan> spans;
    // Text style of the block, which its spans inherit.
    double pixelSize = 16;
    bool bold = false;
    bool italic = false;
    QColor color;
    double lineHeight = 1.6;
    int headingLevel = 0;
    // Space around the block (logical pixels); a gap block is only its height.
    int marginTop = 0;
    int marginBottom = 0;
    int indent = 0;
    int height = 0;
    // Image blocks: the picture's address, trimmed.
    QString imageUrl;
};

// A parsed body: its blocks in text order and the targets of its links, in the order they were met.
struct NoticeDocument {
    QList<MarkdownBlock> blocks;
    QStringList links;
};

// Body text to blocks (an empty body is one empty block).
NoticeDocument parseNoticeMarkdown(const QString& body, bool dark, const MarkdownColors& colors);
// One trimmed, non-empty line to one block; its link targets join links.
MarkdownBlock renderMarkdownLine(const QString& line, bool dark, const MarkdownColors& colors,
                                 QStringList& links);
// Text to styled spans; link targets join links and the spans carry their index.
QList<MarkdownSpan> renderMarkdownInline(const QString& text, bool dark, const MarkdownColors& colors,
                                         QStringList& links);
// "#rgb", "#rrggbb" or a lower-case colour name; none for anything else. Results, failures too, are
// remembered per text. GUI thread only.
std::optional<QColor> parseMarkdownColor(const QString& text);

// The block's text as rich text: a paragraph whose style and spans come from the model, every text
// escaped, links as <a href="#i"> with i the link's index.
QString noticeBlockHtml(const MarkdownBlock& block);
// The link index of an href made by noticeBlockHtml, or -1.
int noticeLinkIndex(const QString& href);

} // namespace tarnix::ui
