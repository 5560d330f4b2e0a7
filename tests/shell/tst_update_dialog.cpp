// The update dialog in a real window with the overlay: what it shows, what its buttons do, and that
// a required update cannot be dismissed.
#undef QT_NO_CAST_FROM_ASCII
#include "core/http_service.h"
#include "core/preferences_store.h"
#include "platform/clock.h"
#include "services/version_service.h"
#include "shell/update_dialog.h"
#include "support/artifacts.h"
#include "support/await.h"
#include "support/ui_fakes/ui_fakes.h"
#include "ui/toast_view.h"
#include "ui/ui_utils.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace tarnix;
using namespace std::chrono_literals;
using fakes::OverlayWindow;
using fakes::RecordingDesktop;
using testkit::await;

namespace {

// Carries texts for zh_TW and en_US and no others, so zh_CN and de_DE in
// textForTheInterfaceLanguage have no exact match and test the fallback.
UpdateInfo update() {
    UpdateInfo info;
    info.version = "1.3.0";
    info.minVersion = "1.2.0";
    info.downloadUrlWindows = "https://127.0.0.1:9/tarnix_1.3.0_setup.exe";
    info.updateContent = {{"zh_TW", "繁體說明"}, {"en_US", "Faster connect"}};
    return info;
}

// Gives null when the parent is null or no descendant has both this name and type. layout() uses
// that to check that a widget is absent; callers that dereference the result directly need the
// widget to be there.
template <typename T> T* child(QWidget* in, const char* name) {
    return in ? in->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

} // namespace

// Except for the text selection test, the dialogs are opened through UIUtils::showUpdateDialog,
// which takes its widget from the factory that the test installs for its own scope. HTTP service
// and clock are shared by all tests; the window, preferences and version service are made anew for
// each.
class TestUpdateDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each data row too, so a prompt time stored by one test cannot satisfy another.
    // The store must exist before the version service, which is built from it.
    void init() {
        m_w = std::make_unique<OverlayWindow>();
        m_dir = std::make_unique<QTemporaryDir>();
        m_prefs = std::make_unique<PreferencesStore>(m_dir->filePath("preferences.json"));
        m_versions = std::make_unique<VersionService>(*m_prefs, m_http, m_clock);
    }
    // The window goes first: a dialog still open on it has a callback that reads m_versions, and
    // that pointer is null after the second reset.
    void cleanup() {
        m_w.reset();
        m_versions.reset();
    }

    void layout_data() {
        QTest::addColumn<bool>("forced");
        QTest::newRow("optional") << false;
        QTest::newRow("forced") << true;
    }
    void layout() {
        QFETCH(bool, forced);
        const AppLocalizations en = AppLocalizations::load(LocaleId("en", "US"));
        ScopedUpdateDialogFactory factory(dialogs(en));
        QVERIFY(m_w->show());
        bool closed = false;
        auto task = [&]() -> QCoro::Task<void> {
            co_await UIUtils::showUpdateDialog(m_w->page, update(), forced);
            closed = true;
        }();
        // No event loop has run since the call, so the dialog must already be open when the
        // coroutine first suspends.
        DialogHandle dialog = m_w->host->layerNamed("updateDialog");
        QVERIFY(dialog.isOpen());
        QWidget* content = dialog.content();
        QCOMPARE(child<QLabel>(content, "updateTitle")->text(),
                 forced ? QString("Important Update") : QString("New Version Available"));
        QCOMPARE(child<QLabel>(content, "versionLabel")->text(), QString("Version 1.3.0"));
        QCOMPARE(child<QLabel>(content, "updateContentHeading")->text(), QString("What's New:"));
        QCOMPARE(child<QLabel>(content, "updateContentText")->text(), QString("Faster connect"));
        QCOMPARE(child<QWidget>(content, "forceUpdateNotice") != nullptr, forced);
        if (forced)
            QCOMPARE(child<QLabel>(content, "forceUpdateNoticeText")->text(),
                     QString("New version has important updates. Upgrade required to continue!"));
        // The later button and the forced notice exclude each other: with forced true the notice
        // must exist and this lookup must give null, with false the reverse.
        QCOMPARE(child<QAbstractButton>(content, "remindLaterButton") != nullptr, !forced);
        QVERIFY(child<QAbstractButton>(content, "goToDownloadButton")->isVisible());
        saveShot(forced ? "update_dialog_forced" : "update_dialog_optional");

        // An outside click never dismisses it; Esc only an optional one.
        QTest::mouseClick(dialog.layer(), Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(dialog.isOpen());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        // Compared with forced itself: the optional dialog must be gone (false), the forced one
        // still open (true).
        QCOMPARE(dialog.isOpen(), forced);
        // The forced dialog has survived both attempts, so it is closed through its handle;
        // otherwise the task would stay pending until the await limit of 5 s.
        if (forced)
            dialog.close();
        await(std::move(task), 5s);
        QVERIFY(closed);
    }

    void textForTheInterfaceLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("country");
        QTest::addColumn<QString>("text");
        QTest::newRow("zh_CN takes the zh_TW text") << "zh"
                                                    << "CN"
                                                    << "繁體說明";
        QTest::newRow("de_DE takes en_US") << "de"
                                           << "DE"
                                           << "Faster connect";
    }
    void textForTheInterfaceLanguage() {
        QFETCH(QString, language);
        QFETCH(QString, country);
        QFETCH(QString, text);
        // Built directly, without window or factory. The language comes from the texts passed
        // here, and the callback can be a stub because no button is pressed.
        UpdateDialog dialog(update(), false, AppLocalizations::load(LocaleId(language, country)),
                            [] { return noop(); });
        QCOMPARE(child<QLabel>(&dialog, "updateContentText")->text(), text);
    }

