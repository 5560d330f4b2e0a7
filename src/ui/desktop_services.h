#pragma once
// What the interface hands to the desktop beyond its own window: the clipboard, the end of the
// process and the link opener. Each is one interface with the standard implementation as default;
// tests put recording fakes in place for the lifetime of a ScopedDesktopServices, so no test opens
// a browser, touches the real clipboard or ends itself.
#include <QString>

namespace tarnix::platform {
class UrlLauncher;
}

namespace tarnix {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual void setText(const QString& text) = 0;
    virtual QString text() const = 0;
};

// Ends the process. The standard one ends the event loop with the code at once; the shell puts its
// bounded exit clean-up in its place once the main screen owns a connection, so that no exit leaves
// the system proxy pointing at a core that is gone.
class ProcessExit {
public:
    virtual ~ProcessExit() = default;
    virtual void exitProcess(int code) = 0;
};

class DesktopServices {
public:
    static Clipboard& clipboard();
    static ProcessExit& processExit();
    static const platform::UrlLauncher& urlLauncher();

    // Each answers the one it replaces; none restores the standard one.
    static Clipboard* setClipboard(Clipboard* clipboard);
    static ProcessExit* setProcessExit(ProcessExit* exit);
    static const platform::UrlLauncher* setUrlLauncher(const platform::UrlLauncher* launcher);
};

// Puts the given services in place (a null one leaves that service as it is) and restores the
// previous ones when it goes.
class ScopedDesktopServices {
public:
    ScopedDesktopServices(Clipboard* clipboard, ProcessExit* exit, const platform::UrlLauncher* launcher);
    ~ScopedDesktopServices();
    ScopedDesktopServices(const ScopedDesktopServices&) = delete;
    ScopedDesktopServices& operator=(const ScopedDesktopServices&) = delete;

private:
    Clipboard* m_clipboard;
    ProcessExit* m_exit;
    const platform::UrlLauncher* m_launcher;
    bool m_setClipboard;
    bool m_setExit;
    bool m_setLauncher;
};

} // namespace tarnix
