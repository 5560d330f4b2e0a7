#pragma once
// The recommended-apps page, pushed by the home page: the service's "/app_recommend.json" as one
// card per app (featured ones first), with a spinner while it loads, an error view with a retry, an
// empty view, and a refresh by the app bar's action or by pulling the list past its top (a drag or
// the wheel). The rules live in AppRecommendPageState; the page draws them.
#include "build_settings.h"
#include "core/attempt.h"
#include "shell/recommended_app.h"
#include "ui/page.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <optional>
#include <qcoro/qcorotask.h>

class QAbstractButton;
class QLabel;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace tarnix {

class DownloadProvider;
class EmptyStateView;
class HttpService;
class IconCacheManager;
class Providers;
namespace platform {
class Clock;
}

struct AppRecommendSettings {
    HttpService* http = nullptr;            // the shared service when none
    const platform::Clock* clock = nullptr; // the wall clock when none
    IconCacheManager* icons = nullptr;      // the shared icon cache when none
    QString baseUrl = build::serviceBaseUrl();
    std::chrono::milliseconds receiveTimeout{8000};
    int attempts = 1;
};

class AppRecommendPageState : public QObject {
    Q_OBJECT
public:
    using Settings = AppRecommendSettings;

    // context: the page; nothing is shown or changed once it has left the screen.
    AppRecommendPageState(QWidget* context, Settings settings = {}, QObject* parent = nullptr);

    bool isLoading() const { return m_loading; }
    const std::optional<QString>& error() const { return m_error; }
    const QList<RecommendedApp>& apps() const { return m_apps; }
    const Settings& settings() const { return m_settings; }

    // A load already running is not started again.
    QCoro::Task<void> loadApps();
    // The download button: the app's Windows link in the browser, else a red toast.
    QCoro::Task<void> openAppLink(RecommendedApp app);

    // "/app_recommend.json" under the base address.
    QString fileUrl() const;
    // Featured apps first, each group in file order; apps without a Windows link left out. Throws
    // AppListFormatError for a body that is not JSON and RecommendedAppError for a wrong type.
    static QList<RecommendedApp> parseApps(const QString& body);

Q_SIGNALS:
    void changed();

private:
    bool mounted() const;

    QPointer<QWidget> m_context;
    Settings m_settings;
    bool m_loading = false;
    std::optional<QString> m_error;
    QList<RecommendedApp> m_apps;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

class AppListFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AppRecommendPage : public Page {
    Q_OBJECT
public:
    enum class View { Loading, Error, List, Empty };

    explicit AppRecommendPage(Providers& providers, QWidget* parent = nullptr);
    AppRecommendPage(Providers& providers, AppRecommendSettings settings, QWidget* parent = nullptr);

    AppRecommendPageState& state() { return m_state; }
    View view() const { return m_view; }
    QAbstractButton* refreshAction() const { return m_refresh; }
    QScrollArea* list() const { return m_scroll; }
    // The cards in display order.
    QList<QWidget*> cards() const { return m_cards; }
    EmptyStateView* stateView() const;

    void retranslate() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void rebuildList();
    void pullToRefresh();
    QWidget* makeCard(const RecommendedApp& app);

    Providers& m_providers;
    AppRecommendPageState m_state;
    View m_view = View::Empty;
    bool m_started = false;
    QLabel* m_title;
    QAbstractButton* m_refresh;
    QStackedLayout* m_body;
    QWidget* m_spinnerPane;
    QWidget* m_statePane;
    QVBoxLayout* m_stateLayout;
    QPointer<EmptyStateView> m_stateView;
    QScrollArea* m_scroll;
    QVBoxLayout* m_listLayout;
    QList<QWidget*> m_cards;
    int m_wheelPull = 0;
    std::optional<int> m_dragStartY;
    bool m_dragTriggered = false;
};

} // namespace tarnix
