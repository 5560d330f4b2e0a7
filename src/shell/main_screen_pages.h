#pragma once
// How the main screen makes its three tab pages. The shell cannot see the management pages, so the
// program hands in the real ones at start-up; until then each tab is a plain page.
#include <QWidget>
#include <functional>

namespace tarnix {

class Providers;

struct MainScreenPages {
    using Make = std::function<QWidget*(Providers&, QWidget* parent)>;
    Make home;
    Make servers;
    Make settings;

    // The process-wide set that the splash hands to the main screen.
    static MainScreenPages& standard() {
        static MainScreenPages pages;
        return pages;
    }
};

} // namespace tarnix
