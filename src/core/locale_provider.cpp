/*
 * Keeps the interface language in memory and in the preferences store. load takes the stored
 * language, or English, or one derived from the device, while setLocale and clearLocale change
 * memory first, then the store, and then notify. A locale in m_locale wins in activeLocale;
 * without one the device's locale is resolved afresh at each call. The stored text and the user
 * flag belong together, and load reads both to tell a first run from a choice that can no longer
 * be used.
 */
#include "core/locale_provider.h"

#include "core/app_logger.h"
#include "core/preferences_store.h"
#include "platform/device_info.h"

namespace tarnix {
namespace {

const QString kTag = QStringLiteral("LocaleProvider");

LocaleId english() {
    return LocaleId(QStringLiteral("en"), QStringLiteral("US"));
}

// A null country matches on language alone; the order of the list then decides which region wins.
std::optional<LocaleId> firstWith(const QList<LocaleId>& supported, const QString& language,
                                  const QString* country) {
    for (const LocaleId& l : supported)
        if (l.language == language && (!country || l.country == *country))
            return l;
    return std::nullopt;
}

} // namespace

QList<LocaleId> supportedLocales() {
    QList<LocaleId> out;
    for (const LanguageEntry& e : SupportedLanguages::all())
        out << e.locale;
    return out;
}

// A chosen locale is returned without a look at supported, so it has to be checked before it gets
// here. The country table plays no part, unlike in initialLocaleFor: with German and French
// supported, de_CH gives German here and French there.
LocaleId resolveLocale(const std::optional<LocaleId>& chosen, const LocaleId& device,
                       const QList<LocaleId>& supported) {
    if (chosen && !chosen->isEmpty())
        return *chosen;
    if (device.isEmpty())
        return english();
    if (auto both = firstWith(supported, device.language, &device.country))
        return *both;
    if (auto language = firstWith(supported, device.language, nullptr))
        return *language;
    return english();
}

// Built once, on first use, and keyed by country. A row's own country is not in its own list, so
// US, for example, is left to the language match. A country put in two rows would get the language
// of the later one.
const QHash<QString, LocaleId>& LocaleProvider::countryTable() {
    static const QHash<QString, LocaleId> kTable = [] {
        const struct {
            const char* language;
            const char* country;
            const char* countries;
        } rows[] = {
            {"en", "US", "GB CA AU NZ IE ZA IN PK NG PH SG MY KE GH UG ZW JM TT BS BB BZ GY MT FJ"},
            {"es", "ES", "MX AR CO PE VE CL EC GT CU BO DO HN PY SV NI CR PA UY PR GQ"},
            {"fr", "FR", "BE CH LU MC CI SN CM CD MG ML NE BF BJ TG RW BI CF CG GA GN TD HT"},
            {"ar", "SA", "EG DZ SD IQ MA SY YE TN JO LY LB OM KW MR AE QA BH DJ KM SO PS"},
            {"ru", "RU", "BY KZ KG TJ TM UZ MD AM AZ GE UA"},
            {"pt", "PT", "BR AO MZ GW TL CV ST"},
            {"de", "DE", "AT LI"},
            {"ko", "KR", "KP"},
            {"hi", "IN", "NP"},
            {"ms", "MY", "BN"},
            {"tr", "TR", "CY"},
            {"fa", "IR", "AF"},
        };
        QHash<QString, LocaleId> table;
        for (const auto& row : rows) {
            const LocaleId locale(QString::fromLatin1(row.language), QString::fromLatin1(row.country));
            for (const QString& c : QString::fromLatin1(row.countries).split(u' ', Qt::SkipEmptyParts))
                table.insert(c, locale);
        }
        return table;
    }();
    return kTable;
}

// Tries Chinese first, then the country table, then language with country, then language alone,
// then English. The country therefore outranks the device's language: de_CH starts in French when
// fr_FR is supported.
LocaleId LocaleProvider::initialLocaleFor(const LocaleId& device) {
    if (device.isEmpty())
        return english();
    const QList<LocaleId> supported = supportedLocales();
    const QString country = device.country.toUpper();
    // A Chinese device keeps Chinese texts in the script its region reads, also in a country that
    // the table sends to another language (Singapore).
    if (device.language == u"zh") {
        static const QStringList kTraditional = {QStringLiteral("HK"), QStringLiteral("MO"),
                                                 QStringLiteral("TW")};
        // zh_HK gives zh_TW, while zh_SG and a zh without a country give zh_CN.
        return LocaleId(QStringLiteral("zh"),
                        kTraditional.contains(country) ? QStringLiteral("TW") : QStringLiteral("CN"));
    }
    if (!country.isEmpty()) {
        const auto it = countryTable().constFind(country);
        // The table can name a language that the supported list lacks; the device's own language
        // is tried then.
        if (it != countryTable().constEnd() && supported.contains(*it))
            return *it;
    }
    if (auto both = firstWith(supported, device.language, &device.country))
        return *both;
    if (auto language = firstWith(supported, device.language, nullptr))
        return *language;
    return english();
}

// Both are held as references, so a store or device passed in must outlive this object.
LocaleProvider::LocaleProvider(PreferencesStore* store, const platform::DeviceInfo* device, QObject* parent)
    : QObject(parent)
    , m_store(store ? *store : PreferencesStore::instance())
    , m_device(device ? *device : platform::defaultDeviceInfo()) {}

LocaleId LocaleProvider::deviceLocale() const {
    return LocaleId::fromString(m_device.localeName());
}

LocaleId LocaleProvider::activeLocale() const {
    return resolveLocale(m_locale, deviceLocale(), supportedLocales());
}

// Two parts around one underscore are language and country; any other count goes to LocaleId as
// one text. An unsupported language reads as nothing stored, and the store itself is left as it
// is.
std::optional<LocaleId> LocaleProvider::readStored() const {
    const auto stored = m_store.getString(QString::fromLatin1(kSelectedLocaleKey));
    if (!stored || stored->isEmpty())
        return std::nullopt;
    const QStringList parts = stored->split(u'_');
    const LocaleId locale = parts.size() == 2 ? LocaleId(parts[0], parts[1]) : LocaleId(*stored);
    // A language without texts of its own would leave the interface without texts: derive again.
    if (!SupportedLanguages::isSupported(locale)) {
        AppLogger::instance().warn(QStringLiteral("已保存的语言不受支持，重新选择: ") + *stored, kTag);
        return std::nullopt;
    }
    return locale;
}

void LocaleProvider::load() {
    // Read before the branches because it separates a first run from a lost choice when readStored
    // finds nothing.
    const bool userSet = m_store.getBool(QString::fromLatin1(kUserLocaleSetKey)).value_or(false);
    if (auto stored = readStored()) {
        m_locale = std::move(stored);
    } else if (userSet) {
        // The user once chose, but that language is gone or unsupported. English is used without
        // being written, so the next start comes here again unless a choice is stored.
        m_locale = english();
    } else {
        m_locale = initialLocale();
        // Stored once: a later change of the device's language no longer changes the interface.
        if (!m_store.setString(QString::fromLatin1(kSelectedLocaleKey), m_locale->text()))
            AppLogger::instance().warn(QStringLiteral("保存初始语言失败"), kTag);
    }
    // Each branch above has filled m_locale, which makes the dereference valid.
    AppLogger::instance().info(QStringLiteral("界面语言: ") + m_locale->text(), kTag);
    notify();
}

// Nothing is awaited inside, so memory and store change without a suspension between them. A
// refused locale returns before either is touched and sends no signal.
QCoro::Task<bool> LocaleProvider::setLocale(LocaleId locale) {
    if (locale.isEmpty() || !SupportedLanguages::isSupported(locale)) {
        AppLogger::instance().warn(QStringLiteral("不支持的语言，保持原设置: ") + locale.text(), kTag);
        co_return false;
    }
    // Applied before the write and kept if the write fails: false then means that the choice is
    // shown now but may not survive a restart.
    m_locale = locale;
    // The language goes first, and the flag is written only if that worked, so a failed first
    // write does not mark a choice that was not stored.
    const bool stored = m_store.setString(QString::fromLatin1(kSelectedLocaleKey), locale.text()) &&
                        m_store.setBool(QString::fromLatin1(kUserLocaleSetKey), true);
    if (!stored)
        AppLogger::instance().warn(QStringLiteral("保存语言设置失败"), kTag);
    notify();
    co_return stored;
}

QCoro::Task<bool> LocaleProvider::clearLocale() {
    // From here activeLocale follows the device, even if the removal below fails; a later load
    // would then find the old choice again. After a successful removal the next load derives and
    // stores a language as on a first run.
    m_locale.reset();
    // Both keys in one write: a failure never leaves the flag without its language.
    const bool removed = m_store.removeIf([](const QString& key) {
        return key == QLatin1String(kSelectedLocaleKey) || key == QLatin1String(kUserLocaleSetKey);
    });
    if (!removed)
        AppLogger::instance().warn(QStringLiteral("清除语言设置失败"), kTag);
    notify();
    co_return removed;
}

// After dispose changes are still applied and stored; just the signal is held back.
void LocaleProvider::notify() {
    if (!m_disposed)
        Q_EMIT changed();
}

} // namespace tarnix
