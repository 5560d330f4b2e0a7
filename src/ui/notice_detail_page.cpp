#include "ui/notice_detail_page.h"

#include "core/app_localizations.h"
#include "core/app_logger.h"
#include "core/http_service.h"
#include "ui/notice_image.h"
#include "ui/page_stack.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace tarnix::ui {

namespace {

const QString kTag = QStringLiteral("NoticeDetailPage");

// A quote: a bar on its left edge over the quote background, the right corners rounded.
class QuoteBox : public QWidget {
public:
    QuoteBox(QColor bar, QColor background, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_bar(std::move(bar))
        , m_background(std::move(background)) {}

protected:
    void paintEvent(QPaintEvent*) override {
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
    }

private:
    QColor m_bar;
    QColor m_background;
};

// Blocks made at once (more than a screen of one-line paragraphs), and per step of scrolling.
constexpr int kFirstBlocks = 80;
constexpr int kBlocksPerStep = 80;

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
class NoticeTextLabel : public QLabel {
public:
    NoticeTextLabel(const MarkdownBlock& block, QWidget* parent)
        : QLabel(parent) {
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

protected:
    void changeEvent(QEvent* event) override {
        switch (event->type()) {
        case QEvent::FontChange:
        case QEvent::ApplicationFontChange:
        case QEvent::StyleChange:
        case QEvent::ContentsRectChange:
        case QEvent::LayoutDirectionChange:
            m_heights.clear();
            break;
        default:
            break;
        }
        QLabel::changeEvent(event);
    }

private:
    mutable KeptHeights m_heights;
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
        AppLogger::instance().warn(QStringLiteral("启动URL失败: ") + QString::fromUtf8(e.what()), kTag);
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

    // App bar: transparent, flat, with the back button.
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("noticeAppBar"));
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(4, 4, 16, 4);
    barLayout->addWidget(makeBackButton());
    m_appBarTitle = new QLabel(bar);
    m_appBarTitle->setTextFormat(Qt::PlainText);
    setRole(m_appBarTitle, roles::kAppBarTitle);
    barLayout->addWidget(m_appBarTitle, 1);
    layout->addWidget(bar);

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
    connect(scrollBar, &QScrollBar::valueChanged, this, &NoticeDetailPage::makeBlocksInSight);
    connect(scrollBar, &QScrollBar::rangeChanged, this, &NoticeDetailPage::makeBlocksInSight);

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

    makeBlocks(kFirstBlocks);
}

void NoticeDetailPage::makeBlocks(int count) {
    const qsizetype end = std::min(m_document.blocks.size(), m_madeBlocks + count);
    if (m_madeBlocks >= end)
        return;
    // Each step's blocks in a box of their own: a new step lays out only its own blocks, the boxes
    // made before keep the heights they have.
    auto* parent = new QWidget(m_blocks->parentWidget());
    parent->setObjectName(QStringLiteral("noticeBlockStep"));
    auto* step = new KeptHeightLayout(parent);
    for (; m_madeBlocks < end; ++m_madeBlocks) {
        const MarkdownBlock& block = m_document.blocks[m_madeBlocks];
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
        case MarkdownBlockKind::Image: {
            auto* image = new NoticeImageView(block.imageUrl, *m_http, parent);
            view = withMargins(image, 0, block.marginTop, block.marginBottom, parent);
            break;
        }
        default:
            view = makeTextBlock(block, *m_colors, parent);
            break;
        }
        view->setProperty("markdownBlockKind", int(block.kind));
        step->addWidget(view);
        m_blockWidgets.append(view);
    }
    m_blocks->addWidget(parent);
    m_blockSteps.append(parent);
    // Blocks too short to fill the sight move no scroll bar: look again once they are laid out.
    if (m_madeBlocks < m_document.blocks.size() && !m_sightCheckQueued) {
        m_sightCheckQueued = true;
        QTimer::singleShot(0, this, [this] {
            m_sightCheckQueued = false;
            makeBlocksInSight();
        });
    }
}

void NoticeDetailPage::makeBlocksInSight() {
    if (m_madeBlocks >= m_document.blocks.size())
        return;
    const QScrollBar* bar = m_scroll->verticalScrollBar();
    const int screen = std::max(1, m_scroll->viewport()->height());
    if (bar->maximum() - bar->value() < screen)
        makeBlocks(kBlocksPerStep);
}

QWidget* NoticeDetailPage::makeTextBlock(const MarkdownBlock& block, const MarkdownColors& colors,
                                         QWidget* parent) {
    auto* label = new NoticeTextLabel(block, parent);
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
    for (QWidget* step : std::as_const(m_blockSteps)) {
        m_blocks->removeWidget(step);
        // A link of one of its blocks may be the sender of the current signal.
        step->hide();
        step->deleteLater();
    }
    m_blockSteps.clear();
    m_blockWidgets.clear();
    m_madeBlocks = 0;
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
