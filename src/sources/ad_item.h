#pragma once
// The records of one entry of the service's ad configuration, as far as the notice page and its banner
// read them. The ad service fills them from the configuration file.
#include <QString>

#include <optional>

namespace tarnix {

struct AdContent {
    // The line shown by banners and cards; the title of the notice page.
    std::optional<QString> text;
    // The link opened on a tap when there is no notice body.
    std::optional<QString> url;
    // The notice body in the notice markup.
    std::optional<QString> content;
};

struct AdItem {
    AdContent content;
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
