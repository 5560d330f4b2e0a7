#pragma once
#include <QUrl>

#include <functional>

namespace tarnix::platform {

// Opens a web or mail address in the user's own program. Only http and https addresses with a
// host and mailto addresses are opened; any other scheme (file, javascript, a custom handler) is
// refused, since the addresses come from outside. The opener is injectable so that tests see what
// would be opened; by default it is QDesktopServices.
class UrlLauncher {
public:
    using Opener = std::function<bool(const QUrl&)>;
    explicit UrlLauncher(Opener opener = {});

    // False when refused or when the opener failed.
    bool open(const QUrl& url) const;
    static bool isAllowed(const QUrl& url);

private:
    Opener m_opener;
};

UrlLauncher& defaultUrlLauncher();

} // namespace tarnix::platform
