// Starting a coroutine that nobody awaits. An exception it lets through would vanish with
// its frame; here it reaches `onError` (a log line) instead.
#pragma once

#include <QCoroTask>
#include <exception>
#include <functional>
#include <string>

namespace talvoro {

using TaskErrorHandler = std::function<void(const std::string& error)>;

namespace detail {

template <typename T>
QCoro::Task<> awaitReporting(QCoro::Task<T> task, TaskErrorHandler onError) {
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        onError(error.what());
    } catch (...) {
        onError("unknown error");
    }
}

}  // namespace detail

// The task runs on by itself; its frame is freed when it ends, its result unread.
template <typename T>
void startDetached(QCoro::Task<T> task, TaskErrorHandler onError) {
    (void)detail::awaitReporting(std::move(task), std::move(onError));
}

}  // namespace talvoro
