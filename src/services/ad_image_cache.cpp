/*
 * Keeps decoded ad pictures by address, with failed addresses remembered next to the loaded ones.
 * preload() makes room, fetches through load() and records the outcome; image() and isLoaded()
 * then answer without waiting. m_order holds the eviction order and m_entries the pictures, and
 * both must name the same addresses once an operation is done.
 */
#include "services/ad_image_cache.h"

#include "core/app_logger.h"
#include "core/http_service.h"
#include "ui/ui_utils.h"

#include <QFile>
#include <QPointer>
#include <QWidget>

namespace tarnix {

namespace {
const QString kTag = QStringLiteral("AdImageCache");
}

AdImageCache& AdImageCache::instance() {
    static AdImageCache cache(HttpService::instance());
    return cache;
}

// The capacity is at least 1 because preload() evicts down to capacity - 1. A target of -1 would
// go on taking from an empty list.
AdImageCache::AdImageCache(HttpService& http, ui::NoticeImageLimits limits, int capacity)
    : m_http(http)
    , m_limits(limits)
    , m_capacity(std::max(1, capacity)) {}

bool AdImageCache::isLoaded(const QString& url) const {
    const auto it = m_entries.constFind(url);
    return it != m_entries.constEnd() && it->loaded;
}

std::optional<QImage> AdImageCache::image(const QString& url) const {
    const auto it = m_entries.constFind(url);
    if (it == m_entries.constEnd() || !it->loaded)
        return std::nullopt;
    return it->picture;
}

// Moves the address to the newest end, so a repeated request protects it from eviction. Removing
// it first keeps it in the list once.
void AdImageCache::touch(const QString& url) {
    m_order.removeAll(url);
    m_order.append(url);
}

void AdImageCache::evictDownTo(int size) {
    while (m_order.size() > size) {
        // Dropping the entry drops its decoded picture with it.
        m_entries.remove(m_order.takeFirst());
    }
}

void AdImageCache::clear() {
    m_order.clear();
    m_entries.clear();
}

// Addresses under assets/ come from the Qt resources, others through the HTTP service; the same
// limits go to both. The address is taken by value because the coroutine outlives the call.
QCoro::Task<std::optional<QImage>> AdImageCache::load(QString url) {
    if (url.startsWith(QLatin1String("assets/"))) {
        QFile file(QLatin1String(":/") + url);
        if (!file.open(QIODevice::ReadOnly) || file.size() > m_limits.maxBytes)
            co_return std::nullopt;
        QImage picture = ui::decodeNoticeImage(file.readAll(), m_limits);
        if (picture.isNull())
            co_return std::nullopt;
        co_return picture;
    }
    auto loading = ui::loadNoticeImage(m_http, url, {}, {}, m_limits);
    std::optional<QImage> picture = co_await std::move(loading);
    co_return picture;
}

QCoro::Task<bool> AdImageCache::preload(QString url, QWidget* context) {
    QPointer<QWidget> ctx(context);
    if (url.isEmpty() || !UIUtils::isMounted(ctx))
        co_return false;
    if (m_entries.contains(url)) {
        touch(url);
        if (m_entries.value(url).loaded)
            co_return true;
    } else {
        // Leaves a place for the newcomer: with 20 held, the oldest goes, 19 stay and the new one
        // makes 20 again.
        evictDownTo(m_capacity - 1);
    }
    if (!UIUtils::isMounted(ctx))
        co_return false;
    auto loading = load(url);
    const std::optional<QImage> picture = co_await std::move(loading);
    // Other addresses may have come in meanwhile: the bound holds whatever order they finished in.
    if (!m_entries.contains(url))
        evictDownTo(m_capacity - 1);
    // Done for failures too, since both outcomes insert an entry below and eviction finds entries
    // only through m_order.
    touch(url);
    if (!picture) {
        AppLogger::instance().error(QStringLiteral("图片预加载失败: ") + HttpService::urlForLog(QUrl(url)),
                                    kTag);
        m_entries.insert(url, Entry{false, {}});
        co_return false;
    }
    m_entries.insert(url, Entry{true, *picture});
    co_return true;
}

} // namespace tarnix
