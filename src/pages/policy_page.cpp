/*
 * Shows one policy document and rebuilds its view when the page state reports a change. The
 * constructor sets up the bar and a slot for the body; the first show starts the state's initial
 * load, and each change signal then replaces the whole body with a spinner, an error, an empty
 * notice or the document. The refresh button, the retry action and a pull past the top all ask the
 * state for a load, and the result comes back through the same signal.
 */
#include "pages/policy_page.h"

#include "core/app_localizations.h"
#include "ui/confirm_dialog.h"
#include "ui/empty_state_view.h"
#include "ui/icon_view.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace tarnix {

namespace {

// How far a drag down past the top must go before it refreshes.
constexpr int kPullDistance = 60;

// The title in the interface language, used while the state holds no document; the parser's own
// default is fixed English text.
QString defaultTitle(PolicyType type) {
    const AppLocalizations& t = AppLocalizations::current();
    return type == PolicyType::Terms ? t.termsOfService() : t.privacyPolicyTitle();
}

// Plain text as rich text with the line height of the body: escaped, so a document can never bring
// its own markup or load anything.
QString bodyHtml(const QString& text) {
    // Escape first, then insert the break tags; the other way round the tags would be escaped too
    // and show as text.
    QString escaped = text.toHtmlEscaped();
    escaped.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<p style=\"line-height:160%\">") + escaped + QStringLiteral("</p>");
}

} // namespace

PolicyPage::PolicyPage(PolicyType type, PolicySources sources, QWidget* parent)
    : Page(parent)
    , m_state(new PolicyPageState(type, std::move(sources), this)) {
    setObjectName(QStringLiteral("policyPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    const AppBar bar = makeAppBar({.endMargin = 4});
    m_title = bar.title;
    m_title->setObjectName(QStringLiteral("policyTitle"));
    auto* refresh = new QToolButton(bar.bar);
    refresh->setObjectName(QStringLiteral("policyRefresh"));
    refresh->setAutoRaise(true);
    auto* refreshIcon = new ui::IconView(ui::Icon::Refresh, 24, refresh);
    // The icon lies over the button, so mouse events must pass through it to reach the button.
    refreshIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
    refresh->setFixedSize(40, 40);
    refreshIcon->move(8, 8);
    connect(refresh, &QToolButton::clicked, this, [this] { m_state->loadPolicy(true); });
    m_refresh = refresh;
    bar.row->addWidget(refresh);
    column->addWidget(bar.bar);

    m_bodyHost = new QVBoxLayout;
    m_bodyHost->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_bodyHost, 1);

    connect(m_state, &PolicyPageState::changed, this, &PolicyPage::rebuild);
    rebuild();
}

void PolicyPage::showEvent(QShowEvent* event) {
    Page::showEvent(event);
    // A page can be shown many times, for example after being hidden; the flag lets only the first
    // show start the initial load.
    if (!m_started) {
        m_started = true;
        m_state->initState();
    }
}

void PolicyPage::retranslate() {
    rebuild();
}

// Replaces the title and body from the current state. The order of the checks matters: loading
// wins over an error, and an error wins over a document the state may still hold. It also runs on
// a language change, since the texts are fixed when the widgets are built.
void PolicyPage::rebuild() {
    const AppLocalizations& t = AppLocalizations::current();
    const auto& doc = m_state->document();
    m_title->setText(doc ? doc->title : defaultTitle(m_state->type()));
    m_refresh->setToolTip(t.refresh());
    m_refresh->setVisible(!m_state->isLoading());

    if (m_body) {
        // The old body may be the source of the event being handled, such as its retry action or a
        // pull on its viewport, so it is hidden now and deleted only once control is back in the
        // event loop.
        m_body->hide();
        m_body->deleteLater();
        m_body = nullptr;
    }
    const Theme& theme = themeOf(this);
    if (m_state->isLoading()) {
        auto* holder = new QWidget(this);
        auto* layout = new QVBoxLayout(holder);
        layout->addWidget(new ProgressSpinner(theme.primary, 36, holder), 0, Qt::AlignCenter);
        m_body = holder;
        m_bodyKind = QStringLiteral("loading");
    } else if (m_state->errorMessage()) {
        const PolicyErrorLook look = policyErrorLook(m_state->errorType());
        m_body = scrollingBox(emptyStateView(this, {.icon = look.icon,
                                                    .text = *m_state->errorMessage(),
                                                    .actionText = t.retry(),
                                                    .onAction = [this] { m_state->loadPolicy(true); },
                                                    .iconColor = QColor(look.colour)}),
                              true);
        m_bodyKind = QStringLiteral("error");
    } else if (!doc || doc->sections.isEmpty()) {
        m_body =
            scrollingBox(emptyStateView(this, {.icon = ui::Icon::NoContent, .text = t.noContent()}), true);
        m_bodyKind = QStringLiteral("empty");
    } else {
        m_body = scrollingBox(buildDocument(*doc), false);
        m_bodyKind = QStringLiteral("document");
    }
    m_body->setObjectName(QStringLiteral("policyBody_") + m_bodyKind);
    m_bodyHost->addWidget(m_body);
    m_body->show();
}

// Builds the content without a parent; the scroll area that receives it takes ownership.
QWidget* PolicyPage::buildDocument(const PolicyDocument& doc) {
    const AppLocalizations& t = AppLocalizations::current();
    const Theme& theme = themeOf(this);
    auto* content = new QWidget;
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(16, 16, 16, 16);
    list->setSpacing(0);

    if (doc.version || doc.lastUpdated) {
        auto* box = new QFrame(content);
        box->setObjectName(QStringLiteral("policyInfoBox"));
        // The selector names this box alone, so the border does not spread to the labels in it,
        // which are frames too.
        box->setStyleSheet(
            QStringLiteral("#policyInfoBox{border-radius:12px;background:%1;border:1px solid %2;}")
                .arg(cssColor(theme.isDark() ? kDarkCard : kLightPage),
                     cssColor(theme.isDark() ? withAlpha(Qt::white, 0.1) : kPlaceholderGrey)));
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(12, 12, 12, 12);
        const QColor hint = hintColor(theme);
        auto addPair = [&](ui::Icon icon, const QString& text, const QString& name) {
            auto* glyph = new ui::IconView(icon, 14, box);
            glyph->setColor(hint);
            row->addWidget(glyph);
            row->addSpacing(4);
            QLabel* label = makeTextLabel(text, 12, 400, hint, box);
            label->setObjectName(name);
            row->addWidget(label);
        };
        if (doc.version)
            addPair(ui::Icon::DocumentVersion, t.versionPrefix() + QStringLiteral(": ") + *doc.version,
                    QStringLiteral("policyVersion"));
        // The stretch is added even when one part is missing, so the version stays on the left and
        // the date on the right.
        row->addStretch(1);
        if (doc.lastUpdated)
            addPair(ui::Icon::DocumentDate, t.lastUpdatedPrefix() + QStringLiteral(": ") + *doc.lastUpdated,
                    QStringLiteral("policyDate"));
        list->addWidget(box);
        list->addSpacing(16);
    }

    const QColor accent = theme.isDark() ? QColor(Qt::white) : theme.primary;
    const QColor body = theme.isDark() ? withAlpha(Qt::white, 0.8) : theme.onSurface;
    for (const PolicySection& section : doc.sections) {
        auto* inner = new QWidget;
        auto* column = new QVBoxLayout(inner);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);
        auto* head = new QHBoxLayout;
        head->setSpacing(12);
        auto* bar = new QFrame(inner);
        bar->setFixedSize(4, 20);
        bar->setStyleSheet(QStringLiteral("background:%1;border-radius:2px;").arg(cssColor(accent)));
        head->addWidget(bar, 0, Qt::AlignVCenter);
        QLabel* title = makeTextLabel(section.title, 18, 700, theme.onSurface, inner);
        title->setWordWrap(true);
        head->addWidget(title, 1);
        column->addLayout(head);
        auto* text = new QLabel(inner);
        text->setObjectName(QStringLiteral("policySectionContent"));
        text->setTextFormat(Qt::RichText);
        text->setText(bodyHtml(section.content));
        text->setWordWrap(true);
        text->setOpenExternalLinks(false);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        text->setStyleSheet(QStringLiteral("font-size:16px;color:%1;").arg(cssColor(body)));
        column->addWidget(text);
        list->addWidget(cardContainer(
            inner, this, {.margin = QMargins(0, 0, 0, 20), .padding = QMargins(16, 16, 16, 16)}));
    }
    list->addStretch(1);
    return content;
}

