#pragma once
// The first page of the interface. It starts the services the main window needs (ads, connection,
// server list, update check, server groups) with bounds on how long it waits, keeps the user here
// under a required update, preselects the fastest node when none is current, stays at least 5 s,
// then replaces itself with the main screen. A failure of the sequence shows a retry button.
#include "core/attempt.h"
#include "core/supported_languages.h"
#include "nodes/server_node.h"
#include "services/version_service.h"
#include "ui/page.h"
#include "ui/painted_marks.h"

#include <QElapsedTimer>
#include <QPixmap>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class QGraphicsOpacityEffect;
class QLabel;
class QPushButton;
class QSequentialAnimationGroup;
class QTimer;
class QVariantAnimation;

namespace tarnix {

class Providers;
class ProgressSpinner;
namespace ui {
class IconView;
}

struct SplashTimings {
    std::chrono::milliseconds minimumStay{5000};
    std::chrono::milliseconds initDelay{500};
    std::chrono::milliseconds floatDelay{600};
    std::chrono::milliseconds fade{800};
    std::chrono::milliseconds floatCycle{800}; // one way
    std::chrono::milliseconds initBound{8000}; // ads, connection and server list together
    std::chrono::milliseconds serverGroupBound{10000};
    std::chrono::milliseconds handOver{300};
    std::chrono::milliseconds mainFadeIn{300}; // the main screen's fade over the page change
};

// The start-up steps and the page that follows. Each empty entry takes the program's standard one.
struct SplashSteps {
    std::function<QCoro::Task<void>(std::optional<LocaleId>)> initAds{}; // the providers' AdService
    std::function<QCoro::Task<void>()> initConnection{};                 // the providers' connection
    std::function<QCoro::Task<void>()> initServers{};                    // ServerProvider::init
    std::function<QCoro::Task<VersionCheckResult>()> checkVersion{};     // VersionService
    std::function<QCoro::Task<void>()> initServerGroups{};               // ServerGroupService
    std::function<int()> serverGroupCount{};                             // groups loaded now
    std::function<Page*(Providers&)> makeMainScreen{};                   // MainScreen
};

class SplashPage : public Page, public ui::PaintedMarks {
    Q_OBJECT
public:
    using Timings = SplashTimings;
    using Steps = SplashSteps;

    explicit SplashPage(Providers& providers, QWidget* parent = nullptr);
    SplashPage(Providers& providers, Steps steps, Timings timings, QWidget* parent = nullptr);
    ~SplashPage() override;

    bool isLoading() const { return m_loading; }
    bool isFailed() const { return m_failed; }
    std::optional<QString> failureText() const { return m_failureText; }

    // Not disposed and still on screen.
    bool isAlive() const;
    // Runs the start-up and turns a failure of the sequence into the failure view.
    QCoro::Task<void> initialize();
    // The retry button.
    void retry();
    void retranslate() override;

    // The node to preselect: the lowest ping, the last of equals; none for an empty list.
    static std::optional<ServerNode> bestNode(const std::vector<ServerNode>& servers);

Q_SIGNALS:
    // The start-up steps began (once per initialize).
    void stepsStarted();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<void> runInitSteps();
    QCoro::Task<void> initAds();
    QCoro::Task<void> initConnection();
    QCoro::Task<void> initServers();
    QCoro::Task<bool> checkVersion();
    QCoro::Task<void> initServerGroups();
    void presetBestNode();
    void navigateToMain();
    void precacheSplashImages();
    void updateView();
    void updateBackground();

    Providers& m_providers;
    Steps m_steps;
    Timings m_timings;
    bool m_loading = true;
    bool m_failed = false;
    Lifetime m_life; // ended by the destructor: the init steps still waiting then stop
    std::optional<QString> m_failureText;
    bool m_minimumStayDone = false;
    QTimer* m_minimumStay;
    QElapsedTimer m_shownFor; // since the minimum stay began
    QTimer* m_initTimer;
    QTimer* m_floatTimer;
    QVariantAnimation* m_fade;
    QSequentialAnimationGroup* m_float;
    double m_floatValue = 0;
    QPixmap m_astronaut;
    QPixmap m_portrait;
    QPixmap m_landscape;
    QPixmap m_backgroundScaled;

    QWidget* m_content;
    QGraphicsOpacityEffect* m_opacity;
    QWidget* m_picture;
    QWidget* m_loadingBox;
    QLabel* m_initializing;
    ProgressSpinner* m_spinner;
    QWidget* m_failureBox;
    QLabel* m_failedTitle;
    QLabel* m_failedDetail;
    QPushButton* m_retry;
    QLabel* m_version;
};

} // namespace tarnix
