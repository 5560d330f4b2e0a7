/*
 * Builds the contents of the confirm and loading dialogs, and the arc that turns or shows a share
 * of progress. The confirm content picks its layout from its arguments once, at construction, and
 * gives each button an object name derived from its choice. That name is what links the two: a
 * click calls choose(), which looks the button up by name, closes the overlay layer with a bool
 * and only then runs the choice's callback. The loading content is a spinner above one or two
 * labels; the spinner runs its own timer between its show and hide events.
 */
#include "ui/confirm_dialog.h"

#include <algorithm>

#include "core/app_localizations.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTimerEvent>
#include <QVBoxLayout>

namespace tarnix {
// The delete choice wins when both flags are set; the plain layout is what remains when neither
// is.
ConfirmDialog::Layout ConfirmDialog::layoutFor(const ConfirmDialogArgs& args) {
    if (args.deleteChoice)
        return Layout::DeleteChoice;
    if (args.testMethodChoice)
        return Layout::TestMethodChoice;
    return Layout::Plain;
}

// These names double as lookup keys for button(), so each must stay unique among the buttons
// inside one dialog.
QString ConfirmDialog::buttonName(ConfirmChoice choice) {
    switch (choice) {
    case ConfirmChoice::Cancel:
        return QStringLiteral("cancelButton");
    case ConfirmChoice::Confirm:
        return QStringLiteral("confirmButton");
    case ConfirmChoice::Close:
        return QStringLiteral("closeButton");
    case ConfirmChoice::DeleteInvalid:
        return QStringLiteral("deleteInvalidNodesButton");
    case ConfirmChoice::DeleteAll:
        return QStringLiteral("deleteAllNodesButton");
    case ConfirmChoice::TcpPing:
        return QStringLiteral("tcpPingTestButton");
    case ConfirmChoice::RealConnection:
        return QStringLiteral("realConnectionTestButton");
    }
    return {};
}

ConfirmDialog::ConfirmDialog(ConfirmDialogArgs args, const Theme& theme, QWidget* parent)
    : QWidget(parent)
    , m_args(std::move(args))
    , m_layout(layoutFor(m_args)) {
    // The layout was computed from m_args, because args had been moved from by then. That relies
    // on m_args being declared before m_layout in the class.
    setObjectName(QStringLiteral("confirmDialogContent"));
    const AppLocalizations& t = AppLocalizations::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(16);

    auto* title = makeTextLabel(m_args.title, 22, 700, theme.onSurface, this);
    title->setObjectName(QStringLiteral("confirmTitle"));
    title->setWordWrap(true);
    if (m_layout == Layout::Plain) {
        column->addWidget(title);
    } else {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        title->setContentsMargins(0, 8, 0, 0);
        // The stretch of 1 gives the title the spare width and keeps the close button at the far
        // edge. Both align to the top, so a title that wraps does not pull the button down to its
        // middle.
        row->addWidget(title, 1, Qt::AlignTop);
        auto* close = new CircleIconButton(ui::Icon::Close, 32, 20, withAlpha(dividerColor(theme), 0.1),
                                           theme.onSurface, this);
        close->setObjectName(buttonName(ConfirmChoice::Close));
        close->setToolTip(t.close());
        connect(close, &QAbstractButton::clicked, this, [this] { choose(ConfirmChoice::Close); });
        row->addWidget(close, 0, Qt::AlignTop);
        column->addLayout(row);
    }

    // Custom content is asked for in the plain layout only. If there is no factory, or it returns
    // null, the text label takes its place, so body is set from here on.
    QWidget* body = nullptr;
    if (m_layout == Layout::Plain && m_args.contentView)
        body = m_args.contentView();
    if (!body) {
        const QString text = m_layout == Layout::DeleteChoice       ? t.selectNodeTypeToDelete()
                             : m_layout == Layout::TestMethodChoice ? t.selectTestMethod()
                                                                    : m_args.message;
        auto* label = makeTextLabel(text, 16, 400, theme.onSurface, this);
        label->setWordWrap(true);
        body = label;
    }
    // The factory gets no parent to build under, so the content is adopted here and is deleted
    // with the dialog. A name the content gave itself is kept.
    body->setParent(this);
    body->setObjectName(body->objectName().isEmpty() ? QStringLiteral("confirmBody") : body->objectName());
    column->addWidget(body);
    column->addSpacing(8);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    // One button of the row: its style, its label's size and weight, and its box.
    const auto add = [&](ConfirmChoice choice, const QString& text, ButtonStyle style, int fontWeight,
                         int minWidth, int maxWidth) {
        QAbstractButton* b = addChoice(choice, text, this);
        // The style came in by value, so setting the weight here leaves the caller's copy as it
        // was.
        style.fontWeight = fontWeight;
        style.apply(b);
        fitButton(b, minWidth, maxWidth);
        buttons->addWidget(b);
    };
    // Colours the confirm button in the plain layout and the delete-all button in the delete
    // layout; the test method layout does not use it.
    const QColor confirmColor = m_args.confirmColor.value_or(theme.primary);
    switch (m_layout) {
    case Layout::Plain: {
        ButtonStyle cancel = outlinedButtonStyle(this);
        cancel.fontPixelSize = 16;
        ButtonStyle ok = filledButtonStyle(this, confirmColor);
        ok.fontPixelSize = 16;
        add(ConfirmChoice::Cancel, m_args.cancelText.value_or(t.cancel()), cancel, 500, 68, 120);
        add(ConfirmChoice::Confirm, m_args.confirmText.value_or(t.ok()), ok, 700, 68, 120);
        break;
    }
    case Layout::DeleteChoice:
        add(ConfirmChoice::DeleteInvalid, t.deleteInvalidNodes(), filledButtonStyle(this, kWarningOrange),
            500, 88, 140);
        add(ConfirmChoice::DeleteAll, t.deleteAllNodes(), filledButtonStyle(this, confirmColor), 700, 88,
            140);
        break;
    case Layout::TestMethodChoice:
        add(ConfirmChoice::TcpPing, t.tcpPingTest(), filledButtonStyle(this, kAccentBlue), 500, 88, 140);
        add(ConfirmChoice::RealConnection, t.realConnectionTest(), filledButtonStyle(this, kSuccessGreen),
            700, 88, 140);
        break;
    }
    column->addLayout(buttons);
}

QAbstractButton* ConfirmDialog::addChoice(ConfirmChoice choice, const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(buttonName(choice));
    // The choice is captured by value, since the connection outlives this call. Every button of
    // the dialog goes through choose(), so a click and a call from code take the same path.
    connect(button, &QPushButton::clicked, this, [this, choice] { choose(choice); });
    return button;
}

// Null when this layout has no such button. The search covers nested children too, so a button
// inside custom content that carries one of these names would also match.
QAbstractButton* ConfirmDialog::button(ConfirmChoice choice) const {
    return findChild<QAbstractButton*>(buttonName(choice));
}

// Only Confirm and DeleteAll close with true. The choices with a callback close with false:
// TcpPing, for example, reports false to whoever waits for the result and then runs onTcpPingTest,
// so false alone does not mean that the user backed out.
bool ConfirmDialog::choose(ConfirmChoice choice) {
    if (!button(choice))
        return false;
    bool value = false;
    // Holds a copy of the callback, because closing the layer may destroy this dialog and m_args
    // with it. For the same reason no member is touched after closeWith.
    std::function<void()> after;
    switch (choice) {
    case ConfirmChoice::Confirm:
    case ConfirmChoice::DeleteAll:
        value = true;
        break;
    case ConfirmChoice::DeleteInvalid:
        after = m_args.onDeleteInvalid;
        break;
    case ConfirmChoice::TcpPing:
        after = m_args.onTcpPingTest;
        break;
    case ConfirmChoice::RealConnection:
        after = m_args.onRealConnectionTest;
        break;
    case ConfirmChoice::Cancel:
    case ConfirmChoice::Close:
        break;
    }
    // A second press before the layer is gone must not run an action twice.
    if (!OverlayHost::closeWith(this, value))
        return false;
    // The dialog is off the screen now; the action may open the next one.
    if (after)
        after();
    return true;
}

// ---- Loading dialog

LoadingDialog::LoadingDialog(const QString& message, const QString& detail, const Theme& theme,
                             QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("loadingDialogContent"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);
    // Ties the widget's minimum size to the layout's, so the dialog cannot be squeezed below what
    // its labels need.
    column->setSizeConstraint(QLayout::SetMinimumSize);
    auto* spinner = new ProgressSpinner(theme.primary, 36, this);
    spinner->setObjectName(QStringLiteral("loadingSpinner"));
    column->addWidget(spinner, 0, Qt::AlignHCenter);
    column->addSpacing(16);
    m_message = makeTextLabel(message, 16, 400, theme.onSurface, this);
    m_message->setObjectName(QStringLiteral("loadingMessage"));
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setWordWrap(true);
    column->addWidget(m_message);
    // Without a detail text no label is created and m_detail stays null, so users of detailLabel()
    // must check it.
    if (!detail.isEmpty()) {
        column->addSpacing(8);
        m_detail = makeTextLabel(detail, 16, 400, theme.isDark() ? kQuietGrey : kSubtitleGrey, this);
        m_detail->setObjectName(QStringLiteral("loadingDetail"));
        m_detail->setAlignment(Qt::AlignCenter);
        m_detail->setWordWrap(true);
        column->addWidget(m_detail);
    }
}

ProgressSpinner::ProgressSpinner(const QColor& color, int size, QWidget* parent)
    : QWidget(parent)
    , m_color(color)
    , m_size(size) {
    setFixedSize(size, size);
}

void ProgressSpinner::paintEvent(QPaintEvent*) {
    // The marks describe one painting, so those of the last one go before new ones are recorded.
    clearMarks();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = 4.0;
    // A pen draws half its width on each side of the line. Insetting by 2 keeps the 4 wide stroke
    // inside the widget: at size 36 the circle runs from 2 to 34.
    const QRectF r = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
    painter.setPen(QPen(withAlpha(m_color, 0.2), stroke));
    painter.drawEllipse(r);
    QPen pen(m_color, stroke);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock. A value of
    // 0.25 starts at 90 * 16 = 1440, the top, and spans -1440, a quarter turn clockwise. Without a
    // value, a fixed arc of 100 degrees starts at the current angle, negated so that it turns
    // clockwise.
    if (m_value)
        painter.drawArc(r, 90 * 16, -int(std::clamp(*m_value, 0.0, 1.0) * 360 * 16));
    else
        painter.drawArc(r, -m_angle * 16, 100 * 16);
    markIcon(painter, r, QStringLiteral("progress arc"), m_color);
}

// The value is stored as given and clamped only when painted, so value() can return a number
// outside 0 to 1. Passing none makes the arc turn again from the angle where it stopped.
void ProgressSpinner::setValue(std::optional<double> value) {
    m_value = value;
    update();
}

void ProgressSpinner::showEvent(QShowEvent*) {
    // Show events can come again without a hide in between, as when a window is restored; a second
    // timer would then replace the id of the first, which could no longer be stopped.
    if (!m_timerId)
        m_timerId = startTimer(33);
}

void ProgressSpinner::hideEvent(QHideEvent*) {
    if (m_timerId) {
        killTimer(m_timerId);
        m_timerId = 0;
    }
}

void ProgressSpinner::timerEvent(QTimerEvent* event) {
    // With a value set the timer keeps ticking but changes nothing, so turning can resume without
    // a restart.
    if (event->timerId() != m_timerId || m_value)
        return;
    // At 12 degrees every 33 ms, a full turn takes 30 ticks, about one second.
    m_angle = (m_angle + 12) % 360;
    update();
}

} // namespace tarnix
