#pragma once
#include <optional>

namespace tarnix::platform {

class Registry;

// Whether the desktop asks applications for a dark look. Qt 6.4 has no colour-scheme query, so each
// platform answers in its own way; tests pass a fixed answer.
class SystemAppearance {
public:
    virtual ~SystemAppearance() = default;
    virtual bool prefersDark() const = 0;
};

// Windows: "AppsUseLightTheme" under the Personalize key; 0 means dark. A missing or unreadable value
// means light, the Windows default.
class RegistrySystemAppearance : public SystemAppearance {
public:
    static constexpr const char* kPersonalizeKey =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    static constexpr const char* kAppsUseLightTheme = "AppsUseLightTheme";

    explicit RegistrySystemAppearance(Registry& registry)
        : m_registry(registry) {}
    bool prefersDark() const override;

private:
    Registry& m_registry;
};

// Elsewhere: the desktop's palette as the platform theme gave it to the application; a window
// colour darker than its text means a dark desktop.
class PaletteSystemAppearance : public SystemAppearance {
public:
    PaletteSystemAppearance();
    bool prefersDark() const override;

private:
    bool m_dark = false;
};

class FixedSystemAppearance : public SystemAppearance {
public:
    explicit FixedSystemAppearance(bool dark)
        : m_dark(dark) {}
    bool prefersDark() const override { return m_dark; }
    void setDark(bool dark) { m_dark = dark; }

private:
    bool m_dark;
};

// The registry on Windows, the palette elsewhere.
SystemAppearance& defaultSystemAppearance();

} // namespace tarnix::platform
