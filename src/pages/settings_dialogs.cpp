/*
 * Builds the two choice dialogs out of painted rows and hands the picked value back through
 * UIUtils::closeDialog. The row base settles fill, frame and check mark once, at construction; the
 * derived rows then pass it a leading view and their texts through setContent. A dialog makes one
 * row per option, compares it with the current value to mark it, and connects the row's click to
 * closing with that row's value. Nothing here stores the choice: whoever opened the dialog
 * receives it and has to apply it.
 */
#include "pages/settings_dialogs.h"

#include "core/app_localizations.h"
#include "ui/app_scroll_behavior.h"
#include "ui/avatar_painter.h"
#include "ui/icon_view.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tarnix {

namespace {

QWidget* dialogTitle(const QString& text, const Theme& theme) {
    QLabel* title = makeTextLabel(text, 22, 500, theme.onSurface);
    title->setObjectName(QStringLiteral("dialogTitle"));
    return title;
}

// The button passes itself to closeDialog without a value, which is how the opener tells a cancel
// from a pick. It has no parent until the caller adds it to a layout.
QPushButton* cancelButtonFor(QWidget* dialog) {
    auto* cancel = new QPushButton(AppLocalizations::current().cancel());
    cancel->setObjectName(QStringLiteral("cancelButton"));
    outlinedButtonStyle(dialog).apply(cancel);
    QObject::connect(cancel, &QPushButton::clicked, cancel, [cancel] { UIUtils::closeDialog(cancel); });
    return cancel;
}

} // namespace

// The script takes no part in the match, so zh/CN with a script and zh/CN without one count as the
// same row. The current locale is rebuilt through the constructor because its fields are open to
// assignment and may hold a code that was never replaced.
bool isLanguageSelected(const LanguageEntry& entry, const LocaleId& current) {
    const LocaleId canonical(current.language, current.country, current.script);
    return entry.locale.language == canonical.language && entry.locale.country == canonical.country;
}

SettingsOptionRow::SettingsOptionRow(bool selected, const Theme& theme, QWidget* parent)
    : QAbstractButton(parent)
    , m_selected(selected) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // An unselected row keeps invalid colours and a null check mark, so paintEvent and setContent
    // both test before they use them.
    if (selected) {
        m_fill = theme.isDark() ? withAlpha(kAccentBlue, 0.2) : withAlpha(theme.primary, 0.08);
        m_border = withAlpha(theme.primary, theme.isDark() ? 0.5 : 0.3);
        m_check = new ui::IconView(ui::Icon::Check, 20);
        m_check->setObjectName(QStringLiteral("checkMark"));
        m_check->setColor(theme.isDark() ? theme.onSurface : theme.primary);
    }
}

// To be called once by each derived constructor: a widget takes a single layout. The check mark
// also gets its parent here, since the base constructor makes it without one.
void SettingsOptionRow::setContent(QWidget* leading, QWidget* texts) {
    auto* row = new QHBoxLayout(this);
    // 3 above and below the box, 16 inside at the sides and 10 above and below.
    row->setContentsMargins(16, 13, 16, 13);
    row->setSpacing(12);
    row->addWidget(leading, 0, Qt::AlignVCenter);
    // The stretch gives the texts all spare width, which pushes the check mark to the far end of
    // the row.
    row->addWidget(texts, 1, Qt::AlignVCenter);
    if (m_check)
        row->addWidget(m_check, 0, Qt::AlignVCenter);
}

QSize SettingsOptionRow::sizeHint() const {
    return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint();
}

void SettingsOptionRow::paintEvent(QPaintEvent*) {
    clearMarks();
    if (!m_selected)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half pixel puts the 1-pixel pen on whole pixels. In a row 66 high the box runs from 3.5
    // to 62.5, so its frame covers 3 to 63 and neighbouring boxes stay 6 apart although the rows
    // touch.
    const QRectF box = QRectF(rect()).adjusted(0.5, 3.5, -0.5, -3.5);
    p.setPen(QPen(m_border, 1));
    p.setBrush(m_fill);
    p.drawRoundedRect(box, 8, 8);
    // The check mark says which row is chosen; the box only stands behind it.
    markSurface(p, box);
}

