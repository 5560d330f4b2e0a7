/*
 * Draws the settings list and keeps it in step with SettingsPageState, which holds the values and
 * carries out the actions. rebuild() makes a complete new body, wires its rows to the state, swaps
 * it into the scroll area and ends with refresh(), which writes the current values into the rows
 * that exist. A change in the state leads to refresh() alone, while a new theme or language queues
 * a rebuild, because the rows take their colours and texts when they are made. The body is built
 * in the constructor and again at the first show, and only then is the state initialised. Switch
 * rows move at once when tapped and are put back with resync() if the state does not follow;
 * blocked rows look disabled but still report taps.
 */
#include "pages/settings_page.h"

#include "core/app_localizations.h"
#include "core/app_version.h"
#include "core/locale_provider.h"
#include "engine/connection_provider.h"
#include "pages/fragment_selector.h"
#include "ui/confirm_dialog.h"
#include "ui/icon_font.h"
#include "ui/icon_view.h"
#include "ui/look_follower.h"
#include "ui/painted_marks.h"
#include "ui/palette.h"
#include "ui/providers.h"
#include "ui/shared_widgets.h"
#include "ui/theme_provider.h"
#include "ui/ui_utils.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace tarnix {

namespace {

QColor disabledColorOf(const Theme& theme) {
    return withAlpha(theme.onSurface, 0.38);
}

// The call replaces the label's whole style sheet, so size and weight have to be given again with
// every change of colour or the label loses them.
void setLabelStyle(QLabel* label, const QColor& color, int pixelSize, int weight) {
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
                             .arg(cssColor(color))
                             .arg(pixelSize)
                             .arg(weight));
}

// Wide enough for the whole label (the style sheet's font), the icon and the room on both sides.
void fitToText(QPushButton* button, int iconWidth) {
    // The style sheet's font reaches the widget only when it is polished; measured earlier, the
    // text would be taken in the default font. A text of 70 with 22 for the icon gives 70 + 22 +
    // 28 = 120.
    button->ensurePolished();
    const int text = button->fontMetrics().horizontalAdvance(button->text());
    button->setMinimumWidth(text + iconWidth + 2 * 14);
}

// The height of a row of two texts beside a trailing view of this width, at a given row width:
// margins 16 at the sides and 8 above and below, 16 between the texts and the trailing view.
int textRowHeight(const QLabel* title, const QLabel* subtitle, int trailingWidth, int trailingHeight,
                  int width) {
    // At a row width of 360 with a trailing view of 24 the texts get 360 - 32 - 16 - 24 = 288. The
    // floor of 40 keeps a very narrow row from asking the labels for a zero or negative width.
    const int textWidth = std::max(40, width - 32 - 16 - trailingWidth);
    const auto height = [textWidth](const QLabel* l) {
        // A label without word wrap has no height for a width, so -1 sends it to its size hint.
        const int h = l->wordWrap() ? l->heightForWidth(textWidth) : -1;
        return h >= 0 ? h : l->sizeHint().height();
    };
    const int texts = height(title) + height(subtitle);
    // The taller side decides: texts of 22 and 38 beside a view of 24 give 60 + 16 = 76.
    return std::max(texts, trailingHeight) + 16;
}

// A wrapped subtitle keeps the lines it needs at the row's width.
void reserveSubtitle(QLabel* subtitle, int trailingWidth, int width) {
    // Has to stay the same sum as in textRowHeight, or the subtitle would wrap at another width
    // than the one the row's height was worked out for.
    const int textWidth = std::max(40, width - 32 - 16 - trailingWidth);
    const int h = subtitle->heightForWidth(textWidth);
    // The test is for a different height and not for a greater one, so the reserved room shrinks
    // again when the row widens and the text needs fewer lines.
    if (h > 0 && subtitle->minimumHeight() != h)
        subtitle->setMinimumHeight(h);
}

QLabel* sectionHeader(const QString& text, const Theme& theme) {
    QLabel* label = makeTextLabel(text, 18, 700, theme.onSurface);
    label->setContentsMargins(16, 8, 16, 8);
    return label;
}

} // namespace

// ---- ToggleSwitch ------------------------------------------------------------------------------

