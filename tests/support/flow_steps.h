#pragma once
// Stops a flow at one of its waits, so that a test can leave the flow's page or close its dialog
// right there and see what the flow does afterwards. Every wait of a flow that ends on its own is a
// step: a worker's job (every runInBackground), a latency run of the tester handed out here, a
// request to a watched fake service, and, while connectsAreSteps is on, each TCP connect of the
// engine through the environment made here. Steps are numbered from 1 in the order they end; holdAt(k)
// keeps step k from ending (the worker's result or the latency answer is held back, the service
// does not answer) until release().
//
//   FlowSteps steps;                      // the program's own latency engine answers the runs
//   steps.holdAt(3);
//   ...start the flow...;  QTRY_VERIFY(steps.isHolding());
//   ...leave the page...;  steps.release();  QVERIFY(steps.settle());
#include "core/background_job.h"
#include "latency/cloudflare_test_service.h"
#include "nodes/node_latency_tester.h"
#include "support/fake_service/fake_service.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QTest>
#include <QThreadPool>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <utility>

namespace tarnix::testkit {

class FlowSteps {
public:
    // next answers the latency runs (the program's engine when none).
    explicit FlowSteps(NodeLatencyTester* next = nullptr)
        : m_tester(*this, next ? *next : CloudflareNodeLatencyTester::instance()) {
        workerHold() = [this] { return step(); };
    }
    ~FlowSteps() {
        workerHold() = {};
        if (m_service)
            m_service->setAnswerHold({});
        release();
    }
    FlowSteps(const FlowSteps&) = delete;
    FlowSteps& operator=(const FlowSteps&) = delete;

    // Steps are counted from here on (what the set-up did before is not the flow's).
    void begin() { m_base = m_count; }
    // The step to hold, counted from begin(); 0 holds nothing.
    void holdAt(int step) { m_holdAt = step; }
    int count() const { return m_count - m_base; }
    bool isHolding() const { return m_held || m_answerHeld; }
    void release() {
        if (auto held = std::exchange(m_held, nullptr))
            held->finish();
        if (std::exchange(m_answerHeld, false) && m_service)
            m_service->releaseHeldAnswers();
    }

    NodeLatencyTester& tester() { return m_tester; }

    // env with its connector (real sockets when it has none) followed by a step while
    // connectsAreSteps is on; the latency runs of the tester stay one step each.
    CloudflareTestService::Environment connectingThrough(CloudflareTestService::Environment env) {
        TcpConnector next = env.connector ? env.connector : &CloudflareTestService::connectOnce;
        env.connector = [this, next](QString address, quint16 port, std::chrono::milliseconds timeout) {
            return connectThen(this, next, std::move(address), port, timeout);
        };
        return env;
    }
    bool connectsAreSteps = false;

    // One more step, for a wait the test makes itself (a dialog the user answers).
    QCoro::Task<void> step() {
        if (++m_count - m_base != m_holdAt)
            co_return;
        auto held = std::make_shared<QPromise<void>>();
        held->start();
        m_held = held;
        QFuture<void> released = held->future();
        co_await released;
    }

    // Each request to the service is a step; a held one is answered only after release().
    void watch(FakeService& service) {
        m_service = &service;
        QObject::connect(&service, &FakeService::requestReceived, &service,
                         [this](const FakeRequest&) { m_holdNextAnswer = ++m_count - m_base == m_holdAt; });
        service.setAnswerHold([this](const FakeRequest&) {
            if (!std::exchange(m_holdNextAnswer, false))
                return false;
            m_answerHeld = true;
            return true;
        });
    }

    // Runs the event loop until the flow has settled: nothing held, no worker busy, no latency run
    // measuring, done() true (when given), and no step for two rounds of 20 ms in a row. False when it did
    // not settle within the bound.
    bool settle(const std::function<bool()>& done = {},
                std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        QElapsedTimer clock;
        clock.start();
        int quiet = 0;
        while (quiet < 2) {
            if (clock.elapsed() > bound.count() || isHolding())
                return false;
            const int before = m_count;
            const int requests = m_service ? m_service->requestCount() : 0;
            QThreadPool::globalInstance()->waitForDone(1000);
            QCoreApplication::sendPostedEvents();
            QTest::qWait(0);
            const bool moved = QTest::qWaitFor(
                [&] {
                    return m_count != before || QThreadPool::globalInstance()->activeThreadCount() > 0 ||
                           (m_service && m_service->requestCount() != requests);
                },
                20);
            quiet = moved || m_measuring > 0 || (done && !done()) ? 0 : quiet + 1;
        }
        return true;
    }

private:
    class Tester : public NodeLatencyTester {
    public:
        Tester(FlowSteps& steps, NodeLatencyTester& next)
            : m_steps(steps)
            , m_next(next) {}
        QCoro::Task<std::vector<NodeLatency>> testLatency(NodeLatencyRequest request) override {
            ++m_steps.m_measuring;
            auto testing = m_next.testLatency(std::move(request));
            std::vector<NodeLatency> results = co_await testing;
            --m_steps.m_measuring;
            auto stepping = m_steps.step();
            co_await stepping;
            co_return results;
        }

    private:
        FlowSteps& m_steps;
        NodeLatencyTester& m_next;
    };

    static QCoro::Task<ConnectOutcome> connectThen(FlowSteps* steps, TcpConnector next, QString address,
                                                   quint16 port, std::chrono::milliseconds timeout) {
        ++steps->m_measuring;
        auto connecting = next(std::move(address), port, timeout);
        const ConnectOutcome outcome = co_await connecting;
        --steps->m_measuring;
        if (steps->connectsAreSteps) {
            auto stepping = steps->step();
            co_await stepping;
        }
        co_return outcome;
    }

    Tester m_tester;
    int m_count = 0;
    int m_base = 0;
    int m_holdAt = 0;
    int m_measuring = 0; // latency runs and connects started and not answered yet
    std::shared_ptr<QPromise<void>> m_held;
    QPointer<FakeService> m_service;
    bool m_holdNextAnswer = false;
    bool m_answerHeld = false;
};

} // namespace tarnix::testkit
