#pragma once
// Test-side blocking wait for a coroutine that passes its exception on (QCoro::waitFor alone
// would never return when the awaited task throws).
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>

namespace tarnix::testing {

namespace detail {
template <typename T>
QCoro::Task<void> catching(QCoro::Task<T> task, std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>* value,
                           std::exception_ptr* error)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            *value = true;
        } else {
            *value = co_await std::move(task);
        }
    } catch (...) {
        *error = std::current_exception();
    }
}
} // namespace detail

template <typename T>
T blockingWait(QCoro::Task<T> task)
{
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    QCoro::waitFor(detail::catching<T>(std::move(task), &value, &error));
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*value);
}

} // namespace tarnix::testing
