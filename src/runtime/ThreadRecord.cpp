#include "runtime/ThreadRecord.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace tavi {

namespace {
std::atomic<uint64_t> nextSerial{1};
}

// Owns the calling thread's record and runs its exit hooks when the thread's
// thread_local storage is destroyed.
class ThreadRecordHolder {
  public:
    ThreadRecordHolder() : record(std::make_shared<ThreadRecord>(nextSerial.fetch_add(1))) {}
    ~ThreadRecordHolder() { record->runExitHooks(); }
    std::shared_ptr<ThreadRecord> record;
};

namespace {
// The first thread to ask is the main thread: the process asks from main()
// before it starts other threads.
struct MainThreadClaim {
    MainThreadClaim() { ThreadRecord::current(); }
} mainThreadClaim;
}  // namespace

std::shared_ptr<ThreadRecord> ThreadRecord::current() {
    thread_local ThreadRecordHolder holder;
    return holder.record;
}

std::string ThreadRecord::currentName() {
    return current()->name();
}

ThreadRecord::ThreadRecord(uint64_t serial) : serial_(serial) {}

ThreadRecord::~ThreadRecord() = default;

std::string ThreadRecord::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void ThreadRecord::setName(const std::string& name) {
    if (name.empty()) return;
    {
        std::lock_guard lock(mutex_);
        name_ = name;
    }
    // The main thread's kernel name is the process's (ps, pgrep, top show it), so it keeps
    // the program's.
    if (current().get() == this && gettid() != getpid()) {
        // The kernel keeps at most 15 bytes of a thread's name.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    }
}

bool ThreadRecord::alive() const {
    std::lock_guard lock(mutex_);
    return alive_;
}

void ThreadRecord::addExitHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    exitHooks_.push_back(std::move(hook));
}

void ThreadRecord::runExitHooks() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(mutex_);
        alive_ = false;
        hooks.swap(exitHooks_);
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

}  // namespace tavi
