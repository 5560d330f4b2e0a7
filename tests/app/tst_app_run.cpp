// Test tables are easier to read with plain string literals.
#undef QT_NO_CAST_FROM_ASCII
// The program itself, started as `make run` starts it, on the test's display (Xvfb when available):
// the first run stores the language derived from the device, and a stored dark mode shows the dark
// page background in the window.
#include "support/artifacts.h"
#include "support/program_process.h"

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

using namespace tarnix::testkit;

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

    Program program;
    QVERIFY(program.start(programEnvironment(home.path(), "de_AT.UTF-8")));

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
    // The window is centred on the screen. 190 px below its middle the page background shows, on the
    // splash as on the main screen (between the traffic card and the quick actions) that follows it.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPoint centre = screen->geometry().center();
    QImage shot;
    QString seen;
    timer.restart();
    while (timer.elapsed() < 20000) {
        shot = screen->grabWindow(0).toImage();
        seen = shot.pixelColor(centre.x(), centre.y() + 190).name();
        if (seen == background)
            break;
        QTest::qWait(200);
    }
    const QString artifacts = tarnix::testkit::artifactDir();
    if (!artifacts.isEmpty()) {
        QDir().mkpath(artifacts);
        shot.save(artifacts + "/" + QString(QTest::currentDataTag()).replace(' ', '_') + ".png");
    }
    QCOMPARE(seen, background);
}

QTEST_MAIN(TestAppRun)
#include "tst_app_run.moc"
