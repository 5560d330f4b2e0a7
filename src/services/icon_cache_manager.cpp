/*
 * Turns the web address of an icon into a file on disk. getIcon tries the failure list, the memory
 * map and the folder in that order, then joins a download running or queued for the address,
 * starts one, or queues. Requests for one address share a Pending, which processQueue moves from
 * m_waiters to m_inFlight when a queued download begins. m_active and m_reserved count the slots
 * and bytes held while downloads are suspended, so a flow checks its life token after a download
 * before it touches members. The maps have no lock, so calls belong on one thread.
 */
#include "services/icon_cache_manager.h"

#include "core/error_text.h"
#include "core/http_service.h"
#include "core/tagged_log.h"
#include "engine/time_limit.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>
#include <exception>
#include <qcoro/qcorosignal.h>

namespace tarnix {

namespace {

const TaggedLog kLog(QStringLiteral("IconCacheManager"));

// Icon addresses may carry tokens: log lines show the origin, DEBUG lines the masked path too.
QString shownUrl(const QString& url) {
    return HttpService::urlForLog(QUrl(url));
}
QString debugUrl(const QString& url) {
    return HttpService::urlForDebugLog(QUrl(url));
}

// The extension of the address's last path segment, letters and digits only; "png" when none.
QString cleanedExtension(const QString& url) {
    const QUrl parsed(url);
    if (!parsed.isValid())
        return QStringLiteral("png");
    // The path leaves out the query and fragment, and stays percent-encoded: ".PNG?v=2" gives
    // "png", while ".p%20g" gives "p20g" because only the percent sign is dropped.
    QString path = parsed.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return QStringLiteral("png");
    QString ext;
    for (const QChar c : segment.mid(dot + 1)) {
        if (c.unicode() < 128 && c.isLetterOrNumber())
            ext.append(c.toLower());
        // At most eight characters are kept, so a long tail after the last dot cannot make the
        // file name grow without bound.
        if (ext.size() == 8)
            break;
    }
    return ext.isEmpty() ? QStringLiteral("png") : ext;
}

} // namespace

// One awaited outcome, shared by whoever asked for the address. It is held by shared_ptr because
// waiters may outlive both the map entry and the manager.
struct IconCacheManager::Pending {
    bool done = false;
    std::optional<QString> result;
    CompletionSignal signal;

    void complete(std::optional<QString> value) {
        if (done)
            return;
        // The flag and the result are set before the signal, so a waiter resumed by it already
        // finds the result, and one that comes later sees done and does not wait.
        done = true;
        result = std::move(value);
        Q_EMIT signal.finished();
    }
};

IconCacheManager& IconCacheManager::instance() {
    static IconCacheManager manager(HttpService::instance(), [] {
        return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    });
    return manager;
}

IconCacheManager::IconCacheManager(HttpService& http, DocumentsFolder documents, Limits limits,
                                   QObject* parent)
    : QObject(parent)
    , m_http(http)
    , m_documents(std::move(documents))
    , m_limits(limits)
    , m_memory(limits.memoryEntries) {}

IconCacheManager::~IconCacheManager() {
    // Whoever still waits gets none instead of waiting for good.
    const auto waiters = m_waiters.values() + m_inFlight.values();
    // The maps are emptied before anyone is completed, because a resumed waiter must not find its
    // old entry; the copied pointers keep the Pending objects alive for the loop.
    m_waiters.clear();
    m_inFlight.clear();
    for (const auto& pending : waiters)
        pending->complete(std::nullopt);
}

QString IconCacheManager::cacheFileName(const QString& url) {
    // Half of the SHA-256 digest, 32 hex digits, makes the name; with the dot and an extension of
    // at most eight characters it never exceeds 41.
    const QByteArray digest = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(digest.left(32)) + QLatin1Char('.') + cleanedExtension(url);
}

std::optional<QString> IconCacheManager::ensureCacheDir() {
    try {
        // The path is worked out once and kept, but its existence is checked at each call, so a
        // folder deleted while the program runs is created again.
        if (!m_dir) {
            const QString documents = m_documents ? m_documents() : QString();
            if (documents.isEmpty()) {
                // No documents folder yet: the next request asks again.
                kLog.error(QStringLiteral("初始化图标缓存目录失败"), QStringLiteral("没有文档目录"));
                return std::nullopt;
            }
            m_dir = QDir(documents).filePath(QLatin1String(kFolderName));
        }
        if (!QDir(*m_dir).exists()) {
            if (!QDir().mkpath(*m_dir)) {
                kLog.error(QStringLiteral("初始化图标缓存目录失败"), *m_dir);
                return std::nullopt;
            }
            kLog.info(QStringLiteral("创建图标缓存目录: ") + *m_dir);
        }
        return m_dir;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("初始化图标缓存目录失败"), errorText(e));
        return std::nullopt;
    }
}

