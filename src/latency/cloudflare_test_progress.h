#pragma once
// The events of one Cloudflare test and the stream that carries them from the run to its one
// listener.
#include "nodes/server_node.h"

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tarnix {

// A test that ended without nodes: a translation key for the stage line and one for the detail.
class CloudflareTestError : public std::runtime_error {
public:
    CloudflareTestError(QString key, QString detail);
    const QString& key() const { return m_key; }
    const QString& detail() const { return m_detail; }
    // key + ": " + detail
    QString text() const { return QString(m_key + QStringLiteral(": ") + m_detail); }

private:
    QString m_key;
    QString m_detail;
};

struct CloudflareTestProgress {
    int step = 0; // 1 to 5; -1 when the test failed
    int totalSteps = 5;
    QString stage;                     // stage key, or the error's key
    std::optional<QString> detail;     // detail key, or an error text
    std::optional<QVariantMap> params; // "count", "current", "total" for the detail text
    double progress = 0.0;             // the ring, 0.0 to 1.0
    std::optional<double> subProgress; // the bar of the current stage
    std::optional<CloudflareTestError> error;
    std::optional<std::vector<ServerNode>> nodes; // only in the completed event

    bool failed() const { return error.has_value(); }
};

// Single-listener and ordered: events added before listen() are kept and handed over when it is
// called; events after close() or cancel() are dropped. Lives on the thread that made it.
class CloudflareTestStream : public QObject {
    Q_OBJECT
public:
    using EventHandler = std::function<void(const CloudflareTestProgress&)>;
    using CloseHandler = std::function<void()>;

    explicit CloudflareTestStream(QObject* parent = nullptr);

    // The one listener; a second call is refused (false). The kept events are delivered within the
    // call, and onClosed too when the stream is already closed.
    bool listen(EventHandler onEvent, CloseHandler onClosed = {});
    // The listener is gone: nothing more is delivered, and the run stops at its next step.
    void cancel();
    bool isCancelled() const { return m_cancelled; }
    bool isClosed() const { return m_closed; }

    // The run's side.
    void add(CloudflareTestProgress event);
    void close();

private:
    void deliver();

    std::deque<CloudflareTestProgress> m_pending;
    EventHandler m_onEvent;
    CloseHandler m_onClosed;
    bool m_listening = false;
    bool m_cancelled = false;
    bool m_closed = false;
    bool m_closeDelivered = false;
    bool m_delivering = false;
};

} // namespace tarnix
