#include "app/app_root_widget.h"

#include "core/app_logger.h"
#include "core/error_text.h"
#include "core/locale_provider.h"
#include "engine/connection_provider.h"
#include "shell/splash_page.h"
#include "shell/update_dialog.h"
#include "sources/server_group_service.h"
#include "sources/server_provider.h"
#include "ui/look_follower.h"
#include "ui/overlay_host.h"
#include "ui/page_stack.h"
#include "ui/theme_provider.h"

#include <QApplication>
#include <QPainter>
#include <QVBoxLayout>

namespace tarnix {

namespace {

QCoro::Task<void> startInBackground(QCoro::Task<void> task, QString failureLine) {
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        AppLogger::instance().error(failureLine, QStringLiteral("AppRoot"), errorText(e));
    }
}

} // namespace

AppRootWidget::AppRootWidget(QWidget* parent)
    : AppRootWidget(
          ProviderFactories::standard(), [](Providers& p) -> Page* { return new SplashPage(p); }, parent) {
    // The standard root fills the server list and warms the server groups at once, so the first
    // connect has nodes to choose from; the splash sequence joins these when it runs them.
    if (auto* list = qobject_cast<ServerProvider*>(&m_providers->servers()))
        startInBackground(list->init(), QStringLiteral("服务器列表初始化失败"));
    startInBackground(ServerGroupService::instance().init(), QStringLiteral("服务器组预热失败"));
}

AppRootWidget::AppRootWidget(ProviderFactories factories, FirstPage firstPage, QWidget* parent)
    : QWidget(parent)
    , m_providers(std::make_unique<AppProviders>(std::move(factories))) {
    setObjectName(QStringLiteral("appRoot"));
    setWindowTitle(QStringLiteral("Tarnix"));
    // The providers in their order; the connection follows the server list from the start.
    ConnectionProvider& connection = m_providers->connection();
    connection.attachServerProvider(&m_providers->servers());
    ThemeProvider& theme = m_providers->theme();
    LocaleProvider& locale = m_providers->locale();
    connect(&theme, &ThemeProvider::changed, this, [this] {
        applyTheme();
        applyLocale();
    });
    connect(&locale, &LocaleProvider::changed, this, [this] {
        applyTheme();
        applyLocale();
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_stack = new PageStack(this);
    layout->addWidget(m_stack);
    // Toasts, dialogs and sheets of every page float over the stack.
    m_overlay = OverlayHost::install(this);
    UpdateDialog::registerAsUpdateDialog();
    applyTheme();
    applyLocale();
    if (firstPage)
        m_stack->setFirstPage(firstPage(*m_providers));
}

AppRootWidget::~AppRootWidget() {
    // Pages first (they hold on to providers), then the providers, last created first.
    delete m_stack;
    m_stack = nullptr;
    m_providers->disposeAll();
}

void AppRootWidget::applyTheme() {
    // Asked once per change: following the system may mean a registry read.
    m_theme = &m_providers->theme().theme();
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        tarnix::applyTheme(*app, *m_theme);
    if (m_overlay)
        m_overlay->setTheme(*m_theme);
    update();
}

void AppRootWidget::applyLocale() {
    const LocaleId active = m_providers->locale().activeLocale();
    if (active == m_locale.applied())
        return;
    m_locale.apply(active);
    if (m_stack)
        m_stack->retranslateAll();
    // Every widget, also those of the pages' own parts, reads its texts again.
    announceLanguageChange(this);
}

void AppRootWidget::paintEvent(QPaintEvent*) {
    // The window itself is transparent: the root paints the page background with rounded corners.
    clearMarks();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_theme ? m_theme->pageBackground : buildLightTheme().pageBackground);
    painter.drawRoundedRect(rect(), 12, 12);
    markSurface(painter, rect());
}

} // namespace tarnix
