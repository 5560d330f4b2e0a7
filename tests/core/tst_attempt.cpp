// A flow that waits takes no effect once its run is overtaken, given up or its owner is gone: the
// owner's runs and lifetime as the pages and services hold them, each ended in turn while the flow
// waits, and the flow's check after the wait.
#include "core/attempt.h"

#include <QFuture>
#include <QPromise>
#include <QTest>
#include <QtConcurrent>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

using namespace tarnix;

namespace {

enum class End { None, NewerRun, Cancelled, LifetimeEnded, OwnerGone };

// Counts what its flows did; the count lives outside, so it can be read after the owner is gone.
class Owner {
public:
    explicit Owner(int& effects)
        : m_effects(effects) {}
    // A run of the slot that also stops with the owner's lifetime, as a page state's load does.
    QCoro::Task<void> load(QFuture<void> gate) {
        const Attempt alive = m_life.token();
        const Attempt run = m_runs.begin();
        co_await gate;
        if (!alive || !run)
            co_return;
        ++m_effects;
    }
    AttemptSlot& runs() { return m_runs; }
    Lifetime& life() { return m_life; }

private:
    int& m_effects;
    AttemptSlot m_runs;
    Lifetime m_life; // last, as the owners declare it
};

} // namespace

class TestAttempt : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aFlowStopsWhenItsRunEnds_data() {
        QTest::addColumn<End>("end");
        QTest::addColumn<int>("effects"); // of the first run, plus the newer one's where there is one
        QTest::newRow("still current") << End::None << 1;
        QTest::newRow("a newer run") << End::NewerRun << 1;
        QTest::newRow("given up") << End::Cancelled << 0;
        QTest::newRow("owner disposed") << End::LifetimeEnded << 0;
        QTest::newRow("owner destroyed") << End::OwnerGone << 0;
    }
    void aFlowStopsWhenItsRunEnds() {
        QFETCH(End, end);
        QFETCH(int, effects);
        int done = 0;
        auto owner = std::make_unique<Owner>(done);
        QPromise<void> gate;
        gate.start();
        auto first = owner->load(gate.future());
        QPromise<void> newerGate;
        newerGate.start();
        std::optional<QCoro::Task<void>> newer;
        switch (end) {
        case End::None:
            break;
        case End::NewerRun:
            newer.emplace(owner->load(newerGate.future()));
            break;
        case End::Cancelled:
            owner->runs().cancel();
            break;
        case End::LifetimeEnded:
            owner->life().end();
            QVERIFY(owner->life().hasEnded());
            break;
        case End::OwnerGone:
            owner.reset();
            break;
        }
        gate.finish();
        newerGate.finish();
        QTRY_VERIFY(first.isReady());
        if (newer)
            QTRY_VERIFY(newer->isReady());
        QCOMPARE(done, effects);
    }

    // The question is asked from a worker (a registry job) after the owner's thread has ended it.
    void aWorkerSeesTheEnd() {
        AttemptSlot slot;
        const Attempt run = slot.begin();
        QVERIFY(QtConcurrent::run([run] { return run.isCurrent(); }).result());
        QVERIFY(slot.isCurrent(run));
        slot.cancel();
        QVERIFY(!QtConcurrent::run([run] { return run.isCurrent(); }).result());
        QVERIFY(!slot.isCurrent(run));
        QVERIFY(!slot.current());
        QVERIFY(!Attempt()); // never current
    }
};

QTEST_GUILESS_MAIN(TestAttempt)
#include "tst_attempt.moc"
