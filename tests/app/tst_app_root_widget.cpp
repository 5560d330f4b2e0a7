// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
#include "app/app_root_widget.h"
#include "app/startup.h"
#include "core/app_localizations.h"
#include "core/app_logger.h"
#include "core/locale_provider.h"
#include "core/preferences_store.h"
#include "core/proxy_crash_recovery.h"
#include "engine/connection_provider.h"
#include "platform/device_info.h"
#include "platform/system_appearance.h"
#include "services/ad_service.h"
#include "services/download_provider.h"
#include "shell/main_window.h"
#include "shell/splash_page.h"
#include "support/await.h"
#include "support/connection_fixture.h"
#include "support/log_capture.h"
#include "ui/page_stack.h"
#include "ui/theme_provider.h"

#include <QApplication>
#include <QLabel>
#include <QMetaMethod>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <memory>
#include <qcoro/qcorotimer.h>

using namespace tarnix;
using tarnix::testkit::await;

namespace {

// A server list that can tell whether the connection listens to it.
class WatchedServerList final : public testkit::StaticServerList {
public:
    // isSignalConnected is protected in QObject, so asking it takes a subclass.
    bool isWatched() const {
        return isSignalConnected(QMetaMethod::fromSignal(&ServerListSource::serversChanged));
    }
};

// Providers over a private store and a fixed device, each recording its creation and its end.
struct RecordingProviders {
    // Declared before the store, whose path comes from it, and therefore removed after the store
    // is destroyed. The providers keep pointers into this struct, so a test declares it before the
    // root or window that owns them.
    QTemporaryDir dir;
    PreferencesStore store{dir.filePath("preferences.json")};
    platform::FixedDeviceInfo device;
    platform::FixedSystemAppearance desktop{false};
    // Shared with the destroyed handlers, which can then still write safely whatever ends first.
    std::shared_ptr<QStringList> events = std::make_shared<QStringList>();
    // Not owned: null until the servers factory has run, and dangling once the root has destroyed
    // the list.
    WatchedServerList* servers = nullptr;

    explicit RecordingProviders(const QString& deviceLocale = "en_US")
        : device(deviceLocale, "UTC") {}

    // Logs the name now and the name with a tilde when the object is destroyed, for example "ads"
    // and later "~ads". Returns the object so that a factory can wrap its creation in one
    // expression.
    template <typename T> T* record(const QString& name, T* made) {
        events->append(name);
        auto log = events;
        // Captures the list and the name by value, not this struct, because the handler runs at
        // some later time.
        QObject::connect(made, &QObject::destroyed, [log, name] { log->append("~" + name); });
        return made;
    }

    ProviderFactories factories() {
        // Nothing is made here; an entry appears in the events when the root calls the matching
        // factory.
        return ProviderFactories{
            .connection = [this] { return record("connection", new ConnectionProvider({.store = &store})); },
            .servers = [this]() -> ServerListSource* {
                // Keeps the pointer on the way out so that a test can ask isWatched on the very
                // object the root uses.
                return servers = record("servers", new WatchedServerList);
            },
            .theme = [this] { return record("theme", new ThemeProvider(&store, &desktop)); },
            .locale = [this] { return record("locale", new LocaleProvider(&store, &device)); },
            .ads = [this] { return record("ads", new AdService); },
            .downloads = [this] { return record("downloads", new DownloadProvider); },
        };
    }
};

AppRootWidget::FirstPage splash() {
    return [](Providers& p) -> Page* { return new SplashPage(p); };
}

QString statusText(AppRootWidget& root) {
    auto* label = root.findChild<QLabel*>("statusLabel");
    // A missing label gives a text of its own, so a failed comparison shows that cause and not
    // just an empty string.
    return label ? label->text() : QString("(no label)");
}

// A repair that stays suspended for 400 ms between its two events. A startup that did not wait for
// it would put "root" between them.
class SlowRecovery final : public ProxyCrashRecovery {
public:
    explicit SlowRecovery(std::shared_ptr<QStringList> events)
        : m_events(std::move(events)) {}
    QCoro::Task<void> restoreProxyAfterCrash() override {
        m_events->append("repair started");
        co_await QCoro::sleepFor(std::chrono::milliseconds(400));
        m_events->append("repair done");
    }

private:
    std::shared_ptr<QStringList> m_events;
};

} // namespace

