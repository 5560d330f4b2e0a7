/*
 * Answers the connection code's questions on behalf of one page: whether it is mounted, which
 * server list to use and what a text key says. It also shows the system proxy error over that
 * page, as a dialog whose content is built here and whose end the caller can await. Page and
 * server list are held through QPointer, so they read as null once destroyed.
 */
#include "ui/page_connection_context.h"

#include "core/app_localizations.h"
#include "engine/server_list_source.h"
#include "ui/icon_view.h"
#include "ui/palette.h"
#include "ui/shared_widgets.h"
#include "ui/ui_utils.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnix {

PageConnectionContext::PageConnectionContext(QWidget* page, ServerListSource* servers)
    : ConnectionContext(page)
    , m_page(page)
    , m_servers(servers) {}

bool PageConnectionContext::isMounted() const {
    return UIUtils::isMounted(m_page);
}

ServerListSource* PageConnectionContext::serverList() const {
    return m_servers;
}

// Looks the key up in the table first, so that an unknown key gives nullopt and the caller can
// tell it from a real text.
std::optional<QString> PageConnectionContext::text(const QString& key) const {
    const AppLocalizations& t = AppLocalizations::current();
    if (!t.table().contains(key))
        return std::nullopt;
    return t.translate(key);
}

QCoro::Task<void> PageConnectionContext::showSystemProxyError(QString errorText) {
    QPointer<QWidget> page = m_page;
    if (!UIUtils::isMounted(page))
        co_return;
    // Created without a parent, and only once the page is known to be mounted, because the overlay
    // that shows it takes ownership.
    auto* content = new SystemProxyErrorDialog(errorText, UIUtils::theme(page));
    // A click beside the dialog leaves it open, while Esc or back closes it. The answer is
    // dropped, as each way of closing means the same, and nothing after the await touches the
    // page, which may be gone by then.
    co_await UIUtils::showDialog(page, content,
                                 {.barrierDismissible = false,
                                  .backDismissible = true,
                                  .name = QStringLiteral("systemProxyErrorDialog")});
}

SystemProxyErrorDialog::SystemProxyErrorDialog(const QString& errorText, const Theme& theme, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("systemProxyErrorContent"));
    const AppLocalizations& t = AppLocalizations::current();
    const QColor red(0xF4, 0x43, 0x36);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 12);
    column->setSpacing(16);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto* icon = new ui::IconView(ui::Icon::Error, 24, this);
    icon->setObjectName(QStringLiteral("errorIcon"));
    icon->setColor(red);
    titleRow->addWidget(icon, 0, Qt::AlignVCenter);
    auto* title = makeTextLabel(t.systemProxySettings(), 20, 500, theme.onSurface, this);
    title->setObjectName(QStringLiteral("errorTitle"));
    title->setWordWrap(true);
    titleRow->addWidget(title, 1);
    column->addLayout(titleRow);

    auto* advice = makeTextLabel(t.systemProxySettingsError(), 14, 400, theme.onSurface, this);
    advice->setObjectName(QStringLiteral("errorAdvice"));
    advice->setWordWrap(true);
    column->addWidget(advice);
    column->addSpacing(-4); // 12 between the advice and the box

    auto* box = new QFrame(this);
    box->setObjectName(QStringLiteral("errorBox"));
    // The rule names the box by its id because QLabel is itself a QFrame: a plain QFrame rule
    // would also draw a border around the cause inside.
    box->setStyleSheet(
        QStringLiteral("QFrame#errorBox { background-color: %1; border: 1px solid %2; border-radius: 8px; }")
            .arg(cssColor(withAlpha(red, 0.1)), cssColor(withAlpha(red, 0.3))));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(8, 8, 8, 8);
    auto* cause = makeTextLabel(errorText, 12, 400, kErrorCauseRed, box);
    cause->setObjectName(QStringLiteral("errorCause"));
    cause->setWordWrap(true);
    // Lets the user select the error text with the mouse to copy it.
    cause->setTextInteractionFlags(Qt::TextSelectableByMouse);
    boxLayout->addWidget(cause);
    column->addWidget(box);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* close = new QPushButton(t.close(), this);
    close->setObjectName(QStringLiteral("closeButton"));
    setRole(close, roles::kTextButton);
    // Closing the dialog around this content is what lets the co_await in showSystemProxyError()
    // go on.
    connect(close, &QPushButton::clicked, this, [this] { UIUtils::closeDialog(this); });
    actions->addWidget(close);
    column->addLayout(actions);
}

} // namespace tarnix
