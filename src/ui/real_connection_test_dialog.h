#pragma once
// The real-connection test dialog: a modal overlay dialog that a tap outside leaves open, showing
// the running test's progress with a stop and a close button. Its state (what it shows, the toasts
// and its closing) lives in RealConnectionTestDialogState; this widget only draws it.
#include "ui/overlay_host.h"
#include "ui/real_connection_test_dialog_state.h"

#include <QPointer>
#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tarnix {

class ServerProvider;

class RealConnectionTestDialog : public QWidget {
    Q_OBJECT
public:
    // Opens the dialog over the context's window: a new test of nodes, or, while a test runs,
    // that test (restore mode). Latencies go to servers (setPing). Answers the open dialog.
    static DialogHandle show(QWidget* context, std::vector<ServerNode> nodes, ServerProvider* servers,
                             BatchTestGlobalState& global = BatchTestGlobalState::instance(),
                             RealConnectionTestDialogState::TesterFactory testers = {},
                             RealConnectionTestDialogState::Timings timings = {});

    RealConnectionTestDialog(QWidget* context, std::unique_ptr<RealConnectionTestDialogState> state,
                             QWidget* parent = nullptr);
    ~RealConnectionTestDialog() override;

    RealConnectionTestDialogState& state() { return *m_state; }

Q_SIGNALS:
    void completed();
    void failed();

private:
    void refresh();

    QPointer<QWidget> m_context; // toasts go over the window, so they outlive the dialog
    std::unique_ptr<RealConnectionTestDialogState> m_state;
    QVBoxLayout* m_indicatorBox;
    QWidget* m_indicator = nullptr;
    int m_indicatorKind = -1;
    QLabel* m_line;
    QPushButton* m_stop;
    QToolButton* m_close;
};

} // namespace tarnix
