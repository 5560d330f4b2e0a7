#pragma once
// Light, dark, or the desktop's own choice; kept in the preferences store.
#include "ui/theme.h"

#include <QObject>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class PreferencesStore;
namespace platform {
class SystemAppearance;
}

enum class ThemeMode { System = 0, Light = 1, Dark = 2 };

class ThemeProvider : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kThemeModeKey = "theme_mode";

    // None: the shared store and the desktop's appearance.
    explicit ThemeProvider(PreferencesStore* store = nullptr,
                           const platform::SystemAppearance* system = nullptr, QObject* parent = nullptr);

    ThemeMode themeMode() const { return m_mode; }
    // The theme the interface shows now: the mode's, or the desktop's for System.
    const Theme& theme() const;

    // Reads "theme_mode"; a missing value or one outside the known modes means System. Notifies once.
    void load();
    // Answers whether the store took the change; notifies once after it has finished.
    QCoro::Task<bool> setThemeMode(ThemeMode mode);

    static ThemeMode modeFromIndex(std::optional<int> index);

    void dispose() { m_disposed = true; }

Q_SIGNALS:
    void changed();

private:
    PreferencesStore& m_store;
    const platform::SystemAppearance& m_system;
    ThemeMode m_mode = ThemeMode::System;
    bool m_disposed = false;
};

} // namespace tarnix
