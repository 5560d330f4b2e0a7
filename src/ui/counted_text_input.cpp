/*
 * A multi-line text box that filters and limits what the user enters, with a character counter and
 * a clear button laid over it. Typed keys, pasted text and input method commits all pass through
 * filtered(), which unifies line ends, keeps what the allowed pattern matches and cuts the rest to
 * the room left. Text set from code goes around that filter. Each change of the editor's text
 * leads to refresh(), which updates the counter and the button, places both again and passes the
 * signal on.
 */
#include "ui/counted_text_input.h"

#include "core/app_localizations.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

namespace tarnix {
namespace {

// The first n characters, never cutting a surrogate pair in two.
QString leftCharacters(const QString& text, int n) {
    int units = 0;
    int chars = 0;
    while (units < text.size() && chars < n) {
        // Take "a", a surrogate pair and "b" with n = 2: units goes from 0 to 1 to 3, and the
        // result is "a" with the whole pair.
        units += (text.at(units).isHighSurrogate() && units + 1 < text.size()) ? 2 : 1;
        ++chars;
    }
    return text.left(units);
}

// Backspace, Escape and similar keys carry control characters as their text; refusing those leaves
// the keys to the base class. Surrogates are let through because half a pair does not count as
// printable on its own.
bool isTypedText(const QString& text) {
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (!c.isPrint() && !c.isSurrogate())
            return false;
    return true;
}

} // namespace

// ---- FilteredPlainTextEdit

FilteredPlainTextEdit::FilteredPlainTextEdit(QRegularExpression allow, int maxLength, QWidget* parent)
    : QPlainTextEdit(parent)
    , m_allow(std::move(allow))
    , m_maxLength(maxLength) {
    setObjectName(QStringLiteral("countedTextEditor"));
    // Pasted links and configurations: no corrections, no suggestions.
    setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
    // Tab moves on to the next widget and so does not enter a tab character.
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

// Counts a surrogate pair once, by its high half, so the counter and the limit agree with
// leftCharacters.
int FilteredPlainTextEdit::characterCount(const QString& text) {
    int n = 0;
    for (QChar c : text)
        if (!c.isLowSurrogate())
            ++n;
    return n;
}

QString FilteredPlainTextEdit::filtered(const QString& inserted) const {
    QString text = inserted;
    // The pair must be replaced before the single "\r", or each "\r\n" would turn into two line
    // breaks.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    QString kept;
    // An empty or invalid pattern lets all text through. Otherwise the matches are joined and the
    // text between them is dropped: with [a-z]+, "ab1c" becomes "abc".
    if (m_allow.isValid() && !m_allow.pattern().isEmpty()) {
        kept.reserve(text.size());
        // globalMatch steps past empty matches, so this ends after at most one step per character.
        QRegularExpressionMatchIterator it = m_allow.globalMatch(text);
        while (it.hasNext())
            kept += it.next().captured(0);
    } else {
        kept = text;
    }
    const QTextCursor cursor = textCursor();
    const int current = characterCount(toPlainText());
    // The selection is about to be replaced, so its characters count as free. With a limit of 10,
    // a full text and 3 characters selected, the room is 10 - (10 - 3) = 3. The lower bound of 0
    // covers a text already over the limit, which setText can produce.
    const int replaced = characterCount(cursor.selectedText());
    const int room = std::max(0, m_maxLength - (current - replaced));
    return leftCharacters(kept, room);
}

void FilteredPlainTextEdit::insertFiltered(const QString& text) {
    const QString kept = filtered(text);
    // A rejected character leaves everything as it was, a selection included.
    if (kept.isEmpty())
        return;
    // insertText replaces the selection that filtered() allowed for. textCursor() returns a copy,
    // so the moved cursor has to be set back.
    QTextCursor cursor = textCursor();
    cursor.insertText(kept);
    setTextCursor(cursor);
    ensureCursorVisible();
}

void FilteredPlainTextEdit::keyPressEvent(QKeyEvent* event) {
    // Enter carries a control character as its text, so isTypedText would send it to the base
    // class, past the filter. Here it obeys the pattern and the limit like any other input. Shift
    // is not among the excluded modifiers, so Shift+Enter also gives a plain line break.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (!(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))) {
            insertFiltered(QStringLiteral("\n"));
            event->accept();
            return;
        }
    }
    // Shortcuts such as Ctrl+V must reach the base class even when the key has a printable text.
    const bool command = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if (!command && isTypedText(event->text())) {
        insertFiltered(event->text());
        event->accept();
        return;
    }
    // Navigation, deletion, undo, and paste (which arrives through insertFromMimeData).
    QPlainTextEdit::keyPressEvent(event);
}

