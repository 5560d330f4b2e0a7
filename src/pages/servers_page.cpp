/*
 * Shows the node list with its app bar, add button, sheets and dialogs, and passes the user's
 * gestures to ServersPageState. The state decides what is listed and what an action does; it is
 * given this page as its host, whose methods ask questions, show toasts and open other pages.
 * Changes of servers, connection or ads arrive at rebuild, which refreshes the bar and reuses
 * tiles by node id. The state's init and the first rows wait for the first showEvent. Sheets are
 * coroutines, so they check that the page is still alive and shown before they continue after a
 * wait.
 */
#include "pages/servers_page.h"

#include "core/app_logger.h"
#include "core/preferences_store.h"
#include "engine/connection_provider.h"
#include "latency/batch_test_global_state.h"
#include "pages/add_custom_server_page.h"
#include "pages/server_node_tile.h"
#include "pages/servers_filter_sheet.h"
#include "pages/subscription_dialog.h"
#include "platform/clock.h"
#include "services/ad_service.h"
#include "shell/ad_list_card.h"
#include "sources/server_provider.h"
#include "sources/subscription_manager.h"
#include "ui/confirm_dialog.h"
#include "ui/elided_text.h"
#include "ui/empty_state_view.h"
#include "ui/icon_font.h"
#include "ui/icon_view.h"
#include "ui/look_follower.h"
#include "ui/page_stack.h"
#include "ui/palette.h"
#include "ui/providers.h"
#include "ui/real_connection_test_dialog.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <stdexcept>

namespace tarnix {

namespace {

constexpr int kTitleMaxWidth = 160;
constexpr int kFabSize = 56;
constexpr qsizetype kBatchedNewRows = 32;

QString l10n(const char16_t* key) {
    return AppLocalizations::current().translate(QStringView(key));
}

// The search starts at the widget itself and climbs its parents. It answers null outside a stack,
// which pushServerPage turns into an invalid result.
PageStack* stackOf(QWidget* widget) {
    for (QWidget* w = widget; w; w = w->parentWidget())
        if (auto* stack = qobject_cast<PageStack*>(w))
            return stack;
    return nullptr;
}

// A tappable area whose children draw it.
class TapArea : public QAbstractButton {
public:
    using QAbstractButton::QAbstractButton;

protected:
    // QAbstractButton leaves paintEvent pure virtual, so an empty body is needed for an area that
    // draws nothing itself.
    void paintEvent(QPaintEvent*) override {}
};

// The app bar: its background takes a double click.
class AppBarArea : public QWidget {
public:
    explicit AppBarArea(std::function<void()> onDoubleClick, QWidget* parent = nullptr)
        : QWidget(parent)
        , m_onDoubleClick(std::move(onDoubleClick)) {}

protected:
    // The buttons in the bar accept their own left presses, so a double click on one of them stays
    // there and does not scroll the list.
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && m_onDoubleClick)
            m_onDoubleClick();
    }

private:
    std::function<void()> m_onDoubleClick;
};

// The round add button, drawn at the scale of its animation around its own centre.
class FabButton : public QAbstractButton, public ui::PaintedMarks {
public:
    explicit FabButton(QWidget* parent)
        : QAbstractButton(parent) {
        setFixedSize(kFabSize, kFabSize);
        setCursor(Qt::PointingHandCursor);
    }
    void setScale(double scale) {
        m_scale = scale;
        // Nothing to press while it is scaled away.
        setAttribute(Qt::WA_TransparentForMouseEvents, m_scale <= 0.01);
        update();
    }
    double scale() const { return m_scale; }

protected:
    void paintEvent(QPaintEvent*) override {
        clearMarks();
        // The marks are cleared before this exit, so a button scaled away leaves none from its
        // last paint.
        if (m_scale <= 0.0)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF centre = QRectF(rect()).center();
        // Moving the centre to the origin, scaling and moving back keeps the centre fixed. At 56
        // wide and scale 0.5, the left edge goes from 0 to 28 - 14 = 14 and the right edge from 56
        // to 42.
        p.translate(centre);
        p.scale(m_scale, m_scale);
        p.translate(-centre);
        const Theme& theme = themeOf(this);
        // The circle is 48 across inside the 56 square, which leaves a margin of 4 for the shadow
        // to be drawn in.
        const QRectF circle = QRectF(rect()).adjusted(4, 4, -4, -4);
        paintSoftShadow(p, circle, circle.width() / 2, withAlpha(Qt::black, 0.2), QPointF(0, 2), 6);
        p.setPen(Qt::NoPen);
        p.setBrush(isDown() ? theme.primary.darker(115) : theme.primary);
        p.drawEllipse(circle);
        paintMarkedIcon(p, circle.adjusted(12, 12, -12, -12), ui::Icon::Add, theme.onPrimary);
    }

private:
    // Starting at zero keeps the button undrawn until the first showEvent runs fabForward.
    double m_scale = 0.0;
};

ui::Icon sortIcon(SortMode mode) {
    switch (mode) {
    case SortMode::byPingAsc:
        return ui::Icon::SortByPingAscending;
    case SortMode::byPingDesc:
        return ui::Icon::SortByPingDescending;
    case SortMode::byName:
        break;
    }
    return ui::Icon::SortByName;
}

