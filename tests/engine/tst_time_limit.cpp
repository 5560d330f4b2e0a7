// The bounded wait itself: whichever of the work's end and the limit comes first resumes the waiting
// coroutine, exactly once, even when both arrive in the same turn of the event loop; a wait that is
// over leaves nothing behind that could resume it again.
#include "engine/time_limit.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;
using namespace tarnix;

namespace {

QCoro::Task<int> finishAfter(std::chrono::milliseconds delay, int* finished) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(delay);
    co_await timer;
    ++*finished;
    co_return 7;
}

struct Record {
    int resumed = 0;
    bool timedOut = false;
    int value = 0;
};

// Waits once and counts every time it comes back.
QCoro::Task<void> waitOnce(std::chrono::milliseconds work, std::chrono::milliseconds limit, int* finished,
                           Record* record) {
    auto task = finishAfter(work, finished);
    auto outcome = co_await withinLimit(std::move(task), limit);
    ++record->resumed;
    record->timedOut = outcome.timedOut();
    if (!record->timedOut)
        record->value = outcome.get();
}

QCoro::Task<void> failing() {
    co_await QCoro::sleepFor(5ms);
    throw std::runtime_error("broken");
}

} // namespace

class TestTimeLimit : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void resumesOnce_data() {
        QTest::addColumn<int>("workMs");
        QTest::addColumn<int>("limitMs");
        QTest::newRow("work first") << 10 << 60;
        QTest::newRow("limit first") << 60 << 10;
        // The work's end and the limit's timer become due in the same turn: both wakes are on
        // their way, only one may resume.
        QTest::newRow("same moment") << 30 << 30;
        QTest::newRow("a millisecond apart") << 30 << 31;
        QTest::newRow("a millisecond the other way") << 31 << 30;
    }
    void resumesOnce() {
        QFETCH(int, workMs);
        QFETCH(int, limitMs);
        for (int round = 0; round < 10; ++round) {
            int finished = 0;
            Record record;
            auto waiting = waitOnce(std::chrono::milliseconds(workMs), std::chrono::milliseconds(limitMs),
                                    &finished, &record);
            QTRY_COMPARE_WITH_TIMEOUT(record.resumed, 1, 2000);
            QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 2000); // the work is never cancelled
            QTest::qWait(workMs + limitMs);               // every late wake has had its turn
            QCOMPARE(record.resumed, 1);
            if (!record.timedOut)
                QCOMPARE(record.value, 7);
            if (workMs + 40 < limitMs)
                QVERIFY(!record.timedOut);
            if (limitMs + 40 < workMs)
                QVERIFY(record.timedOut);
        }
    }

    // A work that has already ended needs no wait; its error comes back through get().
    void errorsAndReadyWork() {
        bool caught = false;
        auto check = [&]() -> QCoro::Task<void> {
            auto outcome = co_await withinLimit(failing(), 1000ms);
            try {
                outcome.get();
            } catch (const std::runtime_error& e) {
                caught = QString::fromUtf8(e.what()) == QStringLiteral("broken");
            }
        };
        QCoro::waitFor(check());
        QVERIFY(caught);

        bool ready = false;
        auto immediate = [&]() -> QCoro::Task<void> {
            auto work = []() -> QCoro::Task<int> { co_return 3; };
            auto outcome = co_await withinLimit(work(), 1000ms);
            ready = !outcome.timedOut() && outcome.get() == 3;
        };
        QCoro::waitFor(immediate());
        QVERIFY(ready);
    }

    // A wait that has ended (by its limit, or abandoned with its task) leaves nothing queued: the
    // work's later end resumes no one.
    void finishedWaitLeavesNothingQueued() {
        int finished = 0;
        Record record;
        {
            auto waiting = waitOnce(300ms, 20ms, &finished, &record);
            QTRY_COMPARE_WITH_TIMEOUT(record.resumed, 1, 2000);
            QVERIFY(record.timedOut);
        }
        QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 2000);
        QTest::qWait(100);
        QCOMPARE(record.resumed, 1);

        // Abandoned before either fires: the task goes, the frame finishes on its own later and
        // nothing comes back to the abandoned caller more than once.
        int finished2 = 0;
        Record record2;
        { auto dropped = waitOnce(60ms, 60ms, &finished2, &record2); }
        QTRY_COMPARE_WITH_TIMEOUT(finished2, 1, 2000);
        QTest::qWait(200);
        QVERIFY(record2.resumed <= 1);

        // The machinery is still sound afterwards.
        int finished3 = 0;
        Record record3;
        auto again = waitOnce(5ms, 1000ms, &finished3, &record3);
        QTRY_COMPARE_WITH_TIMEOUT(record3.resumed, 1, 2000);
        QVERIFY(!record3.timedOut);
    }
};

QTEST_GUILESS_MAIN(TestTimeLimit)
#include "tst_time_limit.moc"
