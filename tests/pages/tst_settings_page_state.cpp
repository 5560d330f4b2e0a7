// The settings page's rules without its widgets: the version row's states and the update check
// against the fake service over HTTPS, the auto-start switch on the "reg" stand-in, the language and
// theme choices, the two links and the clearing's questions. The context is a plain widget in a
// window with an overlay; dialogs and toasts go through the scripted dialog service.
#undef QT_NO_CAST_FROM_ASCII
#include "pages/settings_dialogs.h"
#include "settings_rig.h"
#include "shell/update_dialog.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/ui_utils.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using fakes::DialogRequest;
using fakes::OverlayWindow;
using fakes::RecordingDesktop;
using fakes::ScriptedDialogService;
using std::chrono::milliseconds;

// Lets QTest::addColumn and QFETCH carry a ThemeMode in the theme table. The macro specialises a
// Qt template, so it must stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(ThemeMode)

namespace {

// Replaces the folder of a file by a plain file of the same name, so nothing can be written there.
bool breakFolderOf(const QString& file) {
    // For a file /tmp/x/prefs.json the folder /tmp/x is deleted with all it holds and becomes a
    // one-byte file, so creating anything below it fails. Unlike withdrawn write permission, this
    // stops a privileged user too. Use it on temporary folders alone.
    const QString folder = QFileInfo(file).absolutePath();
    if (!QDir(folder).removeRecursively())
        return false;
    // Leaving the function closes the blocker but does not delete it, so the path stays blocked
    // for the rest of the test.
    QFile blocker(folder);
    return blocker.open(QIODevice::WriteOnly) && blocker.write("x") == 1;
}

// Holds what the state object works with, in building order. The state comes last and is therefore
// destroyed first, while the rig, its context widget and the dialog script still exist.
struct StateFixture {
    SettingsRig rig;
    OverlayWindow window;
    ScriptedDialogService dialogs;
    std::unique_ptr<SettingsPageState> state;

    explicit StateFixture(bool reachable = true) {
        // Requests are recorded without widgets being opened. This is set before the state exists,
        // so that it holds from the state's first request on.
        dialogs.showForReal = false;
        // With reachable false the services point to an update service that cannot be reached,
        // whatever route the test sets on the fake one.
        state = std::make_unique<SettingsPageState>(rig.providers, window.page, rig.services(reachable));
    }
    QList<DialogRequest> toasts() const { return dialogs.requestsOf("toast"); }
};

} // namespace