// The icon is a child view in a layout, not a QIcon, and lets mouse events through so that clicks
// land on the button. Callers that change the icon later ask for the view through iconOut; the
// test button also puts its spinner into this layout.
QToolButton* actionButton(ui::Icon icon, const QString& name, QWidget* parent,
                          ui::IconView** iconOut = nullptr) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setFixedSize(40, 40);
    button->setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new ui::IconView(icon, 24, button);
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(view, 0, Qt::AlignCenter);
    if (iconOut)
        *iconOut = view;
    return button;
}

} // namespace

// ---- page ----

ServersPage::ServersPage(Providers& providers, QWidget* parent)
    : ServersPage(providers, ServersPageOptions{}, parent) {}

// The servers object is cast to ServerProvider, and m_servers stays null when the cast fails. The
// page still comes up then, with a warning in the log, so code that dereferences m_servers has to
// test it first.
ServersPage::ServersPage(Providers& providers, ServersPageOptions options, QWidget* parent)
    : QWidget(parent)
    , m_providers(providers)
    , m_options(std::move(options))
    , m_servers(qobject_cast<ServerProvider*>(&providers.servers())) {
    setObjectName(QStringLiteral("serversPage"));
    m_connection =
        m_options.connection ? *m_options.connection : ServersConnection::of(providers.connection());
    ServersPageDeps deps{
        .connection = m_connection,
        .servers = m_servers,
        .ads = &providers.ads(),
        .preferences = m_options.preferences,
        .subscriptions = m_options.subscriptions,
        .batch = m_options.batch,
        .refreshBuiltInSubscription = m_options.refreshBuiltInSubscription,
        .warmUpServerGroups = m_options.warmUpServerGroups,
    };
    // The state has to exist before buildAppBar, which ends in refreshAppBar and reads the filter,
    // test and sort values from it.
    m_state = std::make_unique<ServersPageState>(std::move(deps), this, m_options.timings);
    if (!m_servers)
        AppLogger::instance().warn(QStringLiteral("服务器列表不可用"),
                                   QString::fromLatin1(kServersPageLogTag));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    buildAppBar();
    column->addWidget(m_appBar);
    auto* bodyHolder = new QWidget(this);
    m_body = new QStackedLayout(bodyHolder);
    column->addWidget(bodyHolder, 1);
    buildBody();

    // The button belongs to the page and to no layout, so that it can float over the list;
    // placeFab positions it on show and on resize.
    m_addButton = new FabButton(this);
    m_addButton->setObjectName(QStringLiteral("addServerButton"));
    m_addButton->setAccessibleName(l10n(u"addServer"));
    m_addButton->setToolTip(l10n(u"addServer"));
    connect(m_addButton, &QAbstractButton::clicked, this, [this] {
        // The slot does not wait. A QCoro task starts at once and runs on after this local object
        // is gone, which is why the sheet itself must check that the page still lives.
        auto showing = showAddServerSheet();
        Q_UNUSED(showing);
    });
    m_fabAnimation = new QVariantAnimation(this);
    m_fabAnimation->setStartValue(0.0);
    m_fabAnimation->setEndValue(1.0);
    m_fabAnimation->setDuration(int(m_options.fab.scale.count()));
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment({0.42, 0.0}, {0.58, 1.0}, {1.0, 1.0});
    m_fabAnimation->setEasingCurve(easeInOut);
    // The animation drives the button's scale from 0 to 1, or back when its direction is reversed.
    // The cast holds because m_addButton is created above as a FabButton.
    connect(m_fabAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { static_cast<FabButton*>(m_addButton)->setScale(v.toDouble()); });
    m_fabTimer = new QTimer(this);
    m_fabTimer->setSingleShot(true);
    // The page may have left the screen during the delay, so it is asked again before the button
    // returns.
    connect(m_fabTimer, &QTimer::timeout, this, [this] {
        if (isShown())
            fabForward();
    });
    // A scroll bar gives no signal when scrolling ends. onScrolled restarts this timer on each
    // change, so it fires once the value has stood still for the settle time.
    m_scrollSettle = new QTimer(this);
    m_scrollSettle->setSingleShot(true);
    connect(m_scrollSettle, &QTimer::timeout, this, &ServersPage::scrollEnded);

    m_scrollAnimation = new QVariantAnimation(this);
    QEasingCurve easeOut(QEasingCurve::BezierSpline);
    easeOut.addCubicBezierSegment({0.215, 0.61}, {0.355, 1.0}, {1.0, 1.0});
    m_scrollAnimation->setEasingCurve(easeOut);
    // The steps move the real scroll bar and so pass through onScrolled: an animated scroll hides
    // the add button just as a manual one does.
    connect(m_scrollAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { m_scroll->verticalScrollBar()->setValue(int(v.toDouble())); });

    if (m_servers)
        connect(m_servers, &ServerListSource::serversChanged, this, &ServersPage::rebuild);
    connect(&providers.connection(), &ConnectionProvider::changed, this, &ServersPage::rebuild);
    connect(&providers.ads(), &AdService::changed, this, &ServersPage::rebuild);
    // Before the first show this refreshes the app bar and stops there, because m_initialised is
    // still false.
    rebuildList();
}

