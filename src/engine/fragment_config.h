#pragma once
#include <QString>
#include <QStringView>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

namespace tarnix {

class AppLocalizations;
class PreferencesStore;
namespace platform {
class Clock;
}

// One TLS fragment preset. The texts are translation keys; "packets", "length" and "interval" go
// unchanged into the fragment settings of the core's freedom outbound.
struct FragmentPreset {
    const char* id;
    const char* name;        // title
    const char* description; // one-line description
    bool enabled;
    const char* packets = nullptr;
    const char* length = nullptr;
    const char* interval = nullptr;
};

// The five presets in picker order. The "disabled" row takes its title from "fragmentDisabledDesc" and
// its description from "fragmentDisabled": those two texts are written for that use.
std::span<const FragmentPreset> fragmentPresets();
const FragmentPreset* findFragmentPreset(QStringView id);

// The outbound tagged "fragment" of an enabled preset; nullopt for "disabled" or an unknown id.
std::optional<nlohmann::ordered_json> fragmentOutboundForPreset(QStringView id);

// The translated text of one of the fragment keys; any other key comes back unchanged.
QString presetDisplayName(const AppLocalizations& texts, const QString& key);

// The store of the chosen preset: the preset's id for the tile and, beside it, the ready-made outbound
// in a versioned cache record for the configuration builder.
class FragmentConfig {
public:
    static constexpr const char* kCacheKey = "fragment_outbound_cache";
    static constexpr const char* kSelectedKey = "fragment_selected_preset";
    static constexpr int kCacheVersion = 1;

    explicit FragmentConfig(PreferencesStore& store, const platform::Clock* clock = nullptr);

    // Writes the cache record, then the id; false for an unknown id (nothing written) or when the store
    // cannot write (the previous record is put back, so the two keys never disagree).
    bool savePreset(const QString& id);
    // The chosen id; nullopt when none was chosen.
    std::optional<QString> readSelectedPreset() const;
    // The cached outbound when the record is present, readable and enabled. A record that can never be
    // applied is removed together with the chosen id, so the tile never shows a preset that is not in
    // effect.
    std::optional<nlohmann::ordered_json> readOutboundCache();

private:
    void discardCache();
    PreferencesStore& m_store;
    const platform::Clock& m_clock;
};

} // namespace tarnix
