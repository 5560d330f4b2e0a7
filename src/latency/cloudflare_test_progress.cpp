#include "latency/cloudflare_test_progress.h"

#include <utility>

namespace tarnix {

CloudflareTestError::CloudflareTestError(QString key, QString detail)
    : std::runtime_error(QString(key + QStringLiteral(": ") + detail).toStdString())
    , m_key(std::move(key))
    , m_detail(std::move(detail)) {}

CloudflareTestStream::CloudflareTestStream(QObject* parent)
    : QObject(parent) {}

bool CloudflareTestStream::listen(EventHandler onEvent, CloseHandler onClosed) {
    if (m_listening || m_cancelled)
        return false;
    m_listening = true;
    m_onEvent = std::move(onEvent);
    m_onClosed = std::move(onClosed);
    deliver();
    return true;
}

void CloudflareTestStream::cancel() {
    m_cancelled = true;
    m_pending.clear();
    m_onEvent = {};
    m_onClosed = {};
}

void CloudflareTestStream::add(CloudflareTestProgress event) {
    if (m_closed || m_cancelled)
        return;
    m_pending.push_back(std::move(event));
    deliver();
}

void CloudflareTestStream::close() {
    if (m_closed)
        return;
    m_closed = true;
    deliver();
}

void CloudflareTestStream::deliver() {
    // A handler that adds or closes while it runs only queues; the loop here hands it on in order.
    if (!m_listening || m_delivering)
        return;
    m_delivering = true;
    while (!m_cancelled && !m_pending.empty()) {
        CloudflareTestProgress event = std::move(m_pending.front());
        m_pending.pop_front();
        // A copy: the handler may cancel, which drops the stored one while it runs.
        if (const EventHandler handler = m_onEvent)
            handler(event);
    }
    if (!m_cancelled && m_closed && !m_closeDelivered) {
        m_closeDelivered = true;
        if (const CloseHandler handler = m_onClosed)
            handler();
    }
    m_delivering = false;
}

} // namespace tarnix
