#pragma once
// The content of the update dialog that UIUtils::showUpdateDialog shows: the version, for a
// required update a red notice, what changed in the interface's language, and the actions "later"
// (optional updates only) and "download".
#include "core/app_localizations.h"
#include "sources/update_info.h"

#include <QWidget>
#include <functional>
#include <qcoro/qcorotask.h>

class QPushButton;

namespace tarnix {

class UpdateDialog : public QWidget {
    Q_OBJECT
public:
    // Runs after "later" has closed the dialog (VersionService::recordUpdatePrompt by default).
    using RecordPrompt = std::function<QCoro::Task<void>()>;

    UpdateDialog(UpdateInfo info, bool forced, AppLocalizations texts = AppLocalizations::current(),
                 RecordPrompt recordPrompt = {}, QWidget* parent = nullptr);

    const UpdateInfo& info() const { return m_info; }
    bool isForced() const { return m_forced; }

    // "later": closes the dialog, then records the prompt.
    QCoro::Task<void> onRemindLater();
    // "download": the installer in the browser, else its address on the clipboard.
    QCoro::Task<void> onDownload();

    // The locale key of the update texts ("zh_CN") for the interface's language.
    static QString localeKey(const AppLocalizations& texts);

    // Makes UIUtils::showUpdateDialog show this dialog.
    static void registerAsUpdateDialog();

protected:
    // The buttons take the colours of the window the dialog is shown in.
    void showEvent(QShowEvent* event) override;

private:
    UpdateInfo m_info;
    bool m_forced;
    AppLocalizations m_texts;
    RecordPrompt m_recordPrompt;
};

} // namespace tarnix
