#pragma once
// What the X server and its window manager say about windows, read with xprop (x11-utils): the
// managed client windows, the process of each, the active one and a window's ICCCM state. Every
// answer is empty or zero where xprop or the X server is missing (the offscreen platform).
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace tarnix::testkit::x11 {

inline QString xprop(const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("xprop"), args);
    if (!p.waitForFinished(5000) || p.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

inline QList<quint64> windowIdsIn(const QString& text) {
    QList<quint64> ids;
    const QRegularExpression hex(QStringLiteral("0x[0-9a-fA-F]+"));
    for (auto it = hex.globalMatch(text); it.hasNext();)
        ids << it.next().captured().toULongLong(nullptr, 16);
    return ids;
}

// The windows the window manager manages now.
inline QList<quint64> clientWindows() {
    return windowIdsIn(xprop({QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST")}));
}

inline qint64 pidOf(quint64 window) {
    const QString text =
        xprop({QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_WM_PID")});
    const auto m = QRegularExpression(QStringLiteral("= (\\d+)")).match(text);
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

// The managed windows of one process.
inline QList<quint64> windowsOf(qint64 pid) {
    QList<quint64> found;
    for (const quint64 w : clientWindows())
        if (pidOf(w) == pid)
            found << w;
    return found;
}

inline quint64 activeWindow() {
    const auto ids = windowIdsIn(xprop({QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW")}));
    return ids.isEmpty() ? 0 : ids.first();
}

// "Normal", "Iconic" or "Withdrawn" (no WM_STATE at all: the window manager let go of it); empty
// when xprop itself gave no answer (slow or failed on a loaded machine), which is no state at all.
inline QString wmState(quint64 window) {
    const QString text = xprop({QStringLiteral("-id"), QString::number(window), QStringLiteral("WM_STATE")});
    if (text.isEmpty())
        return {};
    const auto m = QRegularExpression(QStringLiteral("window state: (\\w+)")).match(text);
    return m.hasMatch() ? m.captured(1) : QStringLiteral("Withdrawn");
}

} // namespace tarnix::testkit::x11
