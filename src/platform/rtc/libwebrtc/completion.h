// A request to libwebrtc completes on its threads through a promise whose future the caller
// awaits on the UI thread (events take the one way there, platform/ui_thread.h).
#pragma once

#include <QFuture>
#include <QPromise>
#include <memory>
#include <string>

#include "platform/rtc/engine.h"

namespace talvoro::rtc::lw {

// A request's outcome, settled from any thread and awaited on the UI thread.
template <typename T>
class Completion {
public:
    Completion() : m_promise(std::make_shared<QPromise<T>>()) { m_promise->start(); }

    [[nodiscard]] QFuture<T> future() const { return m_promise->future(); }

    template <typename... Value>
    void resolve(Value&&... value) const {
        if constexpr (sizeof...(Value) > 0) {
            m_promise->addResult(std::forward<Value>(value)...);
        }
        m_promise->finish();
    }
    void reject(const std::string& message) const {
        // libwebrtc answers every request this way once a description failed half applied.
        const bool broken = message.starts_with("Session error code:");
        m_promise->setException(broken ? std::make_exception_ptr(ConnectionBroken(message))
                                       : std::make_exception_ptr(EngineError(message)));
        m_promise->finish();
    }

private:
    std::shared_ptr<QPromise<T>> m_promise;
};

}  // namespace talvoro::rtc::lw
