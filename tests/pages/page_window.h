#pragma once
// Test kit of the page tests: a 420 x 820 window with the page stack and the overlay as the root of
// the interface has them, keyboard choice in a dropdown, and pictures into the artifact folder.
#include "ui/overlay_host.h"
#include "ui/page_stack.h"
#include "ui/theme.h"

#include "support/artifacts.h"
#include "support/window_wait.h"
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTest>
#include <QVBoxLayout>
#include <QVariant>

namespace tarnix::testkit {

struct PageWindow {
    QWidget window;
    PageStack* stack;
    OverlayHost* host;

    explicit PageWindow(const Theme& theme = buildLightTheme()) {
        window.resize(420, 820);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        stack = new PageStack;
        layout->addWidget(stack);
        host = OverlayHost::install(&window);
        applyTheme(*qApp, theme);
        host->setTheme(theme);
        window.setAutoFillBackground(true);
        QPalette p = window.palette();
        p.setColor(QPalette::Window, theme.pageBackground);
        window.setPalette(p);
        stack->setFirstPage(new Page);
    }
    // The next window starts from the light theme again.
    ~PageWindow() { applyTheme(*qApp, buildLightTheme()); }
    bool show() {
        window.show();
        return testkit::waitForWindowExposed(&window);
    }
};

// Picks the item with this data through the keyboard, as a user would.
inline bool chooseByKeys(QComboBox* combo, const QVariant& data) {
    const int target = combo->findData(data);
    if (target < 0)
        return false;
    combo->setFocus();
    for (int i = 0; i < combo->count() + 1 && combo->currentIndex() != target; ++i)
        QTest::keyClick(combo, combo->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
    return combo->currentIndex() == target;
}

// The window as it is on screen, as <artifact folder>/<name>.png.
inline bool saveShot(QWidget& window, const QString& name) {
    const QString folder = tarnix::testkit::artifactDir();
    if (folder.isEmpty())
        return true;
    QDir().mkpath(folder);
    return window.grab().toImage().save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

} // namespace tarnix::testkit
