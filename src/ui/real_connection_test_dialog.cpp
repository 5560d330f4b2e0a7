/*
 * Opens the real-connection test dialog over a window and draws a RealConnectionTestDialogState,
 * which holds the test's progress and decides on toasts and closing. show() builds the state and
 * the widget, hands the widget to the overlay host, connects the closing and starts the state
 * last. From then on control goes in a circle: the two buttons call the state, the state emits
 * changed, and refresh() reads it anew and redraws the indicator, the line and the stop button.
 * Latencies take another way, through a sink straight to the server list.
 */
#include "ui/real_connection_test_dialog.h"

#include "sources/server_provider.h"
#include "ui/confirm_dialog.h"
#include "ui/icon_view.h"
#include "ui/overlay_host.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnix {

namespace {
// What the indicator box can show. The kind in use is kept as an int, so that -1 can stand for no
// indicator yet.
enum Indicator { SpinnerPrimary, SpinnerGrey, Stopping, Success, Failure };
} // namespace

DialogHandle RealConnectionTestDialog::show(QWidget* context, std::vector<ServerNode> nodes,
                                            ServerProvider* servers, BatchTestGlobalState& global,
                                            RealConnectionTestDialogState::TesterFactory testers,
                                            RealConnectionTestDialogState::Timings timings) {
    // Without an overlay host nothing is created, no test starts and the caller gets an empty
    // handle.
    OverlayHost* host = OverlayHost::of(context);
    if (!host)
        return {};
    // A guarded pointer, as the provider may be destroyed while the test goes on; later latencies
    // are then dropped.
    QPointer<ServerProvider> list(servers);
    // The latencies outlive the dialog: they go to the server list while the test runs on.
    BatchTestRun::LatencySink sink = [list](const QString& id, int latency) {
        if (list)
            list->setPing(id, latency);
    };
    // The nodes, the sink and the tester factory serve a new test only; in restore mode the state
    // leaves them unused.
    auto state = std::make_unique<RealConnectionTestDialogState>(
        global, std::move(nodes), std::move(sink), AppLocalizations::current(), std::move(testers), timings);
    auto* dialog = new RealConnectionTestDialog(context, std::move(state));
    DialogHandle handle = host->open(dialog, {.barrierDismissible = false,
                                              .backDismissible = false,
                                              .name = QStringLiteral("realConnectionTest")});
    connect(&dialog->state(), &RealConnectionTestDialogState::closeRequested, dialog,
            [handle] { handle.close(); });
    // Last, because restore mode emits changed within this call and a new test is queued from it:
    // the dialog must be open and connected by then.
    dialog->state().initState();
    return handle;
}

RealConnectionTestDialog::RealConnectionTestDialog(QWidget* context,
                                                   std::unique_ptr<RealConnectionTestDialogState> state,
                                                   QWidget* parent)
    : QWidget(parent)
    , m_context(context)
    , m_state(std::move(state)) {
    setObjectName(QStringLiteral("realConnectionTestDialog"));
    const AppLocalizations& t = AppLocalizations::current();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 12, 12, 20);
    auto* top = new QHBoxLayout;
    top->addStretch();
    m_close = new QToolButton(this);
    m_close->setObjectName(QStringLiteral("closeButton"));
    m_close->setToolTip(t.translate(u"close"));
    m_close->setAutoRaise(true);
    auto* closeIcon = new ui::IconView(ui::Icon::Close, 20, m_close);
    // The icon lies over the button and would otherwise take the clicks meant for it.
    closeIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_close->setFixedSize(28, 28);
    top->addWidget(m_close);
    layout->addLayout(top);

    // A layout of its own keeps the indicator's place above the line when refresh() swaps the
    // widget.
    m_indicatorBox = new QVBoxLayout;
    m_indicatorBox->setAlignment(Qt::AlignHCenter);
    layout->addLayout(m_indicatorBox);
    m_line = new QLabel(this);
    m_line->setObjectName(QStringLiteral("progressLine"));
    m_line->setAlignment(Qt::AlignCenter);
    m_line->setWordWrap(true);
    layout->addSpacing(12);
    layout->addWidget(m_line);
    layout->addSpacing(16);
    m_stop = new QPushButton(t.translate(u"cancel"), this);
    m_stop->setObjectName(QStringLiteral("stopButton"));
    m_stop->setMinimumSize(120, 40);
    layout->addWidget(m_stop, 0, Qt::AlignHCenter);

    connect(m_stop, &QPushButton::clicked, m_state.get(), &RealConnectionTestDialogState::pressStop);
    connect(m_close, &QToolButton::clicked, m_state.get(), &RealConnectionTestDialogState::pressClose);
    connect(m_state.get(), &RealConnectionTestDialogState::changed, this, &RealConnectionTestDialog::refresh);
    connect(m_state.get(), &RealConnectionTestDialogState::testCompleted, this,
            &RealConnectionTestDialog::completed);
    connect(m_state.get(), &RealConnectionTestDialogState::testFailed, this,
            &RealConnectionTestDialog::failed);
    connect(m_state.get(), &RealConnectionTestDialogState::toastRequested, this,
            [this](const QString& text, const QColor& color, std::chrono::milliseconds duration) {
                // The context may have been destroyed while the dialog was open; the dialog itself
                // then serves as the place for the toast.
                if (QWidget* where = m_context ? m_context.data() : this)
                    UIUtils::showToast(where, text, color, duration);
            });
    // The first drawing, before initState() has run: a spinner and a progress line that counts 0
    // of 0.
    refresh();
}

