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

// The three types of an ad SDK that this desktop program never shows.
inline bool isSdkAdType(const QString& type) {
    return type == QLatin1String("admob_native") || type == QLatin1String("admob_banner") ||
           type == QLatin1String("admob_interstitial");
}

// A text ad can be shown at a position only with something to show or open.
inline bool hasShowableContent(const AdItem& item) {
    return !item.content.text.value_or(QString()).isEmpty() ||
           !item.content.url.value_or(QString()).isEmpty() ||
           !item.content.content.value_or(QString()).isEmpty();
}

// A tap does something: it opens the notice's body or its link.
inline bool isTappableAd(const AdItem& item) {
    return !item.content.content.value_or(QString()).isEmpty() ||
           !item.content.url.value_or(QString()).isEmpty();
}

// The banner labels an item a notice when it has a body, or a text and no link; the list card only
// when it has a body. Everything else wears the ad label.
inline bool bannerLabelIsNotice(const AdItem& item) {
    if (!item.content.content.value_or(QString()).isEmpty())
        return true;
    return !item.content.text.value_or(QString()).isEmpty() && item.content.url.value_or(QString()).isEmpty();
}

inline bool listCardLabelIsNotice(const AdItem& item) {
    return !item.content.content.value_or(QString()).isEmpty();
}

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
