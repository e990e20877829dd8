#include "foundation/InterThreadMessaging.h"

#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>

#include "foundation/QVRException.h"
#include "runtime/RunLoop.h"

namespace tavi {

namespace {

// The run loops of the prepared threads, by thread serial.
class Registry {
  public:
    // Never destroyed: threads that end while the process exits still run their exit hook.
    static Registry& shared() {
        static Registry* registry = new Registry;
        return *registry;
    }

    void prepareCurrentThread() {
        auto thread = ThreadRecord::current();
        uint64_t serial = thread->serial();
        {
            std::lock_guard lock(mutex_);
            if (loops_.count(serial)) return;
            loops_.emplace(serial, RunLoop::currentShared());
        }
        // Runs as the thread ends, after its run loop has dropped what was
        // still queued.
        thread->addExitHook([this, serial] {
            std::lock_guard lock(mutex_);
            loops_.erase(serial);
        });
    }

    std::shared_ptr<RunLoop> loopOf(const ThreadRecord& thread) {
        std::lock_guard lock(mutex_);
        auto it = loops_.find(thread.serial());
        return it == loops_.end() ? nullptr : it->second;
    }

  private:
    std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<RunLoop>> loops_;
};

[[noreturn]] void throwNotPrepared(const ThreadRecord& thread) {
    throw QVRException("NSInvalidArgumentException",
                       "Thread " + threadDescription(thread) +
                           " is not prepared to receive inter-thread messages.  You must invoke "
                           "+prepareForInterThreadMessages first.");
}

}  // namespace

void prepareForInterThreadMessages() {
    Registry::shared().prepareCurrentThread();
}

void performInThread(const std::shared_ptr<ThreadRecord>& thread, std::function<void()> call) {
    if (!call) return;
    auto target = thread ? thread : ThreadRecord::current();
    auto loop = Registry::shared().loopOf(*target);
    // A loop that refuses the call belongs to a thread that is ending.
    if (!loop || !loop->post(std::move(call))) throwNotPrepared(*target);
}

void postNotificationInThread(const std::shared_ptr<ThreadRecord>& thread, Notification n) {
    performInThread(thread, [n = std::move(n)] { NotificationCenter::defaultCenter().post(n); });
}

std::string threadDescription(const ThreadRecord& thread) {
    std::string name = thread.name();
    char head[64];
    std::snprintf(head, sizeof head, "<Thread: %p>{name = ", static_cast<const void*>(&thread));
    char tail[48];
    std::snprintf(tail, sizeof tail, ", num = %" PRIu64 "}", thread.serial());
    return head + (name.empty() ? std::string("(null)") : name) + tail;
}

}  // namespace tavi
