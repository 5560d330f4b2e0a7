/*
 * Checks how a time is cut down to a half-hour or hour stamp, how that stamp becomes the t value
 * of a URL, and how file and installer addresses are joined to a base. The stamp and URL checks
 * are table-driven: the slot ending in _data fills the rows, and Qt Test runs its namesake once
 * per row. Times and bases are fixed in the tests, so results depend on neither the clock nor a
 * network.
 */
#include "sources/service_files.h"

#include <QTest>
#include <QUrlQuery>

using namespace tarnix;

class TestServiceFiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Both stamps round down and never to the nearest. 10:47 gives 202611231030 for the half hour
    // and 2026112310 for the hour, which stops after the two hour digits.
    void buckets_data() {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("halfHour");
        QTest::addColumn<QString>("hour");
        const QDate day(2026, 11, 23);
        // The last millisecond before the boundary must still belong to 10:00; rounding to the
        // nearest half hour would give 1030 here.
        QTest::newRow("10:29 rounds down to 00")
            << QDateTime(day, QTime(10, 29, 59, 999)) << QStringLiteral("202611231000")
            << QStringLiteral("2026112310");
        // The half hour includes its first instant, so 10:30:00 already opens the new bucket.
        QTest::newRow("10:30 exactly") << QDateTime(day, QTime(10, 30)) << QStringLiteral("202611231030")
                                       << QStringLiteral("2026112310");
        QTest::newRow("10:47") << QDateTime(day, QTime(10, 47)) << QStringLiteral("202611231030")
                               << QStringLiteral("2026112310");
        // Rounding up would spill into the next day and change the date digits too.
        QTest::newRow("23:59") << QDateTime(day, QTime(23, 59, 59)) << QStringLiteral("202611232330")
                               << QStringLiteral("2026112323");
        QTest::newRow("midnight") << QDateTime(day, QTime(0, 0)) << QStringLiteral("202611230000")
                                  << QStringLiteral("2026112300");
        // Month, day, hour and minute are zero-padded, which keeps the stamps at 12 and 10
        // characters.
        QTest::newRow("one-digit month and day")
            << QDateTime(QDate(2027, 1, 5), QTime(9, 5)) << QStringLiteral("202701050900")
            << QStringLiteral("2027010509");
    }
    void buckets() {
        QFETCH(QDateTime, time);
        QFETCH(QString, halfHour);
        QFETCH(QString, hour);
        QCOMPARE(timeBucket(time, TimeBucket::HalfHour), halfHour);
        QCOMPARE(timeBucket(time, TimeBucket::Hour), hour);
    }

    void query_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no query") << QStringLiteral("https://h.example/subnodes.txt")
                                  << QStringLiteral("https://h.example/subnodes.txt?t=202603011030");
        // The old t is removed and the new one goes to the end, so a URL never carries two. The
        // %20 must come through still encoded.
        QTest::newRow("t replaced, other keys kept")
            << QStringLiteral("https://h.example/s?a=1&t=old&b=x%20y")
            << QStringLiteral("https://h.example/s?a=1&b=x%20y&t=202603011030");
        QTest::newRow("plain http") << QStringLiteral("http://h.example:8080/p")
                                    << QStringLiteral("http://h.example:8080/p?t=202603011030");
        // A URL that is not http or https, or has no host, comes back character for character
        // instead of raising an error.
        QTest::newRow("other scheme unchanged")
            << QStringLiteral("ftp://h.example/s") << QStringLiteral("ftp://h.example/s");
        QTest::newRow("no host unchanged") << QStringLiteral("https://") << QStringLiteral("https://");
        QTest::newRow("junk unchanged") << QStringLiteral("not a url") << QStringLiteral("not a url");
    }
    void query() {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        // 10:47:12 lies in the half hour that starts at 10:30, hence the 202603011030 in the
        // stamped rows.
        const QDateTime now(QDate(2026, 3, 1), QTime(10, 47, 12));
        QCOMPARE(addTimeBucketQuery(url, now, TimeBucket::HalfHour), expected);
    }

    void filePaths() {
        const QString base = QStringLiteral("https://api.example");
        QCOMPARE(serviceFileUrl(QLatin1String(kSubnodesPath), base),
                 QStringLiteral("https://api.example/subnodes.txt"));
        // This base ends in a slash while the others do not; the join has to give a single slash
        // either way.
        QCOMPARE(serviceFileUrl(QLatin1String(kServerGroupPath), base + QLatin1Char('/')),
                 QStringLiteral("https://api.example/server_group.json"));
        QCOMPARE(serviceFileUrl(QLatin1String(kUpdatePath), base),
                 QStringLiteral("https://api.example/update.json"));
        QCOMPARE(serviceFileUrl(QLatin1String(kAdPath), base), QStringLiteral("https://api.example/ad.json"));
        QCOMPARE(serviceFileUrl(QLatin1String(kAppRecommendPath), base),
                 QStringLiteral("https://api.example/app_recommend.json"));
        QCOMPARE(installerUrl(QStringLiteral("1.2.3"), base),
                 QStringLiteral("https://api.example/download/windows/tarnix_1.2.3_setup.exe"));
        // A version from outside never leaves its path segment.
        QCOMPARE(installerUrl(QStringLiteral("1/../../x?y"), base),
                 QStringLiteral("https://api.example/download/windows/tarnix_1%2F..%2F..%2Fx%3Fy_setup.exe"));
    }
};

// The guiless main runs the slots under QCoreApplication, so no display is needed. The moc include
// below it is required because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(TestServiceFiles)
#include "tst_service_files.moc"