// The timers are stopped and the state is disposed while the page's members still exist, since the
// state works with this page as its host.
ServersPage::~ServersPage() {
    m_fabTimer->stop();
    m_scrollSettle->stop();
    m_state->dispose();
}

void ServersPage::buildAppBar() {
    auto* bar = new AppBarArea([this] { scrollToTop(); }, this);
    bar->setObjectName(QStringLiteral("serversAppBar"));
    bar->setFixedHeight(56);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 0, 0, 0);
    row->setSpacing(0);

    auto* title = new TapArea(bar);
    title->setObjectName(QStringLiteral("filterTitle"));
    title->setCursor(Qt::PointingHandCursor);
    // The 34 beyond the label's width hold the spacing of 6 and the icon of 26, with 2 to spare.
    title->setMaximumWidth(kTitleMaxWidth + 34);
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(6);
    m_title = makeTextLabel(l10n(u"serverList"), 20, 600, themeOf(this).onSurface, title);
    m_title->setObjectName(QStringLiteral("serverListTitle"));
    m_title->setMaximumWidth(kTitleMaxWidth);
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleRow->addWidget(m_title);
    m_filterIcon = new ui::IconView(ui::Icon::Filter, 26, title);
    m_filterIcon->setObjectName(QStringLiteral("filterIcon"));
    m_filterIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleRow->addWidget(m_filterIcon);
    // The dot is a child of the icon and in no layout. Moved to x = 20, its 6 pixels end at the
    // icon's right edge at 26.
    m_filterDot = new QWidget(m_filterIcon);
    m_filterDot->setObjectName(QStringLiteral("filterActiveDot"));
    m_filterDot->setFixedSize(6, 6);
    m_filterDot->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 3px;").arg(cssColor(kFailureRed)));
    m_filterDot->move(26 - 6, 0);
    connect(title, &QAbstractButton::clicked, this, [this] {
        auto showing = showFilterSheet();
        Q_UNUSED(showing);
    });
    row->addWidget(title);
    row->addStretch(1);

    m_testButton = actionButton(ui::Icon::TestLatency, QStringLiteral("testAction"), bar, &m_testIcon);
    m_testButton->setToolTip(l10n(u"testLatency"));
    m_testSpinner = new ProgressSpinner(themeOf(this).primary, 22, m_testButton);
    m_testSpinner->setObjectName(QStringLiteral("testSpinner"));
    m_testSpinner->setFixedSize(22, 22);
    m_testSpinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Icon and spinner share the button's layout. refreshAppBar shows one and hides the other, so
    // the visible one has the centre to itself.
    m_testButton->layout()->addWidget(m_testSpinner);
    m_testButton->layout()->setAlignment(m_testSpinner, Qt::AlignCenter);
    connect(m_testButton, &QToolButton::clicked, this, [this] {
        auto testing = m_state->onTestAction();
        Q_UNUSED(testing);
    });
    row->addWidget(m_testButton);

    m_sortButton = actionButton(ui::Icon::SortByName, QStringLiteral("sortAction"), bar, &m_sortIcon);
    connect(m_sortButton, &QToolButton::clicked, this, [this] { m_state->cycleSortMode(); });
    row->addWidget(m_sortButton);
    row->addSpacing(3);

    m_deleteButton = actionButton(ui::Icon::Delete, QStringLiteral("deleteAction"), bar);
    m_deleteButton->setToolTip(l10n(u"deleteServer"));
    connect(m_deleteButton, &QToolButton::clicked, this, [this] {
        auto deleting = m_state->batchDeleteByType();
        Q_UNUSED(deleting);
    });
    row->addWidget(m_deleteButton);
    row->addSpacing(10);
    m_appBar = bar;
    // Called once the bar's parts exist, because it writes to the title, the filter, test and sort
    // icons and the dot.
    refreshAppBar();
    // The bar's texts and colours follow the window's language and theme; its leading room stays at
    // the start of the reading direction (a layout keeps its margins where they are set).
    followLook(bar, [this, row] {
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        row->setContentsMargins(rtl ? 0 : 16, 0, rtl ? 16 : 0, 0);
        // One line of at most its width: a longer title (Persian) ends in an ellipsis.
        const QString full = l10n(u"serverList");
        // Polishing first makes the font the final one, so that the widths below are measured with
        // what will be drawn.
        m_title->ensurePolished();
        const QFontMetrics metrics = m_title->fontMetrics();
        // A title that fits is kept whole. Otherwise it is elided for 160, and as long as the
        // result still measures wider than 160, again for 156, 152 and so on; the test on room
        // ends the loop in any case.
        QString shown = full;
        // The joining mark an elided Arabic or Persian word keeps adds a little: elide a bit more.
        for (int room = kTitleMaxWidth; room > 0 && metrics.horizontalAdvance(shown) > kTitleMaxWidth;
             room -= 4)
            shown = ui::elidedInOwnDirection(full, QFontMetricsF(m_title->font()), room);
        m_title->setText(shown);
        // The tooltip carries the full title only when the label had to shorten it.
        m_title->setToolTip(m_title->text() == full ? QString() : full);
        m_testButton->setToolTip(l10n(u"testLatency"));
        m_deleteButton->setToolTip(l10n(u"deleteServer"));
        // The add button is made later than the bar, and the empty view not before the list is
        // first found empty, so both are tested before use.
        if (m_addButton) {
            m_addButton->setAccessibleName(l10n(u"addServer"));
            m_addButton->setToolTip(l10n(u"addServer"));
        }
        if (auto* empty = qobject_cast<EmptyStateView*>(m_emptyView))
            empty->setTexts(l10n(u"noServers"), l10n(u"addServer"));
        m_noFilteredText->setText(l10n(u"noFilteredNodes"));
        setTextColor(m_noFilteredText, emptyStateTextColor(themeOf(this)));
        m_noFilteredIcon->setColor(emptyStateIconColor(themeOf(this)));
        m_clearFilter->setText(l10n(u"clearFilter"));
        refreshAppBar();
    });
}

