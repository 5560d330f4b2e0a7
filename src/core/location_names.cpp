/*
 * Turns country codes and continent names into translated names, flags and the location text of a
 * node. One constant table holds code, translation key and continent; an index over it answers the
 * lookups, which match upper-case codes exactly, so the methods that accept any case convert
 * first. Translated names go through two shared caches keyed by locale and item. nodeLocationText
 * sits on top and picks a label by where the node comes from, and cutText shortens free text
 * without splitting a visible character.
 */
#include "core/location_names.h"

#include "core/app_localizations.h"

#include <QHash>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace tarnix {
namespace {

// The continent must be spelled as in the list inside continentKey; another spelling would be
// shown as the unknown continent.
struct Country {
    const char* code;
    const char* key;
    const char* continent;
};

// Codes, name keys and continents in one order.
constexpr Country kCountries[] = {
    {"CN", "countryChina", "Asia"},
    {"HK", "countryHongKong", "Asia"},
    {"TW", "countryTaiwan", "Asia"},
    {"SG", "countrySingapore", "Asia"},
    {"JP", "countryJapan", "Asia"},
    {"KR", "countrySouthKorea", "Asia"},
    {"TH", "countryThailand", "Asia"},
    {"MY", "countryMalaysia", "Asia"},
    {"PH", "countryPhilippines", "Asia"},
    {"ID", "countryIndonesia", "Asia"},
    {"IN", "countryIndia", "Asia"},
    {"AE", "countryUAE", "Asia"},
    {"VN", "countryVietnam", "Asia"},
    {"TR", "countryTurkey", "Asia"},
    {"IL", "countryIsrael", "Asia"},
    {"SA", "countrySaudiArabia", "Asia"},
    {"IR", "countryIran", "Asia"},
    {"BD", "countryBangladesh", "Asia"},
    {"PK", "countryPakistan", "Asia"},
    {"KW", "countryKuwait", "Asia"},
    {"OM", "countryOman", "Asia"},
    {"BH", "countryBahrain", "Asia"},
    {"QA", "countryQatar", "Asia"},
    {"JO", "countryJordan", "Asia"},
    {"LB", "countryLebanon", "Asia"},
    {"IQ", "countryIraq", "Asia"},
    {"LK", "countrySriLanka", "Asia"},
    {"NP", "countryNepal", "Asia"},
    {"KH", "countryCambodia", "Asia"},
    {"LA", "countryLaos", "Asia"},
    {"MM", "countryMyanmar", "Asia"},
    {"MN", "countryMongolia", "Asia"},
    {"KZ", "countryKazakhstan", "Asia"},
    {"UZ", "countryUzbekistan", "Asia"},
    {"AM", "countryArmenia", "Asia"},
    {"AZ", "countryAzerbaijan", "Asia"},
    {"GE", "countryGeorgia", "Asia"},
    {"US", "countryUSA", "NorthAmerica"},
    {"CA", "countryCanada", "NorthAmerica"},
    {"MX", "countryMexico", "NorthAmerica"},
    {"GB", "countryUK", "Europe"},
    {"FR", "countryFrance", "Europe"},
    {"DE", "countryGermany", "Europe"},
    {"NL", "countryNetherlands", "Europe"},
    {"ES", "countrySpain", "Europe"},
    {"IT", "countryItaly", "Europe"},
    {"CH", "countrySwitzerland", "Europe"},
    {"AT", "countryAustria", "Europe"},
    {"SE", "countrySweden", "Europe"},
    {"DK", "countryDenmark", "Europe"},
    {"PL", "countryPoland", "Europe"},
    {"RU", "countryRussia", "Europe"},
    {"BE", "countryBelgium", "Europe"},
    {"CZ", "countryCzechia", "Europe"},
    {"FI", "countryFinland", "Europe"},
    {"IE", "countryIreland", "Europe"},
    {"NO", "countryNorway", "Europe"},
    {"PT", "countryPortugal", "Europe"},
    {"GR", "countryGreece", "Europe"},
    {"RO", "countryRomania", "Europe"},
    {"UA", "countryUkraine", "Europe"},
    {"HU", "countryHungary", "Europe"},
    {"BG", "countryBulgaria", "Europe"},
    {"HR", "countryCroatia", "Europe"},
    {"RS", "countrySerbia", "Europe"},
    {"SK", "countrySlovakia", "Europe"},
    {"SI", "countrySlovenia", "Europe"},
    {"LT", "countryLithuania", "Europe"},
    {"LV", "countryLatvia", "Europe"},
    {"EE", "countryEstonia", "Europe"},
    {"IS", "countryIceland", "Europe"},
    {"LU", "countryLuxembourg", "Europe"},
    {"MT", "countryMalta", "Europe"},
    {"CY", "countryCyprus", "Europe"},
    {"MD", "countryMoldova", "Europe"},
    {"BY", "countryBelarus", "Europe"},
    {"AL", "countryAlbania", "Europe"},
    {"MK", "countryNorthMacedonia", "Europe"},
    {"BA", "countryBosniaHerzegovina", "Europe"},
    {"ME", "countryMontenegro", "Europe"},
    {"AU", "countryAustralia", "Oceania"},
    {"NZ", "countryNewZealand", "Oceania"},
    {"BR", "countryBrazil", "SouthAmerica"},
    {"AR", "countryArgentina", "SouthAmerica"},
    {"CL", "countryChile", "SouthAmerica"},
    {"PE", "countryPeru", "SouthAmerica"},
    {"CO", "countryColombia", "SouthAmerica"},
    {"VE", "countryVenezuela", "SouthAmerica"},
    {"UY", "countryUruguay", "SouthAmerica"},
    {"CU", "countryCuba", "NorthAmerica"},
    {"JM", "countryJamaica", "NorthAmerica"},
    {"PA", "countryPanama", "NorthAmerica"},
    {"GT", "countryGuatemala", "NorthAmerica"},
    {"EC", "countryEcuador", "SouthAmerica"},
    {"PY", "countryParaguay", "SouthAmerica"},
    {"BO", "countryBolivia", "SouthAmerica"},
    {"DO", "countryDominicanRepublic", "NorthAmerica"},
    {"CR", "countryCostaRica", "NorthAmerica"},
    {"ZA", "countrySouthAfrica", "Africa"},
    {"EG", "countryEgypt", "Africa"},
    {"NG", "countryNigeria", "Africa"},
    {"KE", "countryKenya", "Africa"},
    {"MA", "countryMorocco", "Africa"},
    {"TN", "countryTunisia", "Africa"},
    {"ET", "countryEthiopia", "Africa"},
    {"TZ", "countryTanzania", "Africa"},
    {"AO", "countryAngola", "Africa"},
    {"MZ", "countryMozambique", "Africa"},
    {"GH", "countryGhana", "Africa"},
    {"UG", "countryUganda", "Africa"},
    {"ZW", "countryZimbabwe", "Africa"},
    {"RW", "countryRwanda", "Africa"},
    {"DJ", "countryDjibouti", "Africa"},
    {"MU", "countryMauritius", "Africa"},
    {"RE", "countryReunion", "Africa"},
};

// Maps each code to its row. The pointers stay valid for the whole run because the table is
// static.
const QHash<QString, const Country*>& countryIndex() {
    static const QHash<QString, const Country*> index = [] {
        QHash<QString, const Country*> out;
        // The loop must take a reference: with a copy, the stored address would point to a loop
        // variable that is gone.
        for (const auto& c : kCountries)
            out.insert(QString::fromLatin1(c.code), &c);
        return out;
    }();
    return index;
}

const Country* findCountry(const QString& code) {
    return countryIndex().value(code, nullptr);
}

// A name outside the list gets the key of the unknown continent; the "Unknown" from continentOf
// takes that way.
QString continentKey(const QString& continent) {
    static const struct {
        const char* name;
        QStringView key;
    } kContinents[] = {
        {"Asia", i18n::keys::continentAsia},
        {"NorthAmerica", i18n::keys::continentNorthAmerica},
        {"Europe", i18n::keys::continentEurope},
        {"Oceania", i18n::keys::continentOceania},
        {"SouthAmerica", i18n::keys::continentSouthAmerica},
        {"Africa", i18n::keys::continentAfrica},
    };
    for (const auto& c : kContinents)
        if (continent == QLatin1String(c.name))
            return c.key.toString();
    return i18n::keys::continentUnknown.toString();
}

// The locale is part of the key, so after a change of language the names cached for the old one
// are not returned. With the locale text en_US, JP is kept under en_US_JP.
QString cacheKey(const AppLocalizations& l10n, const QString& item) {
    return l10n.localeId().text() + u'_' + item;
}

// Tests the shape and not the table: "jp" passes, and so does "XX", which is no listed country.
bool isTwoLetterCode(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Z]{2}$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(text).hasMatch();
}

} // namespace