LanguageOptionRow::LanguageOptionRow(const LanguageEntry& entry, bool selected, const Theme& theme,
                                     QWidget* parent)
    : SettingsOptionRow(selected, theme, parent)
    , m_locale(entry.locale)
    , m_flagCountry(entry.locale.country.isEmpty() ? QStringLiteral("US") : entry.locale.country) {
    setObjectName(QStringLiteral("language_") + entry.locale.text());
    // The picture is larger than the circle by its shadows: the view draws them over the row.
    auto* flag = new ui::AvatarView(ui::flagSpec(m_flagCountry), 36);
    flag->setObjectName(QStringLiteral("flag"));
    auto* texts = new QWidget;
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    m_native = makeTextLabel(entry.nativeName, 16, 500, theme.onSurface);
    m_english = makeTextLabel(entry.englishName, 14, 400, bodySmallColor(theme));
    // Names in their own scripts: each at the start of the dialog's reading direction.
    alignToReadingStart(m_native);
    alignToReadingStart(m_english);
    column->addWidget(m_native);
    column->addWidget(m_english);
    setContent(flag, texts);
    // The names are child labels and the button has no text of its own, so a screen reader needs
    // the name set here.
    setAccessibleName(entry.nativeName);
}

ThemeOptionRow::ThemeOptionRow(ThemeMode mode, const QString& label, ui::Icon icon, bool selected,
                               const Theme& theme, QWidget* parent)
    : SettingsOptionRow(selected, theme, parent)
    , m_mode(mode) {
    // The mode's number serves both here and as the dialog's answer, so reordering ThemeMode
    // changes the row names and the returned values together.
    setObjectName(QStringLiteral("theme_") + QString::number(int(mode)));
    auto* iconView = new ui::IconView(icon, 30);
    iconView->setColor(theme.onSurface);
    m_label = makeTextLabel(label, 16, 400, theme.onSurface);
    alignToReadingStart(m_label);
    setContent(iconView, m_label);
    setAccessibleName(label);
}

LanguageDialog::LanguageDialog(const LocaleId& current, const Theme& theme, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("languageDialogContent"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    column->addWidget(dialogTitle(AppLocalizations::current().language(), theme));

    auto* listBody = new QWidget;
    auto* rows = new QVBoxLayout(listBody);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // Each row copies its entry's locale, so the click handler reads it from the row and does not
    // depend on the loop variable. m_rows only lists the rows; listBody owns them.
    for (const LanguageEntry& entry : SupportedLanguages::all()) {
        auto* row = new LanguageOptionRow(entry, isLanguageSelected(entry, current), theme);
        connect(row, &QAbstractButton::clicked, row,
                [row] { UIUtils::closeDialog(row, QVariant(row->locale().text())); });
        rows->addWidget(row);
        m_rows << row;
    }
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("languageList"));
    m_scroll->setWidget(listBody);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The starting height, kept until the page calls setFixedListHeight. A fixed height makes a
    // long list scroll inside the dialog and leaves the cancel button in view.
    m_scroll->setFixedHeight(410);
    // The rows sit on the dialog's own background, and the list scrolls by dragging as well.
    m_scroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, which switches the background fill of its widget on.
    listBody->setAutoFillBackground(false);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    AppScrollBehavior::apply(m_scroll);
    column->addWidget(m_scroll);

    m_cancel = cancelButtonFor(this);
    column->addWidget(m_cancel, 0, Qt::AlignRight);
}

// Zero or a negative height is ignored and the list keeps the height it had, 410 at first.
void LanguageDialog::setFixedListHeight(int height) {
    if (height > 0)
        m_scroll->setFixedHeight(height);
}

ThemeDialog::ThemeDialog(ThemeMode current, const Theme& theme, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("themeDialogContent"));
    const AppLocalizations& t = AppLocalizations::current();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 16);
    column->setSpacing(12);
    column->addWidget(dialogTitle(t.theme(), theme));
    // The table fixes the order of the rows. Its labels are read in the language in force when the
    // dialog is built.
    const struct {
        ThemeMode mode;
        QString label;
        ui::Icon icon;
    } options[] = {
        {ThemeMode::System, t.systemTheme(), ui::Icon::ThemeSystem},
        {ThemeMode::Light, t.lightTheme(), ui::Icon::ThemeLight},
        {ThemeMode::Dark, t.darkTheme(), ui::Icon::ThemeDark},
    };
    auto* rows = new QVBoxLayout;
    rows->setSpacing(0);
    for (const auto& o : options) {
        auto* row = new ThemeOptionRow(o.mode, o.label, o.icon, o.mode == current, theme);
        // The answer is the mode as an int, so the opener has to turn it back into a ThemeMode.
        connect(row, &QAbstractButton::clicked, row,
                [row] { UIUtils::closeDialog(row, QVariant(int(row->mode()))); });
        rows->addWidget(row);
        m_rows << row;
    }
    column->addLayout(rows);
    m_cancel = cancelButtonFor(this);
    column->addWidget(m_cancel, 0, Qt::AlignRight);
}

} // namespace tarnix