namespace {

// Off, the track still shows the control: 3:1 on whatever a switch sits on (a card, the page's
// own background, a field's fill).
QColor offTrackColor(const Theme& theme) {
    // The track colour is carried through the loop: each background starts from the colour the
    // ones before it settled on, not from the grey.
    QColor track = theme.isDark() ? kDarkOffTrack : kQuietGrey;
    for (const QColor& behind : {theme.card, theme.pageBackground, theme.inputFill})
        track = legibleOn(track, behind, 3.0);
    return track;
}

} // namespace

// The colours are taken once from the theme. A switch does not follow a later theme by itself; the
// page makes a new one in rebuild().
ToggleSwitch::ToggleSwitch(const Theme& theme, QWidget* parent)
    : QAbstractButton(parent)
    , m_onColor(theme.primary)
    , m_offTrack(offTrackColor(theme))
    , m_knob(Qt::white)
    , m_disabled(disabledColorOf(theme)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
}

// Only changes the picture and the spoken state and emits nothing, so code can set the switch
// without setting off the owner's callback. A click does not move the switch either: its owner
// answers clicked and calls this.
void ToggleSwitch::setOn(bool on) {
    if (m_on == on)
        return;
    m_on = on;
    setAccessibleDescription(on ? QStringLiteral("on") : QStringLiteral("off"));
    update();
}

// Gives the look of a disabled switch while it goes on receiving clicks, which its owner needs to
// tell the user why nothing moved.
void ToggleSwitch::setDimmed(bool dimmed) {
    if (m_dimmed == dimmed)
        return;
    m_dimmed = dimmed;
    setProperty(ui::PaintedMarks::kDimmedProperty, dimmed);
    setCursor(dimmed ? Qt::ForbiddenCursor : Qt::PointingHandCursor);
    update();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    clearMarks();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(2, 4, -2, -4);
    // A disabled or dimmed switch has the same track colour on and off, so the position of the
    // knob is what still shows the value.
    const bool disabledLook = !isEnabled() || m_dimmed;
    QColor fill = m_on ? m_onColor : m_offTrack;
    if (disabledLook)
        fill = m_disabled;
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    markOutline(p, track, QStringLiteral("track"), fill);
    // The knob keeps 2 pixels of track around it. In a widget of 52 by 32 the track is 48 by 24
    // and the knob 20 wide; left to right it starts at x = 4 when off and at 50 - 2 - 20 = 28 when
    // on.
    const qreal d = track.height() - 4;
    // The knob sits at the end that means "on", also right to left.
    const bool atEnd = (layoutDirection() == Qt::RightToLeft) ? !m_on : m_on;
    const qreal x = atEnd ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(disabledLook ? m_knob.darker(110) : m_knob);
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
}

// ---- SwitchSettingTile -------------------------------------------------------------------------

SwitchSettingTile::SwitchSettingTile(const QString& title, const QString& subtitle, bool value,
                                     OnChanged onChanged, const Theme& theme, QWidget* parent)
    : QWidget(parent)
    , m_titleColor(theme.onSurface)
    , m_textColor(bodySmallColor(theme))
    , m_disabledColor(disabledColorOf(theme))
    , m_onChanged(std::move(onChanged))
    , m_rowValue(value)
    , m_displayed(value) {
    // With a fixed vertical policy the column gives the row the height of its size hint, which
    // sizeHint() works out from the width.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    m_title = makeTextLabel(title, 16, 400, m_titleColor);
    m_title->setObjectName(QStringLiteral("switchTitle"));
    m_subtitle = makeTextLabel(subtitle, 14, 400, m_textColor);
    m_subtitle->setObjectName(QStringLiteral("switchSubtitle"));
    m_subtitle->setWordWrap(true);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    m_switch = new ToggleSwitch(theme);
    m_switch->setObjectName(QStringLiteral("switch"));
    m_switch->setAccessibleName(title);
    m_switch->setOn(value);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    // clicked comes from a press and not from setOn(), so values written by the page never run the
    // callback.
    connect(m_switch, &QAbstractButton::clicked, this, &SwitchSettingTile::flip);
}

int SwitchSettingTile::heightForWidth(int width) const {
    return textRowHeight(m_title, m_subtitle, m_switch->width(), m_switch->height(), width);
}

// The height depends on a width the hint cannot know beforehand, so it uses the width the row has
// now and the natural one only when that is zero. resizeEvent corrects the height once the real
// width is there.
QSize SwitchSettingTile::sizeHint() const {
    const QSize base = QWidget::sizeHint();
    return {base.width(), heightForWidth(width() > 0 ? width() : base.width())};
}

