// A burst of requests runs the action once, one delay after the last; cancel drops it.
#include "core/debouncer.h"

#include <QElapsedTimer>
#include <QTest>

using namespace tarnix;
using namespace std::chrono_literals;

class TestDebouncer : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void burstRunsOnceAfterTheLastCall();
    void cancelDropsThePendingRun();
    void runAfterARunStartsAgain();
};

void TestDebouncer::burstRunsOnceAfterTheLastCall() {
    int runs = 0;
    QElapsedTimer sinceLast;
    qint64 ranAfter = -1;
    Debouncer debouncer([&] {
        ++runs;
        ranAfter = sinceLast.elapsed();
    });
    // Ten calls 100 ms apart: each comes before the 300 ms delay of the previous one ends.
    for (int i = 0; i < 10; ++i) {
        debouncer.run();
        sinceLast.start();
        if (i < 9)
            QTest::qWait(100);
        QCOMPARE(runs, 0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(runs, 1, 3000);
    // About 300 ms after the last call: never before it, and not a whole delay late.
    QVERIFY2(ranAfter >= 290, qPrintable(QString::number(ranAfter)));
    QVERIFY2(ranAfter < 900, qPrintable(QString::number(ranAfter)));
    QTest::qWait(400);
    QCOMPARE(runs, 1);
    QVERIFY(!debouncer.isPending());
}

void TestDebouncer::cancelDropsThePendingRun() {
    int runs = 0;
    Debouncer debouncer([&] { ++runs; }, 50ms);
    debouncer.run();
    QVERIFY(debouncer.isPending());
    debouncer.cancel();
    QVERIFY(!debouncer.isPending());
    QTest::qWait(200);
    QCOMPARE(runs, 0);
    // Cancel while idle is harmless, and the debouncer still works afterwards.
    debouncer.cancel();
    debouncer.run();
    QTRY_COMPARE_WITH_TIMEOUT(runs, 1, 2000);
}

void TestDebouncer::runAfterARunStartsAgain() {
    int runs = 0;
    Debouncer debouncer([&] { ++runs; }, 30ms);
    debouncer.run();
    QTRY_COMPARE_WITH_TIMEOUT(runs, 1, 2000);
    debouncer.run();
    QTRY_COMPARE_WITH_TIMEOUT(runs, 2, 2000);
}

QTEST_GUILESS_MAIN(TestDebouncer)
#include "tst_debouncer.moc"
