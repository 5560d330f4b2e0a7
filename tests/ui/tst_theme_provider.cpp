// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
#include "core/preferences_store.h"
#include "platform/system_appearance.h"
#include "support/await.h"
#include "support/platform_fakes/fake_registry.h"
#include "ui/theme_provider.h"

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace tarnix;
using tarnix::testkit::await;

// Lets the enum be used as a data column and fetched by QFETCH. The macro has to stand at global
// scope, after the type is declared, which is why the one for Stored follows its namespace.
Q_DECLARE_METATYPE(tarnix::ThemeMode)

namespace {
// What the stored value is before the provider reads it.
enum class Stored { Missing, Int, Text };
} // namespace
Q_DECLARE_METATYPE(Stored)

class TestThemeProvider : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void storedModeIsReadOnLoad_data();
    void storedModeIsReadOnLoad();
    void systemModeFollowsTheDesktop();
    void setThemeModeStoresThenNotifies();
    void unwritableStoreIsReported();
    void desktopPaletteTellsDarkFromLight();
    void eachThemeIsBuiltOnce();
    void themesHoldTheDesignColours_data();
    void themesHoldTheDesignColours();
    void windowsAppearanceComesFromTheRegistry_data();
    void windowsAppearanceComesFromTheRegistry();
};

// The value column is ignored when nothing is stored. In the rows that expect system mode, the
// background follows the desktop flag, so they check the fallback by its effect as well as by its
// name.
void TestThemeProvider::storedModeIsReadOnLoad_data() {
    QTest::addColumn<Stored>("kind");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("desktopDark");
    QTest::addColumn<ThemeMode>("mode");
    QTest::addColumn<QColor>("background");
    const QColor light("#F5F5F5"), dark("#121212");
    QTest::newRow("missing, light desktop") << Stored::Missing << 0 << false << ThemeMode::System << light;
    QTest::newRow("missing, dark desktop") << Stored::Missing << 0 << true << ThemeMode::System << dark;
    QTest::newRow("0 system") << Stored::Int << 0 << true << ThemeMode::System << dark;
    QTest::newRow("1 light on a dark desktop") << Stored::Int << 1 << true << ThemeMode::Light << light;
    QTest::newRow("2 dark on a light desktop") << Stored::Int << 2 << false << ThemeMode::Dark << dark;
    // Only 0, 1 and 2 name a mode. With 7 on a light desktop and -1 on a dark one, the page colour
    // must be that of the desktop in both cases.
    QTest::newRow("7 is system") << Stored::Int << 7 << false << ThemeMode::System << light;
    QTest::newRow("-1 is system") << Stored::Int << -1 << true << ThemeMode::System << dark;
    // Stores the text "2". If it were read as a number the result would be dark; on this light
    // desktop the expected light page shows that the type counts and not just the content.
    QTest::newRow("a text is system") << Stored::Text << 2 << false << ThemeMode::System << light;
}

void TestThemeProvider::storedModeIsReadOnLoad() {
    QFETCH(Stored, kind);
    QFETCH(int, value);
    QFETCH(bool, desktopDark);
    QFETCH(ThemeMode, mode);
    QFETCH(QColor, background);
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath("preferences.json"));
    if (kind == Stored::Int)
        QVERIFY(store.setInt("theme_mode", value));
    else if (kind == Stored::Text)
        QVERIFY(store.setString("theme_mode", QString::number(value)));
    // Declared before the provider, which is given its address, so it is destroyed after it.
    platform::FixedSystemAppearance desktop(desktopDark);
    ThemeProvider provider(&store, &desktop);
    QCOMPARE(provider.themeMode(), ThemeMode::System); // before loading
    QSignalSpy changed(&provider, &ThemeProvider::changed);
    provider.load();
    // Loading announces itself once even when the mode stays at system, as in the rows with
    // nothing stored.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(provider.themeMode(), mode);
    QCOMPARE(provider.theme().pageBackground, background);
}

