#pragma once
// The six change-notifying providers that the root of the interface holds, as the pages see them.
// Each is created on its first lookup; pages receive this in their constructors.

namespace tarnix {

class AdService;
class ConnectionProvider;
class DownloadProvider;
class LocaleProvider;
class ServerListSource;
class ThemeProvider;

class Providers {
public:
    virtual ~Providers() = default;
    virtual ConnectionProvider& connection() = 0;
    virtual ServerListSource& servers() = 0;
    virtual ThemeProvider& theme() = 0;
    virtual LocaleProvider& locale() = 0;
    virtual AdService& ads() = 0;
    virtual DownloadProvider& downloads() = 0;
};

} // namespace tarnix
