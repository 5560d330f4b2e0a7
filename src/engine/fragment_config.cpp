/*
 * Keeps the fixed table of fragment presets, builds the core's outbound for one of them and stores
 * the user's choice under two preference keys. savePreset writes a record with the finished
 * outbound first and the chosen id second, undoing the first write if the second fails.
 * readOutboundCache checks the record's version and shape before handing the outbound back, and
 * drops both keys when the record is corrupt or of another version.
 */
#include "engine/fragment_config.h"

#include "core/app_localizations.h"
#include "core/error_text.h"
#include "core/preferences_store.h"
#include "core/tagged_log.h"
#include "platform/clock.h"

#include <array>

namespace tarnix {

namespace {
using Json = nlohmann::ordered_json;

// Built on first use, so it does not depend on the order in which static objects are initialized.
const TaggedLog& log() {
    static const TaggedLog l(QStringLiteral("FragmentConfig"));
    return l;
}

// The count must follow the rows: with a row too few this still compiles and leaves a blank preset
// at the end. "disabled" has no packets, length or interval, so those stay null and may be read
// only when enabled is true.
constexpr std::array<FragmentPreset, 5> presets{{
    {"disabled", "fragmentDisabledDesc", "fragmentDisabled", false},
    {"standard", "fragmentStandard", "fragmentStandardDesc", true, "tlshello", "100-200", "10-20"},
    {"aggressive", "fragmentAggressive", "fragmentAggressiveDesc", true, "tlshello", "50-100", "5-10"},
    {"severe", "fragmentSevere", "fragmentSevereDesc", true, "tlshello", "1-5", "1-5"},
    {"tcp_mode", "fragmentTcpMode", "fragmentTcpModeDesc", true, "1-1", "100-200", "10-20"},
}};

// The title and description keys of a new preset belong here too, otherwise presetDisplayName
// returns the raw key.
constexpr std::array<const char*, 12> displayKeys{
    "fragmentDisabled",   "fragmentDisabledDesc",   "fragmentStandard", "fragmentStandardDesc",
    "fragmentAggressive", "fragmentAggressiveDesc", "fragmentSevere",   "fragmentSevereDesc",
    "fragmentTcpMode",    "fragmentTcpModeDesc",    "fragmentSettings", "fragmentEnabled",
};

QString cacheKey() {
    return QString::fromLatin1(FragmentConfig::kCacheKey);
}
QString selectedKey() {
    return QString::fromLatin1(FragmentConfig::kSelectedKey);
}
} // namespace

std::span<const FragmentPreset> fragmentPresets() {
    return presets;
}

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid and must not be freed.
const FragmentPreset* findFragmentPreset(QStringView id) {
    for (const auto& p : presets)
        if (id == QLatin1String(p.id))
            return &p;
    return nullptr;
}

std::optional<Json> fragmentOutboundForPreset(QStringView id) {
    const FragmentPreset* p = findFragmentPreset(id);
    // Must come before the fields are read, as their pointers are null in the "disabled" row. For
    // "severe" the fragment object becomes packets "tlshello", length "1-5", interval "1-5".
    if (!p || !p->enabled)
        return std::nullopt;
    Json fragment = Json::object();
    fragment["packets"] = p->packets;
    fragment["length"] = p->length;
    fragment["interval"] = p->interval;
    Json settings = Json::object();
    settings["domainStrategy"] = "AsIs";
    settings["fragment"] = std::move(fragment);
    Json outbound = Json::object();
    outbound["tag"] = "fragment";
    outbound["protocol"] = "freedom";
    outbound["settings"] = std::move(settings);
    // Each braced pair becomes an object, giving {"sockopt": {"tcpNoDelay": true}}. With Nagle's
    // algorithm off, small pieces go out at once instead of being merged again.
    outbound["streamSettings"] = Json{{"sockopt", Json{{"tcpNoDelay", true}}}};
    return outbound;
}

QString presetDisplayName(const AppLocalizations& texts, const QString& key) {
    for (const char* k : displayKeys)
        if (key == QLatin1String(k))
            return texts.translate(key);
    return key;
}

// Both the store and a clock passed in are held by reference and must outlive this object; a null
// clock selects the default one.
FragmentConfig::FragmentConfig(PreferencesStore& store, const platform::Clock* clock)
    : m_store(store)
    , m_clock(clock ? *clock : platform::defaultClock()) {}

bool FragmentConfig::savePreset(const QString& id) {
    const FragmentPreset* preset = findFragmentPreset(id);
    if (!preset) {
        log().error(QStringLiteral("尝试保存无效的Fragment预设: ") + id);
        return false;
    }
    Json record = Json::object();
    record["version"] = kCacheVersion;
    record["preset"] = id.toStdString();
    const auto outbound = fragmentOutboundForPreset(id);
    // "disabled" has no outbound and is stored as JSON null, which readOutboundCache tells apart
    // from a missing record.
    record["outbound"] = outbound ? *outbound : Json();
    record["timestamp"] = m_clock.nowMs();
    const QString text = QString::fromStdString(record.dump());

    // Read before the overwrite, since the undo step below needs the old text.
    const std::optional<QString> previous = m_store.getString(cacheKey());
    if (!m_store.setString(cacheKey(), text)) {
        log().error(QStringLiteral("保存Fragment配置失败"),
                    QStringLiteral("the preferences could not be written"));
        return false;
    }
    if (!m_store.setString(selectedKey(), id)) {
        // Without the id the tile would show one preset while the builder applies another.
        if (previous)
            m_store.setString(cacheKey(), *previous);
        else
            m_store.remove(cacheKey());
        log().error(QStringLiteral("保存Fragment配置失败"),
                    QStringLiteral("the preferences could not be written"));
        return false;
    }
    log().info(QStringLiteral("Fragment配置已保存: ") + QLatin1String(preset->name) +
               QStringLiteral(" (预设: ") + id + QLatin1Char(')'));
    log().info(QStringLiteral("缓存JSON长度: ") + QString::number(text.size()));
    return true;
}

std::optional<QString> FragmentConfig::readSelectedPreset() const {
    // Checked separately so that a preset never chosen stays silent, while a stored value of the
    // wrong type is logged. Both give nullopt.
    if (!m_store.contains(selectedKey()))
        return std::nullopt;
    const auto id = m_store.getString(selectedKey());
    if (!id)
        log().error(QStringLiteral("读取Fragment预设失败"), QStringLiteral("the stored value is not text"));
    return id;
}

// Removes the id along with the record, which leaves the same state as when no preset was ever
// chosen.
void FragmentConfig::discardCache() {
    const QString cache = cacheKey(), selected = selectedKey();
    m_store.removeIf([&](const QString& key) { return key == cache || key == selected; });
}

std::optional<Json> FragmentConfig::readOutboundCache() {
    if (!m_store.contains(cacheKey())) {
        log().info(QStringLiteral("未找到Fragment缓存，跳过应用"));
        return std::nullopt;
    }
    const auto text = m_store.getString(cacheKey());
    if (!text) {
        log().error(QStringLiteral("读取Fragment缓存失败"), QStringLiteral("the stored value is not text"));
        return std::nullopt;
    }
    // Empty text counts as no record. Parsing it would throw, and the handler below would then
    // delete the chosen id as well.
    if (text->isEmpty()) {
        log().info(QStringLiteral("未找到Fragment缓存，跳过应用"));
        return std::nullopt;
    }
    Json record;
    try {
        record = Json::parse(text->toStdString());
        // Valid JSON such as [] or 7 parses without error, but value() below throws on anything
        // except an object. Throwing here sends it down the same path as malformed text.
        if (!record.is_object())
            throw std::runtime_error("Cache data is not a Map");
    } catch (const std::exception& e) {
        log().warn(QStringLiteral("Fragment缓存损坏，已自动清理: ") + errorText(e));
        discardCache();
        return std::nullopt;
    }
    // A missing version reads as null, passes the type check and fails the comparison with
    // kCacheVersion, so such a record is discarded as outdated.
    const Json version = record.value("version", Json());
    if (!version.is_null() && !version.is_number_integer()) {
        log().error(QStringLiteral("读取Fragment缓存失败"),
                    QStringLiteral("\"version\" is not a whole number: ") +
                        QString::fromStdString(version.dump()));
        return std::nullopt;
    }
    if (version != kCacheVersion) {
        log().warn(QStringLiteral("Fragment缓存版本不匹配（当前: ") + QString::fromStdString(version.dump()) +
                   QStringLiteral(", 需要: ") + QString::number(kCacheVersion) +
                   QStringLiteral("），已清理旧缓存"));
        discardCache();
        return std::nullopt;
    }
    const Json outbound = record.value("outbound", Json());
    // Null comes from a saved "disabled" preset or a record without the key. It is a valid state,
    // so nothing is discarded.
    if (outbound.is_null()) {
        log().info(QStringLiteral("Fragment已禁用，跳过应用"));
        return std::nullopt;
    }
    // Only the type is checked; the object's contents go to the caller as stored.
    if (outbound.is_object()) {
        log().info(QStringLiteral("成功加载Fragment缓存配置"));
        return outbound;
    }
    log().error(QStringLiteral("Fragment缓存outbound格式错误"));
    discardCache();
    return std::nullopt;
}

} // namespace tarnix
