/*
 * Shows the chosen fragment preset as a settings row and lets the user pick another from a bottom
 * sheet. A tap or key press on the row opens the sheet, unless a connection is up, when a toast
 * asks to disconnect first. Each card closes the sheet with its preset id, the waiting coroutine
 * receives that id, and the row stores it before showing it. The row is redrawn from two things,
 * the selected id and the connection state, through a single refresh that also runs when the
 * connection or the look changes.
 */
#include "pages/fragment_selector.h"

#include "core/app_localizations.h"
#include "core/preferences_store.h"
#include "core/tagged_log.h"
#include "engine/connection_provider.h"
#include "engine/fragment_config.h"
#include "ui/icon_view.h"
#include "ui/look_follower.h"
#include "ui/painted_marks.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace tarnix {

namespace {
const TaggedLog& log() {
    static const TaggedLog l(QStringLiteral("FragmentSelector"));
    return l;
}

constexpr std::chrono::milliseconds kChosenToast{3000};

// No id, an id that names no preset and a preset whose enabled flag is off all give null, so
// callers have one case for "nothing active".
const FragmentPreset* enabledPreset(const std::optional<QString>& id) {
    const FragmentPreset* p = id ? findFragmentPreset(*id) : nullptr;
    return p && p->enabled ? p : nullptr;
}

// The one colour for the row's icon, title and subtitle while a connection blocks the choice.
QColor greyed(const Theme& theme) {
    return withAlpha(theme.onSurface, 0.38);
}
} // namespace

// Gives icon and accent for an id. Any id not listed gets the grey look of the last line, so a
// card can be built for an unknown one too.
FragmentPresetLook fragmentPresetLook(const QString& id) {
    if (id == QLatin1String("standard"))
        return {ui::Icon::FragmentStandard, kAccentBlue};
    if (id == QLatin1String("aggressive"))
        return {ui::Icon::FragmentAggressive, kWarningOrange};
    if (id == QLatin1String("severe"))
        return {ui::Icon::FragmentSevere, kAlertRed};
    if (id == QLatin1String("tcp_mode"))
        return {ui::Icon::FragmentTcpMode, kTcpModePurple};
    return {ui::Icon::FragmentDisabled, kIdleGrey};
}

// An active preset adds its translated name in brackets to the title and sets the last field,
// highlighted, from which refresh() takes the green colour and the heavier subtitle.
FragmentTileTexts fragmentTileTexts(const std::optional<QString>& selected, const AppLocalizations& texts) {
    const QString settings = texts.fragmentSettings();
    if (const FragmentPreset* p = enabledPreset(selected))
        return {settings + QStringLiteral(" (") + presetDisplayName(texts, QLatin1String(p->name)) +
                    QLatin1Char(')'),
                texts.fragmentDisabled(), true};
    return {settings, texts.fragmentEnabled(), false};
}

// ---- card

FragmentPresetCard::FragmentPresetCard(const QString& id, bool selected, const Theme& theme, QWidget* parent)
    : QAbstractButton(parent)
    , m_id(id)
    , m_selected(selected)
    , m_accent(fragmentPresetLook(id).accent) {
    setObjectName(QStringLiteral("fragmentCard_") + id);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    const AppLocalizations& t = AppLocalizations::current();
    // Null for an unknown id; the card then shows the bare id as its title and an empty
    // description.
    const FragmentPreset* preset = findFragmentPreset(id);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    auto* badge = new QWidget(this);
    badge->setFixedSize(48, 48);
    badge->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 12px;").arg(cssColor(withAlpha(m_accent, 0.15))));
    auto* badgeLayout = new QHBoxLayout(badge);
    badgeLayout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new ui::IconView(fragmentPresetLook(id).icon, 26, badge);
    // The icon lies on two layers of its own accent: the card's fill, 0.15 when selected and 0.1
    // otherwise, and the badge's 0.15. These numbers repeat those in paintEvent() and in the badge
    // style above, so a change there has to be made here as well.
    icon->setColor(iconOnOwnTints(m_accent, {selected ? 0.15 : 0.1, 0.15}, theme));
    badgeLayout->addWidget(icon, 0, Qt::AlignCenter);
    row->addWidget(badge, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = makeTextLabel(preset ? presetDisplayName(t, QLatin1String(preset->name)) : id, 16,
                            selected ? 700 : 600, theme.onSurface, this);
    m_title->setObjectName(QStringLiteral("fragmentCardTitle"));
    auto* description =
        makeTextLabel(preset ? presetDisplayName(t, QLatin1String(preset->description)) : QString(), 14, 400,
                      hintColor(theme), this);
    description->setObjectName(QStringLiteral("fragmentCardDescription"));
    description->setWordWrap(true);
    texts->addWidget(m_title);
    texts->addWidget(description);
    row->addLayout(texts, 1);
    // Only the selected card has a check mark; on the others m_check is not set here. It sits
    // directly on the card, outside the badge, so a single tint of 0.15 counts for its colour.
    if (selected) {
        m_check = new ui::IconView(ui::Icon::CheckCircle, 24, this);
        m_check->setObjectName(QStringLiteral("fragmentCardCheck"));
        m_check->setColor(iconOnOwnTints(m_accent, {0.15}, theme));
        row->addWidget(m_check, 0, Qt::AlignVCenter);
    }
}

// The vertical size policy is Fixed, so this height is the one the card gets: 72 at least, more
// when the texts need it. A layout asking for 60 gives 72, one asking for 90 gives 90.
QSize FragmentPresetCard::sizeHint() const {
    return QSize(360, qMax(72, layout()->sizeHint().height()));
}

void FragmentPresetCard::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal width = m_selected ? 2.0 : 1.0;
    // A pen draws half its width to each side of the line. Moving the box in by that half, 1 for
    // the selected card and 0.5 for the others, keeps the whole border inside the widget, where it
    // would otherwise be cut off.
    const QRectF box = QRectF(rect()).adjusted(width / 2, width / 2, -width / 2, -width / 2);
    painter.setPen(QPen(withAlpha(m_accent, m_selected ? 0.5 : 0.3), width));
    // Pressed is tested first, so a held card shows 0.2 whether or not it is the selected one.
    painter.setBrush(withAlpha(m_accent, isDown() ? 0.2 : m_selected ? 0.15 : 0.1));
    painter.drawRoundedRect(box, 12, 12);
    // A tinted card named by its texts; the chosen one carries the check mark.
    markSurface(painter, box);
}

