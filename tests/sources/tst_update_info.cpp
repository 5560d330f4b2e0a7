// The installer address of an update: the Windows address, else the general one, else the
// installer of the version under the service's base address.
#undef QT_NO_CAST_FROM_ASCII
#include "sources/update_info.h"

#include <QTest>

using namespace tarnix;

// Qt Test calls the _data slot first and then runs windowsDownloadUrl once for each row it made,
// so a new case needs only a new row.
class TestUpdateInfo : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void windowsDownloadUrl_data();
    void windowsDownloadUrl();
};

// Each row streams its four strings in the order of these columns, and the test fetches them by
// these names. A renamed or moved column must change in both places.
void TestUpdateInfo::windowsDownloadUrl_data() {
    QTest::addColumn<QString>("windows"); // null: absent
    QTest::addColumn<QString>("general");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("expected");
    const QString base = "https://127.0.0.1:8443/";
    QTest::newRow("windows address wins") << "https://127.0.0.1/win.exe"
                                          << "https://127.0.0.1/any.exe"
                                          << "2.0.0"
                                          << "https://127.0.0.1/win.exe";
    // An empty string that is set counts like an absent one, so the general address wins here too.
    QTest::newRow("empty windows address: general") << ""
                                                    << "https://127.0.0.1/any.exe"
                                                    << "2.0.0"
                                                    << "https://127.0.0.1/any.exe";
    // QString() is null, which the test reads as "leave the Windows address unset".
    QTest::newRow("absent windows address: general") << QString() << "https://127.0.0.1/any.exe"
                                                     << "2.0.0"
                                                     << "https://127.0.0.1/any.exe";
    // With no address given, version 2.1.3 lands between "tarnix_" and "_setup.exe" under the base
    // address.
    QTest::newRow("neither: installer template")
        << QString() << ""
        << "2.1.3"
        << "https://127.0.0.1:8443/download/windows/tarnix_2.1.3_setup.exe";
    // The version stays inside its path segment.
    QTest::newRow("version cannot leave the path") << ""
                                                   << ""
                                                   << "1.0/../../x?y"
                                                   << "https://127.0.0.1:8443/download/windows/"
                                                      "tarnix_1.0%2F..%2F..%2Fx%3Fy_setup.exe";
}

void TestUpdateInfo::windowsDownloadUrl() {
    QFETCH(QString, windows);
    QFETCH(QString, general);
    QFETCH(QString, version);
    QFETCH(QString, expected);
    UpdateInfo info;
    info.version = version;
    info.downloadUrl = general;
    // A null column leaves the field as UpdateInfo makes it, which keeps the absent case apart
    // from the empty one.
    if (!windows.isNull())
        info.downloadUrlWindows = windows;
    QCOMPARE(info.windowsDownloadUrl("https://127.0.0.1:8443/"), expected);
}

QTEST_GUILESS_MAIN(TestUpdateInfo)
#include "tst_update_info.moc"