// The slots call the state object directly, let await() run its coroutines to the end, and read
// the effect from the providers, the stored preferences, the fake service and the recorded dialog
// requests. A slot with a _data partner runs once per row. Rigs are built inside the slots, so
// preferences do not carry over from one test to the next.
class TestSettingsPageState : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // What the version row shows at each point of an unforced and a forced check.
    void versionAction() {
        StateFixture f;
        QCOMPARE(f.state->versionAction(), SettingsPageState::VersionAction::CheckButton);
        // The 300 ms delay keeps the check running long enough for the spinner state to be read in
        // between.
        f.rig.service.setRoute("/update.json",
                               FakeResponse::delayed(300, FakeResponse::text(200, kNewerUpdate)));
        auto checking = f.state->checkUpdate();
        // Read without an await in between: checkUpdate() has to switch to the spinner before it
        // first suspends, not when the answer arrives.
        QCOMPARE(f.state->versionAction(), SettingsPageState::VersionAction::Spinner);
        await(std::move(checking));
        QCOMPARE(f.state->versionAction(), SettingsPageState::VersionAction::NewVersionBadge);
        QCOMPARE(f.state->availableUpdate()->version, QString("9.1.0"));
    }

    // At start the unforced check only sets the badge: no dialog, no toast.
    void startLoadsSetBadgeOnly_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("badge");
        QTest::newRow("newer version") << kNewerUpdate << true;
        QTest::newRow("required update") << kForcedUpdate << true;
        QTest::newRow("same version") << kSameVersion << false;
        // An empty file is the sign for the 500 answer; the test turns it into a response without
        // a body.
        QTest::newRow("service answers 500") << QByteArray() << false;
    }
    void startLoadsSetBadgeOnly() {
        QFETCH(QByteArray, file);
        QFETCH(bool, badge);
        StateFixture f;
        f.rig.service.setRoute("/update.json",
                               file.isEmpty() ? FakeResponse::text(500) : FakeResponse::text(200, file));
        QVERIFY(f.rig.prefs->setBool("unused", true));
        await(f.state->loadUpdateInfo());
        // Fails when an update is missing and also when one is reported wrongly, as the row says
        // which of the two is expected.
        QCOMPARE(f.state->availableUpdate().has_value(), badge);
        QCOMPARE(f.state->versionAction(), badge ? SettingsPageState::VersionAction::NewVersionBadge
                                                 : SettingsPageState::VersionAction::CheckButton);
        // Looks at requests of every kind, so even the required update must stay silent here; it
        // shows its dialog when the user checks.
        QVERIFY(f.dialogs.requests().isEmpty());
    }

    // The user's check: what it says for each answer of the service.
    void checkUpdateOutcome_data() {
        // A row names either a toast or an update dialog. Where the toast text is empty, the
        // colour and duration are fillers that the test does not read.
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("toast"); // empty: none
        QTest::addColumn<QColor>("color");
        QTest::addColumn<int>("durationMs");
        QTest::addColumn<int>("updateDialogs");
        QTest::addColumn<bool>("forced");
        QTest::newRow("no newer version")
            << kSameVersion << true << "Latest version" << kSuccessGreen << 4000 << 0 << false;
        // The file is a good one, so the failure comes from the service being out of reach and not
        // from the content.
        QTest::newRow("unreachable service")
            << kSameVersion << false << "Update failed" << kFailureRed << 5000 << 0 << false;
        // Served with status 200, so the request itself succeeds and the parsing fails. The user
        // sees the same text, colour and 5 seconds as for an unreachable service.
        QTest::newRow("broken file") << QByteArray("{not json") << true << "Update failed" << kFailureRed
                                     << 5000 << 0 << false;
        QTest::newRow("newer version") << kNewerUpdate << true << QString() << QColor() << 0 << 1 << false;
        QTest::newRow("required update") << kForcedUpdate << true << QString() << QColor() << 0 << 1 << true;
    }
    void checkUpdateOutcome() {
        QFETCH(QByteArray, file);
        QFETCH(bool, reachable);
        QFETCH(QString, toast);
        QFETCH(QColor, color);
        QFETCH(int, durationMs);
        QFETCH(int, updateDialogs);
        QFETCH(bool, forced);
        StateFixture f(reachable);
        f.rig.service.setRoute("/update.json", FakeResponse::text(200, file));
        await(f.state->checkUpdate());
        // Checked for each row, since a flag left set after a failed check would keep the page in
        // its checking state.
        QVERIFY(!f.state->isCheckingUpdate());
        if (toast.isEmpty()) {
            QVERIFY(f.toasts().isEmpty());
        } else {
            QCOMPARE(f.toasts().size(), 1);
            QCOMPARE(f.toasts()[0].message, toast);
            // Compared with a filled optional, so a toast that sets no colour of its own fails as
            // well.
            QCOMPARE(f.toasts()[0].color, std::optional<QColor>(color));
            QCOMPARE(f.toasts()[0].duration, std::optional<milliseconds>(durationMs));
        }
        const auto updates = f.dialogs.requestsOf("update");
        // A wrong count leaves the function here, so the entry at index 0 exists whenever it is
        // read below.
        QCOMPARE(updates.size(), updateDialogs);
        if (updateDialogs) {
            QCOMPARE(updates[0].forced, forced);
            QCOMPARE(updates[0].update->version, QString("9.1.0"));
            QCOMPARE(f.state->availableUpdate()->version, QString("9.1.0"));
        }
    }

    // A forced check skips the day's stored answer; two quick taps run one check.
    void twoQuickTapsOneCheck() {
        StateFixture f;
        await(f.rig.versions.check(false)); // stores today's answer
        // The request that stored the day's answer must not count, so the counting starts from
        // zero here.
        f.rig.service.clearRequests();
        // The delay keeps the first check open while the second tap arrives; with an immediate
        // answer both might run one after the other.
        f.rig.service.setRoute("/update.json",
                               FakeResponse::delayed(300, FakeResponse::text(200, kSameVersion)));
        auto first = f.state->checkUpdate();
        auto second = f.state->checkUpdate();
        await(std::move(second));
        await(std::move(first));
        // 0 would mean the stored answer was used in spite of the user's check, 2 that the second
        // tap started a check of its own. The single toast shows that the second tap stays silent
        // too.
        QCOMPARE(f.rig.service.requestCount("/update.json"), 1);
        QCOMPARE(f.toasts().size(), 1);
        // Once it is over, a new tap checks again.
        await(f.state->checkUpdate());
        // The count goes from 1 to 2, so the guard against double taps is released when a check
        // ends and does not block later ones.
        QCOMPARE(f.rig.service.requestCount("/update.json"), 2);
    }

    // A required update chosen here ends the program through the exit interface, never by itself.
    void requiredUpdateEndsThroughTheExitInterface() {
        // Built by hand instead of through StateFixture, whose dialogs are only recorded: here a
        // real dialog has to open so that its button can be clicked.
        SettingsRig rig;
        rig.service.setRoute("/update.json", FakeResponse::text(200, kForcedUpdate));
        OverlayWindow window;
        QVERIFY(window.show());
        RecordingDesktop desktop;
        // Makes the recording desktop report that the link was opened, so the download counts as
        // started.
        desktop.opens = true;
        // Gives the state the program's own UpdateDialog, with the forced flag passed on, so the
        // whole way from the answer to the button is covered.
        ScopedUpdateDialogFactory factory(
            [](const UpdateInfo& info, bool forced) -> QWidget* { return new UpdateDialog(info, forced); });
        SettingsPageState state(rig.providers, window.page, rig.services());
        // Listens for Qt's own end of the program; a count of 0 at the end shows that the quit did
        // not go past the exit interface.
        QSignalSpy quitting(qApp, &QCoreApplication::aboutToQuit);
        // Returns without waiting for the user: the dialog is still open afterwards and is clicked
        // in the next steps.
        await(state.checkUpdate());
        QTRY_VERIFY(window.host->layerNamed("updateDialog").isOpen());
        auto* download =
            window.host->layerNamed("updateDialog").content()->findChild<QPushButton*>("goToDownloadButton");
        QVERIFY(download);
        QTest::mouseClick(download, Qt::LeftButton);
        // Compared as a whole list, so exactly one exit with code 0 is accepted, and a second
        // request would fail.
        QTRY_COMPARE(desktop.exit.codes(), QList<int>{0});
        QCOMPARE(desktop.opened.size(), 1);
        QCOMPARE(quitting.size(), 0);
    }

    // The switch writes and removes the Run value; a refused change toasts in red and puts the
    // switch back to what the registry really holds.
    void autoStart() {
        StateFixture f;
        // Connected before the first change, so that the later count of 0 covers both accepted
        // changes.
        QSignalSpy resynced(f.state.get(), &SettingsPageState::autoStartResynced);
        await(f.state->loadAutoStartState());
        QVERIFY(!f.state->autoStartEnabled());

        await(f.state->setAutoStart(true));
        QVERIFY(f.state->autoStartEnabled());
        // The quotes are part of the stored value, so a path with spaces is still read as one
        // program when Windows starts it.
        QCOMPARE(f.rig.runValue(), std::optional<QString>("\"C:\\Tarnix\\tarnix.exe\""));

        await(f.state->setAutoStart(false));
        QVERIFY(!f.state->autoStartEnabled());
        QCOMPARE(f.rig.runValue(), std::nullopt);
        QVERIFY(f.toasts().isEmpty());
        // After an accepted change the switch already shows the right position, so no correcting
        // signal may come.
        QCOMPARE(resynced.size(), 0);

        // From here on adding is refused with exit code 5. The registry is not touched by the
        // refused command, so the value stays absent.
        f.rig.commands.answer({"reg", "add"},
                              fakes::RecordingCommandRunner::exitCode(5, "ERROR: Access is denied.\r\n"));
        await(f.state->setAutoStart(true));
        QVERIFY(!f.state->autoStartEnabled());
        QCOMPARE(f.rig.runValue(), std::nullopt);
        QCOMPARE(f.toasts().size(), 1);
        QCOMPARE(f.toasts()[0].message, QString("Operation Failed"));
        QCOMPARE(f.toasts()[0].color, std::optional<QColor>(kFailureRed));
        QCOMPARE(resynced.size(), 1);
        // The signal's argument is the position the switch must go back to: on was asked for, off
        // is what the registry holds.
        QCOMPARE(resynced[0][0].toBool(), false);
    }

    // A refused removal: the value is still there, so the switch goes back on.
    void refusedRemovalShowsOnAgain() {
        StateFixture f;
        // Done before the refusal is scripted, so that there is a value whose removal can fail.
        await(f.state->setAutoStart(true));
        f.rig.commands.answer({"reg", "delete"},
                              fakes::RecordingCommandRunner::exitCode(5, "ERROR: Access is denied.\r\n"));
        QSignalSpy resynced(f.state.get(), &SettingsPageState::autoStartResynced);
        await(f.state->setAutoStart(false));
        QVERIFY(f.state->autoStartEnabled());
        QCOMPARE(resynced.size(), 1);
        // The opposite of the refused add: here the switch is sent back to on, so the signal
        // cannot simply carry a constant off.
        QCOMPARE(resynced[0][0].toBool(), true);
        QVERIFY(f.rig.runValue());
    }

    // The switches write through the connection provider while not connected.
    void switchesWhileDisconnected() {
        StateFixture f;
        // The return value tells whether the change was accepted; while disconnected it has to be
        // true.
        QVERIFY(f.state->setGlobalProxy(true));
        f.state->setAutoConnect(true);
        QVERIFY(f.rig.connection.globalProxy());
        QVERIFY(f.rig.connection.autoConnect());
        // The provider's state and the stored preference are checked separately, since the choice
        // has to reach both to outlast a restart.
        QCOMPARE(f.rig.prefs->getBool("global_proxy"), std::optional<bool>(true));
        QCOMPARE(f.rig.prefs->getBool("auto_connect"), std::optional<bool>(true));
        // While connected a tap on this row asks the user to disconnect first; without a
        // connection it must say nothing.
        f.state->tapGlobalProxyRow();
        QVERIFY(f.toasts().isEmpty());
    }

    // Which language row is marked for a current locale, old codes included.
    void languageSelection_data() {
        // The selected column is a list, so "none" and "more than one" can be expressed and
        // compared as well as a single mark.
        QTest::addColumn<QString>("current");
        QTest::addColumn<QStringList>("selected");
        QTest::newRow("old code for Indonesian") << "in_ID" << QStringList{"id_ID"};
        QTest::newRow("Indonesian") << "id_ID" << QStringList{"id_ID"};
        QTest::newRow("traditional Chinese") << "zh_TW" << QStringList{"zh_TW"};
        QTest::newRow("simplified Chinese") << "zh_CN" << QStringList{"zh_CN"};
        QTest::newRow("Arabic") << "ar_SA" << QStringList{"ar_SA"};
        // Sharing the language is not enough for a mark; the country has to match too, so no row
        // is chosen.
        QTest::newRow("language of the list, other country") << "pt_BR" << QStringList{};
        // The list has en_US, but a code without a country is not taken as that entry.
        QTest::newRow("no country") << "en" << QStringList{};
    }
    void languageSelection() {
        QFETCH(QString, current);
        QFETCH(QStringList, selected);
        // The text goes through LocaleId::fromString, so in_ID arrives as text and is matched to
        // the id_ID row. The dialog is examined without being shown.
        LanguageDialog dialog(LocaleId::fromString(current), buildLightTheme());
        QCOMPARE(dialog.rows().size(), 19);
        QStringList marked;
        for (LanguageOptionRow* row : dialog.rows()) {
            if (row->isSelectedOption())
                marked << row->locale().text();
            // The check widget must exist exactly on the marked row, so the look of a row and its
            // selected state cannot drift apart.
            QCOMPARE(row->check() != nullptr, row->isSelectedOption());
        }
        QCOMPARE(marked, selected);
        // The first and last entries pin the order of the list, which the search for marks above
        // does not look at.
        QCOMPARE(dialog.rows().first()->locale().text(), QString("en_US"));
        QCOMPARE(dialog.rows().last()->locale().text(), QString("bn_BD"));
    }

    // A language stored under its old code reads as the Indonesian entry.
    void storedOldCodeMarksIndonesian() {
        StateFixture f;
        // Both keys must be stored before load() reads them: the code itself and the flag that
        // says the user chose it.
        QVERIFY(f.rig.prefs->setString("selected_locale", "in_ID"));
        QVERIFY(f.rig.prefs->setBool("is_user_locale_set", true));
        f.rig.locale.load();
        // The state was built before load(), so this also shows that it asks the provider each
        // time and keeps no early copy.
        QCOMPARE(f.state->currentLocale().text(), QString("id_ID"));
        QCOMPARE(f.state->currentLanguageName(),
                 SupportedLanguages::entryFor(LocaleId("id", "ID")).nativeName);
        LanguageDialog dialog(f.state->currentLocale(), buildLightTheme());
        QStringList marked;
        for (LanguageOptionRow* row : dialog.rows())
            if (row->isSelectedOption())
                marked << row->locale().text();
        // Exactly one mark: neither none for the old code nor two for the old and new spelling.
        QCOMPARE(marked, QStringList{"id_ID"});
    }

    // The tray texts follow a language choice no sooner than 100 ms after the locale was set.
    void notificationTextsFollowTheLanguage() {
        StateFixture f;
        // The current texts are shared by the whole process, so a copy is kept and set again at
        // the end for the tests that follow.
        const AppLocalizations english = AppLocalizations::current();
        // What the root does when the language changes.
        QElapsedTimer sinceSet;
        QObject::connect(&f.rig.locale, &LocaleProvider::changed, &f.rig.locale, [&] {
            sinceSet.start();
            AppLocalizations::setCurrent(AppLocalizations::load(f.rig.locale.activeLocale()));
        });
        // The German word must differ from the English one, otherwise the check could not tell an
        // updated text from an old one.
        const QString german = AppLocalizations::load(LocaleId("de", "DE")).disconnect();
        QVERIFY(german != english.disconnect());
        f.state->chooseLanguage(LocaleId("de", "DE"));
        // The timer is already running, so the changed signal was sent within chooseLanguage() and
        // not later from the event loop.
        QVERIFY(sinceSet.isValid());
        QCOMPARE(f.rig.prefs->getString("selected_locale"), std::optional<QString>("de_DE"));
        // Still the old text right after the choice, though the German texts are already current:
        // the update waits for its delay.
        QVERIFY(f.rig.connection.notificationTexts().value("disconnectButtonName") != german);
        QTRY_COMPARE_WITH_TIMEOUT(f.rig.connection.notificationTexts().value("disconnectButtonName"), german,
                                  5000);
        // The polling can only make the measured time longer, so 100 ms is a lower bound here; 5
        // seconds is the upper limit set above.
        QVERIFY2(sinceSet.elapsed() >= 100, qPrintable(QString::number(sinceSet.elapsed())));
        AppLocalizations::setCurrent(english);
    }

    // A page gone before the delay: the tray texts stay as they were.
    void noTextUpdateAfterThePageWent() {
        SettingsRig rig;
        // Held by a pointer so that the window, and the page the state has as its context, can be
        // destroyed while the state lives on.
        auto window = std::make_unique<OverlayWindow>();
        SettingsPageState state(rig.providers, window->page, rig.services());
        const auto before = rig.connection.notificationTexts();
        state.chooseLanguage(LocaleId("fr", "FR"));
        window.reset();
        // Well past the 100 ms delay, so an update that was still pending would have run by now
        // and changed the texts.
        QTest::qWait(250);
        QCOMPARE(rig.connection.notificationTexts(), before);
    }

    // The stored numbers are what saved preferences contain, so giving a mode another number would
    // make earlier choices read as a different theme. Dark, for example, has to be stored as 2.
    void themeMapping_data() {
        QTest::addColumn<ThemeMode>("mode");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("stored");
        QTest::newRow("system") << ThemeMode::System << "System" << 0;
        QTest::newRow("light") << ThemeMode::Light << "Light" << 1;
        QTest::newRow("dark") << ThemeMode::Dark << "Dark" << 2;
    }
    void themeMapping() {
        QFETCH(ThemeMode, mode);
        QFETCH(QString, text);
        QFETCH(int, stored);
        StateFixture f;
        f.state->chooseTheme(mode);
        QCOMPARE(f.state->themeMode(), mode);
        QCOMPARE(SettingsPageState::themeModeText(f.state->themeMode(), AppLocalizations::current()), text);
        QCOMPARE(f.rig.prefs->getInt("theme_mode"), std::optional<int>(stored));
        ThemeDialog dialog(mode, buildLightTheme());
        QCOMPARE(dialog.rows().size(), 3);
        // Each row is compared with the mode, which demands the mark on the right row and its
        // absence on the other two.
        for (ThemeOptionRow* row : dialog.rows())
            QCOMPARE(row->isSelectedOption(), row->mode() == mode);
    }

    // The two links go through the link opener only; a scheme other than http(s) opens nothing.
    void links_data() {
        // The opened column lists the addresses in call order, website before mail, and also
        // yields the expected return values of both calls.
        QTest::addColumn<QString>("website");
        QTest::addColumn<QString>("mail");
        QTest::addColumn<QStringList>("opened");
        QTest::newRow("both set") << "https://127.0.0.1/tarnix"
                                  << "help@tarnix.test"
                                  << QStringList{"https://127.0.0.1/tarnix", "mailto:help@tarnix.test"};
        QTest::newRow("none set") << ""
                                  << "" << QStringList{};
        // The address is well formed but its scheme is file, so nothing may reach the desktop and
        // openWebsite() has to return false.
        QTest::newRow("not a web address") << "file:///etc/passwd"
                                           << "" << QStringList{};
    }
    void links() {
        QFETCH(QString, website);
        QFETCH(QString, mail);
        QFETCH(QStringList, opened);
        SettingsRig rig;
        OverlayWindow window;
        RecordingDesktop desktop;
        // The desktop would accept any address, so a false result comes from the state's own
        // refusal and not from a failed opening.
        desktop.opens = true;
        SettingsServices services = rig.services();
        services.websiteUrl = website;
        services.contactEmail = mail;
        SettingsPageState state(rig.providers, window.page, services);
        // With two expected addresses both calls return true, with none both return false. This
        // works because no row sets a mail address without a website; such a row would need its
        // own column.
        QCOMPARE(state.openWebsite(), opened.size() > 0);
        QCOMPARE(state.openMail(), opened.size() > 1);
        QStringList got;
        for (const QUrl& u : desktop.opened)
            got << u.toString();
        QCOMPARE(got, opened);
    }

    // The clearing's questions and its outcome toast, not connected.
    void clearCacheQuestionsAndOutcome_data() {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<bool>("breakStore");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<QColor>("color");
        QTest::newRow("declined") << false << false << QString() << QColor();
        QTest::newRow("confirmed") << true << false << "Cache Cleared" << kSuccessGreen;
        // The part after the colon is compared character by character, so this source has to stay
        // in UTF-8.
        QTest::newRow("a step fails")
            << true << true << "Operation Failed: 清理过程中发生错误" << kFailureRed;
    }
    void clearCacheQuestionsAndOutcome() {
        QFETCH(bool, confirm);
        QFETCH(bool, breakStore);
        QFETCH(QString, toast);
        QFETCH(QColor, color);
        StateFixture f;
        // This key is the trace for the last check: it is present before the clearing and shows
        // afterwards whether the store was emptied.
        QVERIFY(f.rig.prefs->setBool("global_proxy", true));
        // When nothing is queued, the question counts as declined, which is what the first row
        // relies on.
        if (confirm)
            f.dialogs.answerConfirm(ConfirmChoice::Confirm);
        // Done after the setBool above, which still has to save its value; from here on the store
        // cannot write its file.
        if (breakStore)
            QVERIFY(breakFolderOf(f.rig.prefs->filePath()));
        await(f.state->clearCache());

        const auto confirms = f.dialogs.requestsOf("confirm");
        // Exactly one question, since without a connection there is no disconnect to ask about.
        QCOMPARE(confirms.size(), 1);
        QCOMPARE(confirms[0].title, QString("Clear Cache"));
        QCOMPARE(confirms[0].message, QString("Clear all data (nodes, settings). Continue?"));
        QCOMPARE(confirms[0].confirmText, QString("Clear Cache"));
        QCOMPARE(confirms[0].color, std::optional<QColor>(kFailureRed));
        // The loading view belongs to the work itself: it appears once after a confirmation, even
        // if a step then fails, and not at all after a refusal.
        QCOMPARE(f.dialogs.requestsOf("loading").size(), confirm ? 1 : 0);
        if (confirm)
            QCOMPARE(f.dialogs.requestsOf("loading")[0].message, QString("Clearing"));
        if (toast.isEmpty()) {
            QVERIFY(f.toasts().isEmpty());
        } else {
            QCOMPARE(f.toasts().size(), 1);
            QCOMPARE(f.toasts()[0].message, toast);
            QCOMPARE(f.toasts()[0].color, std::optional<QColor>(color));
            QCOMPARE(f.toasts()[0].duration, std::optional<milliseconds>(6000));
        }
        // Declined: the store is untouched; a failed write leaves the values in memory too.
        QCOMPARE(f.rig.prefs->contains("global_proxy"), !confirm || breakStore);
    }
};

// Creates the application object, which the widgets and the aboutToQuit spy need, and runs the
// slots. The moc include has to follow since the Q_OBJECT class is defined in this file.
QTEST_MAIN(TestSettingsPageState)
#include "tst_settings_page_state.moc"