// Creates the three views that rebuildList switches between: the scrolling list, the message for a
// filter that leaves nothing, and a holder for the empty list's view. The stacked layout becomes
// the parent of these parentless widgets when they are added.
void ServersPage::buildBody() {
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("serverListScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_listContent = new QWidget;
    m_listContent->setObjectName(QStringLiteral("serverListContent"));
    m_listContent->setAutoFillBackground(false);
    m_listLayout = new QVBoxLayout(m_listContent);
    // The bottom margin of 5 + 56 + 16 = 77 lets the last row scroll clear of the add button,
    // whose top edge is 72 above the page's bottom.
    m_listLayout->setContentsMargins(5, 5, 5, 5 + kFabSize + 16);
    m_listLayout->setSpacing(0);
    m_scroll->setWidget(m_listContent);
    m_scroll->viewport()->setAutoFillBackground(false);
    // The value also changes when the list gets shorter and the bar is forced back into its range,
    // so that counts as scrolling too.
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, &ServersPage::onScrolled);
    m_body->addWidget(m_scroll);

    // The filtered-empty view.
    m_filteredEmpty = new QWidget;
    m_filteredEmpty->setObjectName(QStringLiteral("filteredEmptyView"));
    auto* column = new QVBoxLayout(m_filteredEmpty);
    column->addStretch(1);
    auto* icon = new ui::IconView(ui::Icon::NoResults, 64, m_filteredEmpty);
    icon->setColor(kIdleGrey);
    m_noFilteredIcon = icon;
    column->addWidget(icon, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    QLabel* text = makeTextLabel(l10n(u"noFilteredNodes"), 16, 400, kIdleGrey, m_filteredEmpty);
    text->setObjectName(QStringLiteral("noFilteredNodesText"));
    m_noFilteredText = text;
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    column->addSpacing(8);
    auto* clear = new QPushButton(l10n(u"clearFilter"), m_filteredEmpty);
    clear->setObjectName(QStringLiteral("clearFilterButton"));
    m_clearFilter = clear;
    clear->setFlat(true);
    setRole(clear, roles::kTextButton);
    clear->setCursor(Qt::PointingHandCursor);
    QFont bold = clear->font();
    bold.setBold(true);
    clear->setFont(bold);
    connect(clear, &QPushButton::clicked, this, [this] {
        auto clearing = m_state->clearFilter();
        Q_UNUSED(clearing);
    });
    column->addWidget(clear, 0, Qt::AlignHCenter);
    column->addStretch(1);
    m_body->addWidget(m_filteredEmpty);

    // Starts out empty; rebuildList puts the view in when the list first has no items, and keeps
    // it for later.
    m_emptyHolder = new QWidget;
    m_emptyHolder->setObjectName(QStringLiteral("emptyServersHolder"));
    auto* holder = new QVBoxLayout(m_emptyHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    m_body->addWidget(m_emptyHolder);
}

// Reads the state afresh and touches no rows, so it may run before the list exists.
void ServersPage::refreshAppBar() {
    const Theme& theme = themeOf(this);
    // The window's theme is known only once the page is inside it.
    setTextColor(m_title, theme.onSurface);
    const bool active = m_state->filterActive();
    m_filterIcon->setIcon(active ? ui::Icon::FilterActive : ui::Icon::Filter);
    m_filterIcon->setColor(active ? theme.primary : withAlpha(theme.onSurface, 0.7));
    m_filterDot->setVisible(active);
    const bool testing = m_state->isTesting();
    // Only the picture changes. The button stays enabled during a test, so a click still reaches
    // onTestAction.
    m_testIcon->setVisible(!testing);
    m_testSpinner->setVisible(testing);
    m_sortIcon->setIcon(sortIcon(m_state->sortMode()));
    m_sortButton->setToolTip(sortModeLabel(m_state->sortMode()));
    m_sortButton->setAccessibleName(sortModeLabel(m_state->sortMode()));
}

// The callbacks hold a copy of the node and a QPointer to the state, not the page. A tile that is
// still waiting for its deletion can therefore fire without touching a state that is gone. Each
// rebuild hands reused tiles new callbacks, so that the copy matches the node they show.
ServerNodeTileCallbacks ServersPage::callbacksFor(const ServerNode& node) {
    QPointer<ServersPageState> state(m_state.get());
    ServerNodeTileCallbacks callbacks;
    callbacks.onTap = [state, node] {
        if (state)
            state->onNodeTap(node);
    };
    callbacks.onConnect = [state, node] {
        if (state)
            state->onNodeConnect(node);
    };
    callbacks.onDelete = [state, node] {
        if (!state)
            return;
        auto deleting = state->confirmDeleteNode(node);
        Q_UNUSED(deleting);
    };
    if (isEditableNode(node))
        callbacks.onEdit = [state, node] {
            if (!state)
                return;
            auto editing = state->editNode(node);
            Q_UNUSED(editing);
        };
    return callbacks;
}

void ServersPage::rebuild() {
    rebuildList();
}

// Lays the list out anew from the state. The layout is emptied, tiles are found again by node id
// or created, ads are made fresh, and tiles whose node is no longer listed are dropped. With
// nothing to list, one of the two empty views is shown instead and the tiles go.
void ServersPage::rebuildList() {
    refreshAppBar();
    // Rows wait for the first show: a tab that is never opened holds no row, nor its node copies.
    if (!m_initialised)
        return;
    const auto dropTiles = [this](const QSet<QString>& keep) {
        for (auto it = m_tiles.begin(); it != m_tiles.end();) {
            if (!keep.contains(it.key())) {
                // Deletion is deferred because the rebuild may have been set off by this very
                // tile's mouse callback, which must be able to return first.
                if (it.value())
                    it.value()->deleteLater();
                it = m_tiles.erase(it);
            } else {
                ++it;
            }
        }
    };
    // Deleting a layout item leaves its widget alive, so the tiles outlast this and can be added
    // again in the new order. The old stretch at the end goes as well.
    while (QLayoutItem* item = m_listLayout->takeAt(0))
        delete item;
    for (QWidget* card : m_adCards)
        card->deleteLater();
    m_adCards.clear();
    // Cleared before the early returns, so tiles and shownItems answer nothing while an empty view
    // is up.
    m_shown.clear();

    // Asked first, so that a list emptied by the filter offers to clear the filter and is not
    // taken for having no servers.
    if (m_state->showsFilteredEmpty()) {
        dropTiles({});
        m_body->setCurrentWidget(m_filteredEmpty);
        return;
    }
    const std::vector<ServerListItem> items = m_state->listItems();
    if (items.empty()) {
        dropTiles({});
        // Built on first need and then reused; followLook keeps its texts up to date.
        if (!m_emptyView) {
            QPointer<ServersPageState> state(m_state.get());
            m_emptyView = emptyStateView(this, {.icon = ui::Icon::NoServers,
                                                .text = l10n(u"noServers"),
                                                .actionText = l10n(u"addServer"),
                                                .onAction =
                                                    [state] {
                                                        // The button reads "addServer" but goes straight to
                                                        // fetching Cloudflare nodes, without opening the
                                                        // add-server sheet.
                                                        if (state)
                                                            state->fetchCloudflareNodes();
                                                    },
                                                .iconColor = std::nullopt});
            m_emptyView->setObjectName(QStringLiteral("emptyServersView"));
            m_emptyHolder->layout()->addWidget(m_emptyView);
        }
        m_body->setCurrentWidget(m_emptyHolder);
        return;
    }
    m_body->setCurrentWidget(m_scroll);
    // Selected and connected are separate looks, both matched by id: the current server may be
    // another than the connected one. Without a connection no row gets the connected look.
    const auto current = m_connection.currentServer();
    const auto connected = m_connection.isConnected() ? m_connection.connectedServer() : std::nullopt;
    // Many new rows are made while the list is hidden and shown together: each row shown on a visible
    // list on its own costs about three times as much.
    qsizetype newRows = 0;
    for (const ServerListItem& item : items)
        if (const auto* node = std::get_if<ServerNode>(&item); node && !m_tiles.contains(node->id))
            ++newRows;
    // From 32 new rows on, a visible list is hidden for the fill; 31 are added in view. The flag
    // is kept because a list that was hidden beforehand must not be shown at the end.
    const bool batch = newRows >= kBatchedNewRows && m_listContent->isVisible();
    if (batch)
        m_listContent->hide();
    QSet<QString> keep;
    for (const ServerListItem& item : items) {
        if (const auto* node = std::get_if<ServerNode>(&item)) {
            const bool selected = current && current->id == node->id;
            const bool isConnected = connected && connected->id == node->id;
            // The node id is the tile's identity, so ids have to be unique within the list: two
            // items with one id would share one tile and one place.
            ServerNodeTile* tile = m_tiles.value(node->id);
            if (tile) {
                // Reusing the tile keeps its widget and gesture state across the rebuild; just the
                // node, the looks and the callbacks are replaced.
                tile->setState(*node, selected, isConnected, callbacksFor(*node));
            } else {
                tile = new ServerNodeTile(*node, selected, isConnected, callbacksFor(*node), m_listContent);
                m_tiles.insert(node->id, tile);
                // A child made under a parent that is already visible stays hidden until it is
                // shown.
                tile->show();
            }
            keep.insert(node->id);
            m_listLayout->addWidget(tile);
            m_shown << node->id;
        } else {
            const AdItem& ad = std::get<AdItem>(item);
            auto* holder = new QWidget(m_listContent);
            holder->setObjectName(QStringLiteral("adListItem"));
            auto* box = new QVBoxLayout(holder);
            box->setContentsMargins(0, 6, 0, 6);
            box->addWidget(new AdListCard(ad, holder));
            m_adCards << holder;
            m_listLayout->addWidget(holder);
            holder->show();
            // The prefix keeps ads apart from nodes in m_shown, which lists both in display order.
            m_shown << QStringLiteral("ad:") + ad.id;
        }
    }
    // Takes up the spare height, so that a short list stays at the top and its rows are not spread
    // out.
    m_listLayout->addStretch(1);
    // Done after the loop, when keep names the tiles in use; those left over are already out of
    // the layout.
    dropTiles(keep);
    if (batch)
        m_listContent->show();
    // Laid out at once, so that what the list shows and where it scrolls agree before the next paint.
    m_listLayout->activate();
}

// Walks m_shown for display order, since the hash of tiles has none. Ad entries find no tile and
// are skipped.
QList<ServerNodeTile*> ServersPage::tiles() const {
    QList<ServerNodeTile*> out;
    for (const QString& id : m_shown)
        if (ServerNodeTile* tile = m_tiles.value(id))
            out << tile;
    return out;
}

QStringList ServersPage::shownItems() const {
    return m_shown;
}

bool ServersPage::showsEmptyView() const {
    return m_body->currentWidget() == m_emptyHolder;
}

bool ServersPage::showsFilteredEmptyView() const {
    return m_body->currentWidget() == m_filteredEmpty;
}

ServerNodeTile* ServersPage::tileFor(const QString& nodeId) const {
    return m_tiles.value(nodeId);
}

double ServersPage::fabScale() const {
    return static_cast<FabButton*>(m_addButton)->scale();
}

void ServersPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The position is set on every show, also on later ones that skip the one-time start below.
    placeFab();
    if (m_initialised)
        return;
    // Set before init, so that a rebuild which init may bring about is not turned away. The rows
    // are built at the end in either case.
    m_initialised = true;
    m_state->init();
    fabForward();
    rebuildList();
}

void ServersPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeFab();
}