class TestAppRootWidget : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void providersAreMadeInOrderAndEndInReverse();
    void storedThemeAndLanguageShowAtOnce();
    void changesAreAppliedAgain();
    void qtStandardTextsFollowTheLanguage_data();
    void qtStandardTextsFollowTheLanguage();
    void startupBuildsTheRootAfterTheSlowRepair();
};

void TestAppRootWidget::providersAreMadeInOrderAndEndInReverse() {
    RecordingProviders p;
    // On the heap so that the test can end the root midway and then look at the events.
    auto root = std::make_unique<AppRootWidget>(p.factories(), splash());
    // The root needs the first four to build; the others wait for their first lookup.
    QCOMPARE(*p.events, (QStringList{"connection", "servers", "theme", "locale"}));
    QVERIFY(p.servers && p.servers->isWatched());
    QCOMPARE(root->pages().depth(), 1);
    QVERIFY(qobject_cast<SplashPage*>(root->pages().top()));
    AdService* ads = &root->providers().ads();
    QCOMPARE(&root->providers().ads(), ads); // one object per slot
    root->providers().downloads();
    // Four from construction plus ads and downloads; the second ads() lookup added none.
    QCOMPARE(p.events->size(), 6);
    root.reset();
    QCOMPARE(*p.events, (QStringList{"connection", "servers", "theme", "locale", "ads", "downloads",
                                     "~downloads", "~ads", "~locale", "~theme", "~servers", "~connection"}));
}

void TestAppRootWidget::storedThemeAndLanguageShowAtOnce() {
    RecordingProviders p;
    // Both values are stored before the root exists, and no event loop turn follows its
    // construction, so the checks below see what the constructor applied.
    QVERIFY(p.store.setInt("theme_mode", 2));
    QVERIFY(p.store.setString("selected_locale", "de_DE"));
    AppRootWidget root(p.factories(), splash());
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor("#121212"));
    QCOMPARE(qApp->styleSheet(), buildDarkTheme().styleSheet);
    QCOMPARE(AppLocalizations::current().localeId().text(), "de_DE");
    QCOMPARE(QLocale().name(), "de_DE");
    QCOMPARE(statusText(root), "Initialisierung");
    QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
    // The splash covers the page with its own picture; the root's background shows under a plain page.
    root.pages().replace(new Page);
    root.resize(420, 820);
    const QImage shot = root.grab().toImage();
    // The middle of the 420 px width, low in the 820 px height.
    QCOMPARE(shot.pixelColor(210, 700).name(), "#121212");
}

void TestAppRootWidget::changesAreAppliedAgain() {
    // Nothing is stored, so the language comes from the device, and the fixed desktop appearance
    // yields the light colours.
    RecordingProviders p("fr_FR");
    AppRootWidget root(p.factories(), splash());
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor("#F5F5F5"));
    // Kept to compare with after the language has gone to Arabic, Persian and back.
    const QString french = statusText(root);
    QCOMPARE(french, AppLocalizations::load(LocaleId("fr", "FR")).initializing());

    // The colour is compared as soon as the task completes, so the new theme must be applied by
    // then.
    QVERIFY(await(root.providers().theme().setThemeMode(ThemeMode::Dark)));
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor("#121212"));

    QVERIFY(await(root.providers().locale().setLocale(LocaleId("ar", "SA"))));
    QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
    QCOMPARE(statusText(root), AppLocalizations::load(LocaleId("ar", "SA")).initializing());
    // Guards the comparison above, which would also pass if both languages loaded the same text.
    QVERIFY(statusText(root) != french);
    // From one right-to-left language to another the direction must stay.
    QVERIFY(await(root.providers().locale().setLocale(LocaleId("fa", "IR"))));
    QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);

    // Back to the device's language.
    QVERIFY(await(root.providers().locale().clearLocale()));
    // Shows that the right-to-left direction is undone and does not stick to the application.
    QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
    QCOMPARE(statusText(root), french);
    QVERIFY(await(root.providers().theme().setThemeMode(ThemeMode::System)));
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor("#F5F5F5"));
}

