#pragma once
// The seam between pages and what they show over themselves. UIUtils forwards every toast, snack
// bar, dialog and sheet to DialogService::current(); the standard service shows them in the overlay
// of the context's window. A page test puts a scripted service in place for its lifetime
// (ScopedDialogService): it records every request and answers confirm dialogs from a script
// (tests/support/ui_fakes: ScriptedDialogService), and shows the rest for real unless told not to.
#include "sources/update_info.h"
#include "ui/overlay_host.h"

#include <QColor>
#include <QString>
#include <QVariant>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;

namespace tarnix {

struct ToastArgs {
    QString message{};
    std::optional<QColor> background{}; // by convention green success, orange refused, red failure
    std::optional<std::chrono::milliseconds> duration{}; // 4 s when none
};

struct SnackBarRequest {
    QString message{};
    std::optional<QColor> background{};
    std::chrono::milliseconds duration{4000}; // failures: 5 s
    QString actionText{};
    std::function<void()> onAction{};
};

// The confirm dialog's arguments by name, so that no caller can swap the title and the message.
// deleteChoice is tested first, then testMethodChoice; neither gives the plain layout.
struct ConfirmDialogArgs {
    QString title{};
    QString message{};
    std::optional<QString> cancelText{};  // default the text of "cancel"
    std::optional<QString> confirmText{}; // default the text of "ok"
    std::optional<QColor> confirmColor{}; // default the theme's primary colour
    // Built when the dialog opens and shown instead of the message.
    std::function<QWidget*()> contentView{};
    bool deleteChoice = false;
    bool testMethodChoice = false;
    // Run after the dialog has closed with false.
    std::function<void()> onDeleteInvalid{};
    std::function<void()> onRealConnectionTest{};
    std::function<void()> onTcpPingTest{};
};

// The buttons of the confirm dialog's three layouts, as the user may press them.
enum class ConfirmChoice { Cancel, Confirm, Close, DeleteInvalid, DeleteAll, TcpPing, RealConnection };

// Makes the update dialog's content for an update and the forced flag; the update check supplies it.
using UpdateDialogFactory = std::function<QWidget*(const UpdateInfo& info, bool forced)>;

class DialogService {
public:
    virtual ~DialogService() = default;

    virtual void showToast(QWidget* context, ToastArgs args) = 0;
    virtual void showSnackBar(QWidget* context, SnackBarRequest request) = 0;
    virtual QCoro::Task<bool> showConfirmDialog(QWidget* context, ConfirmDialogArgs args) = 0;
    virtual DialogHandle showLoadingDialog(QWidget* context, QString message, QString detail) = 0;
    virtual QCoro::Task<void> showUpdateDialog(QWidget* context, UpdateInfo info, bool forced) = 0;
    // The content is taken over; when nothing is shown (the context is gone) it is deleted.
    virtual QCoro::Task<QVariant> showDialog(QWidget* context, QWidget* content, DialogOptions options) = 0;
    virtual QCoro::Task<QVariant> showBottomSheet(QWidget* context, QWidget* content,
                                                  SheetOptions options) = 0;

    // The service in place: the standard one unless a test has put its own.
    static DialogService& current();
    static DialogService& standard();
    // Answers the one it replaces; none puts the standard one back.
    static DialogService* setCurrent(DialogService* service);

    // The update dialog's content. The shell registers it once; without one the update dialog
    // logs its failure and shows nothing.
    static void setUpdateDialogFactory(UpdateDialogFactory factory);
    static const UpdateDialogFactory& updateDialogFactory();
};

// The standard service: everything in the overlay of the context's window.
class OverlayDialogService : public DialogService {
public:
    void showToast(QWidget* context, ToastArgs args) override;
    void showSnackBar(QWidget* context, SnackBarRequest request) override;
    QCoro::Task<bool> showConfirmDialog(QWidget* context, ConfirmDialogArgs args) override;
    DialogHandle showLoadingDialog(QWidget* context, QString message, QString detail) override;
    QCoro::Task<void> showUpdateDialog(QWidget* context, UpdateInfo info, bool forced) override;
    QCoro::Task<QVariant> showDialog(QWidget* context, QWidget* content, DialogOptions options) override;
    QCoro::Task<QVariant> showBottomSheet(QWidget* context, QWidget* content, SheetOptions options) override;
};

class ScopedDialogService {
public:
    explicit ScopedDialogService(DialogService* service)
        : m_previous(DialogService::setCurrent(service)) {}
    ~ScopedDialogService() { DialogService::setCurrent(m_previous); }
    ScopedDialogService(const ScopedDialogService&) = delete;
    ScopedDialogService& operator=(const ScopedDialogService&) = delete;

private:
    DialogService* m_previous;
};

class ScopedUpdateDialogFactory {
public:
    explicit ScopedUpdateDialogFactory(UpdateDialogFactory factory)
        : m_previous(DialogService::updateDialogFactory()) {
        DialogService::setUpdateDialogFactory(std::move(factory));
    }
    ~ScopedUpdateDialogFactory() { DialogService::setUpdateDialogFactory(std::move(m_previous)); }
    ScopedUpdateDialogFactory(const ScopedUpdateDialogFactory&) = delete;
    ScopedUpdateDialogFactory& operator=(const ScopedUpdateDialogFactory&) = delete;

private:
    UpdateDialogFactory m_previous;
};

} // namespace tarnix
