// Every page and dialog as the program draws it, in light, dark and right to left: each visible text
// stands out 4.5:1 and each icon 3:1 from what is behind it, and no text is cut off. Also after live
// switches of theme and language on a running main screen, whose widgets must all follow.
#undef QT_NO_CAST_FROM_ASCII
#include "app/tab_pages.h"
#include "core/app_localizations.h"
#include "core/locale_provider.h"
#include "shell/main_screen.h"
#include "support/await.h"
#include "support/legibility.h"
#include "support/recording_tray.h"
#include "support/root_window.h"
#include "ui/icon_view.h"
#include "ui/overlay_host.h"
#include "ui/theme_provider.h"

#include <QAbstractButton>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

using namespace tarnix;
using namespace tarnix::testkit;
using namespace std::chrono_literals;

namespace {

// The main screen with the program's own tab pages in the real root and window.
struct Screen {
    RootWindow root;
    MainScreen* screen = nullptr;

    Screen(int theme, const QString& locale)
        : root(theme, locale) {}

    bool open() {
        installTabPages();
        const bool shown = root.open([this](Providers& p) -> Page* {
            MainScreenServices services{
                .pageStatistics = [](const QWidget*, const QString&) {},
                .scheduleInterstitial = [](QWidget*) {},
                .trayIcon = recordingTray(std::make_shared<TrayRecord>()),
            };
            MainScreenTimings timings;
            timings.pageSwitch = 1ms;
            timings.navigationIndicator = 1ms;
            screen = new MainScreen(p, MainScreenPages::standard(), services, timings);
            return screen;
        });
        return shown && screen;
    }
    bool showTab(int index) {
        if (screen->tabIndex() == index)
            return true;
        QSignalSpy switched(screen, &MainScreen::pageSwitched);
        const char* names[] = {"navHome", "navServers", "navSettings"};
        auto* button = screen->findChild<QAbstractButton*>(names[index]);
        if (!button)
            return false;
        QTest::mouseClick(button, Qt::LeftButton);
        return switched.wait(5000);
    }
    QWidget* tab(int index) const { return screen->pageSlot(index); }
    QWidget* titleBar() const { return screen->findChild<QWidget*>(QStringLiteral("titleBar")); }
};

const char* const kTabNames[] = {"home", "servers", "settings"};

} // namespace

class TestLegibility : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void tabs_data() {
        QTest::addColumn<int>("theme");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<int>("tab");
        const std::tuple<const char*, int, const char*> looks[] = {{"light", 1, "en_US"},
                                                                   {"dark", 2, "en_US"},
                                                                   {"rtl_ar_SA", 1, "ar_SA"},
                                                                   {"rtl_ar_SA_dark", 2, "ar_SA"}};
        for (const auto& [name, theme, locale] : looks)
            for (int tab = 0; tab < MainScreen::kTabCount; ++tab)
                QTest::addRow("%s_%s", kTabNames[tab], name) << theme << QString::fromLatin1(locale) << tab;
    }
    // A fresh start in each look: the title bar and the tab read well and nothing is cut off.
    void tabs() {
        QFETCH(int, theme);
        QFETCH(QString, locale);
        QFETCH(int, tab);
        Screen s(theme, locale);
        QVERIFY(s.open());
        QVERIFY(s.showTab(tab));
        LegibilityCheck check(&s.root.window, s.screen);
        const QStringList problems = check.problems(QString("tab_") + QTest::currentDataTag());
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        QVERIFY(check.textsJudged() > 3);
        QVERIFY(check.iconsJudged() > 3);
    }

    // Light, dark, light again on the running screen: the servers header takes each theme's colours
    // at once, and the whole tab reads well in each.
    void liveThemeSwitchReachesTheServersHeader() {
        Screen s(1, "en_US");
        QVERIFY(s.open());
        QVERIFY(s.showTab(1));
        ThemeProvider& provider = s.root.root->providers().theme();
        const std::pair<ThemeMode, const Theme*> steps[] = {{ThemeMode::Dark, &buildDarkTheme()},
                                                            {ThemeMode::Light, &buildLightTheme()}};
        QStringList seen;
        for (const auto& [mode, theme] : steps) {
            QVERIFY(await(provider.setThemeMode(mode)));
            auto* title = s.screen->findChild<QLabel*>("serverListTitle");
            QVERIFY(title);
            QStringList colours{title->palette().color(QPalette::WindowText).name()};
            for (const char* name : {"filterIcon", "testAction", "sortAction", "deleteAction"}) {
                auto* w = s.screen->findChild<QWidget*>(name);
                QVERIFY2(w, name);
                auto* icon = qobject_cast<ui::IconView*>(w) ? qobject_cast<ui::IconView*>(w)
                                                            : w->findChild<ui::IconView*>();
                QVERIFY2(icon, name);
                // The icons are drawn in the theme's text colour (the filter's dimmed a little).
                QColor c = icon->color();
                c.setAlpha(255);
                colours << c.name();
            }
            seen << colours.join(' ');
            const QString on = theme->onSurface.name();
            QCOMPARE(colours, (QStringList{on, on, on, on, on}));
            LegibilityCheck check(&s.root.window, s.screen);
            const QStringList problems =
                check.problems(QString("live_theme_%1").arg(theme->isDark() ? "dark" : "light"));
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        }
        QCOMPARE(seen.size(), 2);
        QVERIFY(seen[0] != seen[1]);
    }

    // English, Arabic, Chinese on the running screen: the servers header speaks each language at once,
    // turns round for Arabic, and nothing is cut off or hard to read.
    void liveLanguageSwitchReachesTheServersHeader() {
        Screen s(1, "en_US");
        QVERIFY(s.open());
        QVERIFY(s.showTab(1));
        LocaleProvider& provider = s.root.root->providers().locale();
        const std::tuple<const char*, const char*, Qt::LayoutDirection> steps[] = {
            {"ar", "SA", Qt::RightToLeft}, {"zh", "CN", Qt::LeftToRight}, {"en", "US", Qt::LeftToRight}};
        QStringList titles;
        for (const auto& [language, country, direction] : steps) {
            QVERIFY(await(provider.setLocale(LocaleId(language, country))));
            QCoreApplication::processEvents();
            auto* title = s.screen->findChild<QLabel*>("serverListTitle");
            QVERIFY(title);
            const QString expected = AppLocalizations::current().translate(u"serverList");
            QCOMPARE(AppLocalizations::current().localeId().language, QString(language));
            QCOMPARE(title->text(), expected);
            QCOMPARE(title->layoutDirection(), direction);
            titles << title->text();
            LegibilityCheck check(&s.root.window, s.screen);
            const QStringList problems = check.problems(QString("live_language_%1").arg(language));
            QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        }
        // Three languages, three different titles.
        titles.removeDuplicates();
        QCOMPARE(titles.size(), 3);
    }
};

QTEST_MAIN(TestLegibility)
#include "tst_legibility.moc"