void FilteredPlainTextEdit::inputMethodEvent(QInputMethodEvent* event) {
    // Text still being composed is not part of the document yet, so it passes unfiltered; the
    // filter applies once it is committed.
    if (event->commitString().isEmpty()) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    // The event is rebuilt with the same composition text, attributes and replacement range, so
    // only the committed text differs.
    QInputMethodEvent filteredEvent(event->preeditString(), event->attributes());
    filteredEvent.setCommitString(filtered(event->commitString()), event->replacementStart(),
                                  event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&filteredEvent);
}

bool FilteredPlainTextEdit::canInsertFromMimeData(const QMimeData* source) const {
    return source && source->hasText();
}

// The base class calls this for both paste and drop, so neither gets around the filter.
void FilteredPlainTextEdit::insertFromMimeData(const QMimeData* source) {
    if (source && source->hasText())
        insertFiltered(source->text());
}

// ---- CountedTextInput

CountedTextInput::CountedTextInput(const QString& hint, QRegularExpression allow, QWidget* parent)
    : QWidget(parent)
    , m_editor(new FilteredPlainTextEdit(std::move(allow), kMaxLength)) {
    setObjectName(QStringLiteral("countedTextInput"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    const Theme& theme = themeOf(parent ? parent : this);
    InputDecoration decoration = fieldDecoration(parent ? parent : this, {.label = QString(), .hint = hint});
    decoration.counterText = QString();
    decoration.contentPadding = QMargins(12, 12, 12, 12);
    m_field = new DecoratedField(decoration, m_editor, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_field);

    const QColor badge = theme.isDark() ? withAlpha(kInkGrey, 0.9) : withAlpha(Qt::white, 0.9);
    m_clear = new QPushButton(AppLocalizations::current().clear(), this);
    m_clear->setObjectName(QStringLiteral("clearButton"));
    ButtonStyle cs = outlinedButtonStyle(this);
    cs.background = badge;
    cs.foreground = theme.primary;
    cs.border = withAlpha(dividerColor(theme), 0.3);
    cs.minimumSize = QSize(48, 28);
    cs.fontPixelSize = 16;
    cs.paddingH = 8;
    cs.apply(m_clear);
    m_clear->setFocusPolicy(Qt::TabFocus);
    connect(m_clear, &QPushButton::clicked, this, [this] {
        // Clearing emits textChanged, so refresh() hides this button; the focus then goes to the
        // editor, ready for new text.
        m_editor->clear();
        m_editor->setFocus();
    });

    m_counter = new QLabel(this);
    m_counter->setObjectName(QStringLiteral("characterCounter"));
    m_counter->setTextFormat(Qt::PlainText);
    m_counter->setStyleSheet(QStringLiteral("QLabel { background-color: %1; color: %2; border-radius: 4px;"
                                            " padding: 2px 6px; font-size: 12px; }")
                                 .arg(cssColor(badge), cssColor(bodySmallColor(theme))));
    connect(m_editor, &QPlainTextEdit::textChanged, this, &CountedTextInput::refresh);
    // The box gets its size from the field's own layout, which may settle after this widget's.
    m_field->box()->installEventFilter(this);
    // Needs the field, button and counter to exist. It shows the count of 0 and hides the clear
    // button; the signal it emits comes before any caller can have connected.
    refresh();
}

QString CountedTextInput::text() const {
    return m_editor->toPlainText();
}

// The text is taken whole, so the counter can show more than the limit. Setting it also clears the
// undo history.
void CountedTextInput::setText(const QString& text) {
    m_editor->setPlainText(text);
}

void CountedTextInput::refresh() {
    const QString now = text();
    m_counter->setText(
        QStringLiteral("%1/%2").arg(FilteredPlainTextEdit::characterCount(now)).arg(kMaxLength));
    m_clear->setVisible(!now.isEmpty());
    // Comes after the new count is set, because the counter's width depends on its digits.
    placeOverlays();
    Q_EMIT textChanged(now);
}

void CountedTextInput::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeOverlays();
}

bool CountedTextInput::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_field->box() && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        placeOverlays();
    // The event is only observed; the base class decides its result, so the box still handles its
    // own resize.
    return QWidget::eventFilter(watched, event);
}

void CountedTextInput::placeOverlays() {
    // Over the field's box, 8 from its right edge, in every direction of text.
    const QRect box = m_field->boxRect().translated(m_field->pos());
    m_clear->adjustSize();
    // QRect::right() is the last pixel inside the box, hence the + 1. With a box from 0 of width
    // 300 and a button 48 wide, x is 299 + 1 - 8 - 48 = 244, and the button ends 8 short of the
    // edge.
    m_clear->move(box.right() + 1 - 8 - m_clear->width(), box.top() + 8);
    m_clear->raise();
    m_counter->adjustSize();
    m_counter->move(box.right() + 1 - 8 - m_counter->width(), box.bottom() + 1 - 8 - m_counter->height());
    m_counter->raise();
}

} // namespace tarnix