void ServersPage::placeFab() {
    // On a page 400 wide and 600 high the button goes to 328, 528, which is 16 from the right and
    // bottom edges. Right to left it stands 16 from the left instead.
    const int x = layoutDirection() == Qt::RightToLeft ? 16 : width() - 16 - kFabSize;
    m_addButton->move(x, height() - 16 - kFabSize);
    // The list covers the same area as a sibling widget, so the button has to be brought to the
    // front.
    m_addButton->raise();
}

// ---- scrolling ----

void ServersPage::onScrolled() {
    // Only the first change of a run hides the button, while every change pushes the settle time
    // further out.
    if (!m_scrolling)
        scrollStarted();
    m_scrollSettle->start(m_options.fab.scrollSettle);
}

void ServersPage::scrollStarted() {
    m_scrolling = true;
    // A return still pending from the previous scroll would otherwise bring the button back in the
    // middle of this one.
    m_fabTimer->stop();
    fabReverse();
}

void ServersPage::scrollEnded() {
    m_scrolling = false;
    m_fabTimer->stop();
    // The button thus comes back after two waits in a row: the settle time, then this delay. A
    // scroll during the second wait cancels it through scrollStarted.
    m_fabTimer->start(m_options.fab.backAfterScroll);
}

// Does nothing when the button is already growing or fully there. While it is shrinking, the
// direction alone is flipped, so the running animation turns round at its present scale without a
// jump; start is needed just for an idle one.
void ServersPage::fabForward() {
    const bool running = m_fabAnimation->state() == QAbstractAnimation::Running;
    if (running && m_fabAnimation->direction() == QAbstractAnimation::Forward)
        return;
    if (!running && fabScale() >= 1.0)
        return;
    m_fabAnimation->setDirection(QAbstractAnimation::Forward);
    if (!running)
        m_fabAnimation->start();
}

