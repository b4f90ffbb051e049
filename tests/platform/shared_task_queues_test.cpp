// The task queues that libwebrtc's connections run on: queues sharing one thread must keep
// each queue's order and identity, delete without deadlocking, and never run real-time.
#include <QtTest>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtc/libwebrtc/shared_task_queues.h"

using namespace std::chrono_literals;
using Queue = std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>;
using Priority = webrtc::TaskQueueFactory::Priority;

namespace {

constexpr auto kLimit = 20s;

// Where and how a task ran.
struct Ran {
    std::thread::id thread;
    bool current = false;
    int policy = -1;
};

Ran runOn(webrtc::TaskQueueBase& queue) {
    std::promise<Ran> ran;
    auto future = ran.get_future();
    queue.PostTask([&queue, &ran] {
        ran.set_value({std::this_thread::get_id(), queue.IsCurrent(), sched_getscheduler(0)});
    });
    if (future.wait_for(kLimit) != std::future_status::ready) {
        qFatal("a task did not run");
    }
    return future.get();
}

// Sets its flag when the task holding it is destroyed.
struct Witness {
    explicit Witness(std::shared_ptr<std::atomic<bool>> destroyed)
        : m_destroyed(std::move(destroyed)) {}
    Witness(Witness&&) = default;
    ~Witness() {
        if (m_destroyed) {
            *m_destroyed = true;
        }
    }
    std::shared_ptr<std::atomic<bool>> m_destroyed;
};

}  // namespace

class SharedTaskQueuesTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void queuesShareByName_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("shared");
        QTest::addColumn<int>("priority");
        QTest::newRow("two connections' encoders")
            << "AudioEncoder"
            << "AudioEncoder" << true << int(Priority::NORMAL);
        QTest::newRow("encoder and pacer, high")
            << "AudioEncoder"
            << "TaskQueuePacedSender" << true << int(Priority::HIGH);
        QTest::newRow("audio device and send controller")
            << "TestAudioDeviceModuleImpl"
            << "rtp_send_controller" << true << int(Priority::HIGH);
        QTest::newRow("video encoder apart") << "AudioEncoder"
                                             << "EncoderQueue" << false << int(Priority::NORMAL);
        QTest::newRow("video decoder apart, high")
            << "AudioEncoder"
            << "DecodingQueue" << false << int(Priority::HIGH);
        QTest::newRow("two video encoders apart")
            << "EncoderQueue"
            << "EncoderQueue" << false << int(Priority::NORMAL);
        QTest::newRow("unknown name apart") << "AudioEncoder"
                                            << "SomethingNew" << false << int(Priority::LOW);
    }

    void queuesShareByName() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, shared);
        QFETCH(int, priority);
        auto factory = talvoro::rtc::lw::createSharedTaskQueueFactory();
        Queue a = factory->CreateTaskQueue(first.toStdString(), Priority(priority));
        Queue b = factory->CreateTaskQueue(second.toStdString(), Priority(priority));
        const Ran onA = runOn(*a);
        const Ran onB = runOn(*b);
        QVERIFY(onA.current);
        QVERIFY(onB.current);
        QCOMPARE(onA.thread == onB.thread, shared);
        QVERIFY(onA.thread != std::this_thread::get_id());
        // As root, a high priority would otherwise be real-time scheduling.
        QCOMPARE(onA.policy, SCHED_OTHER);
        QCOMPARE(onB.policy, SCHED_OTHER);
    }

    // Each queue keeps its own order while the thread interleaves them; delayed tasks run
    // by when they are due, after what is ready now.
    void orderIsKeptPerQueueAndByDueTime() {
        auto factory = talvoro::rtc::lw::createSharedTaskQueueFactory();
        Queue a = factory->CreateTaskQueue("AudioEncoder", Priority::NORMAL);
        Queue b = factory->CreateTaskQueue("AudioEncoder", Priority::NORMAL);
        std::mutex mutex;
        std::vector<std::string> order;
        auto note = [&](std::string what) {
            return [&, what] {
                const std::lock_guard lock(mutex);
                order.push_back(what);
            };
        };
        std::promise<void> done;
        a->PostDelayedTask(note("a late"), webrtc::TimeDelta::Millis(200));
        b->PostDelayedHighPrecisionTask(note("b soon"), webrtc::TimeDelta::Millis(20));
        for (int i = 0; i < 50; ++i) {
            a->PostTask(note("a" + std::to_string(i)));
            b->PostTask(note("b" + std::to_string(i)));
        }
        a->PostDelayedTask([&] { done.set_value(); }, webrtc::TimeDelta::Millis(250));
        QVERIFY(done.get_future().wait_for(kLimit) == std::future_status::ready);
        const std::lock_guard lock(mutex);
        QCOMPARE(order.size(), size_t(102));
        QCOMPARE(order[100], "b soon");
        QCOMPARE(order[101], "a late");
        int nextA = 0;
        int nextB = 0;
        for (size_t i = 0; i < 100; ++i) {
            if (order[i][0] == 'a') {
                QCOMPARE(order[i], "a" + std::to_string(nextA++));
            } else {
                QCOMPARE(order[i], "b" + std::to_string(nextB++));
            }
        }
    }

    // libwebrtc deletes a connection's encoder queue from its worker thread while a task of
    // that queue may be running: the deletion waits for it.
    void deletingWaitsForTheRunningTask() {
        auto factory = talvoro::rtc::lw::createSharedTaskQueueFactory();
        Queue queue = factory->CreateTaskQueue("AudioEncoder", Priority::NORMAL);
        std::promise<void> started;
        std::promise<void> release;
        std::atomic<bool> finished = false;
        queue->PostTask([&] {
            started.set_value();
            release.get_future().wait();
            std::this_thread::sleep_for(20ms);  // widens the window a wrong Delete returns in
            finished = true;
        });
        QVERIFY(started.get_future().wait_for(kLimit) == std::future_status::ready);
        std::atomic<bool> finishedWhenDeleted = false;
        std::thread deleter([&] {
            queue.reset();
            finishedWhenDeleted = finished.load();
        });
        release.set_value();
        deleter.join();
        QVERIFY(finishedWhenDeleted);
    }

    // A task of one queue deletes another queue of the same thread (libwebrtc does this when
    // one object on a queue owns another's): it must not wait for itself, and the deleted
    // queue's pending tasks are destroyed unrun.
    void deletingFromATaskOfTheSameThread() {
        auto factory = talvoro::rtc::lw::createSharedTaskQueueFactory();
        Queue owner = factory->CreateTaskQueue("AudioEncoder", Priority::NORMAL);
        Queue owned = factory->CreateTaskQueue("TaskQueuePacedSender", Priority::HIGH);
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        std::atomic<bool> ran = false;
        owned->PostDelayedTask([&ran, witness = Witness(destroyed)] { ran = true; },
                               webrtc::TimeDelta::Millis(100));
        std::promise<void> done;
        owner->PostTask([&] {
            owned.reset();
            done.set_value();
        });
        QVERIFY(done.get_future().wait_for(kLimit) == std::future_status::ready);
        QVERIFY(*destroyed);
        // The owner's queue still runs, past when the deleted task was due.
        std::promise<void> later;
        owner->PostDelayedTask([&] { later.set_value(); }, webrtc::TimeDelta::Millis(150));
        QVERIFY(later.get_future().wait_for(kLimit) == std::future_status::ready);
        QVERIFY(!ran);
    }

    // The peer connection factory goes before the queues its objects still hold; the
    // thread stays until the last of them is deleted.
    void queuesOutliveTheirFactory() {
        auto factory = talvoro::rtc::lw::createSharedTaskQueueFactory();
        Queue queue = factory->CreateTaskQueue("AudioEncoder", Priority::NORMAL);
        factory.reset();
        QVERIFY(runOn(*queue).current);
        std::promise<void> done;
        queue->PostDelayedTask([&] { done.set_value(); }, webrtc::TimeDelta::Millis(10));
        QVERIFY(done.get_future().wait_for(kLimit) == std::future_status::ready);
        queue.reset();
    }
};

QTEST_GUILESS_MAIN(SharedTaskQueuesTest)
#include "shared_task_queues_test.moc"