void TestAppRootWidget::qtStandardTextsFollowTheLanguage_data() {
    // For each row: the stored locale, the text expected for Qt's own "Cancel", and whether the
    // root finds a Qt translation file for it.
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("cancel");
    QTest::addColumn<bool>("hasFile");
    QTest::newRow("German") << "de_DE"
                            << "Abbrechen" << true;
    QTest::newRow("Traditional Chinese") << "zh_TW"
                                         << "取消" << true;
    QTest::newRow("English needs no file") << "en_US"
                                           << "Cancel" << false;
    // Debian has Brazilian Portuguese only; Portugal's texts stay English rather than Brazilian.
    QTest::newRow("no file for pt_PT") << "pt_PT"
                                       << "Cancel" << false;
}

void TestAppRootWidget::qtStandardTextsFollowTheLanguage() {
    QFETCH(QString, locale);
    QFETCH(QString, cancel);
    QFETCH(bool, hasFile);
    RecordingProviders p;
    QVERIFY(p.store.setString("selected_locale", locale));
    {
        // Lives in an inner block so that its end comes before the last check.
        AppRootWidget root(p.factories(), splash());
        QCOMPARE(!root.interfaceLocale().qtTranslationFile().isEmpty(), hasFile);
        // translate returns the source text when no installed translator knows it, so the rows
        // without a file expect "Cancel".
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), cancel);
    }
    // The root takes Qt's texts with it.
    QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel");
}

void TestAppRootWidget::startupBuildsTheRootAfterTheSlowRepair() {
    RecordingProviders p;
    // The recovery is global to the process; the call hands back the one it replaces.
    auto previous = setProxyCrashRecovery(std::make_shared<SlowRecovery>(p.events));
    struct Restore {
        std::shared_ptr<ProxyCrashRecovery> previous;
        // A failed QCOMPARE returns from the test at once; the destructor puts the old recovery
        // back on that path too.
        ~Restore() { setProxyCrashRecovery(previous); }
    } restore{previous};
    // Must exist before the startup runs, or the analytics line would be missed.
    testkit::LogCapture capture;
    // Declared after the providers' struct, so the window and the root inside it end while the
    // store is still there.
    MainWindow window;
    auto makeRoot = [&]() -> QWidget* {
        p.events->append("root");
        // Copies the matching log lines into the same list, which fixes their order relative to
        // the other events. With one line the providers start at index 4; a second line would
        // shift them and fail the comparison of mid(4).
        p.events->append(capture.entries().filter("[ClarityService]"));
        return new AppRootWidget(p.factories(), splash());
    };
    await(runStartup(window, makeRoot));
    // Nothing of the interface exists before the repair is done; the analytics check comes right
    // before the root, once.
    QCOMPARE(p.events->mid(0, 4),
             (QStringList{"repair started", "repair done", "root",
                          "DEBUG [ClarityService] Clarity 仅支持移动平台，当前平台不启用"}));
    // Written by the root's constructor, after makeRoot had added its own entries.
    QCOMPARE(p.events->mid(4), (QStringList{"connection", "servers", "theme", "locale"}));
    auto* root = qobject_cast<AppRootWidget*>(window.root());
    QVERIFY(root);
    QCOMPARE(root->parentWidget(), &window);
    QVERIFY(window.isVisible());
    QVERIFY(window.isCloseIntercepted());
    auto* version = root->findChild<QLabel*>("versionLabel");
    QVERIFY(version);
    // A widget put into a shown window is shown on the next turn of the event loop.
    QTRY_VERIFY(version->isVisible());
}

QTEST_MAIN(TestAppRootWidget)
#include "tst_app_root_widget.moc"