// The mirror of fabForward: it runs the same animation backwards, and a button that is already at
// scale 0 is left alone.
void ServersPage::fabReverse() {
    const bool running = m_fabAnimation->state() == QAbstractAnimation::Running;
    if (running && m_fabAnimation->direction() == QAbstractAnimation::Backward)
        return;
    if (!running && fabScale() <= 0.0)
        return;
    m_fabAnimation->setDirection(QAbstractAnimation::Backward);
    if (!running)
        m_fabAnimation->start();
}

void ServersPage::scrollToTop() {
    QScrollBar* bar = m_scroll->verticalScrollBar();
    // The list's scroll bar has no meaning while one of the empty views is up.
    if (m_body->currentWidget() != m_scroll)
        return;
    const auto duration = scrollToTopDuration(bar->value());
    if (!duration)
        return;
    // A repeated double click drops the running animation and begins again from where the list
    // stands, with a duration for the distance left: at 2000 that is 1000 ms.
    m_scrollAnimation->stop();
    m_scrollAnimation->setStartValue(double(bar->value()));
    m_scrollAnimation->setEndValue(0.0);
    m_scrollAnimation->setDuration(int(duration->count()));
    m_scrollAnimation->start();
}

// ---- sheets ----

QCoro::Task<void> ServersPage::showFilterSheet() {
    // The token is taken before the first wait and kept in the coroutine's frame, so it can be
    // tested when the page itself no longer exists.
    const Attempt alive = m_life.token();
    if (m_state->presentTypes().isEmpty())
        co_return;
    // The sheet is built with the page as parent, because its constructor takes theme and button
    // style from there, and is detached before it is handed over to be shown.
    auto* sheet = new ServersFilterSheet(*m_state, this);
    sheet->setParent(nullptr);
    auto showing = UIUtils::showBottomSheet(this, sheet, {.name = QStringLiteral("serverFilterSheet")});
    const QVariant result = co_await showing;
    // The order matters: isShown is a member call and may run only after the token has told that
    // the page is alive.
    if (!alive || !isShown())
        co_return;
    // True comes from the sheet's apply button. Rows toggled before another way of closing have
    // already changed the state.
    if (result.toBool()) {
        auto applying = m_state->applyFilter();
        co_await applying;
    } else {
        // The toggled selection stays and shows at the next rebuild; nothing is saved.
        rebuildList();
    }
}