std::optional<QString> IconCacheManager::cacheFilePath(const QString& dir, const QString& url) const {
    // Both paths are made absolute and cleaned first, since the check below compares them as plain
    // strings and a leftover ".." or doubled slash would distort it.
    const QString folder = QDir::cleanPath(QDir(dir).absolutePath());
    const QString file = QDir::cleanPath(QDir(folder).filePath(cacheFileName(url)));
    if (QFileInfo(file).absolutePath() != folder)
        return std::nullopt;
    return file;
}

void IconCacheManager::putMemory(const QString& url, const QString& file) {
    m_memory.put(url, file);
}

QCoro::Task<std::optional<QString>> IconCacheManager::awaitPending(std::shared_ptr<Pending> pending) {
    // A Pending that is already done must not be awaited: its signal has been emitted and will not
    // come again. The pointer is taken by value so the signal outlives the suspension.
    if (!pending->done)
        co_await qCoro(&pending->signal, &CompletionSignal::finished);
    // A copy: QCoro moves from an lvalue handed to co_return, and others read the same result.
    std::optional<QString> result = pending->result;
    co_return result;
}

QCoro::Task<std::optional<QString>> IconCacheManager::getIcon(QString url) {
    if (url.isEmpty() || url.startsWith(QLatin1String("assets/")) ||
        !(url.startsWith(QLatin1String("http://")) || url.startsWith(QLatin1String("https://"))))
        co_return std::nullopt;
    // An address that failed once is refused here without another try until clearCache empties the
    // list.
    if (m_failed.contains(url)) {
        kLog.debug(QStringLiteral("跳过已失败URL: ") + debugUrl(url));
        co_return std::nullopt;
    }
    const auto remembered = m_memory.get(url);
    // The map may remember a file that has since been deleted; such an entry is passed over and
    // the request goes on to the folder and, if needed, a new download.
    if (remembered && QFile::exists(*remembered)) {
        kLog.debug(QStringLiteral("使用内存缓存图标: ") + QFileInfo(*remembered).fileName());
        co_return remembered;
    }

    // Taken before the first suspension. After it, the token tells whether the manager still
    // exists, which the flow cannot learn from its own members.
    const Attempt alive = m_life.token();
    std::shared_ptr<Pending> started;
    try {
        const auto dir = ensureCacheDir();
        if (!dir)
            co_return std::nullopt;
        const auto file = cacheFilePath(*dir, url);
        // Thrown rather than returned so that the handler below puts the address on the failure
        // list.
        if (!file)
            throw std::runtime_error("cache file outside the cache folder");
        const QFileInfo info(*file);
        if (info.exists()) {
            if (validSize(info.size())) {
                putMemory(url, *file);
                kLog.debug(QStringLiteral("使用文件缓存图标: ") + info.fileName());
                co_return *file;
            }
            QFile::remove(*file);
            kLog.info(QStringLiteral("删除无效缓存图标: ") + info.fileName());
        }
        // A download running or queued for this address is shared, never started twice.
        std::shared_ptr<Pending> join = m_inFlight.value(url);
        if (join) {
            kLog.debug(QStringLiteral("等待正在下载的图标: ") + debugUrl(url));
        } else {
            join = m_waiters.value(url);
            if (join)
                kLog.debug(QStringLiteral("等待队列中的图标: ") + debugUrl(url));
        }
        if (!join && m_active >= m_limits.maxActiveDownloads) {
            // With no slot free, the request queues itself and then waits like any other joiner.
            // An address goes into m_queue and m_waiters together, because processQueue looks up
            // the waiter by the address it takes.
            join = std::make_shared<Pending>();
            m_queue.append(url);
            m_waiters.insert(url, join);
            kLog.debug(QStringLiteral("图标下载加入队列: ") + debugUrl(url));
        }
        if (join) {
            auto joined = co_await awaitPending(join);
            co_return joined;
        }

        ++m_active;
        started = std::make_shared<Pending>();
        m_inFlight.insert(url, started);
        auto result = co_await downloadIcon(url, *file);
        // With the manager gone only locals may be used; joiners still get the outcome through the
        // shared Pending.
        if (!alive) {
            started->complete(result);
            co_return result;
        }
        if (!result) {
            m_failed.insert(url);
            kLog.info(QStringLiteral("图标下载失败，加入黑名单: ") + shownUrl(url));
        } else {
            putMemory(url, *result);
        }
        // The slot and the map entry are released before the joiners are woken, so a joiner that
        // asks for another icon at once meets the current count.
        --m_active;
        if (m_inFlight.value(url) == started)
            m_inFlight.remove(url);
        started->complete(result);
        // Not awaited: the next queued download runs on its own and does not hold up this caller.
        processQueue();
        co_return result;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("获取缓存图标失败: ") + shownUrl(url), errorText(e));
        if (!alive)
            co_return std::nullopt;
        // Unset when the failure came before a slot was taken; then there is nothing to give back.
        if (started) {
            if (m_inFlight.value(url) == started)
                m_inFlight.remove(url);
            if (m_active > 0)
                --m_active;
            started->complete(std::nullopt);
        }
        m_failed.insert(url);
        if (const auto waiter = m_waiters.take(url)) {
            m_queue.removeAll(url);
            waiter->complete(std::nullopt);
        }
        co_return std::nullopt;
    }
}

