#pragma once
// One notice on a page of its own: the app bar, and in a scrolling card the notice's title over its
// body in the notice markup (ui/notice_markup.h). The body is parsed again only when the body text or
// the theme's brightness changed since the last time; other rebuilds keep the blocks.
#include "sources/ad_item.h"
#include "ui/notice_markup.h"
#include "ui/page.h"
#include "ui/theme.h"

#include <QHash>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QSpacerItem;
class QScrollArea;
class QVBoxLayout;

namespace tarnix {
class HttpService;
class PageStack;
} // namespace tarnix

namespace tarnix::ui {

class NoticeImageView;

// The tap action of one link of the shown blocks; released with them.
struct LinkRecognizer {
    QString target;
};

// What a link tap did. The snack bar text is empty when the link opened.
struct MarkdownLinkOutcome {
    enum class Kind { Opened, Invalid, CannotOpen, Failed };
    Kind kind = Kind::Opened;
    QString snackBar;
};

inline constexpr std::chrono::milliseconds kLinkSnackBarDuration{2000};

// Opens the target through the desktop's link opener, which takes only http(s) with a host and
// mailto; an address that does not parse, one that is refused (file:, javascript:, ...) or fails to
// open, and an opener that throws each answer the text of their snack bar.
MarkdownLinkOutcome openMarkdownLinkTarget(const QString& target);
// The tap action of a link: opens it through the desktop's launcher and shows the 2 s snack bar of
// the outcome over the context while it is still shown.
void openMarkdownLink(QWidget* context, const QString& target);

class NoticeDetailPage : public Page {
    Q_OBJECT
public:
    // http: where the pictures come from (the shared service when none).
    explicit NoticeDetailPage(AdItem item, HttpService* http = nullptr, QWidget* parent = nullptr);
    ~NoticeDetailPage() override;

    const AdItem& notice() const { return m_item; }
    // Another notice; with a different body everything is made again at the next build.
    void setNotice(AdItem item);

    // Brings the page up to date with its notice and its window's theme: the blocks are made again
    // only when the body or the brightness differs from the last build. Theme and palette changes
    // call it by themselves.
    void rebuild();

    void retranslate() override;

    // What tests read. The widgets of the blocks that exist now, those near the sight, in document
    // order (each carries its index in the document as "markdownBlockIndex"), and how far into the
    // document the page has made blocks so far (the end of the furthest run made).
    int parseCount() const { return m_parseCount; }
    const NoticeDocument& document() const { return m_document; }
    const std::vector<std::shared_ptr<LinkRecognizer>>& linkRecognizers() const { return m_recognizers; }
    QList<QWidget*> blockWidgets() const;
    qsizetype reachedBlocks() const { return m_reachedBlocks; }
    QLabel* titleLabel() const { return m_title; }
    QWidget* card() const { return m_card; }
    QLabel* appBarTitle() const { return m_appBarTitle; }

    // Releases every link tap action of the current blocks.
    void disposeLinkRecognizers();

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void ensureCard(const Theme& theme);
    void ensureBlocks(const Theme& theme);
    void buildBlocks(const Theme& theme);
    // A run of blocks in a box of its own. Near the sight the box holds their widgets; elsewhere the
    // column keeps only the run's height: what its blocks' sizes say before they are first made, what
    // they took once they were let go. So the scroll bar spans the whole notice from the start, and a
    // long notice has widgets for a few screens only, wherever it is read.
    struct BlockStep {
        QWidget* box = nullptr;        // the blocks' widgets, while the run is near the sight
        QSpacerItem* spacer = nullptr; // its height in the column, while it is not
        qsizetype first = 0;
        qsizetype end = 0;
        QList<QWidget*> views;
        bool measured = false; // the spacer holds the height the blocks took, not a guess
    };
    // The height a block's text size gives it before it is laid out.
    struct BlockGuess {
        qreal advance = 0;    // its text on one line
        qreal lineHeight = 0; // one line of it
        int around = 0;       // its margins, a quote's padding, a gap's or a picture's height
        int inset = 0;        // what the column's width loses to its indent or padding
        int height(int columnWidth) const;
    };

    // Makes the steps near the sight, lets go of those far from it and keeps the made ones one run.
    void makeBlocksInSight();
    void onScrolled(int value);
    void onRangeChanged();
    void queueSightCheck();
    void fillStep(BlockStep& step, bool aboveSight);
    void releaseStep(BlockStep& step, int height);
    // The height a step's layout asks for at the column's width, or its spacer's.
    int stepHeight(const BlockStep& step, int width) const;
    int guessedHeight(const BlockStep& step, int width) const;
    // The column's width, or what it will be once the page is laid out.
    int columnWidthToGuess() const;
    QWidget* makeBlockView(const MarkdownBlock& block, qsizetype index, int columnWidth, QWidget* parent);
    void clearBlocks();
    void applyTitle(const Theme& theme);
    void onLinkActivated(const QString& href);
    QWidget* makeTextBlock(const MarkdownBlock& block, const MarkdownColors& colors, int columnWidth,
                           QWidget* parent);

    AdItem m_item;
    HttpService* m_http;
    std::optional<QString> m_lastBody;
    std::optional<Brightness> m_lastBrightness;
    std::optional<MarkdownColors> m_colors;
    NoticeDocument m_document;
    std::vector<std::shared_ptr<LinkRecognizer>> m_recognizers;
    // The blocks are made as they come near the sight: the first of them at once, the rest when
    // the reader scrolls towards them, so a long notice shows as fast as a short one.
    qsizetype m_reachedBlocks = 0;
    std::vector<BlockStep> m_steps;
    std::vector<BlockGuess> m_guesses; // per block
    int m_guessWidth = 0;              // the column width the unmade steps' heights are for
    // The reader is at the end: the end stays in sight while the steps there get their heights.
    bool m_atEnd = false;
    // Pictures outlive the steps they are in, so that scrolling back shows them without fetching
    // them again: by block index, hidden and out of the page's flow while their step is let go.
    QHash<qsizetype, QWidget*> m_keptImages;
    // Steps made again above the sight, with their height before: once they are laid out, the
    // sight moves by what they grew, so that what the reader sees stays in place.
    std::vector<std::pair<qsizetype, int>> m_anchors;
    bool m_sightCheckQueued = false;
    bool m_inSightCheck = false;
    QScrollArea* m_scroll;
    int m_parseCount = 0;
    bool m_rebuildQueued = false;

    QWidget* m_cardInner;
    QVBoxLayout* m_contentLayout;
    QPointer<QWidget> m_card;
    std::optional<Brightness> m_cardBrightness;
    QLabel* m_appBarTitle;
    QLabel* m_title;
    QWidget* m_rule;
    QVBoxLayout* m_blocks;
};

// What a tap on a notice of the banner does: a notice with a body opens its page on the stack; one
// with only a link hands the link to openLink; otherwise nothing.
void openNotice(PageStack& stack, const AdItem& item, const std::function<void(const QString&)>& openLink);

} // namespace tarnix::ui
