#pragma once
// The app downloads' provider (sixth slot of the root): a download state per recommended app, which
// the app cards follow for their progress bar. On this desktop system the download button hands the
// link to the browser, so nothing fills the map and the progress elements stay hidden; the map and
// its cancellation on dispose are kept for a background downloader.
#include "core/debouncer.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace tarnix {

struct AppDownloadState {
    double progress = 0.0; // 0 to 1
    bool downloading = false;
    std::optional<QString> taskId{};
};

class DownloadProvider : public QObject {
    Q_OBJECT
public:
    // Asks the background file downloader to cancel the tasks with this id; may throw.
    using CancelTask = std::function<void(const QString& taskId)>;

    explicit DownloadProvider(QObject* parent = nullptr);
    explicit DownloadProvider(CancelTask cancelTask, QObject* parent = nullptr);
    ~DownloadProvider() override;

    std::optional<AppDownloadState> stateOf(const QString& appId) const;
    const QHash<QString, AppDownloadState>& states() const { return m_states; }
    // A downloader's report for one app; listeners hear of it through the 300 ms debounce.
    void setState(const QString& appId, AppDownloadState state);
    // Notifies 300 ms after the last call unless disposed.
    void notifyDebounced();
    bool isDisposed() const { return m_disposed; }

    virtual void dispose();

Q_SIGNALS:
    void changed();

private:
    CancelTask m_cancelTask;
    QHash<QString, AppDownloadState> m_states;
    bool m_disposed = false;
    Debouncer m_debouncer;
};

} // namespace tarnix