const QStringList& LocationNames::countryCodes() {
    static const QStringList codes = [] {
        QStringList out;
        for (const auto& c : kCountries)
            out.append(QString::fromLatin1(c.code));
        return out;
    }();
    return codes;
}

// Case matters: "JP" finds its key, "jp" gives an empty string. countryName relies on the empty
// result to recognise an unknown code.
QString LocationNames::countryKey(const QString& code) {
    const Country* c = findCountry(code);
    return c ? QString::fromLatin1(c->key) : QString();
}

QString LocationNames::continentOf(const QString& code) {
    const Country* c = findCountry(code);
    return c ? QString::fromLatin1(c->continent) : QStringLiteral("Unknown");
}

// A flag is two regional indicator symbols, one for each letter, counted from the symbol for A.
// For JP, J is 9 after A and gives 0x1F1EF, P is 15 after A and gives 0x1F1F5. The table lookup
// comes first because it guarantees two letters from A to Z; other input would make the
// subtraction leave the range of the symbols. An unknown or lower-case code gets the globe.
QString LocationNames::flagOf(const QString& code) {
    if (!findCountry(code))
        return QString::fromUtf8("🌐");
    QString flag;
    for (QChar letter : code) {
        const char32_t symbol = 0x1F1E6 + (letter.unicode() - u'A');
        // Each symbol lies above 0xFFFF and takes two UTF-16 units, so a flag is four units long.
        flag += QString::fromUcs4(&symbol, 1);
    }
    return flag;
}

