#include "ui/notice_detail_page.h"

#include "core/app_localizations.h"
#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/http_service.h"
#include "ui/notice_image.h"
#include "ui/page_stack.h"
#include "ui/painted_marks.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <exception>
#include <list>

namespace tarnix::ui {

namespace {

const QString kTag = QStringLiteral("NoticeDetailPage");

// A quote: a bar on its left edge over the quote background, the right corners rounded.
class QuoteBox : public QWidget, public PaintedMarks {
public:
    QuoteBox(QColor bar, QColor background, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_bar(std::move(bar))
        , m_background(std::move(background)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect();
        constexpr qreal radius = 4;
        QPainterPath box;
        box.moveTo(r.topLeft());
        box.lineTo(r.right() - radius, r.top());
        box.quadTo(r.topRight(), QPointF(r.right(), r.top() + radius));
        box.lineTo(r.right(), r.bottom() - radius);
        box.quadTo(r.bottomRight(), QPointF(r.right() - radius, r.bottom()));
        box.lineTo(r.bottomLeft());
        box.closeSubpath();
        p.fillPath(box, m_background);
        p.fillRect(QRectF(r.left(), r.top(), 4, r.height()), m_bar);
        markSurface(p, r);
    }

private:
    QColor m_bar;
    QColor m_background;
};

// Blocks per step: the first step, made at once, is more than a screen of one-line paragraphs.
constexpr int kBlocksPerStep = 40;
// What the column's width loses to a quote's padding and bar.
constexpr int kQuoteInset = 12 + 4 + 12;

// The font a span of the block is drawn in, as the block's rich text sets it.
QFont spanFont(const QFont& base, const MarkdownBlock& block, const MarkdownSpan& span) {
    QFont f = base;
    f.setPixelSize(qRound(span.pixelSize.value_or(block.pixelSize)));
    if (span.bold || block.bold)
        f.setWeight(QFont::Bold);
    if (span.italic || block.italic)
        f.setItalic(true);
    if (span.monospace) {
        f.setFamilies({QStringLiteral("monospace")});
        f.setStyleHint(QFont::Monospace);
    }
    return f;
}

// The advance of texts in the few fonts of a notice, summed from the widths of their characters,
// which are kept per font: far cheaper than laying the texts out, and near enough for a height
// that stands in for the blocks until they are made. A word of letters that join their neighbours
// (Arabic, Persian) is shaped as a whole and kept as a whole: joined, its letters are narrower than
// alone, and narrower still between two others than at its ends.
class TextAdvance {
public:
    qreal of(const QFont& font, QStringView text) {
        Face& face = faceFor(font);
        qreal sum = 0;
        qsizetype i = 0;
        while (i < text.size()) {
            qsizetype end = i;
            bool joins = false;
            while (end < text.size() && !text[end].isSpace()) {
                joins = joins || text[end].joiningType() == QChar::Joining_Dual ||
                        text[end].joiningType() == QChar::Joining_Right;
                ++end;
            }
            if (joins) {
                const QString word = text.mid(i, end - i).toString();
                auto it = face.words.constFind(word);
                if (it == face.words.cend())
                    it = face.words.insert(word, face.metrics.horizontalAdvance(word));
                sum += it.value();
            } else {
                for (qsizetype j = i; j < end; ++j)
                    sum += charWidth(face, text[j]);
            }
            for (i = end; i < text.size() && text[i].isSpace(); ++i)
                sum += charWidth(face, text[i]);
        }
        return sum;
    }
    qreal height(const QFont& font) { return faceFor(font).metrics.height(); }

private:
    struct Face {
        QFont font;
        QFontMetricsF metrics;
        QHash<char16_t, qreal> widths;
        QHash<QString, qreal> words;
    };
    Face& faceFor(const QFont& font) {
        for (Face& face : m_faces)
            if (face.font == font)
                return face;
        m_faces.push_back({font, QFontMetricsF(font), {}, {}});
        return m_faces.back();
    }
    static qreal charWidth(Face& face, QChar c) {
        auto it = face.widths.constFind(c.unicode());
        if (it == face.widths.cend())
            it = face.widths.insert(c.unicode(), c.isSurrogate() ? face.metrics.averageCharWidth() / 2.0
                                                                 : face.metrics.horizontalAdvance(c));
        return it.value();
    }

