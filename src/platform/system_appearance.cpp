#include "platform/system_appearance.h"

#include "platform/registry.h"

#include <QGuiApplication>
#include <QPalette>

namespace tarnix::platform {

bool RegistrySystemAppearance::prefersDark() const {
    const auto value = m_registry.read(kPersonalizeKey, kAppsUseLightTheme);
    return value && value->type == RegistryType::Dword && value->dword == 0;
}

PaletteSystemAppearance::PaletteSystemAppearance() {
    // Read once, before the program applies palettes of its own: afterwards the application
    // palette is ours and says nothing about the desktop.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QPalette desktop = QGuiApplication::palette();
        m_dark =
            desktop.color(QPalette::Window).lightness() < desktop.color(QPalette::WindowText).lightness();
    }
}

bool PaletteSystemAppearance::prefersDark() const {
    return m_dark;
}

SystemAppearance& defaultSystemAppearance() {
#if defined(_WIN32)
    static RegistrySystemAppearance appearance(defaultRegistry());
#else
    static PaletteSystemAppearance appearance;
#endif
    return appearance;
}

} // namespace tarnix::platform