// Compares addresses, not colours: the provider has to return the shared theme objects. The
// desktop changes after load(), and the next call of theme() must already reflect it without
// another load.
void TestThemeProvider::systemModeFollowsTheDesktop() {
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath("preferences.json"));
    platform::FixedSystemAppearance desktop(false);
    ThemeProvider provider(&store, &desktop);
    provider.load();
    QCOMPARE(&provider.theme(), &buildLightTheme());
    desktop.setDark(true);
    QCOMPARE(&provider.theme(), &buildDarkTheme());
}

void TestThemeProvider::setThemeModeStoresThenNotifies() {
    QTemporaryDir dir;
    PreferencesStore store(dir.filePath("preferences.json"));
    platform::FixedSystemAppearance desktop(false);
    ThemeProvider provider(&store, &desktop);
    provider.load();
    QSignalSpy changed(&provider, &ThemeProvider::changed);
    std::optional<int> storedAtNotify;
    // Reads the store from inside the notification. After the await both the write and the signal
    // are over, so their order could not be checked there. With the order reversed, the first
    // change would give an empty value instead of 2.
    connect(&provider, &ThemeProvider::changed, this, [&] { storedAtNotify = store.getInt("theme_mode"); });
    QCOMPARE(await(provider.setThemeMode(ThemeMode::Dark)), true);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(storedAtNotify, std::optional<int>(2));
    QCOMPARE(&provider.theme(), &buildDarkTheme());
    QCOMPARE(await(provider.setThemeMode(ThemeMode::System)), true);
    QCOMPARE(changed.count(), 2);
    // Going back to system is stored as an explicit 0; the key is not removed.
    QCOMPARE(storedAtNotify, std::optional<int>(0));
    // A new start reads what was stored.
    PreferencesStore reopened(dir.filePath("preferences.json"));
    // The second store has its own memory, so the value can only have come from the file.
    QCOMPARE(reopened.getInt("theme_mode"), std::optional<int>(0));
}