    std::list<Face> m_faces;
};

// Heights a block answered, per width, the most recent first. The widths asked are few: the layouts
// around a block ask at their own preferred widths, and the card at its width with and without the
// scroll bar.
class KeptHeights {
public:
    std::optional<int> find(int width) {
        for (qsizetype i = 0; i < m_heights.size(); ++i) {
            if (m_heights[i].first == width) {
                m_heights.move(i, 0);
                return m_heights.front().second;
            }
        }
        return std::nullopt;
    }
    int keep(int width, int height) {
        if (m_heights.size() == kKeptWidths)
            m_heights.removeLast();
        m_heights.prepend({width, height});
        return height;
    }
    void clear() { m_heights.clear(); }

private:
    static constexpr qsizetype kKeptWidths = 8;
    QList<std::pair<int, int>> m_heights;
};

// The text of one block: rich text made by noticeBlockHtml, escaped notice text inside our own tags
// only. A label lays its text out anew for every height asked of it, and the layouts around the
// blocks ask each of them again whenever a block is added anywhere in the notice; the heights are
// kept until the font or the margins change, so that adding blocks costs only the new ones.
//
// A word-wrapped label also lays its text out at many trial widths to find its size hints. The
// layouts here only need the narrowest width the text can take (its widest unbreakable run, as the
// label would compute it) and a hint at the width the label gets, so both are worked out without
// those trial layouts: the hint's width is the width the label has, or the column's width before it
// has one, so that the height asked at the hint's width is the one the layout needs anyway.
class NoticeTextLabel : public QLabel {
public:
    NoticeTextLabel(const MarkdownBlock& block, int expectedWidth, QWidget* parent)
        : QLabel(parent)
        , m_block(block)
        , m_expectedWidth(expectedWidth) {
        setTextFormat(Qt::RichText);
        setText(noticeBlockHtml(block));
        setWordWrap(true);
        setOpenExternalLinks(false);
        setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    }

    int heightForWidth(int width) const override {
        if (const auto kept = m_heights.find(width))
            return *kept;
        return m_heights.keep(width, QLabel::heightForWidth(width));
    }

    QSize sizeHint() const override {
        int width = testAttribute(Qt::WA_Resized) ? this->width() : m_expectedWidth;
        if (width <= 0)
            return QLabel::sizeHint();
        width = std::max(width, minimumSizeHint().width());
        return {width, heightForWidth(width)};
    }

    QSize minimumSizeHint() const override {
        if (!m_minimum) {
            ensurePolished();
            const QMargins m = contentsMargins();
            const QFontMetrics line(spanFont({}));
            m_minimum = QSize(widestRun() + m.left() + m.right(), line.height() + m.top() + m.bottom());
        }
        return *m_minimum;
    }

protected:
    void changeEvent(QEvent* event) override {
        switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::ApplicationFontChange:
        case QEvent::StyleChange:
        case QEvent::ContentsRectChange:
        case QEvent::LayoutDirectionChange:
            m_heights.clear();
            m_minimum.reset();
            break;
        default:
            break;
        }
        QLabel::changeEvent(event);
    }

private:
    QFont spanFont(const MarkdownSpan& span) const { return tarnix::ui::spanFont(font(), m_block, span); }