// ---- sheet

FragmentPickerSheet::FragmentPickerSheet(const std::optional<QString>& selected, const Theme& theme,
                                         QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("fragmentPicker"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(10);
    auto* handle = new QWidget(this);
    handle->setFixedSize(40, 4);
    handle->setStyleSheet(
        QStringLiteral("background: %1; border-radius: 2px;").arg(cssColor(hintColor(theme))));
    column->addWidget(handle, 0, Qt::AlignHCenter);
    auto* title =
        makeTextLabel(AppLocalizations::current().fragmentSettings(), 22, 700, theme.onSurface, this);
    title->setObjectName(QStringLiteral("fragmentPickerTitle"));
    column->addWidget(title);
    // Lists every preset in the order of the table, without looking at the enabled flag, so the
    // choice that turns fragmenting off can be picked like the others.
    for (const FragmentPreset& p : fragmentPresets()) {
        const QString id = QLatin1String(p.id);
        // With no stored preset the optional is empty and equals no id, so no card is marked.
        auto* card = new FragmentPresetCard(id, selected == id, theme, this);
        // The id is captured by value because it lives for one turn of the loop only. It becomes
        // the result that showPresetPicker() is waiting for.
        connect(card, &QAbstractButton::clicked, card, [card, id] { UIUtils::closeDialog(card, id); });
        column->addWidget(card);
    }
    column->addSpacing(8);
}

// The cards still belong to the sheet, so the pointers are good only as long as it exists.
QList<FragmentPresetCard*> FragmentPickerSheet::cards() const {
    return findChildren<FragmentPresetCard*>();
}

// ---- row

FragmentSelector::FragmentSelector(ConnectionProvider& connection, PreferencesStore* store, QWidget* parent)
    : QWidget(parent)
    , m_connection(&connection)
    , m_store(store) {
    setObjectName(QStringLiteral("fragmentSelector"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(16);
    m_icon = new ui::IconView(ui::Icon::ForwardArrow, 24, this);
    m_icon->setObjectName(QStringLiteral("fragmentSelectorIcon"));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("fragmentSelectorTitle"));
    // Plain text keeps Qt from guessing a format, so a character such as "<" in a text is shown
    // and not read as markup.
    m_title->setTextFormat(Qt::PlainText);
    m_subtitle = new QLabel(this);
    m_subtitle->setObjectName(QStringLiteral("fragmentSelectorSubtitle"));
    m_subtitle->setTextFormat(Qt::PlainText);
    m_subtitle->setWordWrap(true);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    // The forward arrow after the texts, as on the other rows that open something.
    row->addLayout(texts, 1);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    // Greying depends on the connection, so each change of it redraws the row.
    connect(&connection, &ConnectionProvider::changed, this, &FragmentSelector::refresh);
    followLook(this, [this] { refresh(); });
    // Comes last because it ends in refresh(), which writes to the icon and both labels made
    // above.
    loadSelectedPreset();
}

// Resolved at each call, so a row made without a store uses the shared one.
PreferencesStore& FragmentSelector::store() const {
    return m_store ? *m_store : PreferencesStore::instance();
}

// Reads the stored choice and redraws. With nothing stored m_selected stays empty, and the row
// shows the plain title without a preset name.
void FragmentSelector::loadSelectedPreset() {
    // The store answers from memory, so the row never shows an empty loading state.
    m_selected = FragmentConfig(store()).readSelectedPreset();
    log().info(QStringLiteral("Fragment当前预设: ") + m_selected.value_or(QStringLiteral("未配置")));
    refresh();
}

// Sets everything that can change from m_selected and the connection state, so it can be called at
// any time and repeatedly. Code that changes m_selected must call it afterwards.
void FragmentSelector::refresh() {
    const Theme& theme = UIUtils::theme(this);
    const FragmentTileTexts texts = fragmentTileTexts(m_selected, AppLocalizations::current());
    m_greyed = m_connection && m_connection->isConnected();
    setProperty(ui::PaintedMarks::kDimmedProperty, m_greyed);
    const QColor text = m_greyed ? greyed(theme) : theme.onSurface;
    // Greyed wins over highlighted: with an active preset the subtitle is green while disconnected
    // and grey while connected.
    const QColor sub = m_greyed ? greyed(theme) : texts.highlighted ? kSuccessGreen : bodySmallColor(theme);
    m_icon->setColor(m_greyed ? greyed(theme) : theme.onSurfaceVariant);
    m_title->setText(texts.title);
    m_title->setStyleSheet(QStringLiteral("font-size: 16px; color: %1;").arg(cssColor(text)));
    m_subtitle->setText(texts.subtitle);
    // Each arg() fills the lowest placeholder left, so the weight must come before the colour.
    m_subtitle->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: %1; color: %2;")
                                  .arg(texts.highlighted ? 500 : 400)
                                  .arg(cssColor(sub)));
    update();
}

// Asks the connection itself and not m_greyed, so the answer is the state at the moment of the
// tap. The task of the picker is dropped; it runs on by itself until the sheet closes.
void FragmentSelector::tap() {
    if (m_connection && m_connection->isConnected()) {
        UIUtils::showToast(this, AppLocalizations::current().disconnectVpnFirst(), kWarningOrange);
        return;
    }
    showPresetPicker();
}

QCoro::Task<void> FragmentSelector::showPresetPicker() {
    // The row may be destroyed while the sheet is open; this pointer then turns null and the code
    // after the wait must not touch any member.
    QPointer<FragmentSelector> self(this);
    auto* sheet = new FragmentPickerSheet(m_selected, UIUtils::theme(this));
    // Named, not inside the co_await: see CONTRIBUTING.md, "Awaiting and stopping".
    SheetOptions options{.name = QStringLiteral("fragmentSheet")};
    QCoro::Task<QVariant> showing = UIUtils::showBottomSheet(this, sheet, std::move(options));
    const QVariant chosen = co_await std::move(showing);
    // An invalid variant means the sheet closed without a choice, which leaves the preset as it
    // was.
    if (!self || !chosen.isValid())
        co_return;
    QCoro::Task<void> choosing = onPresetChosen(chosen.toString());
    co_await std::move(choosing);
}

// The id is taken by value, so the coroutine owns a copy in its frame and does not depend on the
// caller's string.
QCoro::Task<void> FragmentSelector::onPresetChosen(QString id) {
    // The sheet has closed with the choice by now.
    if (m_selected == id)
        co_return;
    // Stored first and taken into m_selected only after success, so a failed write leaves the row
    // showing the old preset.
    const bool ok = FragmentConfig(store()).savePreset(id);
    if (!UIUtils::isMounted(this))
        co_return;
    const AppLocalizations& t = AppLocalizations::current();
    if (!ok) {
        UIUtils::showToast(this, t.operationFailed(), kFailureRed);
        co_return;
    }
    m_selected = id;
    refresh();
    const FragmentPreset* preset = findFragmentPreset(id);
    // An id without a preset gives an empty name after the colon instead of a null access.
    UIUtils::showToast(this,
                       t.fragmentSettings() + QStringLiteral(": ") +
                           presetDisplayName(t, QLatin1String(preset ? preset->name : "")),
                       kSuccessGreen, kChosenToast);
}

void FragmentSelector::mouseReleaseEvent(QMouseEvent* event) {
    // Acts on release and only inside the row, so a press can be called off by dragging away
    // before letting go.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
    QWidget::mouseReleaseEvent(event);
}

void FragmentSelector::keyPressEvent(QKeyEvent* event) {
    // Return is the main key and Enter the one on the number pad. Handled keys end here; all
    // others go to the base class, which ignores them so that the parent widget can react.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        tap();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace tarnix