    void laterClosesAndStoresTheClock() {
        ScopedUpdateDialogFactory factory(dialogs(AppLocalizations::current()));
        QVERIFY(m_w->show());
        auto task = UIUtils::showUpdateDialog(m_w->page, update(), false);
        DialogHandle dialog = m_w->host->layerNamed("updateDialog");
        QVERIFY(dialog.isOpen());
        QTest::mouseClick(child<QAbstractButton>(dialog.content(), "remindLaterButton"), Qt::LeftButton);
        await(std::move(task), 5s);
        QVERIFY(!dialog.isOpen());
        // Polled, because the store may be written after the dialog has closed. The manual clock
        // stands still, so the stored time can be compared exactly; a missing key gives an empty
        // optional and does not match.
        QTRY_COMPARE(m_prefs->getInt64("last_update_prompt"), std::optional<qint64>(m_clock.nowMs()));
    }

    void downloadWithARefusingLauncherCopiesTheLink() {
        RecordingDesktop desktop; // refuses to open
        ScopedUpdateDialogFactory factory(dialogs(AppLocalizations::current()));
        QVERIFY(m_w->show());
        auto task = UIUtils::showUpdateDialog(m_w->page, update(), false);
        DialogHandle dialog = m_w->host->layerNamed("updateDialog");
        QTest::mouseClick(child<QAbstractButton>(dialog.content(), "goToDownloadButton"), Qt::LeftButton);
        // Checked right after the click with no wait, so the copy has to happen inside the click
        // handler. The toast below may come later and is polled.
        QCOMPARE(desktop.clipboard.text(), update().windowsDownloadUrl());
        QTRY_VERIFY(m_w->host->toast());
        // The cast is unchecked: it relies on the host's toast being a ToastView, and on the wait
        // above having ruled out null.
        auto* toast = static_cast<ToastView*>(m_w->host->toast());
        QCOMPARE(toast->message(), AppLocalizations::current().linkCopied());
        QCOMPARE(toast->duration(), 5000ms);
        // The dialog stays for another try; an optional update never ends the program.
        QVERIFY(dialog.isOpen());
        QVERIFY(desktop.exit.codes().isEmpty());
        // The refused download left the dialog open, so the task can finish only after this close.
        dialog.close();
        await(std::move(task), 5s);
    }

    void forcedDownloadEndsTheProgram() {
        RecordingDesktop desktop;
        desktop.opens = true;
        ScopedUpdateDialogFactory factory(dialogs(AppLocalizations::current()));
        QVERIFY(m_w->show());
        auto task = UIUtils::showUpdateDialog(m_w->page, update(), true);
        DialogHandle dialog = m_w->host->layerNamed("updateDialog");
        QTest::mouseClick(child<QAbstractButton>(dialog.content(), "goToDownloadButton"), Qt::LeftButton);
        QCOMPARE(desktop.opened, QList<QUrl>{QUrl(update().windowsDownloadUrl())});
        // The fake records exit codes instead of ending the test process. The list must be exactly
        // one 0: a second exit or another code fails.
        QTRY_COMPARE(desktop.exit.codes(), QList<int>{0});
        dialog.close();
        await(std::move(task), 5s);
    }

private:
    static QCoro::Task<void> noop() { co_return; }
    // The texts are captured by value and so outlive the argument. The callback looks up
    // m_versions when it is called, not when the dialog is built, so the fixture and its service
    // must still exist then.
    UpdateDialogFactory dialogs(AppLocalizations texts) {
        return [this, texts](const UpdateInfo& info, bool forced) -> QWidget* {
            return new UpdateDialog(info, forced, texts, [this] { return m_versions->recordUpdatePrompt(); });
        };
    }
    // Without an artifact directory nothing is saved. The result of save() is ignored, so a
    // picture that cannot be written does not fail the layout test.
    void saveShot(const QString& name) {
        const QString dir = tarnix::testkit::artifactDir();
        if (!dir.isEmpty())
            m_w->window.grab().save(QDir(dir).filePath(name + ".png"));
    }

    // Members are destroyed in reverse order, so the window goes before the version service, and
    // that before the store, the directory, the clock and the HTTP service it was built with.
    HttpService m_http;
    platform::ManualClock m_clock{QDateTime(QDate(2026, 12, 16), QTime(8, 0))};
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PreferencesStore> m_prefs;
    std::unique_ptr<VersionService> m_versions;
    std::unique_ptr<OverlayWindow> m_w;
};

QTEST_MAIN(TestUpdateDialog)
#include "tst_update_dialog.moc"
