/*
 * Forwards the home page's calls to the connection provider and the core service, and passes their
 * signals on as its own. Both are held through weak pointers, since the adapter does not own them
 * and may outlive them. Once one is gone, its queries answer with false, an empty optional or a
 * default status and its operations do nothing, so callers need no check of their own.
 */
#include "shell/home_connection.h"

#include "core/app_logger.h"
#include "engine/connection_provider.h"
#include "engine/v2ray_service.h"

namespace tarnix {

ProviderConnection::ProviderConnection(ConnectionProvider& provider, V2RayService& core, QObject* parent)
    : HomeConnection(parent)
    , m_provider(&provider)
    , m_core(&core) {
    // Signal to signal: the page hears of a change through this object and needs no link to the
    // provider or the core.
    QObject::connect(&provider, &ConnectionProvider::changed, this, &HomeConnection::changed);
    QObject::connect(&core, &V2RayService::statusChanged, this, &HomeConnection::statusChanged);
}

ProviderConnection::ProviderConnection(ConnectionProvider& provider, QObject* parent)
    : ProviderConnection(provider, V2RayService::instance(), parent) {}

bool ProviderConnection::isConnected() const {
    return m_provider && m_provider->isConnected();
}

std::optional<ServerNode> ProviderConnection::selectedServer() const {
    return m_provider ? m_provider->selectedServer() : std::nullopt;
}

std::optional<ServerNode> ProviderConnection::connectedServer() const {
    return m_provider ? m_provider->connectedServer() : std::nullopt;
}

std::optional<QDateTime> ProviderConnection::connectedSince() const {
    return m_provider ? m_provider->connectedSince() : std::nullopt;
}

std::optional<QString> ProviderConnection::lastStatusCode() const {
    return m_provider ? m_provider->lastStatusCode() : std::nullopt;
}

void ProviderConnection::clearLastStatusCode() {
    if (m_provider)
        m_provider->clearLastStatusCode();
}

bool ProviderConnection::autoConnect() const {
    return m_provider && m_provider->autoConnect();
}

bool ProviderConnection::isSwitching() const {
    return m_provider && m_provider->isSwitching();
}

bool ProviderConnection::isBusy() const {
    return m_provider && m_provider->isBusy();
}

// A vanished provider counts as a refused connect, false rather than an exception; an exception
// from the provider's own connect passes through to the caller.
QCoro::Task<bool> ProviderConnection::connect() {
    if (!m_provider)
        co_return false;
    auto task = m_provider->connect();
    co_return co_await std::move(task);
}

QCoro::Task<void> ProviderConnection::disconnect() {
    if (!m_provider)
        co_return;
    auto task = m_provider->disconnect();
    co_await std::move(task);
}

void ProviderConnection::setCurrentServer(const std::optional<ServerNode>& node) {
    if (m_provider)
        m_provider->setCurrentServer(node);
}

void ProviderConnection::recordNodeFailure(const ServerNode& node, const QString& reason) {
    if (m_provider)
        m_provider->recordNodeFailure(node, reason);
}

void ProviderConnection::attachPage(ConnectionContext* context) {
    if (!m_provider)
        return;
    m_provider->buildNotificationTexts(context);
    m_provider->attachContext(context);
}

V2RayStatus ProviderConnection::lastStatus() const {
    return m_core ? m_core->lastStatus() : V2RayStatus{};
}

void ProviderConnection::refreshTrafficStats() {
    if (!m_core)
        return;
    // Not awaited: the answer arrives as a status; the service logs its own failures.
    [](QPointer<V2RayService> core) -> QCoro::Task<void> {
        // The task starts running at once, so core, tested just before the call, is still valid
        // here; it is handed over as a parameter because a capture would not outlive the lambda.
        auto task = core->refreshTrafficStats();
        co_await std::move(task);
    }(m_core);
}

} // namespace tarnix
