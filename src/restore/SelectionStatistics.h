#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/ThreadSafety.h"

namespace tavi {

class SQLiteManifest;

// The thread "stats", one for the restore window's life: it totals the files and bytes of the
// selection at the browsed epoch and tells the result as text ("Calculating Size", then "1.2 MB
// in 1,234 files selected", "Cancelled" or "Size unavailable").
//
// count() hands work over: it cancels the count in progress (a flag, and an interrupt of the SQL
// statement running on the thread's connection), waits until the thread is idle again, then
// gives it the new selection. The text goes to `show` on the "stats" thread, which must hand it
// on without waiting for anyone: count() may be waiting for the thread at that moment. A failed
// count leaves the thread alive and idle.
//
// count() and the destructor belong to one thread (the main thread); the manifest is shared with
// it (each thread has its own connection) and outlives this object.
class SelectionStatistics {
  public:
    struct Item {
        std::string path;
        bool folder = false;
        int64_t size = 0;  // of a file; a folder's comes from the manifest
    };
    // text, and whether it is a passing state (shown in grey).
    using Show = std::function<void(const std::string& text, bool passing)>;

    static constexpr char kCalculating[] = "Calculating Size";
    static constexpr char kCancelled[] = "Cancelled";
    static constexpr char kUnavailable[] = "Size unavailable";

    SelectionStatistics(SQLiteManifest& manifest, Show show);
    // Cancels the count and ends the thread.
    ~SelectionStatistics();
    SelectionStatistics(const SelectionStatistics&) = delete;
    SelectionStatistics& operator=(const SelectionStatistics&) = delete;

    void count(std::vector<Item> items, int64_t epoch) EXCLUDES(mutex_);
    void cancelCurrentFileStats() EXCLUDES(mutex_);

    // "1.2 MB in 1,234 files selected", "12 B in 1 file selected".
    static std::string totalText(int64_t bytes, int64_t files);

  private:
    enum class State { Idle, WorkWaiting, Counting };

    void run() EXCLUDES(mutex_);
    void total(const std::vector<Item>& items, int64_t epoch);
    void interrupt() REQUIRES(mutex_);

    SQLiteManifest& manifest_;
    const Show show_;

    Mutex mutex_;
    std::condition_variable changed_;
    State state_ GUARDED_BY(mutex_) = State::Idle;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::vector<Item> items_ GUARDED_BY(mutex_);
    int64_t epoch_ GUARDED_BY(mutex_) = 0;
    // The thread's serial, for interrupting its statement; 0 until it runs.
    uint64_t serial_ GUARDED_BY(mutex_) = 0;

    ANY_THREAD
    std::atomic<bool> cancel_{false};

    OWNING_THREAD_ONLY
    std::thread thread_;
};

}  // namespace tavi
