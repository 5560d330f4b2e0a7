#pragma once
// The interface language: chosen by the user in the settings, or derived once from the device on the
// first run and kept from then on.
#include "core/supported_languages.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarnix {

class PreferencesStore;
namespace platform {
class DeviceInfo;
}

class LocaleProvider : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kSelectedLocaleKey = "selected_locale";
    static constexpr const char* kUserLocaleSetKey = "is_user_locale_set";

    // None: the shared store and the device's own locale.
    explicit LocaleProvider(PreferencesStore* store = nullptr, const platform::DeviceInfo* device = nullptr,
                            QObject* parent = nullptr);

    // The chosen language, or none while the device decides.
    const std::optional<LocaleId>& locale() const { return m_locale; }
    // What the interface shows: the chosen language, else the device's resolved against the list.
    LocaleId activeLocale() const;
    LocaleId deviceLocale() const;

    // Reads the stored choice; on a first run derives the language from the device and stores it.
    // Notifies once.
    void load();
    // Each answers whether the store took the change, and notifies once after it has finished.
    // setLocale refuses a language outside the supported list and keeps the previous one.
    QCoro::Task<bool> setLocale(LocaleId locale);
    QCoro::Task<bool> clearLocale();

    LocaleId initialLocale() const { return initialLocaleFor(deviceLocale()); }
    static LocaleId initialLocaleFor(const LocaleId& device);
    // The device's country (upper case) to an interface language.
    static const QHash<QString, LocaleId>& countryTable();

    void dispose() { m_disposed = true; }

Q_SIGNALS:
    void changed();

private:
    std::optional<LocaleId> readStored() const;
    void notify();

    PreferencesStore& m_store;
    const platform::DeviceInfo& m_device;
    std::optional<LocaleId> m_locale;
    bool m_disposed = false;
};

// The application's locale resolution: the chosen locale when set; else the first supported locale
// with the device's language and country, then with its language; en_US without a device locale or
// without a match.
LocaleId resolveLocale(const std::optional<LocaleId>& chosen, const LocaleId& device,
                       const QList<LocaleId>& supported);
QList<LocaleId> supportedLocales();

} // namespace tarnix