void SwitchSettingTile::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    reserveSubtitle(m_subtitle, m_switch->width(), width());
    // A minimum the column always honours, also when it has cached an older height.
    const int h = heightForWidth(width());
    // The height follows from the width and the texts alone, so the layout pass this sets off
    // finds the same number and comes to rest.
    if (minimumHeight() != h)
        setMinimumHeight(h);
}

// Compares with the last value the owner gave, not with what is displayed. After a tap from off to
// on, a refresh that still brings "off" leaves the switch on, so a change under way does not
// flicker back; when "on" arrives, it is taken over.
void SwitchSettingTile::setValue(bool value) {
    if (value == m_rowValue)
        return;
    m_rowValue = value;
    m_displayed = value;
    m_switch->setOn(value);
}

// Sets the switch even when the owner's value has not moved. This is the way back after a change
// that did not happen: the given value is still "off", the display says "on", and setValue(false)
// would return early.
void SwitchSettingTile::resync(bool value) {
    m_rowValue = value;
    m_displayed = value;
    m_switch->setOn(value);
}

// Reached from the switch alone; a tap on the rest of an unblocked row changes nothing.
void SwitchSettingTile::flip() {
    if (m_blocked) {
        Q_EMIT blockedTap();
        return;
    }
    // The display moves before the callback runs, because the callback may call resync() straight
    // away. In the other order this step would overwrite that correction.
    m_displayed = !m_displayed;
    m_switch->setOn(m_displayed);
    if (m_onChanged)
        m_onChanged(m_displayed);
}

// Blocking leaves the value and the callback alone; flip() looks at the flag and sends blockedTap
// instead of changing anything.
void SwitchSettingTile::setBlocked(bool blocked) {
    if (m_blocked == blocked)
        return;
    m_blocked = blocked;
    setProperty(ui::PaintedMarks::kDimmedProperty, blocked);
    // Still enabled: a disabled switch would let its taps pass unheard.
    m_switch->setDimmed(blocked);
    setCursor(blocked ? Qt::ForbiddenCursor : Qt::ArrowCursor);
    applyColors();
}

// Without a colour the subtitle takes the normal text colour. A given colour is kept while the row
// is blocked and shows again once the block is lifted.
void SwitchSettingTile::setSubtitle(const QString& text, std::optional<QColor> color, int weight) {
    m_subtitle->setText(text);
    m_subtitleColor = color;
    m_subtitleWeight = weight;
    // Comes before the measuring below: a heavier weight makes the text wider and may add a line.
    applyColors();
    // The row's height follows its texts.
    reserveSubtitle(m_subtitle, m_switch->width(), width());
    updateGeometry();
}

// Being blocked outranks the subtitle's own colour, and the value_or fallback applies only to a
// row that is not blocked. The sizes have to match those used in the constructor.
void SwitchSettingTile::applyColors() {
    setLabelStyle(m_title, m_blocked ? m_disabledColor : m_titleColor, 16, 400);
    setLabelStyle(m_subtitle, m_blocked ? m_disabledColor : m_subtitleColor.value_or(m_textColor), 14,
                  m_subtitleWeight);
}

// Covers the part of a blocked row outside the switch; a tap on the switch itself goes through
// flip(). Releasing outside the row counts as no tap, as with a button.
void SwitchSettingTile::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && m_blocked && rect().contains(event->position().toPoint()))
        Q_EMIT blockedTap();
}

// ---- SettingsDivider ---------------------------------------------------------------------------

SettingsDivider::SettingsDivider(const Theme& theme, QWidget* parent)
    : QWidget(parent) {
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(16, 8, 16, 8);
    auto* line = new QFrame;
    // Together with the margins the divider takes 8 + 1 + 8 = 17 pixels of the column.
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(cssColor(dividerColor(theme))));
    box->addWidget(line);
}

// ---- SettingsNavRow ----------------------------------------------------------------------------

