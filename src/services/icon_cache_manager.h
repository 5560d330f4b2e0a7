#pragma once
// Icons of the recommended apps, downloaded once and shown from disk afterwards: a failure list,
// a memory map of the 50 most recently used files, the files in "icon_cache" under the documents
// folder, one download per address at a time and at most three downloads at once, the rest queued
// in arrival order. Nothing here fails its caller: every request ends in a file or none.
#include "core/attempt.h"
#include "core/lru_cache.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class HttpService;

struct IconCacheLimits {
    int maxActiveDownloads = 3;
    int memoryEntries = 50;
    // A file of this size or less is not an icon (an error page, a cut answer).
    qint64 minValidBytes = 100;
    // Icons are small; a bigger answer is no icon and is never stored. Both bounds hold while the
    // body arrives.
    qint64 maxIconBytes = 2LL * 1024 * 1024;
    // Bytes of the whole folder: a download gets only the room that is left.
    qint64 maxCacheBytes = 64LL * 1024 * 1024;
};

class IconCacheManager : public QObject {
    Q_OBJECT
public:
    using Limits = IconCacheLimits;
    // The documents folder; empty when the system has none (then a later request asks again).
    using DocumentsFolder = std::function<QString()>;

    static constexpr char kFolderName[] = "icon_cache";

    static IconCacheManager& instance();

    IconCacheManager(HttpService& http, DocumentsFolder documents, Limits limits = {},
                     QObject* parent = nullptr);
    ~IconCacheManager() override;

    // The cached file of an http(s) icon address, downloading it when needed; none for any other
    // address, a failed one, or a failed download.
    QCoro::Task<std::optional<QString>> getIcon(QString url);
    // Bytes of the files directly in the cache folder.
    QCoro::Task<qint64> getCacheSize();
    // Empties memory, failure list and queue (waiters get none) and deletes the folder's files.
    QCoro::Task<void> clearCache();

    // The file name of an address: a hash of the whole address and a cleaned extension of its last
    // path segment ("png" when it has none), so that no two addresses share a file and no address
    // names a path outside the folder.
    static QString cacheFileName(const QString& url);

    // What tests look at.
    int activeDownloads() const { return m_active; }
    int queuedCount() const { return int(m_queue.size()); }
    QStringList memoryKeys() const { return m_memory.keys(); }
    bool hasFailed(const QString& url) const { return m_failed.contains(url); }

private:
    struct Pending;
    std::optional<QString> ensureCacheDir();
    // The cache file of an address, or none when it would not lie inside the folder.
    std::optional<QString> cacheFilePath(const QString& dir, const QString& url) const;
    void putMemory(const QString& url, const QString& file);
    QCoro::Task<std::optional<QString>> downloadIcon(QString url, QString file);
    // Whether a file found in the folder can be an icon of ours.
    bool validSize(qint64 size) const;
    // Bytes of the files directly in the folder.
    static qint64 folderBytes(const QString& dir);
    QCoro::Task<std::optional<QString>> awaitPending(std::shared_ptr<Pending> pending);
    QCoro::Task<void> processQueue();

    HttpService& m_http;
    DocumentsFolder m_documents;
    Limits m_limits;
    std::optional<QString> m_dir;
    LruCache<QString> m_memory;
    QHash<QString, std::shared_ptr<Pending>> m_inFlight;
    QSet<QString> m_failed;
    int m_active = 0;
    // Bytes the running downloads may still write: the cache's room is what is left beside them.
    qint64 m_reserved = 0;
    QStringList m_queue;
    QHash<QString, std::shared_ptr<Pending>> m_waiters;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
