/*
 * Plays the two objects a connection works against, so that a test can set their answers and read
 * back what they were told. A test fills the list, hands its address to the context and later
 * looks at the recorded pings and dialogs. The context keeps a bare pointer, so the list must
 * outlive it.
 */
#pragma once
// A server list and a page context for the connection tests: the list is plain data, the
// context records the dialogs it was asked to show.
#include "engine/connection_context.h"
#include "engine/server_list_source.h"

#include <QStringList>
#include <map>

namespace tarnix::testkit {

class StaticServerList : public ServerListSource {
public:
    std::vector<ServerNode> nodes;
    std::map<QString, int> pings; // what setPing was asked to record

    std::vector<ServerNode> servers() const override { return nodes; }
    std::optional<ServerNode> findServerById(const QString& id) const override
    {
        for (const auto& n : nodes) {
            if (n.id == id)
                return n;
        }
        return std::nullopt;
    }
    // Only the record changes, the node in the list keeps its own ping; a later value for an id
    // replaces the earlier one.
    void setPing(const QString& id, int latencyMs) override { pings[id] = latencyMs; }
    // The nodes are swapped before the signal, so a slot called directly reads the new list.
    void replace(std::vector<ServerNode> list)
    {
        nodes = std::move(list);
        Q_EMIT serversChanged();
    }
};

class RecordingContext : public ConnectionContext {
public:
    explicit RecordingContext(ServerListSource* list) : m_list(list) {}
    bool mounted = true;
    QStringList dialogs;
    std::map<QString, QString> texts;

    bool isMounted() const override { return mounted; }
    ServerListSource* serverList() const override { return m_list; }
    QCoro::Task<void> showSystemProxyError(QString errorText) override
    {
        dialogs << errorText;
        co_return;
    }
    // A key without an entry gives nullopt, a stored empty string is handed back as it is.
    std::optional<QString> text(const QString& key) const override
    {
        if (auto it = texts.find(key); it != texts.end())
            return it->second;
        return std::nullopt;
    }

private:
    ServerListSource* m_list;
};

inline ServerNode node(const QString& id, int ping, std::optional<QString> subscription = std::nullopt)
{
    ServerNode n;
    n.id = id;
    n.name = QStringLiteral("node ") + id;
    n.ip = QStringLiteral("127.0.0.1");
    n.port = 443;
    n.ping = ping;
    n.location = QStringLiteral("CUSTOM");
    n.subscriptionId = std::move(subscription);
    return n;
}

} // namespace tarnix::testkit
