// What both users of a PulseAudio main loop thread share: its lock held for a scope, and
// how long to wait before connecting again to a sound server that went away (half a
// second, then twice as long each time up to 4 s: one restarted mid-call is back within
// moments, while none at all costs nothing).
#pragma once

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

}  // namespace talvoro::audio