// A failed write must not undo the choice. The result of setThemeMode() is the only sign of the
// failure here, since the mode and the signal behave as they do on success.
void TestThemeProvider::unwritableStoreIsReported() {
    QTemporaryDir dir;
    QFile blocker(dir.filePath("not-a-folder"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The store's folder is a file: no write can succeed.
    PreferencesStore store(dir.filePath("not-a-folder/preferences.json"));
    platform::FixedSystemAppearance desktop(false);
    ThemeProvider provider(&store, &desktop);
    provider.load();
    QSignalSpy changed(&provider, &ThemeProvider::changed);
    QCOMPARE(await(provider.setThemeMode(ThemeMode::Dark)), false);
    // The choice holds for this run and is announced; the store says it was not kept.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(provider.themeMode(), ThemeMode::Dark);
    QVERIFY(!store.contains("theme_mode"));
}

void TestThemeProvider::desktopPaletteTellsDarkFromLight() {
    // The palette belongs to the whole application. It is put back before the checks, because a
    // failing QVERIFY leaves the function at once and would hand the changed palette to the tests
    // that follow.
    const QPalette before = QApplication::palette();
    QPalette dark;
    dark.setColor(QPalette::Window, QColor("#202020"));
    dark.setColor(QPalette::WindowText, QColor("#EEEEEE"));
    QApplication::setPalette(dark);
    // A new object for each palette, so the second answer can't be a value remembered from the
    // first.
    const bool darkSeen = platform::PaletteSystemAppearance().prefersDark();
    QPalette light;
    light.setColor(QPalette::Window, QColor("#FAFAFA"));
    light.setColor(QPalette::WindowText, QColor("#101010"));
    QApplication::setPalette(light);
    const bool lightSeen = platform::PaletteSystemAppearance().prefersDark();
    QApplication::setPalette(before);
    QVERIFY(darkSeen);
    QVERIFY(!lightSeen);
}

// Other tests here identify a theme by its address, which works only if each builder returns the
// same object on every call.
void TestThemeProvider::eachThemeIsBuiltOnce() {
    const Theme* light = &buildLightTheme();
    const Theme* dark = &buildDarkTheme();
    QCOMPARE(&buildLightTheme(), light);
    QCOMPARE(&buildDarkTheme(), dark);
    QVERIFY(light != dark);
    QVERIFY(!light->isDark());
    QVERIFY(dark->isDark());
}

// The colours are in lower case because QColor::name() returns them that way and they are compared
// as text.
void TestThemeProvider::themesHoldTheDesignColours_data() {
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("surface");
    QTest::addColumn<QString>("shade");
    QTest::addColumn<QString>("input");
    QTest::addColumn<int>("cardRadius");
    QTest::newRow("light") << false << "#f5f5f5"
                           << "#f5f5f5"
                           << "#ffffff"
                           << "#eeeeee" << 20;
    QTest::newRow("dark") << true << "#121212"
                          << "#2c2c2c"
                          << "#1e1e1e"
                          << "#424242" << 12;
}

void TestThemeProvider::themesHoldTheDesignColours() {
    QFETCH(bool, dark);
    QFETCH(QString, page);
    QFETCH(QString, surface);
    QFETCH(QString, shade);
    QFETCH(QString, input);
    QFETCH(int, cardRadius);
    const Theme& t = dark ? buildDarkTheme() : buildLightTheme();
    QCOMPARE(t.seed.name(), "#2196f3");
    QCOMPARE(t.pageBackground.name(), page);
    QCOMPARE(t.surface.name(), surface);
    QCOMPARE(t.surfaceShade.name(), shade);
    QCOMPARE(t.inputFill.name(), input);
    QCOMPARE(t.focusBorder.name(), "#2196f3");
    QCOMPARE(t.cardRadius, cardRadius);
    QCOMPARE(t.cornerRadius, 12);
    QCOMPARE(t.palette.color(QPalette::Window), t.pageBackground);
    QCOMPARE(t.palette.color(QPalette::Base), t.inputFill);
    // The generated scheme keeps the seed's hue, with light text on dark pages and dark on light.
    QVERIFY(std::abs(t.primary.hslHue() - t.seed.hslHue()) <= 2);
    // The comparison gives a bool that is checked against the row: in the dark theme the text must
    // be lighter than the page, in the light theme it must not be.
    QCOMPARE(t.onSurface.lightness() > t.pageBackground.lightness(), dark);
    // The other way round from the line above: text on the primary colour is lighter than it in
    // the light theme, but not in the dark one.
    QCOMPARE(t.onPrimary.lightness() > t.primary.lightness(), !dark);
    // The search is case-sensitive, so the style sheet has to hold the colour in upper case,
    // unlike the names compared above.
    QVERIFY(t.styleSheet.contains("border: 2px solid #2196F3"));
}

// The registry value says whether apps use the light theme, so its sense is reversed: 0 gives
// dark, 1 gives light. Without a usable number the answer is light.
void TestThemeProvider::windowsAppearanceComesFromTheRegistry_data() {
    QTest::addColumn<int>("kind"); // 0 missing, 1 dword, 2 text
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("dark");
    QTest::newRow("0: apps use the dark theme") << 1 << 0 << true;
    QTest::newRow("1: light") << 1 << 1 << false;
    QTest::newRow("missing: light") << 0 << 0 << false;
    // The registry holds the text "0" here, whatever the value column says. Read as a number it
    // would mean dark, so the expected light shows that the text is not converted.
    QTest::newRow("wrong type: light") << 2 << 0 << false;
}

void TestThemeProvider::windowsAppearanceComesFromTheRegistry() {
    QFETCH(int, kind);
    QFETCH(int, value);
    QFETCH(bool, dark);
    fakes::FakeRegistry registry;
    const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    if (kind == 1)
        registry.set(key, "AppsUseLightTheme", platform::RegistryValue::ofDword(std::uint32_t(value)));
    else if (kind == 2)
        registry.set(key, "AppsUseLightTheme", platform::RegistryValue::ofString("0"));
    platform::RegistrySystemAppearance appearance(registry);
    QCOMPARE(appearance.prefersDark(), dark);
    // Creating the object and asking it once costs one read in total, also when the value is
    // missing or has the wrong type.
    QCOMPARE(registry.callCount(fakes::FakeRegistry::Op::Read), 1);
}

// A full application is needed, as the palette test sets and reads the palette of QApplication.
QTEST_MAIN(TestThemeProvider)
#include "tst_theme_provider.moc"