SettingsNavRow::SettingsNavRow(const QString& title, const QString& subtitle, const Theme& theme,
                               QWidget* parent)
    : QAbstractButton(parent)
    , m_titleColor(theme.onSurface)
    , m_textColor(bodySmallColor(theme))
    , m_disabledColor(disabledColorOf(theme))
    , m_pressColor(withAlpha(theme.onSurface, 0.08)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    m_title = makeTextLabel(title, 16, 400, m_titleColor);
    m_subtitle = makeTextLabel(subtitle, 14, 400, m_textColor);
    m_subtitle->setWordWrap(true);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    row->addLayout(texts, 1);
    m_arrow = new ui::IconView(ui::Icon::ForwardArrow, 24);
    m_arrow->setColor(m_textColor);
    row->addWidget(m_arrow, 0, Qt::AlignVCenter);
    setAccessibleName(title);
}

// The row stays enabled and still emits clicked when grey, so whoever handles the click has to
// decide what a tap means in that state.
void SettingsNavRow::setGreyed(bool greyed) {
    m_greyed = greyed;
    setProperty(ui::PaintedMarks::kDimmedProperty, greyed);
    setLabelStyle(m_title, greyed ? m_disabledColor : m_titleColor, 16, 400);
    setLabelStyle(m_subtitle, greyed ? m_disabledColor : m_textColor, 14, 400);
    m_arrow->setColor(greyed ? m_disabledColor : m_textColor);
}

void SettingsNavRow::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    // The 24 is the arrow's size from the constructor and stands in heightForWidth() too; a change
    // to one has to be made in all three places.
    reserveSubtitle(m_subtitle, 24, width());
    const int h = heightForWidth(width());
    if (minimumHeight() != h)
        setMinimumHeight(h);
}

int SettingsNavRow::heightForWidth(int width) const {
    return textRowHeight(m_title, m_subtitle, 24, 24, width);
}

QSize SettingsNavRow::sizeHint() const {
    const QSize base = layout()->sizeHint();
    return {base.width(), heightForWidth(width() > 0 ? width() : base.width())};
}

void SettingsNavRow::paintEvent(QPaintEvent*) {
    clearMarks();
    // The row paints nothing but the pressed tint and otherwise lets the page show through. A
    // greyed row gives no such feedback, although its click is still sent.
    if (!isDown() || m_greyed)
        return;
    QPainter p(this);
    p.fillRect(rect(), m_pressColor);
    markSurface(p, rect());
}

// ---- SettingsPage ------------------------------------------------------------------------------

SettingsPage::SettingsPage(Providers& providers, QWidget* parent)
    : SettingsPage(providers, SettingsServices{}, SettingsPageTimings{}, parent) {}

// The services are copied for the page and then moved into the state. Members are initialised in
// the order of their declaration, so m_services has to stay declared before m_state or it would
// copy from an emptied object.
SettingsPage::SettingsPage(Providers& providers, SettingsServices services, SettingsPageTimings timings,
                           QWidget* parent)
    : QWidget(parent)
    , m_providers(providers)
    , m_services(services)
    , m_state(new SettingsPageState(providers, this, std::move(services), timings, this)) {
    setObjectName(QStringLiteral("settingsPage"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("settingsList"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(m_scroll);

    // Values are written into the rows that are there, so a change in the state does not replace
    // the body the user is looking at.
    connect(m_state, &SettingsPageState::changed, this, &SettingsPage::refresh);
    // Kept apart from changed because refresh() goes through setValue(), which ignores a value it
    // was given before.
    connect(m_state, &SettingsPageState::autoStartResynced, this, [this](bool value) {
        if (m_autoStart)
            m_autoStart->resync(value);
    });
    // A new theme or language draws every row again once the root has put it into effect (the first
    // show builds the rows itself).
    followLook(
        this, [this] { scheduleRebuild(); }, FirstShow::Skip);
    // The first body exists before the page is shown, so a refresh has rows to write to from the
    // start.
    rebuild();
}

SettingsPage::~SettingsPage() = default;

void SettingsPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Later shows return here, so the loads start once in the page's life.
    if (m_started)
        return;
    m_started = true;
    // Now inside its window: the rows take the window's look, and the loads can tell that the page
    // is shown when they answer.
    rebuild();
    // Comes after the rebuild, so that values arriving from the loads are written into the rows
    // that stay.
    m_state->initState();
}

// Requests made in the same turn of the event loop, such as a theme and a language change
// together, end in one rebuild. Waiting for the next turn also lets the handler that asked finish
// before its row is replaced. The timer is bound to the page and dies with it.
void SettingsPage::scheduleRebuild() {
    if (m_rebuildQueued)
        return;
    m_rebuildQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_rebuildQueued = false;
        rebuild();
    });
}

