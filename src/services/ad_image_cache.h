#pragma once
// The pictures of image ads, fetched before their dialog opens so that the dialog never shows a
// half-loaded picture. At most 20 addresses are held, in insertion order; the oldest goes first and
// takes its decoded picture with it. A failed address is remembered as such and tried again on the
// next request. Network pictures come only over http(s) through the HTTP service, bounded in bytes
// and decoded with an allocation limit.
#include "ui/notice_image.h"

#include <QHash>
#include <QImage>
#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;

namespace tarnix {

class HttpService;

class AdImageCache {
public:
    static constexpr int kCapacity = 20;

    static AdImageCache& instance();

    explicit AdImageCache(HttpService& http, ui::NoticeImageLimits limits = {}, int capacity = kCapacity);

    // True when the picture is ready; false for an empty address, a context no longer on screen, or a
    // picture that could not be loaded (error "图片预加载失败: ").
    QCoro::Task<bool> preload(QString url, QWidget* context);
    // Evicts every picture.
    void clear();

    // The ready picture of an address, or none.
    std::optional<QImage> image(const QString& url) const;
    // Addresses held, the oldest first; and whether an address's picture is ready.
    QStringList urls() const { return m_order; }
    bool isLoaded(const QString& url) const;

private:
    struct Entry {
        bool loaded = false;
        QImage picture;
    };
    void touch(const QString& url);
    void evictDownTo(int size);
    QCoro::Task<std::optional<QImage>> load(QString url);

    HttpService& m_http;
    ui::NoticeImageLimits m_limits;
    int m_capacity;
    QStringList m_order;
    QHash<QString, Entry> m_entries;
};

} // namespace tarnix
