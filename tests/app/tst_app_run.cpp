// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
// The program itself, started as `make run` starts it, on the test's display (Xvfb when available):
// the first run stores the language derived from the device, and a stored dark mode shows the dark
// page background in the window.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <nlohmann/json.hpp>

namespace {

nlohmann::ordered_json readPreferences(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray data = file.readAll();
    auto parsed =
        nlohmann::ordered_json::parse(data.constData(), data.constData() + data.size(), nullptr, false);
    return parsed.is_discarded() ? nlohmann::ordered_json() : parsed;
}

// Drives the event loop until the process has the state or the time is up.
bool waitForState(QProcess& process, QProcess::ProcessState state, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (process.state() != state && timer.elapsed() < timeoutMs)
        QTest::qWait(50);
    return process.state() == state;
}

// Ends the program it started on every path out of the test.
struct Program {
    QProcess process;
    ~Program() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!waitForState(process, QProcess::NotRunning, 5000)) {
            process.kill();
            waitForState(process, QProcess::NotRunning, 5000);
        }
    }
};

} // namespace

class TestAppRun : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void firstRunStoresTheDerivedLanguage_data();
    void firstRunStoresTheDerivedLanguage();
};

void TestAppRun::firstRunStoresTheDerivedLanguage_data() {
    QTest::addColumn<int>("storedMode"); // -1: nothing stored
    QTest::addColumn<QString>("background");
    QTest::newRow("empty home") << -1 << "";
    QTest::newRow("dark mode stored") << 2 << "#121212";
    QTest::newRow("light mode stored") << 1 << "#f5f5f5";
}

void TestAppRun::firstRunStoresTheDerivedLanguage() {
    QFETCH(int, storedMode);
    QFETCH(QString, background);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    const QString dataDir = home.filePath(".local/share/Tarnix");
    const QString preferences = dataDir + "/preferences.json";
    if (storedMode >= 0) {
        QVERIFY(QDir().mkpath(dataDir));
        QFile file(preferences);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("{\"theme_mode\": ") + QByteArray::number(storedMode) + "}");
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        env.remove(name);
    env.insert("HOME", home.path());
    env.insert("LANG", "de_AT.UTF-8");
    env.insert("QT_QPA_PLATFORM", QGuiApplication::platformName());
    Program program;
    program.process.setProcessEnvironment(env);
    program.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.process.setStandardOutputFile(QProcess::nullDevice());
    program.process.start(QString(TARNIX_BINARY_DIR) + "/bin/tarnix", {});
    QVERIFY(waitForState(program.process, QProcess::Running, 10000));

    QString stored;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30000 && program.process.state() == QProcess::Running) {
        const auto prefs = readPreferences(preferences);
        if (prefs.is_object() && prefs.contains("selected_locale") && prefs["selected_locale"].is_string()) {
            stored = QString::fromStdString(prefs["selected_locale"].get<std::string>());
            break;
        }
        QTest::qWait(100);
    }
    QCOMPARE(stored, "de_DE");
    const auto prefs = readPreferences(preferences);
    QVERIFY(!prefs.contains("is_user_locale_set"));
    if (storedMode >= 0)
        QCOMPARE(prefs["theme_mode"].get<int>(), storedMode);

    if (background.isEmpty() || QGuiApplication::platformName() != "xcb")
        return;
    // The window is centred on the screen.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPoint centre = screen->geometry().center();
    QImage shot;
    QString seen;
    timer.restart();
    while (timer.elapsed() < 20000) {
        shot = screen->grabWindow(0).toImage();
        // Below the window's middle the home page shows its bare background between its cards.
        seen = shot.pixelColor(centre.x(), centre.y() + 150).name();
        if (seen == background)
            break;
        QTest::qWait(200);
    }
    const QString artifacts = qEnvironmentVariable("TARNIX_ARTIFACT_DIR");
    if (!artifacts.isEmpty()) {
        QDir().mkpath(artifacts);
        shot.save(artifacts + "/" + QString(QTest::currentDataTag()).replace(' ', '_') + ".png");
    }
    QCOMPARE(seen, background);
}

QTEST_MAIN(TestAppRun)
#include "tst_app_run.moc"
