#pragma once

#include "core/lru_cache.h"
#include "core/subscription_ids.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tarnix {

class AppLocalizations;

struct CountryInfo {
    QString country;
    QString flag;
    QString continent;
};

// Short location texts for nodes: translated country and continent names, flags, and the text shown
// under a node's name. Names are cached per locale and item in two small LRU caches.
class LocationNames {
public:
    // Longest user-subscription location shown uncut, in UTF-16 code units.
    static constexpr int kMaxLocationLength = 20;

    // The 115 known codes in table order.
    static const QStringList& countryCodes();
    // Translation key of a country's name, or an empty text for an unknown code (upper case expected).
    static QString countryKey(const QString& code);
    // "Asia", "Europe", "Africa", "SouthAmerica", "NorthAmerica", "Oceania", or "Unknown".
    static QString continentOf(const QString& code);
    // The regional-indicator pair of a known code, else "🌐".
    static QString flagOf(const QString& code);

    static QString countryName(const AppLocalizations& l10n, const QString& code);
    static QString continentName(const AppLocalizations& l10n, const QString& continent);
    static CountryInfo countryInfo(const QString& code, const AppLocalizations& l10n);

    // The text shown as a node's location, from the node's subscription id (none when the node has
    // none), location and custom flag.
    static QString nodeLocationText(const AppLocalizations& l10n,
                                    const std::optional<QString>& subscriptionId, const QString& location,
                                    bool isCustom);

    // Cuts a text to at most maxLength UTF-16 code units plus "...", never inside a character
    // (a surrogate pair or a combining sequence stays whole).
    static QString cutText(const QString& text, int maxLength);

    static LruCache<QString>& countryNameCache();
    static LruCache<QString>& continentNameCache();
};

} // namespace tarnix