QCoro::Task<void> IconCacheManager::processQueue() {
    if (m_queue.isEmpty() || m_active >= m_limits.maxActiveDownloads)
        co_return;
    // Takes a single address in arrival order. Its Pending goes on to m_inFlight below without a
    // suspension in between, so requests for it can still join.
    const QString url = m_queue.takeFirst();
    const auto waiter = m_waiters.take(url);
    if (!waiter)
        co_return;
    const Attempt alive = m_life.token();
    // Tells the handler whether this run has raised m_active, as an exception may come before
    // that.
    bool counted = false;
    try {
        const auto dir = ensureCacheDir();
        const auto file = dir ? cacheFilePath(*dir, url) : std::nullopt;
        if (!file) {
            waiter->complete(std::nullopt);
            co_return;
        }
        ++m_active;
        counted = true;
        m_inFlight.insert(url, waiter);
        const auto result = co_await downloadIcon(url, *file);
        if (!alive) {
            waiter->complete(result);
            co_return;
        }
        if (!result) {
            m_failed.insert(url);
            kLog.info(QStringLiteral("队列图标下载失败，加入黑名单: ") + shownUrl(url));
        } else {
            putMemory(url, *result);
            kLog.info(QStringLiteral("队列图标下载成功: ") + QFileInfo(*result).fileName());
        }
        waiter->complete(result);
        --m_active;
        if (m_inFlight.value(url) == waiter)
            m_inFlight.remove(url);
        processQueue();
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("处理队列下载失败: ") + shownUrl(url), errorText(e));
        waiter->complete(std::nullopt);
        if (!alive)
            co_return;
        if (counted && m_active > 0)
            --m_active;
        if (m_inFlight.value(url) == waiter)
            m_inFlight.remove(url);
        m_failed.insert(url);
    }
}

