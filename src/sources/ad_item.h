#pragma once
// The records of one entry of the service's ad configuration. The ad service fills them from the
// configuration file; the notice page, the banner and the list card read them.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnix {

struct AdContent {
    // The line shown by banners and cards; the title of the notice page.
    std::optional<QString> text;
    // The picture of an image ad: an asset path ("assets/…") or a network address.
    std::optional<QString> imageUrl;
    // The link opened on a tap when there is no notice body.
    std::optional<QString> url;
    // The notice body in the notice markup.
    std::optional<QString> content;
};

struct AdItem {
    QString id;
    // "image", "text", or one of the three SDK types that this program never shows.
    QString type;
    // The positions where the ad may appear ("home", "servers").
    QStringList pages;
    AdContent content;
    // Order within a position, smaller first.
    qint64 priority = 0;
    QDateTime validUntil;
};

// What a tap on a notice does: a notice with a body opens its own page; otherwise its link, when it
// has one, is opened; otherwise nothing happens.
enum class NoticeTap { OpenPage, OpenLink, Nothing };

inline NoticeTap noticeTapAction(const AdItem& item) {
    if (!item.content.content.value_or(QString()).isEmpty())
        return NoticeTap::OpenPage;
    if (!item.content.url.value_or(QString()).isEmpty())
        return NoticeTap::OpenLink;
    return NoticeTap::Nothing;
}

} // namespace tarnix