RealConnectionTestDialog::~RealConnectionTestDialog() = default;

// Runs on each changed, so with every progress step too. Everything is derived from the state's
// flags; only the indicator is kept from one call to the next.
void RealConnectionTestDialog::refresh() {
    const RealConnectionTestDialogState& s = *m_state;
    const Theme& theme = themeOf(this);
    // The state's red and green, shaded until they read on the panel: 4.5:1 for the failure line,
    // 3:1 for the marks; white on the stop button's red reads 4.5:1 too.
    const QColor panel = panelColor(theme);
    const QColor red = legibleOn(kFailureRed, panel, 3.0);
    const QColor redText = legibleOn(kFailureRed, panel);
    // Contrast is the same in both directions, so shading the red against white also makes white
    // text read on it. The plain failure red gives white only about 3.7:1, so it is darkened here.
    const QColor stopRed = legibleOn(kFailureRed, QColor(Qt::white));
    int kind = SpinnerPrimary;
    // Failure is asked first and wins over a flag that may be set beside it. Stopping and
    // cancelled do not meet, since stop() clears the one as it sets the other.
    if (s.isFailed())
        kind = Failure;
    else if (s.isCompleted())
        kind = Success;
    else if (s.isStopping())
        kind = Stopping;
    else if (s.isCancelled())
        kind = SpinnerGrey;
    // Rebuilt only when the kind changes, or each counted node would bring a new spinner. The
    // indicator therefore keeps the colours of the moment it was built, while the line and the
    // button are coloured anew each time.
    if (kind != m_indicatorKind) {
        // Deleting the widget also takes it out of its layout. On the first call the pointer is
        // null and this does nothing.
        delete m_indicator;
        switch (kind) {
        case Failure: {
            auto* icon = new ui::IconView(ui::Icon::Error, 64, this);
            icon->setColor(red);
            m_indicator = icon;
            break;
        }
        case Success: {
            auto* icon = new ui::IconView(ui::Icon::CheckCircle, 64, this);
            icon->setColor(legibleOn(kSuccessGreen, panel, 3.0));
            m_indicator = icon;
            break;
        }
        case Stopping: {
            auto* label = new QLabel(AppLocalizations::current().translate(u"stoppingConnection"), this);
            label->setStyleSheet(QStringLiteral("font-weight: bold;"));
            m_indicator = label;
            break;
        }
        // Both spinners: grey once cancelled, otherwise white on a dark theme and the primary
        // colour on a light one.
        default:
            m_indicator = new ProgressSpinner(kind == SpinnerGrey ? legibleOn(QColor(Qt::gray), panel, 3.0)
                                              : theme.isDark()    ? QColor(Qt::white)
                                                                  : theme.primary,
                                              48, this);
        }
        m_indicator->setObjectName(QStringLiteral("indicator"));
        m_indicatorBox->addWidget(m_indicator, 0, Qt::AlignHCenter);
        m_indicatorKind = kind;
    }
    // Empty while stopping, when the indicator itself carries the text.
    m_line->setText(s.lineText());
    m_line->setStyleSheet(
        s.isFailed() ? QStringLiteral("font-weight: bold; font-size: 16px; color: %1;").arg(redText.name())
                     : QStringLiteral("font-weight: bold; font-size: 16px;"));
    m_stop->setVisible(s.stopVisible());
    m_stop->setEnabled(s.stopEnabled());
    // The button is visible and disabled at once only while stopping; it then shows the failure
    // red at 45 %.
    m_stop->setStyleSheet(
        s.stopEnabled() ? QStringLiteral("QPushButton { background: %1; color: white; border-radius: 8px; }")
                              .arg(stopRed.name())
                        : QStringLiteral("QPushButton { background: rgba(244,67,54,0.45); color: white; "
                                         "border-radius: 8px; }"));
}

} // namespace tarnix