// Makes every row anew and points the row members at the new ones. The old body stays in the
// scroll area until the new one is complete.
void SettingsPage::rebuild() {
    const Theme& theme = UIUtils::theme(this);
    const AppLocalizations& t = AppLocalizations::current();
    SettingsPageState* state = m_state;

    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("settingsBody"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 35, 0, 0);
    column->setSpacing(0);

    column->addWidget(sectionHeader(t.generalSettings(), theme));
    // The callback starts the task and does not wait for it. The switch has already moved by then,
    // and a value the state wants shown regardless comes through autoStartResynced.
    m_autoStart = new SwitchSettingTile(
        t.autoStart(), t.autoStartDesc(), state->autoStartEnabled(),
        [state](bool on) { (void)state->setAutoStart(on); }, theme);
    m_autoStart->setObjectName(QStringLiteral("autoStartTile"));
    column->addWidget(m_autoStart);
    m_autoConnect = new SwitchSettingTile(
        t.autoConnect(), t.autoConnectDesc(), state->autoConnect(),
        [state](bool on) { state->setAutoConnect(on); }, theme);
    m_autoConnect->setObjectName(QStringLiteral("autoConnectTile"));
    column->addWidget(m_autoConnect);
    m_globalProxy = new SwitchSettingTile(
        t.globalProxy(), state->globalProxy() ? t.globalProxyDesc() : t.ProxyDesc(), state->globalProxy(),
        [this, state](bool on) {
            // The answer is known at once here. When the state refuses, its value has not changed,
            // so setValue() would see nothing new and the switch would stay where the tap put it.
            if (!state->setGlobalProxy(on) && m_globalProxy)
                m_globalProxy->resync(state->globalProxy());
        },
        theme);
    m_globalProxy->setObjectName(QStringLiteral("globalProxyTile"));
    // While connected the row is blocked, and a tap on it goes to the state instead of the
    // callback above.
    connect(m_globalProxy, &SwitchSettingTile::blockedTap, state, &SettingsPageState::tapGlobalProxyRow);
    column->addWidget(m_globalProxy);

    // The selector gets the connection and the store directly, which is why refresh() has no line
    // for it.
    m_fragment = new FragmentSelector(m_providers.connection(), m_services.cleaner.store);
    m_fragment->setObjectName(QStringLiteral("fragmentSelector"));
    column->addWidget(m_fragment);

    m_customFilter = new SettingsNavRow(t.customFilterSettings(), t.customFilterSettingsDesc(), theme);
    m_customFilter->setObjectName(QStringLiteral("customFilterRow"));
    connect(m_customFilter, &QAbstractButton::clicked, state, &SettingsPageState::tapCustomFilter);
    column->addWidget(m_customFilter);

    column->addWidget(new SettingsDivider(theme));

    // The subtitle is only a starting value: refresh() writes the language name again whenever the
    // state changes, and the theme row below works the same way.
    m_language = UIUtils::listTile(this, {.title = t.language(),
                                          .subtitle = state->currentLanguageName(),
                                          .onTap = [state] { (void)state->showLanguageDialog(); }});
    m_language->setObjectName(QStringLiteral("languageRow"));
    column->addWidget(m_language);
    m_theme = UIUtils::listTile(this, {.title = t.theme(),
                                       .subtitle = SettingsPageState::themeModeText(state->themeMode(), t),
                                       .onTap = [state] { (void)state->showThemeDialog(); }});
    m_theme->setObjectName(QStringLiteral("themeRow"));
    column->addWidget(m_theme);

    column->addWidget(new SettingsDivider(theme));
    column->addWidget(sectionHeader(t.about(), theme));

    m_version = UIUtils::listTile(this, {.title = t.currentVersion(),
                                         .subtitle = QStringLiteral("v") + appVersion(),
                                         .trailing = buildVersionAction()});
    m_version->setObjectName(QStringLiteral("versionRow"));
    column->addWidget(m_version);

    auto* websiteIcon = new ui::IconView(ui::Icon::Website, 18);
    websiteIcon->setColor(bodySmallColor(theme));
    m_website =
        UIUtils::listTile(this, {.title = t.officialWebsite(),
                                 .subtitle = t.othersdownload() + QStringLiteral("\n") + state->websiteUrl(),
                                 .trailing = websiteIcon,
                                 .onTap = [state] { state->openWebsite(); }});
    m_website->setObjectName(QStringLiteral("websiteRow"));
    // A build without a website has nothing to show here.
    m_website->setVisible(!state->websiteUrl().isEmpty());
    column->addWidget(m_website);

    auto* mailIcon = new ui::IconView(ui::Icon::Email, 18);
    mailIcon->setColor(bodySmallColor(theme));
    m_mail = UIUtils::listTile(this, {.title = t.contactEmail(),
                                      .subtitle = state->contactEmail(),
                                      .trailing = mailIcon,
                                      .onTap = [state] { state->openMail(); }});
    m_mail->setObjectName(QStringLiteral("mailRow"));
    // The row is built and then hidden, not left out, so m_mail points to a row in either case.
    m_mail->setVisible(!state->contactEmail().isEmpty());
    column->addWidget(m_mail);

    // Each call makes a new view, because a widget can sit in one row only. Holding the theme by
    // reference is enough, as the lambda is used within this function alone.
    auto arrow = [&theme] {
        auto* a = new ui::IconView(ui::Icon::ForwardArrow, 24);
        a->setColor(bodySmallColor(theme));
        return a;
    };
    // The argument picks the document: true opens the privacy policy, false the terms of service.
    m_privacy = UIUtils::listTile(this, {.title = t.privacyPolicy(), .trailing = arrow(), .onTap = [state] {
                                             state->openPolicy(true);
                                         }});
    m_privacy->setObjectName(QStringLiteral("privacyRow"));
    column->addWidget(m_privacy);
    m_terms = UIUtils::listTile(this, {.title = t.termsOfService(), .trailing = arrow(), .onTap = [state] {
                                           state->openPolicy(false);
                                       }});
    m_terms->setObjectName(QStringLiteral("termsRow"));
    column->addWidget(m_terms);

    column->addSpacing(20);
    m_clearCache = new QPushButton(t.clearCache());
    m_clearCache->setObjectName(QStringLiteral("clearCacheButton"));
    {
        ButtonStyle style = filledButtonStyle(this);
        // In the dark theme the filled button gives way to the card colour with a thin translucent
        // frame.
        if (theme.isDark()) {
            style.background = theme.card;
            style.foreground = theme.onSurface;
            style.border = withAlpha(theme.onSurface, 0.3);
            style.borderWidth = 1;
        }
        style.fontPixelSize = 16;
        style.fontWeight = 700;
        style.minimumSize = QSize(68, 48);
        style.apply(m_clearCache);
        m_clearCache->setFixedHeight(48);
        // The icon is painted in one colour when it is made, so this has to come after the dark
        // theme has replaced the foreground.
        m_clearCache->setIcon(ui::IconFont::icon(ui::Icon::ClearCache, style.foreground));
        m_clearCache->setIconSize(QSize(20, 20));
    }
    connect(m_clearCache, &QPushButton::clicked, state, [state] { (void)state->clearCache(); });
    auto* buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(16, 0, 16, 0);
    buttonRow->addWidget(m_clearCache);
    column->addLayout(buttonRow);
    column->addSpacing(30);
    // The body is stretched to the height of a tall window; this takes the spare room and keeps
    // the rows together at the top.
    column->addStretch(1);

    body->setAutoFillBackground(false);
    // setWidget() would delete the previous body on the spot. Taking it out first allows
    // deleteLater(), which matters when a row of that body is still in the middle of handling an
    // event.
    QWidget* old = m_scroll->takeWidget();
    m_scroll->setWidget(body);
    m_body = body;
    if (old)
        old->deleteLater();
    // The new rows do not yet carry the blocked and greyed looks or the right version control;
    // this fills them in before the body is first painted.
    refresh();
}

