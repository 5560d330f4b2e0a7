#pragma once
// What a page hands to ConnectionProvider::attachContext: mounted while the page is shown, the root's
// server list, the system-proxy error dialog in the page's overlay, and the current texts.
#include "engine/connection_context.h"
#include "ui/theme.h"

#include <QPointer>
#include <QWidget>

namespace tarnix {

class ServerListSource;

class PageConnectionContext : public ConnectionContext {
    Q_OBJECT
public:
    // The context lives as long as the page (its parent).
    PageConnectionContext(QWidget* page, ServerListSource* servers);

    bool isMounted() const override;
    ServerListSource* serverList() const override;
    QCoro::Task<void> showSystemProxyError(QString errorText) override;
    std::optional<QString> text(const QString& key) const override;

private:
    QPointer<QWidget> m_page;
    QPointer<ServerListSource> m_servers;
};

// The content of the system-proxy error dialog: the title with a red error icon, the advice, the
// cause in a red box, and one "closeButton".
class SystemProxyErrorDialog : public QWidget {
    Q_OBJECT
public:
    SystemProxyErrorDialog(const QString& errorText, const Theme& theme, QWidget* parent = nullptr);
};

} // namespace tarnix
