/*
 * Tests performInThread and postNotificationInThread, which queue work on another thread's run
 * loop once that thread has called prepareForInterThreadMessages. Receiver starts a thread that
 * prepares, publishes its ThreadRecord and RunLoop, and then serves the loop. Its constructor
 * blocks until both are published, so a test can send at once. The tests cover per-sender
 * ordering, which thread the work runs on, the exception for unprepared or ended threads, and how
 * a thread is described.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "foundation/InterThreadMessaging.h"
#include "foundation/QVRException.h"
#include "foundation/ThreadUtilities.h"
#include "runtime/RunLoop.h"

namespace tavi {
namespace {

using Clock = RunLoop::Clock;

// A named thread that serves its run loop until told to stop (or for at most
// a minute, so a broken test cannot hang the run).
class Receiver {
  public:
    // ready lives on the constructor's stack and the thread captures it by reference. This holds
    // only because future.wait() keeps the constructor from returning before set_value.
    explicit Receiver(const std::string& name, bool prepare = true) {
        std::promise<void> ready;
        auto future = ready.get_future();
        thread_ = std::thread([this, name, prepare, &ready] {
            setThreadName(name);
            if (prepare) prepareForInterThreadMessages();
            record = ThreadRecord::current();
            loop_ = RunLoop::currentShared();
            ready.set_value();
            // The one-minute deadline also bounds each runOnce wait, so the loop checks stopping_
            // at least that often.
            auto deadline = Clock::now() + std::chrono::minutes(1);
            while (!stopping_ && Clock::now() < deadline) RunLoop::current().runOnce(deadline);
        });
        future.wait();
    }
    ~Receiver() { stop(); }

    // Queued after everything the caller sent before, so it runs last.
    void stop() {
        // After the first stop the thread is no longer joinable, so the destructor does nothing
        // when stop was already called.
        if (!thread_.joinable()) return;
        // The flag is set from inside the loop, after all earlier posted work. join therefore
        // returns only once that work has run.
        loop_->post([this] { stopping_ = true; });
        thread_.join();
    }

    std::shared_ptr<ThreadRecord> record;

  private:
    std::shared_ptr<RunLoop> loop_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST(InterThreadMessagingTest, MessagesFromSeveralThreadsArriveOnceEachInOrderPerSender) {
    constexpr int senders = 4, perSender = 200;
    // Only the receiving thread writes here. The main thread reads it after stop() has joined that
    // thread, which orders the accesses.
    std::map<int, std::vector<int>> received;  // touched on the receiver only
    std::atomic<int> wrongThread{0};
    Receiver receiver("receiver");
    std::thread([] { prepareForInterThreadMessages(); }).join();  // others prepare too
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&, s] {
            for (int i = 0; i < perSender; ++i) {
                // Four senders each queue 0 to 199. Senders interleave freely, but each one's
                // calls must keep their order.
                performInThread(receiver.record, [&, s, i] {
                    if (ThreadRecord::current() != receiver.record) ++wrongThread;
                    received[s].push_back(i);
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    receiver.stop();

    std::vector<int> expected(perSender);
    for (int i = 0; i < perSender; ++i) expected[i] = i;
    ASSERT_EQ(received.size(), size_t{senders});
    // Each sequence must be exactly 0 through 199: nothing lost, run twice or reordered.
    for (const auto& [sender, sequence] : received) EXPECT_EQ(sequence, expected) << sender;
    EXPECT_EQ(wrongThread, 0);
}

TEST(InterThreadMessagingTest, CallToTheCurrentThreadWaitsForItsRunLoop) {
    std::thread([] {
        prepareForInterThreadMessages();
        prepareForInterThreadMessages();  // a second time changes nothing
        int runs = 0;
        // A null target means the current thread. The call is queued and not run inline, so runs
        // stays 0 until the loop is served.
        performInThread(nullptr, [&] { ++runs; });
        EXPECT_EQ(runs, 0);
        // Serving the loop for 0.01 seconds runs the queued call.
        RunLoop::current().runFor(0.01);
        EXPECT_EQ(runs, 1);
        performInThread(nullptr, {});  // an empty call sends nothing
    }).join();
}

TEST(InterThreadMessagingTest, NotificationIsPostedOnTheTargetThread) {
    Receiver receiver("observer");
    std::shared_ptr<ThreadRecord> postedOn;
    std::string path;
    auto& center = NotificationCenter::defaultCenter();
    uint64_t token =
        center.addObserver("InterThreadTestNotification", nullptr, [&](const Notification& n) {
            postedOn = ThreadRecord::current();
            path = lookup(n.userInfo, "path").asString();
        });
    // The notification carries its name, a null object and a userInfo dict. The observer must run
    // on the receiving thread and see the "path" entry.
    postNotificationInThread(receiver.record,
                             {"InterThreadTestNotification", nullptr, {{"path", "/x"}}});
    receiver.stop();
    center.removeObserver(token);
    EXPECT_EQ(postedOn, receiver.record);
    EXPECT_EQ(path, "/x");
}

// The exact reason text the exception must carry, built from the thread's description.
std::string notPreparedReason(const ThreadRecord& thread) {
    return "Thread " + threadDescription(thread) +
           " is not prepared to receive inter-thread messages.  You must invoke "
           "+prepareForInterThreadMessages first.";
}

void expectNotPrepared(const std::shared_ptr<ThreadRecord>& thread) {
    // Form 0 sends a call and form 1 a notification. Each must throw QVRException with the name
    // and reason above, without running or delivering anything.
    for (int form = 0; form < 2; ++form) {
        try {
            if (form == 0) {
                performInThread(thread, [] { ADD_FAILURE() << "call ran"; });
            } else {
                postNotificationInThread(thread, {"Unused", nullptr, {}});
            }
            ADD_FAILURE() << "no exception for " << threadDescription(*thread);
        } catch (const QVRException& e) {
            EXPECT_EQ(e.name(), "NSInvalidArgumentException");
            EXPECT_EQ(e.reason(), notPreparedReason(*thread));
        }
    }
}

TEST(InterThreadMessagingTest, SendingToAnUnpreparedThreadNamesIt) {
    Receiver unprepared("send", false);
    expectNotPrepared(unprepared.record);
    std::string description = threadDescription(*unprepared.record);
    // The description starts with "<Thread: 0x" and ends with the name and the record's serial
    // number in braces.
    EXPECT_EQ(description.rfind("<Thread: 0x", 0), 0u) << description;
    EXPECT_NE(description.find(
                  ">{name = send, num = " + std::to_string(unprepared.record->serial()) + "}"),
              std::string::npos)
        << description;
    // An empty callable returns before the preparation check, so nothing is thrown.
    performInThread(unprepared.record, {});  // an empty call raises nothing
}

TEST(InterThreadMessagingTest, EndedThreadDropsItsPendingMessagesAndRefusesNewOnes) {
    // ready hands the thread's record back; go keeps the thread alive until the message has been
    // queued.
    std::promise<std::shared_ptr<ThreadRecord>> ready;
    std::promise<void> go;
    std::thread ending([&] {
        prepareForInterThreadMessages();
        ready.set_value(ThreadRecord::current());
        go.get_future().wait();  // ends without serving its run loop
    });
    auto record = ready.get_future().get();
    // After reset, only the queued call holds token. pending expiring therefore shows that the
    // call was destroyed when the thread ended, not kept.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> pending = token;
    bool ran = false;
    performInThread(record, [token, &ran] { ran = true; });
    token.reset();
    go.set_value();
    ending.join();

    // The queued call never ran, its captures were freed, the record reports the thread as gone,
    // and new sends throw like they do for an unprepared thread.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(pending.expired());
    EXPECT_FALSE(record->alive());
    expectNotPrepared(record);
}

TEST(InterThreadMessagingTest, UnnamedThreadIsDescribedWithoutAName) {
    std::shared_ptr<ThreadRecord> record;
    // This thread never calls setThreadName, so its description shows "(null)" as the name.
    std::thread([&] { record = ThreadRecord::current(); }).join();
    EXPECT_NE(threadDescription(*record).find("{name = (null), num = "), std::string::npos);
}

}  // namespace
}  // namespace tavi