QScrollArea* PolicyPage::scrollingBox(QWidget* content, bool fillWindowMinus200) {
    auto* area = new QScrollArea(this);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    if (fillWindowMinus200) {
        // The view sits centred in a box as high as the window less 200, so a pull is always possible.
        auto* box = new QWidget;
        auto* layout = new QVBoxLayout(box);
        layout->addWidget(content);
        const int windowHeight = window() ? window()->height() : 820;
        // A window 820 high gives a box of at least 620; one 300 high would give 100 and is raised
        // to 200.
        box->setMinimumHeight(std::max(200, windowHeight - 200));
        area->setWidget(box);
    } else {
        area->setWidget(content);
    }
    // Setting the widget turns its background fill on, so this has to come after it, or the fill
    // would cover the page behind.
    area->widget()->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    area->viewport()->installEventFilter(this);
    return area;
}

// Detects pulls on the current body and still hands the event to the base class, so normal
// scrolling goes on. A replaced body that awaits deletion no longer matches and cannot trigger a
// refresh; the loading body is no scroll area, so it is skipped too.
bool PolicyPage::eventFilter(QObject* watched, QEvent* event) {
    auto* area = m_body ? qobject_cast<QScrollArea*>(m_body) : nullptr;
    if (!area || watched != area->viewport())
        return Page::eventFilter(watched, event);
    const bool atTop = area->verticalScrollBar()->value() == area->verticalScrollBar()->minimum();
    switch (event->type()) {
    case QEvent::Wheel:
        if (atTop && static_cast<QWheelEvent*>(event)->angleDelta().y() > 0)
            pullToRefresh();
        break;
    case QEvent::MouseButtonPress:
        // Only a press at the top arms a drag; -1 means none is armed, so a press made further
        // down cannot refresh however far it is dragged.
        m_dragStartY = atTop ? static_cast<QMouseEvent*>(event)->position().toPoint().y() : -1;
        break;
    case QEvent::MouseMove:
        // Pressed at y = 100, a drag refreshes from y = 161 on, as the distance must exceed 60.
        if (m_dragStartY >= 0 &&
            static_cast<QMouseEvent*>(event)->position().toPoint().y() - m_dragStartY > kPullDistance) {
            // Disarmed first, so further moves of the same drag do not ask again.
            m_dragStartY = -1;
            pullToRefresh();
        }
        break;
    case QEvent::MouseButtonRelease:
        m_dragStartY = -1;
        break;
    default:
        break;
    }
    return Page::eventFilter(watched, event);
}

void PolicyPage::pullToRefresh() {
    // Several wheel steps can arrive in a row at the top; those that come while a load is running
    // are dropped.
    if (!m_state->isLoading())
        m_state->loadPolicy(true);
}

} // namespace tarnix
