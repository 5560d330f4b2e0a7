#pragma once
// Work for a worker thread, awaited without copying its result.
#include <QtConcurrent>
#include <memory>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>
#include <type_traits>

namespace tarnix {

// Runs job, which owns its input, on a worker and hands its result over. Reading a future's result
// copies it, and for thousands of records that copy would cost the event loop about what the
// worker saved it: the result travels in a shared pointer instead and is moved out of it.
template <typename Job> QCoro::Task<std::invoke_result_t<Job&>> runInBackground(Job job) {
    using Result = std::invoke_result_t<Job&>;
    auto running =
        QtConcurrent::run([job = std::move(job)]() mutable { return std::make_shared<Result>(job()); });
    const std::shared_ptr<Result> result = co_await running;
    co_return std::move(*result);
}

} // namespace tarnix
