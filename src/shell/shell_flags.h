#pragma once
// Process-wide marks shared by the tray, the splash and the home page: the tray marks a connect or
// disconnect it started, so that the home page shows it on its button; the home page's automatic
// connect runs once per main screen, and the splash clears that mark when it opens the main screen.
namespace tarnix {

struct ShellFlags {
    bool trayConnectStarted = false;
    bool trayDisconnectStarted = false;
    bool autoConnectAttempted = false;

    static ShellFlags& instance() {
        static ShellFlags flags;
        return flags;
    }
    // Back to the start values (tests, and nothing else).
    void reset() { *this = ShellFlags{}; }
};

} // namespace tarnix