QString LocationNames::countryName(const AppLocalizations& l10n, const QString& code) {
    const QString upper = code.toUpper();
    const QString key = cacheKey(l10n, upper);
    // Taken by reference; a copy would lose the entry put in below.
    auto& cache = countryNameCache();
    if (auto cached = cache.get(key))
        return *cached;
    const QString nameKey = countryKey(upper);
    // An unknown code serves as its own name, and that result is cached as well.
    const QString name = nameKey.isEmpty() ? code : l10n.translate(nameKey);
    cache.put(key, name);
    return name;
}

QString LocationNames::continentName(const AppLocalizations& l10n, const QString& continent) {
    const QString key = cacheKey(l10n, continent);
    auto& cache = continentNameCache();
    if (auto cached = cache.get(key))
        return *cached;
    // The cache key is the continent's table name, not its translation key, so a hit also saves
    // the search in continentKey.
    const QString name = l10n.translate(continentKey(continent));
    cache.put(key, name);
    return name;
}

// Converts once for all three parts, since flagOf and continentOf match upper case exactly. An
// unknown "xx" gives the name XX, the globe and the unknown continent.
CountryInfo LocationNames::countryInfo(const QString& code, const AppLocalizations& l10n) {
    const QString upper = code.toUpper();
    return CountryInfo{countryName(l10n, upper), flagOf(upper), continentName(l10n, continentOf(upper))};
}

// Three sources, three rules. A node of the built-in subscription shows a listed country or the
// unknown label. A node without a subscription shows the custom label or the country name. A node
// of another subscription may carry any text, so that is read as a code if it looks like one and
// shortened otherwise. An unlisted "xx" thus shows the unknown label in the first case and XX in
// the last.
QString LocationNames::nodeLocationText(const AppLocalizations& l10n,
                                        const std::optional<QString>& subscriptionId, const QString& location,
                                        bool isCustom) {
    if (subscriptionId && *subscriptionId == QLatin1String(kBuiltInSubscriptionId)) {
        if (location.isEmpty())
            return l10n.continentUnknown();
        const QString upper = location.toUpper();
        if (!findCountry(upper))
            return l10n.continentUnknown();
        return countryName(l10n, upper);
    }
    if (!subscriptionId) {
        if (isCustom)
            return l10n.customNode();
        // An empty location gives an empty text here, because countryName returns an unknown code
        // as it is; the other two sources replace it with a label.
        return countryInfo(location, l10n).country;
    }
    if (location.isEmpty())
        return l10n.subscriptionNode();
    // Goes by shape, so an unlisted pair of letters is shown in upper case and does not become a
    // label.
    if (isTwoLetterCode(location))
        return countryName(l10n, location.toUpper());
    return cutText(location, kMaxLocationLength);
}

// The limit counts UTF-16 units and leaves out the three dots, so the result can be longer than
// maxLength.
QString LocationNames::cutText(const QString& text, int maxLength) {
    if (text.size() <= maxLength)
        return text;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(maxLength);
    // A limit inside a character moves back to its start. With a limit of 4, "abc" followed by a
    // flag and more text is cut at 3 and gives "abc...", not half a flag.
    qsizetype cut = finder.isAtBoundary() ? maxLength : finder.toPreviousBoundary();
    if (cut <= 0) {
        // One character longer than the limit: keep it whole rather than show nothing.
        finder.toStart();
        cut = finder.toNextBoundary();
    }
    // The first character alone may be the whole text, as with a single flag and a limit of 2;
    // nothing is cut off then, so no dots are added. A negative cut means that no boundary was
    // found.
    if (cut < 0 || cut >= text.size())
        return text;
    return text.left(cut) + QStringLiteral("...");
}

// One cache for all callers and locales. A name that has dropped out is simply translated again,
// so the size affects speed and not the result.
LruCache<QString>& LocationNames::countryNameCache() {
    static LruCache<QString> cache(100);
    return cache;
}

// countryInfo can ask for seven entries in each locale: the six continents and "Unknown".
LruCache<QString>& LocationNames::continentNameCache() {
    static LruCache<QString> cache(20);
    return cache;
}

} // namespace tarnix
