/*
 * Wraps an editor in a field with a label above, a painted rounded box around it and an error line
 * below. The box's fill and border are drawn by the field's own paintEvent() beneath the bare
 * editor, at the geometry the layout gives m_box. An event filter on the editor tracks focus and
 * layout direction. Focus and error state together choose the colours, and setErrorText() is the
 * one place that recolours the label for both.
 */
#include "ui/field_decoration.h"

#include "ui/icon_view.h"
#include "ui/shared_widgets.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVBoxLayout>

namespace tarnix {
namespace {

constexpr int kBorder = 1;
constexpr int kFocusedBorder = 2;

// An empty hint leaves the editor's own placeholder alone, and an editor of any other type is
// passed over.
void setHint(QWidget* editor, const QString& hint) {
    if (hint.isEmpty())
        return;
    if (auto* line = qobject_cast<QLineEdit*>(editor))
        line->setPlaceholderText(hint);
    else if (auto* plain = qobject_cast<QPlainTextEdit*>(editor))
        plain->setPlaceholderText(hint);
    else if (auto* rich = qobject_cast<QTextEdit*>(editor))
        rich->setPlaceholderText(hint);
}

// A one-line field right to left: a Latin hint is set by its own direction, at the left, while
// what is typed stands at the right; both stand at the right then.
constexpr char kAlignedForDirection[] = "tarnixAlignedForDirection";

// Touches only fields with the plain left alignment, so a centred field keeps its setting in both
// directions. The property remembers that the change was made here, and only such a change is
// undone when the layout turns back to left to right. Repeated calls are harmless: once aligned
// right, the first condition no longer holds.
void alignHintWithValues(QLineEdit* field) {
    const Qt::Alignment vertical = field->alignment() & Qt::AlignVertical_Mask;
    const Qt::Alignment horizontal = field->alignment() & (Qt::AlignHorizontal_Mask | Qt::AlignAbsolute);
    const bool ours = field->property(kAlignedForDirection).toBool();
    if (field->layoutDirection() == Qt::RightToLeft && horizontal == Qt::AlignLeft) {
        // AlignAbsolute makes right mean the physical right edge; without it Qt may mirror left
        // and right by direction.
        field->setAlignment(Qt::AlignAbsolute | Qt::AlignRight | vertical);
        field->setProperty(kAlignedForDirection, true);
    } else if (field->layoutDirection() == Qt::LeftToRight && ours) {
        field->setAlignment(Qt::AlignLeft | vertical);
        field->setProperty(kAlignedForDirection, false);
    }
}

} // namespace

InputDecoration fieldDecoration(const QWidget* context, const FieldDecorationArgs& args) {
    const Theme& theme = themeOf(context);
    // The error colour, the content padding and the filled flag are not set here and keep the
    // defaults of InputDecoration.
    InputDecoration d;
    // A required mark belongs to a label: no label, no lone " *".
    if (!args.label.isEmpty())
        d.labelText = args.required ? args.label + QStringLiteral(" *") : args.label;
    d.hintText = args.hint;
    d.leadingIcon = args.leadingIcon;
    d.trailingIcon = args.trailingIcon;
    d.radius = args.radius;
    d.fillColor = theme.inputFill;
    d.borderColor = theme.outline;
    d.focusedBorderColor = theme.primary;
    d.labelColor = hintColor(theme);
    d.hintColor = hintColor(theme);
    return d;
}

DecoratedField::DecoratedField(InputDecoration decoration, QWidget* editor, QWidget* parent)
    : QWidget(parent)
    , m_decoration(std::move(decoration))
    , m_editor(editor) {
    setObjectName(QStringLiteral("decoratedField"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // Without a label text no label widget is made, hence the null check in setErrorText().
    if (!m_decoration.labelText.isEmpty()) {
        m_label = makeTextLabel(m_decoration.labelText, 12, 400, m_decoration.labelColor, this);
        m_label->setObjectName(QStringLiteral("fieldLabel"));
        // A field name such as "UUID" is Latin text: it still stands at the start of the row.
        alignToReadingStart(m_label);
        column->addWidget(m_label);
    }
    m_box = new QWidget(this);
    m_box->setObjectName(QStringLiteral("fieldBox"));
    m_boxRow = new QHBoxLayout(m_box);
    const QMargins border(kFocusedBorder, kFocusedBorder, kFocusedBorder, kFocusedBorder);
    // Each margin is the padding plus 2 minus 1, so a padding of 12 gives 13. The room is the same
    // in both states, so the editor does not shift when focus widens the border from 1 to 2.
    m_boxRow->setContentsMargins(m_decoration.contentPadding + border - QMargins(1, 1, 1, 1));
    m_boxRow->setSpacing(8);
    if (m_decoration.leadingIcon) {
        auto* icon = new ui::IconView(*m_decoration.leadingIcon, 20, m_box);
        icon->setObjectName(QStringLiteral("fieldLeadingIcon"));
        icon->setColor(m_decoration.hintColor);
        m_boxRow->addWidget(icon, 0, Qt::AlignVCenter);
    }
    if (editor) {
        editor->setParent(m_box);
        // The decoration draws the box; the editor inside is bare.
        editor->setStyleSheet(
            QStringLiteral("background: transparent; border: none; padding: 0px; margin: 0px;"));
        // Scroll area editors bring a frame and a viewport background of their own, which would
        // cover the box painted beneath them.
        if (auto* area = qobject_cast<QAbstractScrollArea*>(editor)) {
            area->setFrameShape(QFrame::NoFrame);
            area->viewport()->setAutoFillBackground(false);
        }
        // The vertical policy stays the editor's own: a line edit keeps its one-line height while
        // a text box may grow.
        editor->setSizePolicy(QSizePolicy::Expanding, editor->sizePolicy().verticalPolicy());
        setHint(editor, m_decoration.hintText);
        if (auto* line = qobject_cast<QLineEdit*>(editor))
            alignHintWithValues(line);
        editor->installEventFilter(this);
        m_boxRow->addWidget(editor, 1);
        // Focus given to the field as a whole lands in the editor.
        setFocusProxy(editor);
    }
    if (m_decoration.trailingIcon) {
        auto* icon = new ui::IconView(*m_decoration.trailingIcon, 20, m_box);
        icon->setObjectName(QStringLiteral("fieldTrailingIcon"));
        icon->setColor(m_decoration.hintColor);
        m_boxRow->addWidget(icon, 0, Qt::AlignVCenter);
    }
    // The box takes all spare height; label and error line keep their own. While hidden, the error
    // line takes no room, so showing an error changes the layout.
    column->addWidget(m_box, 1);
    m_error = makeTextLabel(QString(), 12, 400, m_decoration.errorColor, this);
    m_error->setObjectName(QStringLiteral("fieldError"));
    m_error->setWordWrap(true);
    m_error->hide();
    column->addWidget(m_error);
}

// m_box is a direct child, so its geometry is already in the coordinates paintEvent() draws in.
QRect DecoratedField::boxRect() const {
    return m_box->geometry();
}

// An error outranks focus here, though paintEvent() still widens the border of a focused field in
// error.
QColor DecoratedField::currentBorderColor() const {
    if (hasError())
        return m_decoration.errorColor;
    return m_focused ? m_decoration.focusedBorderColor : m_decoration.borderColor;
}

// Empty text clears the error. The event filter also calls this with the unchanged text, just to
// recolour the label after a focus change.
void DecoratedField::setErrorText(const QString& text) {
    m_errorText = text;
    m_error->setText(text);
    m_error->setVisible(!text.isEmpty());
    if (m_label) {
        const QColor c = hasError()  ? m_decoration.errorColor
                         : m_focused ? m_decoration.focusedBorderColor
                                     : m_decoration.labelColor;
        // setStyleSheet() replaces the whole previous sheet, so the size is repeated here; it has
        // to match the 12 given to makeTextLabel().
        m_label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(cssColor(c)));
    }
    // The border is painted by hand, so a new colour shows only after a repaint.
    update();
}

QString DecoratedField::errorText() const {
    return m_errorText;
}

// Takes over the widget and places it last in the row, after any trailing icon. Null just removes
// the present one.
void DecoratedField::setTrailingWidget(QWidget* widget) {
    // Deferred deletion lets a replaced button finish the click handler that may have led here.
    if (m_trailing)
        m_trailing->deleteLater();
    m_trailing = widget;
    if (widget) {
        widget->setParent(m_box);
        m_boxRow->addWidget(widget, 0, Qt::AlignVCenter);
        // setParent() hides a widget, so it is shown again, even if it had been hidden on purpose
        // before.
        widget->show();
    }
}

// Only watches: the base class answers false, so the editor still receives every event.
bool DecoratedField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_editor && event->type() == QEvent::LayoutDirectionChange)
        if (auto* line = qobject_cast<QLineEdit*>(m_editor.data()))
            alignHintWithValues(line);
    if (watched == m_editor && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // Set before setErrorText(), which reads it to choose the label's colour.
        m_focused = event->type() == QEvent::FocusIn;
        setErrorText(m_errorText);
    }
    return QWidget::eventFilter(watched, event);
}

void DecoratedField::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int width = m_focused ? kFocusedBorder : kBorder;
    // A pen is centred on its path, so the box shrinks by half the width to keep the stroke
    // inside. At width 2 a box from 0 to 200 is drawn from 1 to 199, and the stroke ends exactly
    // at 0 and 200.
    const qreal inset = width / 2.0;
    const QRectF box = QRectF(boxRect()).adjusted(inset, inset, -inset, -inset);
    painter.setBrush(m_decoration.filled ? m_decoration.fillColor : QColor(0, 0, 0, 0));
    painter.setPen(QPen(currentBorderColor(), width));
    painter.drawRoundedRect(box, m_decoration.radius, m_decoration.radius);
    markOutline(painter, box, QStringLiteral("field"), currentBorderColor());
}

} // namespace tarnix
