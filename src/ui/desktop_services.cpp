/*
 * Answers each desktop service from a file-wide pointer: null means the built-in implementation,
 * any other value is the replacement in place. The setters swap a pointer and hand back the old
 * one, and the scoped class builds on that to install replacements and undo them. Nothing here
 * deletes a replacement, so it has to outlive its time in the slot.
 */
#include "ui/desktop_services.h"

#include "core/app_logger.h"
#include "platform/url_launcher.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

namespace tarnix {
namespace {

class SystemClipboard : public Clipboard {
public:
    void setText(const QString& text) override {
        // With no clipboard to be had the text is dropped, and text() answers an empty string.
        if (auto* board = QGuiApplication::clipboard())
            board->setText(text);
    }
    QString text() const override {
        auto* board = QGuiApplication::clipboard();
        return board ? board->text() : QString();
    }
};

class EventLoopExit : public ProcessExit {
public:
    void exitProcess(int code) override {
        AppLogger::instance().info(QStringLiteral("进程退出，代码 %1").arg(code), QStringLiteral("UIUtils"));
        // exit() only tells the event loop to finish with this code, so control returns and the
        // caller's next statements still run.
        QCoreApplication::exit(code);
    }
};

SystemClipboard g_systemClipboard;
EventLoopExit g_eventLoopExit;
Clipboard* g_clipboard = nullptr;
ProcessExit* g_exit = nullptr;
const platform::UrlLauncher* g_launcher = nullptr;

} // namespace

Clipboard& DesktopServices::clipboard() {
    return g_clipboard ? *g_clipboard : g_systemClipboard;
}

ProcessExit& DesktopServices::processExit() {
    return g_exit ? *g_exit : g_eventLoopExit;
}

const platform::UrlLauncher& DesktopServices::urlLauncher() {
    return g_launcher ? *g_launcher : platform::defaultUrlLauncher();
}

Clipboard* DesktopServices::setClipboard(Clipboard* clipboard) {
    Clipboard* previous = g_clipboard;
    g_clipboard = clipboard;
    return previous;
}

ProcessExit* DesktopServices::setProcessExit(ProcessExit* exit) {
    ProcessExit* previous = g_exit;
    g_exit = exit;
    return previous;
}

const platform::UrlLauncher* DesktopServices::setUrlLauncher(const platform::UrlLauncher* launcher) {
    const platform::UrlLauncher* previous = g_launcher;
    g_launcher = launcher;
    return previous;
}

ScopedDesktopServices::ScopedDesktopServices(Clipboard* clipboard, ProcessExit* exit,
                                             const platform::UrlLauncher* launcher)
    : m_clipboard(nullptr)
    , m_exit(nullptr)
    , m_launcher(nullptr)
    , m_setClipboard(clipboard != nullptr)
    , m_setExit(exit != nullptr)
    , m_setLauncher(launcher != nullptr) {
    // The flag is needed because a saved null is a real value: it means the built-in service was
    // active and must come back.
    if (m_setClipboard)
        m_clipboard = DesktopServices::setClipboard(clipboard);
    if (m_setExit)
        m_exit = DesktopServices::setProcessExit(exit);
    if (m_setLauncher)
        m_launcher = DesktopServices::setUrlLauncher(launcher);
}

// Nested scopes must end in reverse order, since each puts back the pointer it found.
ScopedDesktopServices::~ScopedDesktopServices() {
    if (m_setClipboard)
        DesktopServices::setClipboard(m_clipboard);
    if (m_setExit)
        DesktopServices::setProcessExit(m_exit);
    if (m_setLauncher)
        DesktopServices::setUrlLauncher(m_launcher);
}

} // namespace tarnix