QCoro::Task<void> ServersPage::showAddServerSheet() {
    const Attempt alive = m_life.token();
    auto* sheet = new QWidget;
    sheet->setObjectName(QStringLiteral("addServerSheet"));
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(20, 10, 20, 24);
    column->setSpacing(12);
    column->addWidget(serversSheetHandle(sheet), 0, Qt::AlignHCenter);
    QLabel* title = makeTextLabel(l10n(u"addServer"), 22, 700, themeOf(this).onSurface, sheet);
    title->setObjectName(QStringLiteral("addServerSheetTitle"));
    column->addWidget(title);
    struct Option {
        const char16_t* title;
        const char16_t* subtitle;
        QColor color;
        ui::Icon icon;
        int value;
        const char* name;
    };
    // The numbers are private to this function: a tile closes the sheet with its value, and the
    // switch below acts on it. A new option needs a number of its own and a case there.
    const Option options[] = {
        {u"addFromCloudflare", u"gettingNodes", kAccentBlue, ui::Icon::Cloudflare, 1, "addOptionCloudflare"},
        {u"manualAdd", u"inputServerInfo", kSuccessGreen, ui::Icon::Edit, 2, "addOptionManual"},
        {u"importFromClipboard", u"pasteServerInfo", kWarningOrange, ui::Icon::Paste, 3, "addOptionImport"},
        {u"subscriptionManagement", u"manageSubscriptionNodes", kSubscriptionPurple, ui::Icon::Subscriptions,
         4, "addOptionSubscription"},
    };
    for (const Option& option : options) {
        // onTap is left empty because the tile does not exist yet at this point, and closing the
        // sheet needs the tile; the clicked connection below does it instead.
        OptionTile* tile = UIUtils::optionTile(this, {.color = option.color,
                                                      .icon = option.icon,
                                                      .title = l10n(option.title),
                                                      .subtitle = l10n(option.subtitle),
                                                      .onTap = {}});
        tile->setParent(sheet);
        tile->setObjectName(QString::fromLatin1(option.name));
        // Copied out of the option, since the slot runs after this loop and must not refer to its
        // variable.
        const int value = option.value;
        connect(tile, &QAbstractButton::clicked, tile,
                [tile, value] { UIUtils::closeDialog(tile, QVariant(value)); });
        column->addWidget(tile);
    }
    auto showing = UIUtils::showBottomSheet(this, sheet, {.name = QStringLiteral("addServerSheet")});
    const QVariant chosen = co_await showing;
    if (!alive || !isShown())
        co_return;
    // A result that holds no number converts to 0 and ends in the default case, so closing the
    // sheet without a choice does nothing.
    switch (chosen.toInt()) {
    case 1:
        m_state->fetchCloudflareNodes();
        break;
    case 2: {
        // The page argument is not the option's value: manual entry passes 1 and the clipboard
        // import passes 0.
        auto opening = m_state->openAddServerPage(1);
        co_await opening;
        break;
    }
    case 3: {
        auto opening = m_state->openAddServerPage(0);
        co_await opening;
        break;
    }
    case 4: {
        auto opening = m_state->openSubscriptionDialog();
        co_await opening;
        break;
    }
    default:
        break;
    }
}

// ---- host ----

bool ServersPage::isShown() const {
    return UIUtils::isMounted(this);
}

void ServersPage::showToast(const QString& text, const QColor& color, std::chrono::milliseconds duration) {
    UIUtils::showToast(this, text, color, duration);
}

// Turns the state's request into the dialog's arguments. The cancel text is added here, as the
// request does not bring one.
QCoro::Task<bool> ServersPage::confirm(ConfirmRequest request) {
    ConfirmDialogArgs args;
    args.title = request.title;
    args.message = request.message;
    args.cancelText = l10n(u"cancel");
    args.confirmText = request.confirmText;
    args.confirmColor = request.confirmColor;
    auto asking = UIUtils::showConfirmDialog(this, std::move(args));
    co_return co_await asking;
}

