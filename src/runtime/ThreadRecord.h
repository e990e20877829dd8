#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavi {

// What the process knows about one thread: a serial that is never reused
// (unlike thread ids), the thread's name, and hooks that run as it ends.
// Every thread gets its record on first use of current().
class ThreadRecord {
  public:
    static std::shared_ptr<ThreadRecord> current();
    // Name of the calling thread, or "" when it has none.
    static std::string currentName();

    uint64_t serial() const { return serial_; }
    std::string name() const;
    // An empty name is ignored, so an earlier name stays. The kernel gets the name too
    // (/proc, debuggers), except the main thread's, which names the process.
    void setName(const std::string& name);
    bool isMainThread() const { return serial_ == 1; }
    // False once the thread has begun to exit.
    bool alive() const;

    // Runs on the thread itself as it exits, newest hook first.
    void addExitHook(std::function<void()> hook);

    explicit ThreadRecord(uint64_t serial);
    ~ThreadRecord();
    ThreadRecord(const ThreadRecord&) = delete;
    ThreadRecord& operator=(const ThreadRecord&) = delete;

  private:
    friend class ThreadRecordHolder;
    void runExitHooks();

    const uint64_t serial_;
    mutable std::mutex mutex_;
    std::string name_;
    bool alive_ = true;
    std::vector<std::function<void()>> exitHooks_;
};

}  // namespace tavi
