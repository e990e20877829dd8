/*
 * Keeps per-file change-generation tables. A process-wide registry keyed by file identity hands
 * out shared tables, and each table maps rows to stamps drawn from one atomic counter.
 */
#include "model/ChangeGenerations.h"

#include <atomic>
#include <map>

#include "foundation/FileIdentity.h"

namespace tavi {

namespace {

struct Tables {
    Mutex mutex;
    std::map<FileIdentity, std::weak_ptr<ChangeGenerations>> byFile GUARDED_BY(mutex);
};

Tables& tables() {
    // A function-local static, built on first use; the language makes that first construction
    // thread-safe.
    static Tables instance;
    return instance;
}

std::atomic<uint64_t> lastStamp{0};

}  // namespace

std::shared_ptr<ChangeGenerations> ChangeGenerations::forFile(const std::string& path) {
    const FileIdentity file = FileIdentity::of(path);
    // A path that names no file gets a fresh table that is not shared and cannot be looked up.
    if (!file.exists()) return std::make_shared<ChangeGenerations>();
    Tables& shared = tables();
    MutexLock guard(shared.mutex);
    // Drops entries whose tables all holders have released, so the registry does not keep growing
    // with closed files.
    std::erase_if(shared.byFile, [](const auto& item) { return item.second.expired(); });
    std::weak_ptr<ChangeGenerations>& entry = shared.byFile[file];
    std::shared_ptr<ChangeGenerations> table = entry.lock();
    if (!table) {
        table = std::make_shared<ChangeGenerations>();
        entry = table;
    }
    return table;
}

uint64_t ChangeGenerations::of(int64_t row) const {
    MutexLock guard(mutex_);
    const auto found = stamps_.find(row);
    return found == stamps_.end() ? 0 : found->second;
}

void ChangeGenerations::stamp(int64_t row) {
    MutexLock guard(mutex_);
    // Because of the pre-increment the first stamp is 1, so no stamp equals the 0 that of()
    // returns for a row without an entry.
    stamps_[row] = ++lastStamp;
}

void ChangeGenerations::forget(int64_t row) {
    MutexLock guard(mutex_);
    stamps_.erase(row);
}

void ChangeGenerations::forgetAll() {
    MutexLock guard(mutex_);
    stamps_.clear();
}

std::vector<int64_t> ChangeGenerations::rows() const {
    MutexLock guard(mutex_);
    std::vector<int64_t> rows;
    rows.reserve(stamps_.size());
    for (const auto& [row, stamp] : stamps_) rows.push_back(row);
    return rows;
}

}  // namespace tavi
