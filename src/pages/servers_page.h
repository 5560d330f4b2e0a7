#pragma once
// The servers tab of the main screen: the app bar (filter title, test, sort and delete actions),
// the list of node rows with ads between them or one of the two empty views, and the floating add
// button. The rules live in ServersPageState; this page shows them and carries out what they ask
// (toasts, dialogs, sheets, the pushed add/edit page).
#include "pages/server_node_tile.h"
#include "pages/servers_page_state.h"
#include "ui/cloudflare_test_dialog.h"
#include "ui/real_connection_test_dialog_state.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

class QAbstractButton;
class QLabel;
class QScrollArea;
class QStackedLayout;
class QTimer;
class QToolButton;
class QVBoxLayout;
class QVariantAnimation;

namespace tarnix {

class CustomServerStore;
class ProgressSpinner;
class Providers;
class ServerNodeTile;
namespace platform {
class Clock;
}
namespace ui {
class IconView;
}

struct ServersPageFabTimings {
    std::chrono::milliseconds scale{300};
    std::chrono::milliseconds backAfterScroll{1500};
    // A scroll counts as ended when the list has not moved for this long.
    std::chrono::milliseconds scrollSettle{120};
};

// What a test may put in place of the program's shared services; everything empty or null takes
// the program's own.
struct ServersPageOptions {
    PreferencesStore* preferences = nullptr;
    SubscriptionManager* subscriptions = nullptr;
    CustomServerStore* customServers = nullptr;
    BatchTestGlobalState* batch = nullptr;
    const platform::Clock* clock = nullptr;
    std::function<QCoro::Task<void>(std::function<void()> onDone)> refreshBuiltInSubscription;
    std::function<QCoro::Task<void>()> warmUpServerGroups;
    // Stands in for the connection (a test that must make a connect fail on purpose).
    std::optional<ServersConnection> connection;
    ServersPageTimings timings;
    ServersPageFabTimings fab;
    RealConnectionTestDialogState::TesterFactory realTestTesters;
    RealConnectionTestDialogState::Timings realTestTimings;
    CloudflareTestDialogTimings cloudflareTimings;
};

class ServersPage : public QWidget, public ServersPageHost {
    Q_OBJECT
public:
    ServersPage(Providers& providers, QWidget* parent = nullptr);
    ServersPage(Providers& providers, ServersPageOptions options, QWidget* parent = nullptr);
    ~ServersPage() override;

    ServersPageState& state() { return *m_state; }

    // What the list shows now.
    QList<ServerNodeTile*> tiles() const;
    // The shown items in order: a node's id, or "ad:" and the ad's id.
    QStringList shownItems() const;
    bool showsEmptyView() const;
    bool showsFilteredEmptyView() const;
    ServerNodeTile* tileFor(const QString& nodeId) const;
    QScrollArea* scrollArea() const { return m_scroll; }
    QVariantAnimation* scrollAnimation() const { return m_scrollAnimation; }
    QVariantAnimation* fabAnimation() const { return m_fabAnimation; }
    double fabScale() const;
    QWidget* appBar() const { return m_appBar; }
    QAbstractButton* addButton() const { return m_addButton; }

    // ---- app bar and add button ----
    void scrollToTop();
    QCoro::Task<void> showFilterSheet();
    QCoro::Task<void> showAddServerSheet();

    // ---- ServersPageHost ----
    bool isShown() const override;
    void rebuild() override;
    void showToast(const QString& text, const QColor& color, std::chrono::milliseconds duration) override;
    QCoro::Task<bool> confirm(ConfirmRequest request) override;
    QCoro::Task<DeleteChoice> askDeleteChoice() override;
    QCoro::Task<TestChoice> askTestMethod() override;
    std::function<void()> showLoading(const QString& message, const QString& detail) override;
    QCoro::Task<QVariant> pushServerPage(ServerPageArguments arguments) override;
    QCoro::Task<QVariant> showSubscriptionDialog() override;
    QCoro::Task<void> showRealTestDialog(std::vector<ServerNode> nodes) override;
    void showCloudflareDialog(std::function<void()> onNodesAdded) override;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildAppBar();
    void buildBody();
    void refreshAppBar();
    void rebuildList();
    void placeFab();
    void onScrolled();
    void scrollStarted();
    void scrollEnded();
    void fabForward();
    void fabReverse();
    ServerNodeTileCallbacks callbacksFor(const ServerNode& node);

    Providers& m_providers;
    ServersPageOptions m_options;
    ServerProvider* m_servers;
    ServersConnection m_connection;
    std::unique_ptr<ServersPageState> m_state;

    QWidget* m_appBar = nullptr;
    QLabel* m_title = nullptr;
    ui::IconView* m_filterIcon = nullptr;
    QWidget* m_filterDot = nullptr;
    QToolButton* m_testButton = nullptr;
    ui::IconView* m_testIcon = nullptr;
    ProgressSpinner* m_testSpinner = nullptr;
    QToolButton* m_sortButton = nullptr;
    ui::IconView* m_sortIcon = nullptr;
    QToolButton* m_deleteButton = nullptr;

    QStackedLayout* m_body = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_listContent = nullptr;
    QVBoxLayout* m_listLayout = nullptr;
    QWidget* m_filteredEmpty = nullptr;
    QLabel* m_noFilteredText = nullptr;
    ui::IconView* m_noFilteredIcon = nullptr;
    QAbstractButton* m_clearFilter = nullptr;
    QWidget* m_emptyHolder = nullptr;
    QWidget* m_emptyView = nullptr;
    QHash<QString, QPointer<ServerNodeTile>> m_tiles;
    QList<QWidget*> m_adCards;
    QStringList m_shown;

    QAbstractButton* m_addButton = nullptr;
    QVariantAnimation* m_fabAnimation = nullptr;
    QTimer* m_fabTimer = nullptr;
    QTimer* m_scrollSettle = nullptr;
    bool m_scrolling = false;
    QVariantAnimation* m_scrollAnimation = nullptr;
    bool m_initialised = false;
    bool m_rebuildPending = false;
};

} // namespace tarnix
