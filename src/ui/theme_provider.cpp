/*
 * Moves the chosen mode between the preferences store and the interface: load reads it,
 * setThemeMode writes it, both emit changed unless dispose was called, and theme() maps it to one
 * of the two shared Theme objects.
 */
#include "ui/theme_provider.h"

#include "core/app_logger.h"
#include "core/preferences_store.h"
#include "platform/system_appearance.h"

namespace tarnix {

ThemeProvider::ThemeProvider(PreferencesStore* store, const platform::SystemAppearance* system,
                             QObject* parent)
    : QObject(parent)
    , m_store(store ? *store : PreferencesStore::instance())
    , m_system(system ? *system : platform::defaultSystemAppearance()) {}

ThemeMode ThemeProvider::modeFromIndex(std::optional<int> index) {
    // A stored number is never used as an index: anything but a known mode follows the desktop.
    switch (index.value_or(0)) {
    case 1:
        return ThemeMode::Light;
    case 2:
        return ThemeMode::Dark;
    default:
        return ThemeMode::System;
    }
}

const Theme& ThemeProvider::theme() const {
    switch (m_mode) {
    case ThemeMode::Light:
        return buildLightTheme();
    case ThemeMode::Dark:
        return buildDarkTheme();
    case ThemeMode::System:
        break;
    }
    // The desktop is asked on every call and nothing is cached, so the answer can change without
    // changed being emitted.
    return m_system.prefersDark() ? buildDarkTheme() : buildLightTheme();
}

void ThemeProvider::load() {
    const auto stored = m_store.getInt(QString::fromLatin1(kThemeModeKey));
    m_mode = modeFromIndex(stored);
    // A stored 7 becomes System (0) and is reported; a missing value or a stored 0 passes
    // silently.
    if (stored && *stored != int(m_mode))
        AppLogger::instance().warn(QStringLiteral("未知的主题模式 %1，跟随系统").arg(*stored),
                                   QStringLiteral("ThemeProvider"));
    if (!m_disposed)
        Q_EMIT changed();
}

QCoro::Task<bool> ThemeProvider::setThemeMode(ThemeMode mode) {
    // Set before the write and kept if that fails: the choice then holds for this object although
    // the answer is false.
    m_mode = mode;
    const bool stored = m_store.setInt(QString::fromLatin1(kThemeModeKey), int(mode));
    if (!stored)
        AppLogger::instance().warn(QStringLiteral("保存主题模式失败"), QStringLiteral("ThemeProvider"));
    if (!m_disposed)
        Q_EMIT changed();
    co_return stored;
}

} // namespace tarnix
