/*
 * Keeps download states in a map keyed by app id and announces changes through a debouncer, so
 * updates in quick succession can share one changed() signal. setState stores at once; only the
 * signal is delayed. dispose() is final: afterwards the map is empty and setState does nothing.
 */
#include "services/download_provider.h"

#include "core/app_logger.h"
#include "core/error_text.h"

#include <exception>

namespace tarnix {

// With an empty CancelTask, dispose() clears the states without cancelling tasks.
DownloadProvider::DownloadProvider(QObject* parent)
    : DownloadProvider(CancelTask{}, parent) {}

DownloadProvider::DownloadProvider(CancelTask cancelTask, QObject* parent)
    : QObject(parent)
    , m_cancelTask(std::move(cancelTask))
    , m_debouncer(
          [this] {
              if (!m_disposed)
                  Q_EMIT changed();
          },
          Debouncer::kDefaultDelay) {}

DownloadProvider::~DownloadProvider() = default;

std::optional<AppDownloadState> DownloadProvider::stateOf(const QString& appId) const {
    const auto it = m_states.constFind(appId);
    if (it == m_states.constEnd())
        return std::nullopt;
    return *it;
}

void DownloadProvider::setState(const QString& appId, AppDownloadState state) {
    if (m_disposed)
        return;
    m_states.insert(appId, std::move(state));
    notifyDebounced();
}

void DownloadProvider::notifyDebounced() {
    if (!m_disposed)
        m_debouncer.run();
}

void DownloadProvider::dispose() {
    if (m_disposed)
        return;
    // Set before the cancel callbacks run, so a setState call made from one of them returns
    // without changing the map during the loop.
    m_disposed = true;
    m_debouncer.cancel();
    for (auto it = m_states.begin(); it != m_states.end(); ++it) {
        if (it->taskId && m_cancelTask) {
            // Caught per task, so one failing cancel does not keep the remaining tasks from being
            // cancelled.
            try {
                m_cancelTask(*it->taskId);
            } catch (const std::exception& e) {
                AppLogger::instance().error(QStringLiteral("Provider销毁时取消任务失败"),
                                            QStringLiteral("DownloadProvider"), errorText(e));
            } catch (...) {
                AppLogger::instance().error(QStringLiteral("Provider销毁时取消任务失败"),
                                            QStringLiteral("DownloadProvider"));
            }
        }
        it->downloading = false;
    }
    m_states.clear();
}

} // namespace tarnix
