// The routing-lists page on a real window: the stored lists loaded, typing filtered, paste into an
// empty and a non-empty editor (past the filter), a save blocked by invalid entries that stores
// nothing, and a valid save that stores the three values and shows the cleaned lists.
#undef QT_NO_CAST_FROM_ASCII
#include "core/app_localizations.h"
#include "core/preferences_store.h"
#include "engine/custom_filter.h"
#include "pages/custom_filter_page.h"
#include "platform/clock.h"
#include "support/artifacts.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/counted_text_input.h"
#include "ui/page_stack.h"
#include "ui/theme.h"
#include "ui/ui_utils.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

using namespace tarnix;
using tarnix::fakes::OverlayWindow;
using tarnix::fakes::RecordingDesktop;
using tarnix::fakes::ScriptedDialogService;

namespace {

// Expected texts come from the same lookup that the interface uses, so the tests do not depend on
// which language is current.
const AppLocalizations& t() {
    return AppLocalizations::current();
}

// The order of the members matters. The store needs the folder's path when it is built, and
// destruction runs backwards: the window goes first with its pages, which hold pointers to the
// store and the clock, and the folder is deleted last.
struct Screen {
    QTemporaryDir dir;
    PreferencesStore store{dir.filePath("preferences.json")};
    // A clock that stands still. The rules saved by the page carry this time, and the save test
    // passes the same number to compileCustomFilter to get the expected text.
    platform::ManualClock clock{QDateTime::fromMSecsSinceEpoch(1767225600000)};
    OverlayWindow window;
    PageStack* stack;
    CustomFilterPage* page = nullptr;

    explicit Screen(const Theme& theme = buildLightTheme())
        : window(theme) {
        auto* column = new QVBoxLayout(window.page);
        column->setContentsMargins(0, 0, 0, 0);
        stack = new PageStack(window.page);
        column->addWidget(stack);
        // A blank page lies at the bottom, so the page under test is the second one and can be
        // popped.
        stack->setFirstPage(new Page);
    }
    // Lists that the page should show have to be in the store before this call; the tests that
    // prepare values do so first.
    CustomFilterPage* open() {
        // Made inside the window, as the settings page does, so it takes the window's look.
        page = new CustomFilterPage(&store, &clock, stack);
        stack->push(page);
        return page;
    }
    // Saves a picture of the window, or does nothing when no artifact folder is set.
    void shoot(const QString& name) {
        const QString dirName = tarnix::testkit::artifactDir();
        if (!dirName.isEmpty())
            window.window.grab().save(dirName + "/" + name + ".png");
    }
};

} // namespace

class TestCustomFilterPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void loadsTheStoredLists() {
        Screen s;
        QVERIFY(s.store.setString("filter_domain_whitelist", "a.test\n10.0.0.0/8"));
        QVERIFY(s.store.setString("filter_domain_blacklist", "b.test"));
        s.open();
        QVERIFY(s.window.show());
        QCOMPARE(s.page->whitelistEditor()->text(), "a.test\n10.0.0.0/8");
        QCOMPARE(s.page->blacklistEditor()->text(), "b.test");
        QCOMPARE(s.page->tabs()->count(), 2);
        QCOMPARE(s.page->tabs()->tabText(0), t().customWhitelist());
        QCOMPARE(s.page->tabs()->tabText(1), t().customBlacklist());
        QCOMPARE(s.page->findChild<QLabel*>("customFilterTitle")->text(), t().customFilterList());
        QCOMPARE(s.page->findChild<QLabel*>("filterHint")->text(), t().filterHint());
        // The blank first page plus this one.
        QCOMPARE(s.stack->depth(), 2);
        s.shoot("custom_filter_light");
    }

    void darkLook() {
        // The theme belongs to the whole application, so it is set back to light at the end for
        // the tests that follow.
        applyTheme(*qApp, buildDarkTheme());
        {
            // The inner block destroys the dark window before the light theme is applied again.
            Screen s(buildDarkTheme());
            QVERIFY(s.store.setString("filter_domain_blacklist", "ads.example\n192.0.2.0/24"));
            s.open();
            s.page->tabs()->setCurrentIndex(1);
            QVERIFY(s.window.show());
            s.shoot("custom_filter_dark");
        }
        applyTheme(*qApp, buildLightTheme());
    }

    void typingKeepsOnlyListCharacters() {
        Screen s;
        s.open();
        QVERIFY(s.window.show());
        s.page->whitelistEditor()->editor()->setFocus();
        // The blank, the asterisk and the caret are dropped while typing. The capital T stays:
        // lower case comes with pasting or saving, not with typing.
        QTest::keyClicks(s.page->whitelistEditor()->editor(), "a b*.Test^");
        QCOMPARE(s.page->whitelistEditor()->text(), "ab.Test");
    }

    void paste_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("clipboard"); // null: no text on the clipboard
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<QColor>("colour");
        // The clipboard text is trimmed and put in lower case. With nothing in the editor no line
        // break is added before it.
        QTest::newRow("into an empty editor") << 0 << ""
                                              << "  A.COM \n"
                                              << "a.com" << t().pastedToDomainWhitelist() << kSuccessGreen;
        // The pasted text starts on a new line below the existing entry.
        QTest::newRow("below what is there")
            << 0 << "x.test"
            << "  A.COM \n"
            << "x.test\na.com" << t().pastedToDomainWhitelist() << kSuccessGreen;
        // The blank and the asterisk, which typing would drop, come through here, and so does the
        // inner line break. Such entries are only judged at the save.
        QTest::newRow("past the filter, into the blacklist")
            << 1 << ""
            << "Exa Mple.com\n*.x"
            << "exa mple.com\n*.x" << t().pastedToDomainBlacklist() << kSuccessGreen;
        // A null string leaves the clipboard unset, which gives a different message from the empty
        // text in the next row.
        QTest::newRow("no text") << 0 << "x.test" << QString() << "x.test" << t().clipboardNoText()
                                 << kWarningOrange;
        QTest::newRow("empty text") << 0 << "x.test"
                                    << ""
                                    << "x.test" << t().clipboardEmpty() << kWarningOrange;
        // Text that is empty after trimming changes nothing and shows no message, unlike a
        // clipboard that is empty from the start. The null toast stands for this.
        QTest::newRow("only blanks") << 0 << "x.test"
                                     << " \n "
                                     << "x.test" << QString() << QColor();
    }
    void paste() {
        QFETCH(int, tab);
        QFETCH(QString, before);
        QFETCH(QString, clipboard);
        QFETCH(QString, after);
        QFETCH(QString, toast);
        QFETCH(QColor, colour);
        RecordingDesktop desktop;
        if (!clipboard.isNull())
            desktop.clipboard.setText(clipboard);
        ScriptedDialogService dialogs;
        Screen s;
        s.open();
        QVERIFY(s.window.show());
        s.page->tabs()->setCurrentIndex(tab);
        CountedTextInput* editor = tab == 1 ? s.page->blacklistEditor() : s.page->whitelistEditor();
        // The editor on the other tab is watched as well, so that a paste into the wrong list is
        // noticed.
        CountedTextInput* other = tab == 1 ? s.page->whitelistEditor() : s.page->blacklistEditor();
        editor->setText(before);
        QTest::mouseClick(s.page->pasteButton(), Qt::LeftButton);
        QTRY_COMPARE(editor->text(), after);
        QCOMPARE(other->text(), QString());
        const auto toasts = dialogs.requestsOf("toast");
        if (toast.isNull()) {
            QVERIFY(toasts.isEmpty());
        } else {
            QCOMPARE(toasts.size(), 1);
            QCOMPARE(toasts[0].message, toast);
            QCOMPARE(toasts[0].color, std::optional<QColor>(colour));
        }
        // Pasting only changes the editor; nothing reaches the store without a save.
        QVERIFY(!s.store.contains("filter_domain_whitelist"));
    }

    void invalidEntriesBlockTheSave() {
        ScriptedDialogService dialogs;
        Screen s;
        QVERIFY(s.store.setString("filter_domain_whitelist", "old.test"));
        s.open();
        QVERIFY(s.window.show());
        // Only the first three rejected entries are named in the message, and "..." stands for the
        // rest. The valid ok.test is not among them.
        const QString white = "ok.test\nexa mple.com\n*.x\n^a$\na/b\n10.0.0.0/99";
        // One "full:" prefix is taken off, and what remains, "full:", is still no valid entry. The
        // message shows that remainder and not the typed text.
        const QString black = "full:full:";
        s.page->whitelistEditor()->setText(white);
        s.page->blacklistEditor()->setText(black);
        // Created after old.test was stored, so it counts only writes made by the save.
        QSignalSpy writes(&s.store, &PreferencesStore::changed);
        QTest::mouseClick(s.page->saveButton(), Qt::LeftButton);
        QTRY_COMPARE(dialogs.requestsOf("toast").size(), 1);
        const fakes::DialogRequest toast = dialogs.requestsOf("toast")[0];
        QCOMPARE(toast.message, t().domainWhitelistInvalidEntries() + ": exa mple.com, *.x, ^a$...\n" +
                                    t().domainBlacklistInvalidEntries() + ": full:");
        QCOMPARE(toast.color, std::optional<QColor>(kWarningOrange));
        QCOMPARE(toast.duration, std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(5000)));
        QCOMPARE(writes.size(), 0);
        QCOMPARE(s.store.getString("filter_domain_whitelist"), std::optional<QString>("old.test"));
        QVERIFY(!s.store.contains("filter_routing_rules_cache"));
        // Both editors keep the text as it was entered, so the entries can be corrected in place.
        QCOMPARE(s.page->whitelistEditor()->text(), white);
        QCOMPARE(s.page->blacklistEditor()->text(), black);
        QVERIFY(!s.page->isSaving());
        QVERIFY(s.page->saveButton()->isEnabled());
        s.shoot("custom_filter_invalid");
    }

    void validSaveStoresAndShowsTheCleanedLists() {
        ScriptedDialogService dialogs;
        Screen s;
        s.open();
        QVERIFY(s.window.show());
        // The carriage return, the capital and the empty line disappear. "full:example.com" loses
        // its prefix and then repeats the first entry, so it is dropped. mail.google.com is not in
        // the cleaned list either, which leaves two lines.
        s.page->whitelistEditor()->setText("Example.com\r\nfull:example.com\n\nmail.google.com\n10.0.0.0/8");
        s.page->blacklistEditor()->setText("geosite:cn\n  B.test  ");
        // What the buttons showed at each change, whenever the worker happens to finish.
        QList<std::pair<bool, bool>> busy; // saving, save button enabled
        // Connected before the click, because the first change is reported as soon as the save
        // starts.
        QObject::connect(s.page, &CustomFilterPage::savingChanged, s.page,
                         [&busy, page = s.page](bool saving) {
                             busy.append({saving, page->saveButton()->isEnabled()});
                         });
        QTest::mouseClick(s.page->saveButton(), Qt::LeftButton);
        QTRY_COMPARE(dialogs.requestsOf("toast").size(), 1);
        QCOMPARE(dialogs.requestsOf("toast")[0].message, t().saved());
        QCOMPARE(dialogs.requestsOf("toast")[0].color, std::optional<QColor>(kSuccessGreen));
        QCOMPARE(s.page->whitelistEditor()->text(), "example.com\n10.0.0.0/8");
        QCOMPARE(s.page->blacklistEditor()->text(), "cn\nb.test");
        // A second store on the same path reads what is in the file, not what the first store
        // holds in memory.
        PreferencesStore file(s.store.filePath());
        QCOMPARE(file.getString("filter_domain_whitelist"),
                 std::optional<QString>("example.com\n10.0.0.0/8"));
        QCOMPARE(file.getString("filter_domain_blacklist"), std::optional<QString>("cn\nb.test"));
        // The rules must be built from the cleaned lists, not from the typed text, and with the
        // clock's time.
        QCOMPARE(
            file.getString("filter_routing_rules_cache"),
            std::optional<QString>(
                compileCustomFilter({"example.com\n10.0.0.0/8", "cn\nb.test"}, 1767225600000).rulesJson));
        // At each signal the button has already changed: disabled when saving starts, enabled when
        // it ends. The extra parentheses keep the commas in the braces from splitting the macro's
        // arguments.
        QCOMPARE(busy, (QList<std::pair<bool, bool>>{{true, false}, {false, true}}));
        QVERIFY(!s.page->isSaving());
        QVERIFY(s.page->saveButton()->isEnabled());
        s.shoot("custom_filter_saved");
    }

    void pageLeftDuringTheSaveStoresNothing() {
        Screen s;
        s.open();
        // No dialog service is scripted here, since the test looks only at the page's lifetime and
        // at the store.
        QVERIFY(s.window.show());
        s.page->whitelistEditor()->setText("a.test");
        // Turns null by itself when the page is destroyed, whereas s.page would be left dangling.
        QPointer<CustomFilterPage> page = s.page;
        // The page leaves as soon as its save has started, before the worker can answer.
        bool popped = false;
        // The flag limits this to one pop. With the page as context object the connection ends
        // together with the page.
        QObject::connect(s.page, &CustomFilterPage::savingChanged, s.page, [&](bool saving) {
            if (saving && !popped)
                popped = s.stack->pop();
        });
        QTest::mouseClick(s.page->saveButton(), Qt::LeftButton);
        // Checked without waiting: the start of the save has to be signalled during the click
        // itself.
        QVERIFY(popped);
        QTRY_VERIFY(!page);
        // Gives a late answer from the worker time to arrive. The absence of a write has no signal
        // to wait for.
        QTest::qWait(100);
        QVERIFY(!s.store.contains("filter_routing_rules_cache"));
    }
};

QTEST_MAIN(TestCustomFilterPage)
#include "tst_custom_filter_page.moc"