    // The widest piece of the text between two places where a line may break, trailing spaces
    // left out: what the text needs at the least before a word would stick out.
    int widestRun() const {
        QString text;
        QList<qsizetype> spanOf; // per character, the span it belongs to
        for (qsizetype i = 0; i < m_block.spans.size(); ++i) {
            text += m_block.spans[i].text;
            spanOf.insert(spanOf.size(), m_block.spans[i].text.size(), i);
        }
        QList<QFontMetricsF> metrics;
        for (const MarkdownSpan& span : m_block.spans)
            metrics.append(QFontMetricsF(spanFont(span)));
        qreal widest = 0;
        QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
        qsizetype from = 0;
        for (int guard = 0; guard <= text.size() && from < text.size(); ++guard) {
            qsizetype to = breaks.toNextBoundary();
            if (to < 0 || to <= from)
                to = text.size();
            qsizetype end = to;
            while (end > from && text.at(end - 1).isSpace())
                --end;
            qreal run = 0;
            for (qsizetype i = from; i < end;) {
                qsizetype j = i;
                while (j < end && spanOf[j] == spanOf[i])
                    ++j;
                run += metrics[spanOf[i]].horizontalAdvance(text.mid(i, j - i));
                i = j;
            }
            widest = std::max(widest, run);
            from = to;
        }
        return int(std::ceil(widest));
    }

    MarkdownBlock m_block;
    int m_expectedWidth;
    mutable KeptHeights m_heights;
    mutable std::optional<QSize> m_minimum;
};

// A column of blocks that keeps its height per width until one of its items changes: a box layout
// keeps one width only, and the card asks at two in turn, so that every box of the notice summed
// its items again at every step.
class KeptHeightLayout : public QVBoxLayout {
public:
    explicit KeptHeightLayout(QWidget* parent)
        : QVBoxLayout(parent) {
        setContentsMargins(0, 0, 0, 0);
        setSpacing(0);
    }

