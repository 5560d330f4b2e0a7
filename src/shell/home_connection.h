#pragma once
// What the home page needs of the connection: the provider's state and operations, and the core's
// status stream. The standard one forwards to ConnectionProvider and its core service; page tests
// script outcomes (a refused connect, a failing node) through their own.
#include "engine/v2ray_status.h"
#include "nodes/server_node.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class ConnectionContext;
class ConnectionProvider;
class V2RayService;

class HomeConnection : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~HomeConnection() override = default;

    virtual bool isConnected() const = 0;
    virtual std::optional<ServerNode> selectedServer() const = 0;
    virtual std::optional<ServerNode> connectedServer() const = 0;
    virtual std::optional<QDateTime> connectedSince() const = 0;
    virtual std::optional<QString> lastStatusCode() const = 0;
    virtual void clearLastStatusCode() = 0;
    virtual bool autoConnect() const = 0;
    virtual bool isSwitching() const = 0;
    // A connect or disconnect runs, whoever started it (the page, the tray, the servers page).
    virtual bool isBusy() const = 0;

    // True only when the node is connected now; false when refused or when the system proxy could not
    // be set (the user has seen the dialog). Throws the connection error otherwise.
    virtual QCoro::Task<bool> connect() = 0;
    virtual QCoro::Task<void> disconnect() = 0;
    virtual void setCurrentServer(const std::optional<ServerNode>& node) = 0;
    virtual void recordNodeFailure(const ServerNode& node, const QString& reason) = 0;
    // The page's context for the provider's texts, dialogs and server list.
    virtual void attachPage(ConnectionContext* context) = 0;

    virtual V2RayStatus lastStatus() const = 0;
    // Asks the core for its counters now; the answer comes as a status.
    virtual void refreshTrafficStats() = 0;

Q_SIGNALS:
    // After the provider's (debounced) notification.
    void changed();
    // Every status snapshot of the core.
    void statusChanged(const tarnix::V2RayStatus& status);
};

class ProviderConnection : public HomeConnection {
    Q_OBJECT
public:
    // core: the service the provider drives (the shared one unless the provider was given another).
    ProviderConnection(ConnectionProvider& provider, V2RayService& core, QObject* parent = nullptr);
    explicit ProviderConnection(ConnectionProvider& provider, QObject* parent = nullptr);

    bool isConnected() const override;
    std::optional<ServerNode> selectedServer() const override;
    std::optional<ServerNode> connectedServer() const override;
    std::optional<QDateTime> connectedSince() const override;
    std::optional<QString> lastStatusCode() const override;
    void clearLastStatusCode() override;
    bool autoConnect() const override;
    bool isSwitching() const override;
    bool isBusy() const override;
    QCoro::Task<bool> connect() override;
    QCoro::Task<void> disconnect() override;
    void setCurrentServer(const std::optional<ServerNode>& node) override;
    void recordNodeFailure(const ServerNode& node, const QString& reason) override;
    void attachPage(ConnectionContext* context) override;
    V2RayStatus lastStatus() const override;
    void refreshTrafficStats() override;

private:
    QPointer<ConnectionProvider> m_provider;
    QPointer<V2RayService> m_core;
};

} // namespace tarnix
