#pragma once
// What the connection needs from the page that drives it: whether it is still on screen, the
// server list it shows, the system-proxy error dialog and the translated texts. The interface
// layer implements it.
#include <QObject>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class ServerListSource;

class ConnectionContext : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ConnectionContext() override = default;

    // False once the page has left the screen; a context that is gone counts the same.
    virtual bool isMounted() const = 0;
    // The server list reachable from this context, or none.
    virtual ServerListSource* serverList() const = 0;
    // Shows the modal system-proxy error dialog with the cause and completes once the user closed it.
    virtual QCoro::Task<void> showSystemProxyError(QString errorText) = 0;
    // The translated text of a key in the current locale, or none when the key is unknown.
    virtual std::optional<QString> text(const QString& key) const = 0;
};

} // namespace tarnix
