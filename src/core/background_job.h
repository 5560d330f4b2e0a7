#pragma once
// Work for a worker thread, awaited without copying its result.
#include <QtConcurrent>
#include <functional>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <type_traits>
#include <utility>

namespace tarnix {

// A seam for tests that stop a flow at one of its waits: while a hold is set, a finished worker's
// result reaches its coroutine only once the hold's task has completed. The program never sets one.
using WorkerHold = std::function<QCoro::Task<void>()>;
inline WorkerHold& workerHold() {
    static WorkerHold hold;
    return hold;
}

// Runs job, which owns its input, on a worker and hands its result over. Reading a future's result
// copies it, and for thousands of records that copy would cost the event loop about what the
// worker saved it: the result travels in a shared pointer instead and is moved out of it.
template <typename Job> QCoro::Task<std::invoke_result_t<Job&>> runInBackground(Job job) {
    using Result = std::invoke_result_t<Job&>;
    auto running =
        QtConcurrent::run([job = std::move(job)]() mutable { return std::make_shared<Result>(job()); });
    const std::shared_ptr<Result> result = co_await running;
    if (const WorkerHold hold = workerHold()) {
        auto holding = hold();
        co_await holding;
    }
    co_return std::move(*result);
}

} // namespace tarnix
