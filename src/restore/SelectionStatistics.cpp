/*
 * A worker thread takes a selection, totals it and reports text through show_; count() on the main
 * thread hands work in and the destructor stops it. The state under mutex_, signalled by changed_,
 * orders the handover: count() cancels, waits out Counting, then sets WorkWaiting for run() to
 * take. Cancelling sets cancel_, which is checked between items, and interrupts the running SQL
 * statement.
 */
#include "restore/SelectionStatistics.h"

#include <sqlite3.h>

#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"
#include "foundation/StringAdditions.h"
#include "foundation/ThreadUtilities.h"
#include "model/SQLiteManifest.h"
#include "runtime/ThreadRecord.h"

namespace tavi {

SelectionStatistics::SelectionStatistics(SQLiteManifest& manifest, Show show)
    : manifest_(manifest), show_(std::move(show)) {
    thread_ = std::thread([this] { run(); });
}

SelectionStatistics::~SelectionStatistics() {
    {
        MutexLock lock(mutex_);
        // run() sees stopping_ only while it waits, so cancel_ and the interrupt end any count in
        // progress first and let it get back to waiting.
        stopping_ = true;
        cancel_ = true;
        interrupt();
    }
    changed_.notify_all();
    thread_.join();
}

std::string SelectionStatistics::totalText(int64_t bytes, int64_t files) {
    return stringForHumanSizeWithBytes(static_cast<uint64_t>(bytes)) + " in " +
           stringForLongLongWithCommas(files) + (files == 1 ? " file selected" : " files selected");
}

void SelectionStatistics::interrupt() {
    // Interrupting only while Counting keeps an interrupt off the connection when no statement of
    // a count is running; serial_ is 0 until the thread has recorded itself.
    if (serial_ != 0 && state_ == State::Counting) manifest_.db().cancelInThread(serial_);
}

void SelectionStatistics::cancelCurrentFileStats() {
    MutexLock lock(mutex_);
    cancel_ = true;
    interrupt();
}

void SelectionStatistics::count(std::vector<Item> items, int64_t epoch) {
    cancelCurrentFileStats();
    {
        MutexLock lock(mutex_);
        // Work not picked up yet is simply replaced.
        lock.wait(changed_,
                  [this]() NO_THREAD_SAFETY_ANALYSIS { return state_ != State::Counting; });
        items_ = std::move(items);
        epoch_ = epoch;
        state_ = State::WorkWaiting;
    }
    changed_.notify_all();
}

void SelectionStatistics::run() {
    setThreadName("stats");
    {
        MutexLock lock(mutex_);
        serial_ = ThreadRecord::current()->serial();
    }
    for (;;) {
        std::vector<Item> items;
        int64_t epoch = 0;
        {
            MutexLock lock(mutex_);
            lock.wait(changed_, [this]() NO_THREAD_SAFETY_ANALYSIS {
                return stopping_ || state_ == State::WorkWaiting;
            });
            if (stopping_) return;
            items = std::move(items_);
            epoch = epoch_;
            state_ = State::Counting;
            // Cleared on pick-up, so the cancel that count() issued against the previous selection
            // does not stop this one.
            cancel_ = false;
        }
        total(items, epoch);
        {
            MutexLock lock(mutex_);
            state_ = State::Idle;
        }
        changed_.notify_all();
    }
}

void SelectionStatistics::total(const std::vector<Item>& items, int64_t epoch) {
    show_(kCalculating, true);
    int64_t bytes = 0;
    int32_t files = 0;
    bool failed = false;
    for (const Item& item : items) {
        try {
            if (item.folder) {
                manifest_.totalSizeAndFileCount(bytes, files, item.path, epoch);
            } else {
                files += 1;
                bytes += item.size;
            }
        } catch (const SQLiteException& e) {
            // An interrupt is how a count is cancelled; anything else ends this count only.
            if (e.code() != SQLITE_INTERRUPT) {
                QVRLogError("Could not total %s: %s (%d)", QVRLogName(item.path).c_str(), e.what(),
                            e.code());
                failed = true;
            }
        }
        // A cancel is noticed between items: a file item is never interrupted, while a folder
        // query ends early through SQLITE_INTERRUPT.
        if (cancel_ || failed) break;
    }
    // Cancel wins over failure. For example, an error on the second of three items shows Size
    // unavailable, with no partial total.
    show_(cancel_ ? kCancelled : failed ? kUnavailable : totalText(bytes, files), false);
}

}  // namespace tavi
