#include "platform/rtc/libwebrtc/shared_task_queues.h"

#include <absl/functional/any_invocable.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace talvoro::rtc::lw {

namespace {

using Clock = std::chrono::steady_clock;

class SharedQueue;

// One thread running the tasks of many queues, in the order they became due. Its thread
// holds it, so that the last queue may be deleted from a task of its own thread.
class Runner {
public:
    // Called on any thread: the thread ends once no task is ready.
    void stop() {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
    }

    // Called on any thread.
    void post(SharedQueue* queue, absl::AnyInvocable<void() &&> task) {
        bool wake = false;
        {
            const std::lock_guard lock(m_mutex);
            wake = m_ready.empty() && !m_running;
            m_ready.push_back({queue, std::move(task)});
        }
        if (wake) {
            m_wake.notify_one();
        }
    }

    // Called on any thread.
    void postAt(SharedQueue* queue, Clock::time_point due, absl::AnyInvocable<void() &&> task) {
        bool wake = false;
        {
            const std::lock_guard lock(m_mutex);
            // The thread sleeps until the earliest due task; only an earlier one wakes it.
            wake = !m_running && m_ready.empty() &&
                   (m_delayed.empty() || due < m_delayed.begin()->first);
            m_delayed.emplace(due, Entry{queue, std::move(task)});
        }
        if (wake) {
            m_wake.notify_one();
        }
    }

    // Called on any thread but the queue's own, once. On return no task of `queue` runs or
    // will run; its pending tasks are destroyed here, outside the lock, since destroying
    // one may post to another queue.
    void remove(SharedQueue* queue) {
        std::vector<absl::AnyInvocable<void() &&>> dropped;
        {
            std::unique_lock lock(m_mutex);
            if (std::this_thread::get_id() != m_threadId) {
                m_idle.wait(lock, [&] { return m_running != queue; });
            }
            std::erase_if(m_ready, [&](Entry& entry) {
                if (entry.queue != queue) {
                    return false;
                }
                dropped.push_back(std::move(entry.task));
                return true;
            });
            for (auto it = m_delayed.begin(); it != m_delayed.end();) {
                if (it->second.queue == queue) {
                    dropped.push_back(std::move(it->second.task));
                    it = m_delayed.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

private:
    struct Entry {
        SharedQueue* queue;
        absl::AnyInvocable<void() &&> task;
    };

public:
    void run();

private:
    std::thread::id m_threadId;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;  // a task finished: a queue being deleted may go
    std::deque<Entry> m_ready;
    std::multimap<Clock::time_point, Entry> m_delayed;  // equal times keep their order
    SharedQueue* m_running = nullptr;
    bool m_stopping = false;
};

// The runner's thread, stopped when the factory and its last queue are gone.
class RunnerThread {
public:
    explicit RunnerThread(const std::string& name)
        : m_runner(std::make_shared<Runner>()), m_thread([runner = m_runner] { runner->run(); }) {
        pthread_setname_np(m_thread.native_handle(), name.substr(0, 15).c_str());
    }
    RunnerThread(const RunnerThread&) = delete;
    RunnerThread& operator=(const RunnerThread&) = delete;

    ~RunnerThread() {
        m_runner->stop();
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();  // the last queue went from one of its own tasks
        } else {
            m_thread.join();
        }
    }

    Runner& runner() { return *m_runner; }

private:
    std::shared_ptr<Runner> m_runner;
    std::thread m_thread;
};

class SharedQueue : public webrtc::TaskQueueBase {
public:
    explicit SharedQueue(std::shared_ptr<RunnerThread> thread) : m_thread(std::move(thread)) {}

    void Delete() override {
        m_thread->runner().remove(this);
        delete this;
    }

    void PostTask(absl::AnyInvocable<void() &&> task) override {
        m_thread->runner().post(this, std::move(task));
    }

    void PostDelayedTask(absl::AnyInvocable<void() &&> task, webrtc::TimeDelta delay) override {
        PostDelayedHighPrecisionTask(std::move(task), delay);
    }

    void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task,
                                      webrtc::TimeDelta delay) override {
        // Bounded: an infinite delay would overflow the clock.
        constexpr int64_t kDayUs = int64_t(86400) * 1000 * 1000;
        const auto due = Clock::now() + std::chrono::microseconds(std::clamp<int64_t>(
                                            delay.IsFinite() ? delay.us() : kDayUs, 0, kDayUs));
        m_thread->runner().postAt(this, due, std::move(task));
    }

    // Called on the runner's thread.
    void runTask(absl::AnyInvocable<void() &&> task) {
        const CurrentTaskQueueSetter current(this);
        std::move(task)();
        // Destroyed while still current: a task's captures may check where they go.
        task = nullptr;
    }

private:
    ~SharedQueue() override = default;

    std::shared_ptr<RunnerThread> m_thread;
};

void Runner::run() {
    std::unique_lock lock(m_mutex);
    m_threadId = std::this_thread::get_id();
    while (true) {
        const auto now = Clock::now();
        for (auto it = m_delayed.begin(); it != m_delayed.end() && it->first <= now;) {
            m_ready.push_back(std::move(it->second));
            it = m_delayed.erase(it);
        }
        if (m_ready.empty()) {
            if (m_stopping) {
                return;
            }
            if (m_delayed.empty()) {
                m_wake.wait(lock);
            } else {
                // A copy: the task may be dropped while the thread sleeps, and the wait
                // reads its time again when it wakes.
                const Clock::time_point due = m_delayed.begin()->first;
                m_wake.wait_until(lock, due);
            }
            continue;
        }
        Entry entry = std::move(m_ready.front());
        m_ready.pop_front();
        m_running = entry.queue;
        lock.unlock();
        entry.queue->runTask(std::move(entry.task));
        lock.lock();
        m_running = nullptr;
        m_idle.notify_all();
    }
}

// Names as libwebrtc (this build) gives them to the queues that work at the audio rate.
constexpr std::array kAudioRateQueues = {
    std::string_view("AudioEncoder"),         // each connection's Opus encoder
    std::string_view("rtp_send_controller"),  // each connection's congestion control
    std::string_view("TaskQueuePacedSender"),
    std::string_view("TestAudioDeviceModuleImpl"),  // the generated microphone and output
    std::string_view("AudioDeviceBufferTimer"),
    std::string_view("rtc_event_log"),
};

// libwebrtc's own factory runs its queues with real-time scheduling when it may (as root),
// whatever priority is asked for; the queues kept apart get a runner of their own instead.
class SharedTaskQueueFactory : public webrtc::TaskQueueFactory {
public:
    SharedTaskQueueFactory() : m_audio(std::make_shared<RunnerThread>("talvoro-audio")) {}

    // Called on any thread.
    std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(
        absl::string_view name, Priority /*priority*/) const override {
        if (sharesAudioThread(std::string_view(name.data(), name.size()))) {
            return std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>(
                new SharedQueue(m_audio));
        }
        return std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>(
            new SharedQueue(std::make_shared<RunnerThread>(std::string(name.data(), name.size()))));
    }

private:
    std::shared_ptr<RunnerThread> m_audio;
};

}  // namespace

bool sharesAudioThread(std::string_view queueName) {
    return std::ranges::find(kAudioRateQueues, queueName) != kAudioRateQueues.end();
}

std::unique_ptr<webrtc::TaskQueueFactory> createSharedTaskQueueFactory() {
    return std::make_unique<SharedTaskQueueFactory>();
}

}  // namespace talvoro::rtc::lw
