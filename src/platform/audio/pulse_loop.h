// What the users of a PulseAudio main loop thread share: its lock held for a scope, the
// ending of a stream or a connection, and how long to wait before connecting again to a
// sound server that went away (half a second, then twice as long each time up to 4 s: one
// restarted mid-call is back within moments, while none at all costs nothing).
#pragma once

#include <pulse/context.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <chrono>

namespace talvoro::audio {

constexpr std::chrono::milliseconds kFirstReconnect{500};
constexpr std::chrono::milliseconds kLongestReconnect{4'000};

class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : m_loop(loop) {
        pa_threaded_mainloop_lock(m_loop);
    }
    ~LoopLock() { pa_threaded_mainloop_unlock(m_loop); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};

// Each with the main loop's lock held. The callbacks go first, so that none comes while it
// ends; operations under way end with it, their callbacks never called.
inline void closeStream(pa_stream*& stream) {
    if (stream == nullptr) {
        return;
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

inline void closeContext(pa_context*& context) {
    if (context == nullptr) {
        return;
    }
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
}

}  // namespace talvoro::audio
