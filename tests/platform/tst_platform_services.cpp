// The URL launcher's scheme rule, the device information's defaults and the stand-in notifier.
#include "platform/device_info.h"
#include "platform/internet_settings_notifier.h"
#include "platform/url_launcher.h"

#include <QTest>

using namespace tarnix::platform;

// Checks three small platform services without opening a browser or changing system settings. The
// launcher gets a lambda in place of the real opener, the device information is read under a
// temporary TZ, and the notifier is one that records its calls. The tests share no members, but
// the time zone test changes the environment of the whole process and has to put it back.
class TestPlatformServices : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The opened column is expected twice: as the result of open() and as whether the opener was
    // called.
    void launcherOpensOnlyWebAndMail_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << QStringLiteral("https://example.com/help?x=1") << true;
        QTest::newRow("http") << QStringLiteral("http://127.0.0.1:8080/") << true;
        // QUrl lower-cases the scheme while parsing, so this row reaches the launcher as https.
        QTest::newRow("upper-case scheme") << QStringLiteral("HTTPS://example.com") << true;
        QTest::newRow("mailto") << QStringLiteral("mailto:support@example.com") << true;
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
        QTest::newRow("javascript") << QStringLiteral("javascript:alert(1)") << false;
        QTest::newRow("custom handler") << QStringLiteral("ms-settings:network-proxy") << false;
        // Without a scheme QUrl takes the text as a relative path, so there is no web address to
        // open.
        QTest::newRow("no scheme") << QStringLiteral("example.com") << false;
        QTest::newRow("http without host") << QStringLiteral("http:///path") << false;
        QTest::newRow("empty mailto") << QStringLiteral("mailto:") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void launcherOpensOnlyWebAndMail() {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        QList<QUrl> seen;
        UrlLauncher launcher([&seen](const QUrl& u) {
            seen.append(u);
            return true;
        });
        QCOMPARE(launcher.open(QUrl(url)), opened);
        // A refused address must not reach the opener at all; returning false after calling it
        // would fail here.
        QCOMPARE(seen.size(), opened ? 1 : 0);
    }

    // The address itself is allowed, so the false result can come only from the opener.
    void launcherReportsAFailedOpener() {
        UrlLauncher launcher([](const QUrl&) { return false; });
        QVERIFY(!launcher.open(QUrl(QStringLiteral("https://example.com"))));
    }

    void deviceInfoFollowsTheSystem() {
        // A null array means TZ was not set, and it is then unset again rather than left empty.
        // The old value is restored before the comparison, because a failing QCOMPARE returns at
        // once.
        const QByteArray oldTz = qgetenv("TZ");
        qputenv("TZ", "Asia/Shanghai");
        const QString zone = defaultDeviceInfo().timeZoneId();
        if (oldTz.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", oldTz);
        QCOMPARE(zone, QStringLiteral("Asia/Shanghai"));
        FixedDeviceInfo fixed(QStringLiteral("zh_CN"), QStringLiteral("Asia/Shanghai"));
        DeviceInfo& info = fixed;
        QCOMPARE(info.localeName(), QStringLiteral("zh_CN"));
    }

    void notifierSendsSettingsChangedThenRefresh() {
        RecordingInternetSettingsNotifier notifier;
        const auto report = notifier.notifySettingsChanged();
        QVERIFY(report.allOk());
        QCOMPARE(notifier.options(),
                 (std::vector<std::uint32_t>{kInternetOptionSettingsChanged, kInternetOptionRefresh}));
        // A hand-made report with one success and one failure: allOk() must be false, and
        // failures() must name only the refused option with its error code.
        InternetNotifyReport refused{{{kInternetOptionSettingsChanged, internetOptionName(39), true, 0},
                                      {kInternetOptionRefresh, internetOptionName(37), false, 12018}}};
        QVERIFY(!refused.allOk());
        QCOMPARE(refused.failures(), std::string("INTERNET_OPTION_REFRESH failed: 12018"));
    }
};

QTEST_GUILESS_MAIN(TestPlatformServices)
#include "tst_platform_services.moc"
