#pragma once
// What the real-connection test dialog shows and does, without a widget: running, stopping,
// cancelled, completed or failed, the progress line, and the toasts and the closing it asks for.
// A new test starts after the first frame; a dialog opened while a test runs binds to that test
// (restore mode) and never starts a second one. Closing the dialog leaves the test running; from
// then on nothing the test does reaches this state.
#include "core/app_localizations.h"
#include "core/attempt.h"
#include "latency/batch_test_global_state.h"
#include "ui/palette.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace tarnix {

struct RealConnectionTestDialogTimings {
    std::chrono::milliseconds closeDelay{2500}; // after a final state
    std::chrono::milliseconds toastDuration{4000};
    std::chrono::milliseconds longToastDuration{5000}; // an error, the background notice
};

class RealConnectionTestDialogState : public QObject {
    Q_OBJECT
public:
    using Timings = RealConnectionTestDialogTimings;
    // Makes the tester of a new test; empty: one with the program's defaults.
    using TesterFactory = std::function<std::unique_ptr<BatchNodeTester>()>;
    enum class Phase { Running, Stopping, Cancelled, Completed, Failed };

    RealConnectionTestDialogState(BatchTestGlobalState& global, std::vector<ServerNode> nodes,
                                  BatchTestRun::LatencySink sink, AppLocalizations texts,
                                  TesterFactory testers = {}, Timings timings = {},
                                  QObject* parent = nullptr);
    ~RealConnectionTestDialogState() override;

    // Binds to the global state and decides between a new test and restore mode.
    void initState();

    int done() const { return m_done; }
    int total() const { return m_total; }
    bool isCompleted() const { return m_completed; }
    bool isStopping() const { return m_stopping; }
    bool isCancelled() const { return m_cancelled; }
    bool isFailed() const { return m_failed; }
    bool isRestoreMode() const { return m_restoreMode; }
    bool isClosed() const { return m_closed; }
    QString statusKey() const { return m_statusKey; }
    Phase phase() const;

    // The running line: testingProgress with the counts.
    QString progressText() const;
    // The line of the final states.
    QString statusText() const;
    // The one line under the spinner or icon, as the state calls for.
    QString lineText() const;
    bool stopVisible() const { return !m_completed && !m_cancelled && !m_failed; }
    bool stopEnabled() const { return stopVisible() && !m_stopping; }

    // The stop button; ignored once stopping or in a final state.
    void pressStop();
    // The close button: the dialog goes, the test (if any) goes on.
    void pressClose();

Q_SIGNALS:
    void changed();
    void toastRequested(const QString& text, const QColor& color, std::chrono::milliseconds duration);
    // The dialog is to close; asked for once.
    void closeRequested();
    // After the completion display, when the dialog closes.
    void testCompleted();
    // The test failed with an error.
    void testFailed();

private:
    void runTest();
    void bindRun(BatchTestRun* run);
    void onRunningChanged();
    void onProgressChanged();
    void onRunFailed(const QString& error);
    QCoro::Task<void> stop();
    void closeLater(bool thenComplete);
    void closeDialog();
    void toast(const QString& text, const QColor& color, std::chrono::milliseconds duration);

    BatchTestGlobalState& m_global;
    std::vector<ServerNode> m_nodes;
    BatchTestRun::LatencySink m_sink;
    AppLocalizations m_texts;
    TesterFactory m_testers;
    Timings m_timings;
    QPointer<BatchTestRun> m_run;
    QTimer m_closeTimer;
    bool m_completeOnClose = false;

    int m_done = 0;
    int m_total = 0;
    bool m_completed = false;
    bool m_stopping = false;
    bool m_cancelled = false;
    bool m_failed = false;
    QString m_statusKey = QStringLiteral("preparingTestEnvironment");
    bool m_restoreMode = false;
    bool m_closed = false;
    Lifetime m_life;
};

} // namespace tarnix
