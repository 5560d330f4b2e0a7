#pragma once
// The user's two routing lists: the whitelist (always through the proxy) and the blacklist (always
// direct), one tab each, with paste and save. A save compiles both lists on a worker and stores them
// only when every entry is valid; the editors then show the cleaned lists.
#include "core/attempt.h"
#include "engine/custom_filter.h"
#include "ui/page.h"

#include <QString>
#include <qcoro/qcorotask.h>

class QPushButton;
class QStackedWidget;
class QTabBar;

namespace tarnix {

class AppLocalizations;
class CountedTextInput;
class PreferencesStore;
class ProgressSpinner;
namespace platform {
class Clock;
}
namespace ui {
class IconView;
}

// The warning a blocked save shows: one line per list with invalid entries, whitelist first, each
// naming up to three of them; empty when there are none.
QString invalidEntriesMessage(const CustomFilterCompileResult& result, const AppLocalizations& texts);
// The editor's text after pasting: the pasted text trimmed and lower-cased, on a line of its own
// below what was there. Nothing to paste leaves the text as it is.
QString textAfterPaste(const QString& current, const QString& clipboard);

class CustomFilterPage : public Page {
    Q_OBJECT
public:
    // The characters typed into the editors keep.
    static const char* const kAllowedCharacters;

    // Made with its page stack as parent, it takes the look of the window it will be shown in.
    explicit CustomFilterPage(PreferencesStore* store = nullptr, const platform::Clock* clock = nullptr,
                              QWidget* parent = nullptr);
    ~CustomFilterPage() override;

    QTabBar* tabs() const { return m_tabs; }
    CountedTextInput* whitelistEditor() const { return m_whitelist; }
    CountedTextInput* blacklistEditor() const { return m_blacklist; }
    // The buttons of the tab shown.
    QPushButton* pasteButton() const;
    QPushButton* saveButton() const;
    bool isSaving() const { return m_saving; }

    QCoro::Task<void> pasteFromClipboard();
    QCoro::Task<void> save();

Q_SIGNALS:
    // A save started (true, the buttons disabled) or ended (false, enabled again).
    void savingChanged(bool saving);

private:
    struct Tab {
        QWidget* page;
        QPushButton* paste;
        QPushButton* save;
        ui::IconView* saveIcon;
        ProgressSpinner* spinner;
    };
    Tab buildTab(CountedTextInput* editor);
    void loadLists();
    void setSaving(bool saving);
    PreferencesStore& store() const;

    PreferencesStore* m_store;
    const platform::Clock& m_clock;
    QTabBar* m_tabs;
    QStackedWidget* m_pages;
    CountedTextInput* m_whitelist;
    CountedTextInput* m_blacklist;
    Tab m_tabWidgets[2];
    bool m_saving = false;
    Lifetime m_life; // last, so flows resumed while the rest goes see it ended
};

} // namespace tarnix