// The lower bound is exclusive and the upper one inclusive: with the default limits 100 bytes is
// refused, 101 and 2097152 are accepted, 2097153 is refused.
bool IconCacheManager::validSize(qint64 size) const {
    return size > m_limits.minValidBytes && size <= m_limits.maxIconBytes;
}

qint64 IconCacheManager::folderBytes(const QString& dir) {
    qint64 total = 0;
    const auto files = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo& info : files)
        total += info.size();
    return total;
}

QCoro::Task<std::optional<QString>> IconCacheManager::downloadIcon(QString url, QString file) {
    try {
        // The file being replaced does not count against the room.
        const QFileInfo before(file);
        const qint64 used =
            folderBytes(QFileInfo(file).absolutePath()) - (before.exists() ? before.size() : 0);
        // The room is what the files and the running downloads leave. With the default 64 MiB, 61
        // MiB on disk and 2 MiB reserved, this download may take 1 MiB instead of the usual 2 MiB.
        const qint64 bound = std::min(m_limits.maxIconBytes, m_limits.maxCacheBytes - used - m_reserved);
        // Also catches a zero or negative bound, when the folder is full. A download that could
        // not exceed the minimum would only yield a file that validSize refuses.
        if (bound <= m_limits.minValidBytes) {
            kLog.error(QStringLiteral("图标缓存已满"), QString::number(used) + QStringLiteral("字节"));
            co_return std::nullopt;
        }
        kLog.info(QStringLiteral("开始下载图标: ") + file);
        const Attempt alive = m_life.token();
        // Reserved before the suspension, so that downloads starting meanwhile do not count on the
        // same room.
        m_reserved += bound;
        const bool ok = co_await m_http.downloadFile(url, file, {}, bound);
        if (!alive)
            co_return std::nullopt;
        m_reserved -= bound;
        if (!ok) {
            kLog.error(QStringLiteral("图标下载失败"), shownUrl(url));
            co_return std::nullopt;
        }
        const QFileInfo info(file);
        const qint64 size = info.exists() ? info.size() : 0;
        if (validSize(size)) {
            kLog.info(QStringLiteral("图标下载成功: ") + info.fileName() + QStringLiteral(" (") +
                      QString::number(size) + QStringLiteral("字节)"));
            co_return file;
        }
        // Removed at once, so no file of a refused size stays in the folder to be found by later
        // requests.
        QFile::remove(file);
        kLog.error(QStringLiteral("下载的图标文件太小: ") + QString::number(size) + QStringLiteral("字节"));
        co_return std::nullopt;
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("图标下载异常"), errorText(e));
        co_return std::nullopt;
    }
}

QCoro::Task<qint64> IconCacheManager::getCacheSize() {
    try {
        const auto dir = ensureCacheDir();
        if (!dir)
            co_return 0;
        co_return folderBytes(*dir);
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("获取缓存大小失败"), errorText(e));
        co_return 0;
    }
}

// Running downloads are not cancelled: m_inFlight, m_active and m_reserved stay as they are,
// because those flows settle them when they resume.
QCoro::Task<void> IconCacheManager::clearCache() {
    try {
        const auto dir = ensureCacheDir();
        if (!dir)
            co_return;
        m_memory.clear();
        m_failed.clear();
        // Copied and cleared before completing, since a resumed waiter may call getIcon again and
        // add to the very map being walked.
        const auto waiters = m_waiters.values();
        m_waiters.clear();
        m_queue.clear();
        for (const auto& waiter : waiters)
            waiter->complete(std::nullopt);
        const auto files = QDir(*dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QFileInfo& info : files)
            QFile::remove(info.absoluteFilePath());
    } catch (const std::exception& e) {
        kLog.error(QStringLiteral("清理图标缓存失败"), errorText(e));
    }
}

} // namespace tarnix
