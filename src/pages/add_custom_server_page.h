#pragma once
// The full-screen page on which the user adds servers of their own or edits one of them: the first
// tab takes pasted share links, the second is a form built from the protocol's schema. The rules
// live in ServerFormModel; this page shows them and carries out what they decide. It is pushed on
// the page stack and ends with a result: the added records (AddedServers) in new mode, true after
// an edit, nothing when the user leaves.
#include "pages/server_form_model.h"
#include "ui/page.h"

#include <QHash>
#include <QPointer>
#include <memory>

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;

namespace tarnix {

class CustomServerStore;
class ServerListSource;

class AddCustomServerPage : public Page {
    Q_OBJECT
public:
    // servers: where the edited node is looked up; when it is the server provider, its custom nodes
    // are reloaded after an edit.
    AddCustomServerPage(ServerPageArguments arguments, CustomServerStore& store, ServerListSource* servers,
                        QWidget* parent = nullptr);
    // Over the program's shared custom server store.
    AddCustomServerPage(ServerPageArguments arguments, ServerListSource* servers, QWidget* parent = nullptr);
    ~AddCustomServerPage() override;

    ServerFormModel& model() { return *m_model; }
    int currentTab() const;
    void setCurrentTab(int index);
    // How often the manual form was built again (a refresh); tests count keystrokes with it.
    int formRebuildCount() const { return m_rebuilds; }

    // One field of the manual form; an empty place when the field is hidden or has no controller.
    QWidget* buildFormField(const QString& name, const FormFieldSpec& spec);

    void retranslate() override;

protected:
    // The widgets are made once the page is inside its window, so they take that window's theme.
    void showEvent(QShowEvent* event) override;

private:
    void buildPage();
    QWidget* buildShareLinkSection();
    QWidget* buildManualTab();
    void rebuildManualForm();
    void syncSaving();
    void carryOut(const PageOutcome& outcome);
    QCoro::Task<void> runSaveForm();
    QCoro::Task<void> runImport();
    void pasteFromClipboard();
    void copyShareLink();

    std::unique_ptr<ServerFormModel> m_model;
    QLabel* m_title = nullptr;
    QTabBar* m_tabs = nullptr;
    QStackedWidget* m_body = nullptr;
    QLineEdit* m_remarkInput = nullptr;
    QPlainTextEdit* m_linkInput = nullptr;
    QPushButton* m_importButton = nullptr;
    QPushButton* m_pasteButton = nullptr;
    QComboBox* m_protocolSelect = nullptr;
    QWidget* m_formFields = nullptr;
    QVBoxLayout* m_formLayout = nullptr;
    QPushButton* m_saveButton = nullptr;
    QScrollArea* m_formScroll = nullptr;
    int m_rebuilds = 0;
    bool m_built = false;
    Lifetime m_life;
};

} // namespace tarnix