// Makes the spinner, the check button and the new-version badge side by side and leaves it to
// refresh() to decide which of them shows. It runs inside rebuild(), so the three members point
// into the new body afterwards.
QWidget* SettingsPage::buildVersionAction() {
    const Theme& theme = UIUtils::theme(this);
    const AppLocalizations& t = AppLocalizations::current();
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("versionAction"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);

    m_spinner = new ProgressSpinner(theme.primary, 20);
    m_spinner->setObjectName(QStringLiteral("versionSpinner"));
    row->addWidget(m_spinner);

    m_checkUpdate = new QPushButton(t.checkUpdate());
    m_checkUpdate->setObjectName(QStringLiteral("checkUpdateButton"));
    ButtonStyle outlined = outlinedButtonStyle(this);
    // The theme's primary: the seed's own blue reads only 3:1 on the light page.
    outlined.foreground = theme.primary;
    outlined.border = theme.primary;
    outlined.borderWidth = 1;
    outlined.fontPixelSize = 14;
    outlined.fontWeight = 500;
    outlined.minimumSize = QSize(68, 32);
    outlined.apply(m_checkUpdate);
    // Follows apply(), since the measured font is the one of the style just set; there is no icon,
    // hence 0.
    fitToText(m_checkUpdate, 0);
    connect(m_checkUpdate, &QPushButton::clicked, m_state, [state = m_state] { (void)state->checkUpdate(); });
    row->addWidget(m_checkUpdate);

    // Starts without a text. The version and the matching width come from refresh() once an update
    // is known.
    m_badge = new QPushButton;
    m_badge->setObjectName(QStringLiteral("newVersionBadge"));
    ButtonStyle badge;
    badge.background = withAlpha(kWarningOrange, 0.12);
    badge.foreground = kWarningOrange;
    badge.border = kWarningOrange;
    badge.borderWidth = 1;
    badge.radius = 12;
    badge.minimumSize = QSize(40, 28);
    badge.paddingH = 10;
    badge.fontPixelSize = 14;
    badge.fontWeight = 700;
    badge.apply(m_badge);
    m_badge->setIcon(ui::IconFont::icon(ui::Icon::NewVersion, kWarningOrange));
    m_badge->setIconSize(QSize(16, 16));
    // The badge leads to the same call as the check button, so what happens with an update already
    // found is decided in the state.
    connect(m_badge, &QPushButton::clicked, m_state, [state = m_state] { (void)state->checkUpdate(); });
    row->addWidget(m_badge);
    return box;
}

