#pragma once
// The Cloudflare test as a modal dialog: it takes the VPN down first when it is up (the probes must
// not go through the tunnel), follows the test's events on a ring, a stage line, a detail line and
// a bar, and on completion replaces the list's Cloudflare nodes with the found ones (FR01, ...),
// then closes itself 2 s later with a toast. It has no stop button and ignores clicks outside;
// after a failure it shows a red toast and a close button.
//
//     CloudflareTestDialog::open(this, CloudflareTestConnection::of(connection), servers,
//                                [self] { if (self) self->reload(); });
//
// The logic lives in CloudflareTestDialogState (no widgets); the dialog only shows it.
#include "core/app_localizations.h"
#include "core/attempt.h"
#include "latency/cloudflare_test_progress.h"
#include "nodes/server_node.h"
#include "ui/overlay_host.h"
#include "ui/painted_marks.h"

#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <vector>

class QLabel;
class QPushButton;

namespace tarnix {

class CloudflareTestStream;
class ConnectionProvider;
class ProgressSpinner;
class ServerProvider;
namespace ui {
class IconView;
}

// What the dialog needs of the connection: whether it is up, and taking it down.
struct CloudflareTestConnection {
    std::function<bool()> isConnected;
    std::function<QCoro::Task<void>()> disconnect;
    static CloudflareTestConnection of(ConnectionProvider& provider);
};

struct CloudflareTestDialogTimings {
    std::chrono::milliseconds closeDelay{2000};
    std::chrono::milliseconds toastDuration{4000};
};

class CloudflareTestDialogState : public QObject {
    Q_OBJECT
public:
    using Timings = CloudflareTestDialogTimings;

    CloudflareTestDialogState(CloudflareTestConnection connection, ServerProvider& servers,
                              std::function<void()> onNodesAdded = {},
                              AppLocalizations texts = AppLocalizations::current(), Timings timings = {},
                              QObject* parent = nullptr);
    // Cancels the subscription: the test stops at its next step and reports nothing more.
    ~CloudflareTestDialogState() override;

    // Disconnects first when connected (a failure is only logged), then follows the test.
    QCoro::Task<void> startTest();
    // Renames the nodes FR01, FR02, ... in their order, replaces every Cloudflare node of the list
    // with them, runs the callback, and announces finished() after the close delay.
    QCoro::Task<void> addFoundNodes(std::vector<ServerNode> nodes);

    const std::optional<CloudflareTestProgress>& event() const { return m_event; }
    bool nodesAdded() const { return m_nodesAdded; }
    const AppLocalizations& texts() const { return m_texts; }
    const Timings& timings() const { return m_timings; }

    static QString phaseText(const std::optional<CloudflareTestProgress>& event,
                             const AppLocalizations& texts);
    static QString detailText(const std::optional<CloudflareTestProgress>& event,
                              const AppLocalizations& texts);
    static int progressPercent(const CloudflareTestProgress& event);
    // The event the dialog shows while it disconnects.
    static CloudflareTestProgress disconnectingEvent();

Q_SIGNALS:
    void changed();
    // A failed test: the text of the red toast.
    void failed(const QString& toastText);
    // The close delay after the nodes were added has passed.
    void finished();

private:
    void onEvent(const CloudflareTestProgress& event);
    // From the start until the test's end, the automatic Cloudflare generation gives way.
    void holdGeneration();
    void releaseGeneration();

    CloudflareTestConnection m_connection;
    QPointer<ServerProvider> m_servers;
    std::function<void()> m_onNodesAdded;
    AppLocalizations m_texts;
    Timings m_timings;
    std::shared_ptr<CloudflareTestStream> m_stream;
    std::optional<CloudflareTestProgress> m_event;
    bool m_nodesAdded = false;
    bool m_holdingGeneration = false;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

// A ring filled to the progress, with the percent inside; turning while there is no progress yet.
class CloudflareProgressRing : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    explicit CloudflareProgressRing(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {96, 96}; }
    // None: indeterminate.
    void setProgress(std::optional<double> progress, bool failed);
    std::optional<double> progress() const { return m_progress; }
    bool isFailed() const { return m_failed; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTimer();
    std::optional<double> m_progress;
    bool m_failed = false;
    int m_angle = 0;
    int m_timerId = 0;
};

// The thin bar of the current stage.
class CloudflareStageBar : public QWidget, public ui::PaintedMarks {
    Q_OBJECT
public:
    explicit CloudflareStageBar(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {200, 4}; }
    void setValue(double value);
    double value() const { return m_value; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_value = 0.0;
};

class CloudflareTestDialog : public QWidget {
    Q_OBJECT
public:
    using Timings = CloudflareTestDialogTimings;

    static constexpr char kLayerName[] = "cloudflareTestDialog";

    // Opens the dialog over the context's window and starts the test; a context outside a window
    // with an overlay opens nothing (the handle is then not open).
    static DialogHandle open(QWidget* context, CloudflareTestConnection connection, ServerProvider& servers,
                             std::function<void()> onNodesAdded = {},
                             AppLocalizations texts = AppLocalizations::current(), Timings timings = {});

    CloudflareTestDialog(CloudflareTestConnection connection, ServerProvider& servers,
                         std::function<void()> onNodesAdded, AppLocalizations texts, Timings timings,
                         QWidget* parent = nullptr);

    CloudflareTestDialogState& state() { return *m_state; }

private:
    void refresh();
    void onFailed(const QString& toastText);
    void onFinished();

    CloudflareTestDialogState* m_state;
    CloudflareProgressRing* m_ring;
    QLabel* m_title;
    QLabel* m_phase;
    QLabel* m_detail;
    CloudflareStageBar* m_bar;
    ui::IconView* m_success;
    QPushButton* m_close;
};

} // namespace tarnix
