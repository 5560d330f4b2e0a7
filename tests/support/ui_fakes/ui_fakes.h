#pragma once
// Stand-ins for a page test: a clipboard that only remembers, a process exit that only records, a
// link opener that records and answers as told, and a dialog service that records every request
// and answers confirm dialogs from a script. RecordingDesktop puts the first three in place for its
// lifetime:
//
//     tarnix::fakes::RecordingDesktop desktop;                  // opener refuses by default
//     desktop.opens = true;                                     // or: the browser "opens" it
//     ... QCOMPARE(desktop.clipboard.text(), url); QCOMPARE(desktop.exit.codes(), {0});
//
//     tarnix::fakes::ScriptedDialogService dialogs;             // in place while it lives
//     dialogs.answerConfirm(tarnix::ConfirmChoice::DeleteAll);  // the next confirm dialog's button
//     ... QCOMPARE(dialogs.requests().last().kind, "confirm");
#include "platform/url_launcher.h"
#include "ui/desktop_services.h"
#include "ui/dialog_service.h"
#include "ui/overlay_host.h"
#include "ui/theme.h"

#include <QVBoxLayout>
#include <QWidget>

#include <QElapsedTimer>
#include <QList>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <optional>

namespace tarnix::fakes {

// A 420 x 820 window with an overlay host and one page widget filling it, shown and exposed by
// show(). For tests of the kit without the whole root of the interface.
class OverlayWindow {
public:
    explicit OverlayWindow(const Theme& theme = buildLightTheme());
    bool show();

    QWidget window;
    QWidget* page;
    OverlayHost* host;
};

class RecordingClipboard : public Clipboard {
public:
    void setText(const QString& text) override {
        m_text = text;
        m_writes << text;
    }
    QString text() const override { return m_text; }
    const QStringList& writes() const { return m_writes; }

private:
    QString m_text;
    QStringList m_writes;
};

class RecordingProcessExit : public ProcessExit {
public:
    RecordingProcessExit() { m_clock.start(); }
    void exitProcess(int code) override {
        m_codes << code;
        m_at << m_clock.elapsed();
    }
    const QList<int>& codes() const { return m_codes; }
    // Milliseconds since the fake was made, one per call.
    const QList<qint64>& calledAt() const { return m_at; }
    qint64 sinceStart() const { return m_clock.elapsed(); }

private:
    QElapsedTimer m_clock;
    QList<int> m_codes;
    QList<qint64> m_at;
};

// Clipboard, process exit and a recording link opener, in place while it lives.
class RecordingDesktop {
public:
    RecordingDesktop();
    ~RecordingDesktop();
    RecordingDesktop(const RecordingDesktop&) = delete;
    RecordingDesktop& operator=(const RecordingDesktop&) = delete;

    RecordingClipboard clipboard;
    RecordingProcessExit exit;
    // What the opener answers for an address the launcher lets through.
    bool opens = false;
    // Every address handed to the operating system's opener (after the launcher's own checks).
    QList<QUrl> opened;
    platform::UrlLauncher launcher;

private:
    ScopedDesktopServices* m_scope;
};

struct DialogRequest {
    QString kind{}; // "toast", "snackBar", "confirm", "loading", "update", "dialog", "sheet"
    QString title{};
    QString message{}; // toast and snack bar text, confirm message, loading message
    QString detail{};  // loading detail
    std::optional<QColor> color{};
    std::optional<std::chrono::milliseconds> duration{};
    QString name{}; // dialog and sheet layer names
    bool deleteChoice = false;
    bool testMethodChoice = false;
    bool forced = false;
    std::optional<UpdateInfo> update{};
    QString confirmText{}; // the confirm dialog's confirm button as given (empty: the default)
};

// Records every request. Confirm dialogs answer from the script (a choice is pressed: its value,
// then its action), else as closed (false). Dialogs and sheets answer a scripted value by layer
// name without showing anything; without one they are shown for real. Toasts, snack bars, loading
// and update dialogs are shown for real unless showForReal is false.
class ScriptedDialogService : public OverlayDialogService {
public:
    ScriptedDialogService() = default;

    void answerConfirm(ConfirmChoice choice) { m_confirms.enqueue(choice); }
    void answerDialog(const QString& name, QVariant value) {
        m_dialogAnswers.append({name, std::move(value)});
    }

    const QList<DialogRequest>& requests() const { return m_requests; }
    QList<DialogRequest> requestsOf(const QString& kind) const;
    void clear() { m_requests.clear(); }
    bool showForReal = true;

    void showToast(QWidget* context, ToastArgs args) override;
    void showSnackBar(QWidget* context, SnackBarRequest request) override;
    QCoro::Task<bool> showConfirmDialog(QWidget* context, ConfirmDialogArgs args) override;
    DialogHandle showLoadingDialog(QWidget* context, QString message, QString detail) override;
    QCoro::Task<void> showUpdateDialog(QWidget* context, UpdateInfo info, bool forced) override;
    QCoro::Task<QVariant> showDialog(QWidget* context, QWidget* content, DialogOptions options) override;
    QCoro::Task<QVariant> showBottomSheet(QWidget* context, QWidget* content, SheetOptions options) override;

private:
    std::optional<QVariant> takeDialogAnswer(const QString& name);

    QList<DialogRequest> m_requests;
    QQueue<ConfirmChoice> m_confirms;
    QList<std::pair<QString, QVariant>> m_dialogAnswers;
    ScopedDialogService m_scope{this};
};

} // namespace tarnix::fakes