QCoro::Task<DeleteChoice> ServersPage::askDeleteChoice() {
    // The flag is shared between this coroutine and the callback the dialog holds, so it stays
    // valid whichever of the two ends first.
    auto invalid = std::make_shared<bool>(false);
    ConfirmDialogArgs args;
    args.title = l10n(u"confirmDelete");
    args.message = l10n(u"selectNodeTypeToDelete");
    args.deleteChoice = true;
    args.confirmColor = kFailureRed;
    args.onDeleteInvalid = [invalid] { *invalid = true; };
    auto asking = UIUtils::showConfirmDialog(this, std::move(args));
    // The dialog's answer has room for one yes, which means delete all. Deleting invalid nodes is
    // told through the callback, and is looked at only when the answer is no; with neither, the
    // choice is None.
    const bool all = co_await asking;
    if (all)
        co_return DeleteChoice::DeleteAll;
    co_return *invalid ? DeleteChoice::DeleteInvalid : DeleteChoice::None;
}

QCoro::Task<TestChoice> ServersPage::askTestMethod() {
    auto choice = std::make_shared<TestChoice>(TestChoice::None);
    ConfirmDialogArgs args;
    args.title = l10n(u"testLatency");
    args.message = l10n(u"selectTestMethod");
    args.testMethodChoice = true;
    args.onTcpPingTest = [choice] { *choice = TestChoice::TcpPing; };
    args.onRealConnectionTest = [choice] { *choice = TestChoice::RealConnection; };
    auto asking = UIUtils::showConfirmDialog(this, std::move(args));
    // The dialog's own answer is not used: the choice comes from the two callbacks and stays None
    // if neither has run.
    co_await asking;
    co_return *choice;
}

// The caller gets a function that closes the dialog and has to call it when the work is done; the
// page keeps no handle of its own.
std::function<void()> ServersPage::showLoading(const QString& message, const QString& detail) {
    const DialogHandle handle = UIUtils::showLoadingDialog(this, message, detail);
    return [handle] { handle.close(); };
}

QCoro::Task<QVariant> ServersPage::pushServerPage(ServerPageArguments arguments) {
    PageStack* stack = stackOf(this);
    // Checked before the page is created, so nothing is left over when there is no stack to push
    // it on.
    if (!stack)
        co_return QVariant();
    Page* page = m_options.customServers
                     ? new AddCustomServerPage(std::move(arguments), *m_options.customServers, m_servers)
                     : new AddCustomServerPage(std::move(arguments), m_servers);
    auto pushing = stack->pushForResult(page);
    co_return co_await pushing;
}

QCoro::Task<QVariant> ServersPage::showSubscriptionDialog() {
    SubscriptionDialog* dialog = nullptr;
    // If at least one of the three is given in the options, the long constructor is used and the
    // others are filled with the shared defaults.
    if (m_options.subscriptions || m_options.preferences || m_options.clock)
        dialog = new SubscriptionDialog(
            m_options.subscriptions ? *m_options.subscriptions : SubscriptionManager::instance(),
            m_options.preferences ? *m_options.preferences : PreferencesStore::instance(),
            m_options.clock ? *m_options.clock : platform::defaultClock(), m_servers);
    else
        dialog = new SubscriptionDialog(m_servers);
    auto showing = SubscriptionDialog::show(this, dialog);
    co_return co_await showing;
}

QCoro::Task<void> ServersPage::showRealTestDialog(std::vector<ServerNode> nodes) {
    BatchTestGlobalState& batch = m_options.batch ? *m_options.batch : BatchTestGlobalState::instance();
    // Read before the dialog opens, so that it tells a test already under way from one begun in
    // this dialog. It only chooses the log texts.
    const bool resume = batch.running();
    const DialogHandle handle = RealConnectionTestDialog::show(
        this, std::move(nodes), m_servers, batch, m_options.realTestTesters, m_options.realTestTimings);
    if (!handle.isOpen())
        throw std::runtime_error("the test dialog could not be shown");
    if (auto* dialog = qobject_cast<RealConnectionTestDialog*>(handle.content())) {
        const QString tag = QString::fromLatin1(kServersPageLogTag);
        // The dialog is the context of both connections and the slots capture plain values, so
        // they do not depend on the page.
        connect(dialog, &RealConnectionTestDialog::completed, dialog, [resume, tag] {
            AppLogger::instance().info(resume ? QStringLiteral("真连接测试完成（恢复模式）")
                                              : QStringLiteral("真连接测试完成（弹窗模式）"),
                                       tag);
        });
        connect(dialog, &RealConnectionTestDialog::failed, dialog, [resume, tag] {
            AppLogger::instance().error(resume ? QStringLiteral("真连接测试失败（恢复模式）")
                                               : QStringLiteral("真连接测试失败"),
                                        tag);
        });
    }
    // The task ends when the handle's result arrives, so the caller resumes after the dialog and
    // not right after it has opened.
    auto closing = handle.result();
    co_await closing;
}

void ServersPage::showCloudflareDialog(std::function<void()> onNodesAdded) {
    // The dialog takes the provider by reference, so without one nothing opens and onNodesAdded is
    // not called.
    if (!m_servers)
        return;
    CloudflareTestDialog::open(this, CloudflareTestConnection::of(m_providers.connection()), *m_servers,
                               std::move(onNodesAdded), AppLocalizations::current(),
                               m_options.cloudflareTimings);
}

} // namespace tarnix