// Writes the state's values into the existing rows and creates none, so it can run after every
// change. It returns early while there is no body.
void SettingsPage::refresh() {
    if (!m_body)
        return;
    const Theme& theme = UIUtils::theme(this);
    const AppLocalizations& t = AppLocalizations::current();
    const bool connected = m_state->isConnected();

    m_autoStart->setValue(m_state->autoStartEnabled());
    m_autoConnect->setValue(m_state->autoConnect());
    const bool global = m_state->globalProxy();
    // Value first, then block, then subtitle. The value is set even on a blocked row, since
    // blocking stops the user's taps and not the page's own updates.
    m_globalProxy->setValue(global);
    m_globalProxy->setBlocked(connected);
    // With the global proxy on and no connection the subtitle is orange at weight 500. While
    // connected no colour is passed, and the blocked row shows the disabled colour in any case.
    if (global)
        m_globalProxy->setSubtitle(
            t.globalProxyDesc(), connected ? std::optional<QColor>() : std::optional<QColor>(kWarningOrange),
            500);
    else
        m_globalProxy->setSubtitle(t.ProxyDesc());
    m_customFilter->setGreyed(connected);
    // A tile may have no subtitle label, so it is tested before use.
    if (m_theme->subtitleLabel())
        m_theme->subtitleLabel()->setText(SettingsPageState::themeModeText(m_state->themeMode(), t));
    if (m_language->subtitleLabel())
        m_language->subtitleLabel()->setText(m_state->currentLanguageName());

    // A build without an update service offers no check, as it shows no website or mail row
    // without their addresses; the row still tells the version.
    const bool updates = m_state->hasUpdateService();
    // One action is read and compared three times, so at most one of the three widgets is visible,
    // and none without an update service.
    const auto action = m_state->versionAction();
    m_spinner->setVisible(updates && action == SettingsPageState::VersionAction::Spinner);
    m_checkUpdate->setVisible(updates && action == SettingsPageState::VersionAction::CheckButton);
    m_badge->setVisible(updates && action == SettingsPageState::VersionAction::NewVersionBadge);
    if (const auto& update = m_state->availableUpdate()) {
        m_badge->setText(t.newVersion(update->version));
        // The text has to be set before the measuring. The 16 is the icon's width as set in
        // buildVersionAction() and the 6 leaves room between icon and text.
        fitToText(m_badge, 16 + 6);
    }
    Q_UNUSED(theme);
}

} // namespace tarnix