    int heightForWidth(int width) const override {
        if (const auto kept = m_heights.find(width))
            return *kept;
        return m_heights.keep(width, QVBoxLayout::heightForWidth(width));
    }
    void invalidate() override {
        m_heights.clear();
        QVBoxLayout::invalidate();
    }

private:
    mutable KeptHeights m_heights;
};

QWidget* withMargins(QWidget* child, int left, int top, int bottom, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new KeptHeightLayout(box);
    layout->setContentsMargins(left, top, 0, bottom);
    layout->addWidget(child);
    return box;
}

} // namespace

MarkdownLinkOutcome openMarkdownLinkTarget(const QString& target) {
    const QUrl url(target, QUrl::StrictMode);
    if (target.isEmpty() || !url.isValid())
        return {MarkdownLinkOutcome::Kind::Invalid, QStringLiteral("无效的链接格式: ") + target};
    try {
        if (UIUtils::openExternalLink(target))
            return {MarkdownLinkOutcome::Kind::Opened, {}};
    } catch (const std::exception& e) {
        AppLogger::instance().warn(QStringLiteral("启动URL失败: ") + errorText(e), kTag);
        return {MarkdownLinkOutcome::Kind::Failed, QStringLiteral("打开链接时出错")};
    } catch (...) {
        AppLogger::instance().warn(QStringLiteral("启动URL失败: unknown error"), kTag);
        return {MarkdownLinkOutcome::Kind::Failed, QStringLiteral("打开链接时出错")};
    }
    return {MarkdownLinkOutcome::Kind::CannotOpen, QStringLiteral("无法打开链接: ") + target};
}

void openMarkdownLink(QWidget* context, const QString& target) {
    const QPointer<QWidget> page(context);
    const MarkdownLinkOutcome outcome = openMarkdownLinkTarget(target);
    if (outcome.snackBar.isEmpty() || !page || !UIUtils::isMounted(page))
        return;
    UIUtils::showSnackBar(page, {.message = outcome.snackBar, .duration = kLinkSnackBarDuration});
}

// ---------------------------------------------------------------------------------------------

NoticeDetailPage::NoticeDetailPage(AdItem item, HttpService* http, QWidget* parent)
    : Page(parent)
    , m_item(std::move(item))
    , m_http(http ? http : &HttpService::instance()) {
    setObjectName(QStringLiteral("noticeDetailPage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    const AppBar bar = makeAppBar({.name = QStringLiteral("noticeAppBar")});
    m_appBarTitle = bar.title;
    layout->addWidget(bar.bar);

    auto* scroll = new QScrollArea(this);
    m_scroll = scroll;
    scroll->setObjectName(QStringLiteral("noticeScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(16, 16, 16, 16);

    auto* inner = new QWidget;
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(0, 0, 0, 0);
    innerLayout->setSpacing(0);
    m_title = new QLabel(inner);
    m_title->setObjectName(QStringLiteral("noticeTitle"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(true);
    innerLayout->addWidget(m_title);
    innerLayout->addSpacing(16);
    m_rule = new QWidget(inner);
    m_rule->setObjectName(QStringLiteral("noticeRule"));
    m_rule->setFixedHeight(1);
    m_rule->setAutoFillBackground(true);
    innerLayout->addWidget(m_rule);
    innerLayout->addSpacing(16);
    auto* blocks = new QWidget(inner);
    blocks->setObjectName(QStringLiteral("noticeBlocks"));
    m_blocks = new QVBoxLayout(blocks);
    m_blocks->setContentsMargins(0, 0, 0, 0);
    m_blocks->setSpacing(0);
    innerLayout->addWidget(blocks);

    m_cardInner = inner;
    m_contentLayout = contentLayout;
    contentLayout->addStretch(1);
    scroll->setWidget(content);
    // The page's own background shows through; the scroll area would fill its content otherwise.
    content->setAutoFillBackground(false);
    layout->addWidget(scroll, 1);
    QScrollBar* scrollBar = scroll->verticalScrollBar();
    connect(scrollBar, &QScrollBar::valueChanged, this, &NoticeDetailPage::onScrolled);
    connect(scrollBar, &QScrollBar::rangeChanged, this, &NoticeDetailPage::onRangeChanged);
    blocks->installEventFilter(this);

    // The blocks are made at the first build, once the page knows its window's theme.
    retranslate();
}

void NoticeDetailPage::ensureCard(const Theme& theme) {
    if (m_card && m_cardBrightness == theme.brightness)
        return;
    // The card takes its colours when it is made; a new look needs a new card around the same content.
    if (m_card) {
        m_cardInner->setParent(nullptr);
        m_contentLayout->removeWidget(m_card);
        delete m_card;
    }
    m_card = cardContainer(m_cardInner, this, {.margin = {0, 0, 0, 0}, .padding = {16, 16, 16, 16}});
    m_card->setObjectName(QStringLiteral("noticeCard"));
    m_contentLayout->insertWidget(0, m_card);
    m_cardBrightness = theme.brightness;
}

NoticeDetailPage::~NoticeDetailPage() {
    disposeLinkRecognizers();
}

void NoticeDetailPage::setNotice(AdItem item) {
    const bool bodyChanged =
        item.content.content.value_or(QString()) != m_item.content.content.value_or(QString());
    m_item = std::move(item);
    if (bodyChanged) {
        clearBlocks();
        disposeLinkRecognizers();
        m_lastBody.reset();
        m_lastBrightness.reset();
        m_colors.reset();
        m_document = {};
    }
    rebuild();
}

void NoticeDetailPage::retranslate() {
    m_appBarTitle->setText(AppLocalizations::current().noticeLabeltext());
    applyTitle(themeOf(this));
}

void NoticeDetailPage::rebuild() {
    m_rebuildQueued = false;
    const Theme& theme = themeOf(this);
    ensureCard(theme);
    applyTitle(theme);
    QPalette rule = m_rule->palette();
    rule.setColor(QPalette::Window, withAlpha(dividerColor(theme), 0.2));
    m_rule->setPalette(rule);
    ensureBlocks(theme);
}

void NoticeDetailPage::applyTitle(const Theme& theme) {
    const QString text = m_item.content.text.value_or(QString());
    m_title->setText(text.isEmpty() ? AppLocalizations::current().noticeLabeltext() : text);
    QFont font = m_title->font();
    font.setPixelSize(18);
    font.setWeight(QFont::Bold);
    m_title->setFont(font);
    QPalette palette = m_title->palette();
    palette.setColor(QPalette::WindowText, theme.isDark() ? QColor(Qt::white) : theme.onSurface);
    m_title->setPalette(palette);
}

void NoticeDetailPage::ensureBlocks(const Theme& theme) {
    const QString body = m_item.content.content.value_or(QString());
    if (m_lastBody == body && m_lastBrightness == theme.brightness)
        return;
    disposeLinkRecognizers();
    m_lastBody = body;
    m_lastBrightness = theme.brightness;
    m_colors = MarkdownColors::forTheme(theme);
    buildBlocks(theme);
}

void NoticeDetailPage::buildBlocks(const Theme& theme) {
    clearBlocks();
    const bool dark = theme.isDark();
    m_document = parseNoticeMarkdown(*m_lastBody, dark, *m_colors);
    ++m_parseCount;
    for (const QString& target : m_document.links)
        m_recognizers.push_back(std::make_shared<LinkRecognizer>(LinkRecognizer{target}));

    // Every block's height as its text size gives it, so that the column is as tall as the whole
    // notice before most of it is made.
    const QFont base = m_blocks->parentWidget()->font();
    TextAdvance advance;
    m_guesses.reserve(std::size_t(m_document.blocks.size()));
    for (const MarkdownBlock& block : std::as_const(m_document.blocks)) {
        BlockGuess guess;
        switch (block.kind) {
        case MarkdownBlockKind::Empty:
            break;
        case MarkdownBlockKind::Gap:
            guess.around = block.height;
            break;
        case MarkdownBlockKind::Image:
            guess.around = block.marginTop + NoticeImageView::kLoadingHeight + block.marginBottom;
            break;
        default: {
            const bool quote = block.kind == MarkdownBlockKind::Quote;
            guess.inset = quote ? kQuoteInset : block.indent;
            guess.around = block.marginTop + block.marginBottom + (quote ? 12 + 12 : 0);
            qreal tallest = 0;
            for (const MarkdownSpan& span : block.spans) {
                const QFont font = spanFont(base, block, span);
                guess.advance += advance.of(font, span.text);
                tallest = std::max(tallest, advance.height(font));
            }
            if (block.spans.isEmpty())
                tallest = advance.height(spanFont(base, block, {}));
            guess.lineHeight = tallest * block.lineHeight;
            break;
        }
        }
        m_guesses.push_back(guess);
    }
    m_guessWidth = columnWidthToGuess();
    for (qsizetype first = 0; first < m_document.blocks.size(); first += kBlocksPerStep) {
        BlockStep step;
        step.first = first;
        step.end = std::min(m_document.blocks.size(), first + kBlocksPerStep);
        step.spacer =
            new QSpacerItem(0, guessedHeight(step, m_guessWidth), QSizePolicy::Minimum, QSizePolicy::Fixed);
        m_blocks->addItem(step.spacer);
        m_steps.push_back(std::move(step));
    }
    if (!m_steps.empty())
        fillStep(m_steps.front(), false);
}

int NoticeDetailPage::BlockGuess::height(int columnWidth) const {
    if (lineHeight <= 0)
        return around;
    // A wrapped line ends before the word that would not fit: on the average, half a line of a
    // wrapped text stays empty.
    const qreal width = std::max(1.0, qreal(columnWidth - inset));
    const qreal lines = advance <= width ? 1.0 : advance / width + 0.5;
    return around + int(std::lround(lines * lineHeight));
}

int NoticeDetailPage::guessedHeight(const BlockStep& step, int width) const {
    int height = 0;
    for (qsizetype i = step.first; i < step.end; ++i)
        height += m_guesses[std::size_t(i)].height(width);
    return height;
}

int NoticeDetailPage::columnWidthToGuess() const {
    const QWidget* column = m_blocks->parentWidget();
    if (column->testAttribute(Qt::WA_Resized) && column->width() > 0)
        return column->width();
    // The page's margins and the card's padding, 16 on each side of each.
    const int page = testAttribute(Qt::WA_Resized) ? width() : 420;
    return std::max(1, page - 4 * 16);
}

QWidget* NoticeDetailPage::makeBlockView(const MarkdownBlock& block, qsizetype index, int columnWidth,
                                         QWidget* parent) {
    QWidget* view = nullptr;
    switch (block.kind) {
    case MarkdownBlockKind::Empty:
        view = new QWidget(parent);
        view->setFixedHeight(0);
        break;
    case MarkdownBlockKind::Gap:
        view = new QWidget(parent);
        view->setFixedHeight(block.height);
        break;
    case MarkdownBlockKind::Image:
        if (QWidget* kept = m_keptImages.take(index)) {
            kept->setParent(parent);
            kept->show();
            return kept;
        }
        view = withMargins(new NoticeImageView(block.imageUrl, *m_http, parent), 0, block.marginTop,
                           block.marginBottom, parent);
        break;
    default:
        view = makeTextBlock(block, *m_colors, columnWidth, parent);
        break;
    }
    view->setProperty("markdownBlockKind", int(block.kind));
    view->setProperty("markdownBlockIndex", index);
    return view;
}

void NoticeDetailPage::fillStep(BlockStep& step, bool aboveSight) {
    QWidget* column = m_blocks->parentWidget();
    const int columnWidth = column->testAttribute(Qt::WA_Resized) ? column->width() : 0;
    const int before = step.spacer ? step.spacer->sizeHint().height() : 0;
    step.box = new QWidget(column);
    step.box->setObjectName(QStringLiteral("noticeBlockStep"));
    auto* layout = new KeptHeightLayout(step.box);
    for (qsizetype i = step.first; i < step.end; ++i) {
        QWidget* view = makeBlockView(m_document.blocks[i], i, columnWidth, step.box);
        layout->addWidget(view);
        step.views.append(view);
    }
    // Shown, a widget lays out its children at the size it has: at the column's width already,
    // the texts are not laid out once more at a width they never get.
    if (columnWidth > 0)
        step.box->resize(columnWidth, step.box->height());
    if (step.spacer) {
        const int at = m_blocks->indexOf(step.spacer);
        delete m_blocks->takeAt(at);
        step.spacer = nullptr;
        m_blocks->insertWidget(at, step.box);
    } else {
        m_blocks->addWidget(step.box);
    }
    // Shown at once rather than after the current event: a hidden widget has no height in its
    // layout, and the sight check reads the heights.
    step.box->show();
    m_reachedBlocks = std::max(m_reachedBlocks, step.end);
    if (aboveSight)
        m_anchors.emplace_back(&step - m_steps.data(), before);
}

void NoticeDetailPage::releaseStep(BlockStep& step, int height) {
    QWidget* box = std::exchange(step.box, nullptr);
    // Hiding a widget that has the focus would hand it on, and the scroll area would scroll the
    // next one into sight: the reader's place is kept instead.
    if (QWidget* focus = QApplication::focusWidget(); focus && box->isAncestorOf(focus))
        focus->clearFocus();
    box->hide();
    for (QWidget* view : std::as_const(step.views)) {
        if (view->property("markdownBlockKind").toInt() != int(MarkdownBlockKind::Image))
            continue;
        view->hide();
        view->setParent(this);
        m_keptImages.insert(view->property("markdownBlockIndex").toLongLong(), view);
    }
    step.views.clear();
    // Its place in the column keeps only its height.
    const int at = m_blocks->indexOf(box);
    delete m_blocks->takeAt(at);
    step.spacer = new QSpacerItem(0, height, QSizePolicy::Minimum, QSizePolicy::Fixed);
    step.measured = true;
    m_blocks->insertItem(at, step.spacer);
    // Hidden, it is passed over at once; deleted once the current event is done.
    box->deleteLater();
}

int NoticeDetailPage::stepHeight(const BlockStep& step, int width) const {
    if (step.spacer)
        return step.spacer->sizeHint().height();
    const int height = step.box->layout()->heightForWidth(width);
    return height >= 0 ? height : step.box->height();
}

void NoticeDetailPage::queueSightCheck() {
    if (m_sightCheckQueued)
        return;
    m_sightCheckQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_sightCheckQueued = false;
        makeBlocksInSight();
    });
}

bool NoticeDetailPage::eventFilter(QObject* watched, QEvent* event) {
    // The column of blocks got its size, or a new one: blocks too short to fill the sight move no
    // scroll bar, so the sight is looked at again once the layouts are done.
    if (watched == m_blocks->parentWidget() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show))
        queueSightCheck();
    return Page::eventFilter(watched, event);
}

void NoticeDetailPage::onScrolled(int value) {
    QScrollBar* bar = m_scroll->verticalScrollBar();
    m_atEnd = bar->maximum() > 0 && value >= bar->maximum();
    makeBlocksInSight();
}

void NoticeDetailPage::onRangeChanged() {
    // At the end, the end stays in sight when the steps there turn out taller than their guess.
    QScrollBar* bar = m_scroll->verticalScrollBar();
    if (m_atEnd && bar->value() != bar->maximum())
        bar->setValue(bar->maximum());
    else
        makeBlocksInSight();
}

void NoticeDetailPage::makeBlocksInSight() {
    if (m_inSightCheck) {
        // A step let go moved the focus, which moved the sight: look again afterwards.
        queueSightCheck();
        return;
    }
    m_inSightCheck = true;
    QScrollBar* bar = m_scroll->verticalScrollBar();
    const QWidget* column = m_blocks->parentWidget();
    const int screen = std::max(1, m_scroll->viewport()->height());
    // Where the steps lie is worked out from the heights their layouts ask for, not read from their
    // boxes: while a change works its way through the layouts, a box can stand where it was made or
    // be squeezed for a moment.
    if (column->isVisible() && column->testAttribute(Qt::WA_Resized)) {
        const int width = column->width();
        // The steps not made yet take their height at the width the column has now.
        if (width != m_guessWidth) {
            m_guessWidth = width;
            for (BlockStep& step : m_steps)
                if (step.spacer && !step.measured)
                    step.spacer->changeSize(0, guessedHeight(step, width), QSizePolicy::Minimum,
                                            QSizePolicy::Fixed);
            m_blocks->invalidate();
        }
        // Steps made again above the sight: once laid out, what is in sight is kept where it was
        // (at the end, the end is).
        for (auto it = m_anchors.begin(); it != m_anchors.end();) {
            const BlockStep& step = m_steps[std::size_t(it->first)];
            const int height = stepHeight(step, width);
            if (step.box && step.box->height() != height) {
                ++it;
                continue;
            }
            if (step.box && height != it->second && !m_atEnd)
                bar->setValue(bar->value() + height - it->second);
            it = m_anchors.erase(it);
        }
        const int top = bar->value();
        const int bottom = top + screen;
        const int start = column->mapTo(m_scroll->widget(), QPoint(0, 0)).y();
        int y = start;
        for (BlockStep& step : m_steps) {
            int h = stepHeight(step, width);
            if (step.spacer) {
                // Made a screen before it comes into sight.
                if (y < bottom + screen && y + h > top - screen) {
                    const bool above = y + h <= top;
                    fillStep(step, above);
                    // Above the sight, the sight moves with what it grew; elsewhere what follows does.
                    if (!above)
                        h = stepHeight(step, width);
                }
            } else if (y >= bottom + 3 * screen || y + h <= top - 3 * screen) {
                releaseStep(step, h);
            }
            y += h;
        }
        // The made steps are one run: a step left between two made ones is made too.
        const auto made = [](const BlockStep& step) { return step.box != nullptr; };
        const auto first = std::find_if(m_steps.begin(), m_steps.end(), made);
        const auto last = std::find_if(m_steps.rbegin(), m_steps.rend(), made);
        if (first != m_steps.end()) {
            y = start;
            for (auto it = m_steps.begin(); it != last.base(); ++it) {
                const int h = stepHeight(*it, width);
                if (it > first && it->spacer)
                    fillStep(*it, y + h <= top);
                y += h;
            }
        }
    }
    m_inSightCheck = false;
}

QList<QWidget*> NoticeDetailPage::blockWidgets() const {
    QList<QWidget*> views;
    for (const BlockStep& step : m_steps)
        views += step.views;
    return views;
}

QWidget* NoticeDetailPage::makeTextBlock(const MarkdownBlock& block, const MarkdownColors& colors,
                                         int columnWidth, QWidget* parent) {
    // The label's width once laid out: the column less the block's indent or the quote's padding.
    const int inset = block.kind == MarkdownBlockKind::Quote ? kQuoteInset : block.indent;
    auto* label = new NoticeTextLabel(block, columnWidth > 0 ? columnWidth - inset : 0, parent);
    connect(label, &QLabel::linkActivated, this, &NoticeDetailPage::onLinkActivated);
    if (block.kind != MarkdownBlockKind::Quote)
        return withMargins(label, block.indent, block.marginTop, block.marginBottom, parent);
    auto* quote = new QuoteBox(colors.quoteBar, colors.quoteBackground, parent);
    auto* layout = new KeptHeightLayout(quote);
    layout->setContentsMargins(12 + 4, 12, 12, 12);
    label->setParent(quote);
    layout->addWidget(label);
    return withMargins(quote, 0, block.marginTop, block.marginBottom, parent);
}

void NoticeDetailPage::clearBlocks() {
    for (const BlockStep& step : m_steps) {
        if (step.spacer) {
            m_blocks->removeItem(step.spacer);
            delete step.spacer;
            continue;
        }
        m_blocks->removeWidget(step.box);
        // A link of one of its blocks may be the sender of the current signal.
        step.box->hide();
        step.box->deleteLater();
    }
    m_steps.clear();
    for (QWidget* image : std::as_const(m_keptImages))
        image->deleteLater();
    m_keptImages.clear();
    m_anchors.clear();
    m_guesses.clear();
    m_reachedBlocks = 0;
    m_atEnd = false;
}

void NoticeDetailPage::disposeLinkRecognizers() {
    m_recognizers.clear();
}

void NoticeDetailPage::onLinkActivated(const QString& href) {
    const int index = noticeLinkIndex(href);
    if (index < 0 || index >= int(m_recognizers.size()))
        return;
    // Copied: opening may rebuild the page and release the recognizer.
    const QString target = m_recognizers[std::size_t(index)]->target;
    openMarkdownLink(this, target);
}

void NoticeDetailPage::changeEvent(QEvent* event) {
    Page::changeEvent(event);
    switch (event->type()) {
    case QEvent::PaletteChange:
    case QEvent::ApplicationPaletteChange:
    case QEvent::StyleChange:
        // The window's theme is set after the application's palette; read it once both are done.
        if (!m_rebuildQueued) {
            m_rebuildQueued = true;
            QTimer::singleShot(0, this, [this] { rebuild(); });
        }
        break;
    default:
        break;
    }
}

void NoticeDetailPage::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    rebuild();
}

void openNotice(PageStack& stack, const AdItem& item, const std::function<void(const QString&)>& openLink) {
    switch (noticeTapAction(item)) {
    case NoticeTap::OpenPage:
        stack.push(new NoticeDetailPage(item));
        return;
    case NoticeTap::OpenLink:
        if (openLink)
            openLink(*item.content.url);
        return;
    case NoticeTap::Nothing:
        return;
    }
}

} // namespace tarnix::ui
