#pragma once
// The settings page's world for its tests: the clearing's collaborators (cleaner_rig.h), the
// auto-start service on the "reg" stand-in over the registry file "registry.json" (with the
// recording runner in front to make reg fail on purpose), the update check against the fake
// service over HTTPS, and the six providers as the page looks them up.
#include "cleaner_rig.h"
#include "core/app_localizations.h"
#include "pages/settings_page_state.h"
#include "platform/json_file_registry.h"
#include "platform/process_runner.h"
#include "platform/stand_in_command_runner.h"
#include "platform/stand_in_dns_cache.h"
#include "services/auto_start_service.h"
#include "services/download_provider.h"
#include "services/version_service.h"
#include "support/platform_fakes/recording_command_runner.h"
#include "ui/providers.h"

namespace tarnix::testkit {

inline const QByteArray kNewerUpdate =
    R"({"version":"9.1.0","minVersion":"1.0.0","downloadUrl":"https://127.0.0.1/setup.exe",)"
    R"("updateContent":{"zh_CN":"修复","en_US":"Fixes"}})";
inline const QByteArray kForcedUpdate =
    R"({"version":"9.1.0","minVersion":"9.0.0","downloadUrl":"https://127.0.0.1/setup.exe",)"
    R"("updateContent":{"zh_CN":"修复","en_US":"Fixes"}})";
inline const QByteArray kSameVersion =
    R"({"version":"1.0.0","minVersion":"1.0.0","downloadUrl":"https://127.0.0.1/setup.exe","updateContent":{}})";

class RigProviders : public Providers {
public:
    RigProviders(ConnectionProvider& c, ServerListSource& s, ThemeProvider& t, LocaleProvider& l,
                 AdService& a, DownloadProvider& d)
        : m_c(c)
        , m_s(s)
        , m_t(t)
        , m_l(l)
        , m_a(a)
        , m_d(d) {}
    ConnectionProvider& connection() override { return m_c; }
    ServerListSource& servers() override { return m_s; }
    ThemeProvider& theme() override { return m_t; }
    LocaleProvider& locale() override { return m_l; }
    AdService& ads() override { return m_a; }
    DownloadProvider& downloads() override { return m_d; }

private:
    ConnectionProvider& m_c;
    ServerListSource& m_s;
    ThemeProvider& m_t;
    LocaleProvider& m_l;
    AdService& m_a;
    DownloadProvider& m_d;
};

struct SettingsRig : CleanerRig {
    static constexpr char kExe[] = "C:\\Tarnix\\tarnix.exe";
    platform::JsonFileRegistry registryFile{dir.filePath(QStringLiteral("registry.json")).toStdString()};
    platform::StandInDnsCache dnsCache;
    platform::ProcessRunner local;
    platform::StandInCommandRunner standIn{registryFile, dnsCache, local};
    fakes::RecordingCommandRunner commands{&standIn};
    AutoStartService autoStart{commands, QString::fromLatin1(kExe)};
    VersionService versions{*prefs, *http, clock, [] { return QStringLiteral("1.0.0"); },
                            VersionService::Settings{service.httpsUrl(QStringLiteral("/")).toString()}};
    // Nothing listens on port 1 of the loopback address.
    VersionService unreachable{*prefs, *http, clock, [] { return QStringLiteral("1.0.0"); },
                               VersionService::Settings{QStringLiteral("https://127.0.0.1:1/")}};
    // A build without a service address: no update service at all.
    VersionService noService{*prefs, *http, clock, [] { return QStringLiteral("1.0.0"); },
                             VersionService::Settings{QString()}};
    DownloadProvider downloads;
    RigProviders providers{connection, *provider, theme, locale, ads, downloads};

    SettingsRig() { service.setRoute(QStringLiteral("/update.json"), FakeResponse::text(200, kSameVersion)); }

    SettingsServices services(bool reachable = true) {
        SettingsServices s;
        s.autoStart = &autoStart;
        s.versions = reachable ? &versions : &unreachable;
        s.cleaner = deps();
        s.websiteUrl = QStringLiteral("https://127.0.0.1/tarnix");
        s.contactEmail = QStringLiteral("help@tarnix.test");
        return s;
    }
    static SettingsPageTimings timings() { return {}; }

    // The Run value "Tarnix" as the registry file holds it; none when absent.
    std::optional<QString> runValue() {
        platform::JsonFileRegistry fresh(dir.filePath(QStringLiteral("registry.json")).toStdString());
        const auto v = fresh.read("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Tarnix");
        if (!v)
            return std::nullopt;
        return QString::fromStdString(v->text);
    }
};

} // namespace tarnix::testkit
