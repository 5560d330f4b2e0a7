/*
 * Puts a test's window, desktop services and dialog answers under the test's control.
 * OverlayWindow builds a bare page under an overlay host, and RecordingDesktop registers its own
 * members as the desktop services until it is destroyed. ScriptedDialogService writes each request
 * to one list first, then answers from its scripts, passes the call to the real overlay service,
 * or returns an empty result. Scripts have to be filled before the code under test asks, since an
 * answer is looked up at the moment of the request.
 */
#include "support/ui_fakes/ui_fakes.h"
#include "support/window_wait.h"

#include <QTest>

namespace tarnix::fakes {

// The host is installed on the window in the initialiser list, which works because window is
// declared first. The page starts without a parent; adding it to the layout makes the window its
// owner.
OverlayWindow::OverlayWindow(const Theme& theme)
    : page(new QWidget)
    , host(OverlayHost::install(&window)) {
    window.resize(420, 820);
    window.setObjectName(QStringLiteral("testWindow"));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    page->setObjectName(QStringLiteral("testPage"));
    page->setFocusPolicy(Qt::StrongFocus);
    layout->addWidget(page);
    host->setTheme(theme);
}

bool OverlayWindow::show() {
    window.show();
    return testkit::waitForWindowExposed(&window);
}

// The opener reads opens at each call, so a test may change it at any time. It captures this,
// which is why the class cannot be copied.
RecordingDesktop::RecordingDesktop()
    : launcher([this](const QUrl& url) {
        opened << url;
        return opens;
    })
    , m_scope(new ScopedDesktopServices(&clipboard, &exit, &launcher)) {}

// Ends the scope before the clipboard, exit and launcher it points to are destroyed as members.
RecordingDesktop::~RecordingDesktop() {
    delete m_scope;
}

QList<DialogRequest> ScriptedDialogService::requestsOf(const QString& kind) const {
    QList<DialogRequest> out;
    for (const DialogRequest& r : m_requests)
        if (r.kind == kind)
            out << r;
    return out;
}

// The request is recorded from args before args is moved on; the other methods keep the same
// order.
void ScriptedDialogService::showToast(QWidget* context, ToastArgs args) {
    m_requests << DialogRequest{.kind = QStringLiteral("toast"),
                                .message = args.message,
                                .color = args.background,
                                .duration = args.duration};
    if (showForReal)
        OverlayDialogService::showToast(context, std::move(args));
}

void ScriptedDialogService::showSnackBar(QWidget* context, SnackBarRequest request) {
    m_requests << DialogRequest{.kind = QStringLiteral("snackBar"),
                                .message = request.message,
                                .color = request.background,
                                .duration = request.duration};
    if (showForReal)
        OverlayDialogService::showSnackBar(context, std::move(request));
}

// No dialog is shown here, whatever showForReal says. Each call uses up one scripted choice, and
// the actions run before the task finishes with false.
QCoro::Task<bool> ScriptedDialogService::showConfirmDialog(QWidget*, ConfirmDialogArgs args) {
    m_requests << DialogRequest{.kind = QStringLiteral("confirm"),
                                .title = args.title,
                                .message = args.message,
                                .color = args.confirmColor,
                                .deleteChoice = args.deleteChoice,
                                .testMethodChoice = args.testMethodChoice,
                                .confirmText = args.confirmText.value_or(QString())};
    if (m_confirms.isEmpty())
        co_return false;
    switch (m_confirms.dequeue()) {
    case ConfirmChoice::Confirm:
    case ConfirmChoice::DeleteAll:
        co_return true;
    case ConfirmChoice::DeleteInvalid:
        if (args.onDeleteInvalid)
            args.onDeleteInvalid();
        co_return false;
    case ConfirmChoice::TcpPing:
        if (args.onTcpPingTest)
            args.onTcpPingTest();
        co_return false;
    case ConfirmChoice::RealConnection:
        if (args.onRealConnectionTest)
            args.onRealConnectionTest();
        co_return false;
    case ConfirmChoice::Cancel:
    case ConfirmChoice::Close:
        co_return false;
    }
    co_return false;
}

// With showForReal off the caller gets an empty handle, so it must cope with a dialog that is not
// there.
DialogHandle ScriptedDialogService::showLoadingDialog(QWidget* context, QString message, QString detail) {
    m_requests << DialogRequest{.kind = QStringLiteral("loading"), .message = message, .detail = detail};
    if (!showForReal)
        return {};
    return OverlayDialogService::showLoadingDialog(context, std::move(message), std::move(detail));
}

QCoro::Task<void> ScriptedDialogService::showUpdateDialog(QWidget* context, UpdateInfo info, bool forced) {
    m_requests << DialogRequest{.kind = QStringLiteral("update"), .forced = forced, .update = info};
    if (showForReal)
        co_await OverlayDialogService::showUpdateDialog(context, std::move(info), forced);
}

// Takes the first entry with this name and removes it, so two answers under one name are given in
// the order they were added. Dialogs and sheets draw on the same list.
std::optional<QVariant> ScriptedDialogService::takeDialogAnswer(const QString& name) {
    for (int i = 0; i < m_dialogAnswers.size(); ++i)
        if (m_dialogAnswers[i].first == name) {
            QVariant v = m_dialogAnswers[i].second;
            m_dialogAnswers.removeAt(i);
            return v;
        }
    return std::nullopt;
}

QCoro::Task<QVariant> ScriptedDialogService::showDialog(QWidget* context, QWidget* content,
                                                        DialogOptions options) {
    m_requests << DialogRequest{.kind = QStringLiteral("dialog"), .name = options.name};
    if (auto answer = takeDialogAnswer(options.name)) {
        // The caller has handed over the content, so it is deleted here when no layer is made to
        // own it.
        delete content;
        co_return *answer;
    }
    co_return co_await OverlayDialogService::showDialog(context, content, std::move(options));
}

QCoro::Task<QVariant> ScriptedDialogService::showBottomSheet(QWidget* context, QWidget* content,
                                                             SheetOptions options) {
    m_requests << DialogRequest{.kind = QStringLiteral("sheet"), .name = options.name};
    // A scripted sheet follows the same path as a scripted dialog, including the deletion of its
    // content.
    if (auto answer = takeDialogAnswer(options.name)) {
        delete content;
        co_return *answer;
    }
    co_return co_await OverlayDialogService::showBottomSheet(context, content, std::move(options));
}

} // namespace tarnix::fakes
