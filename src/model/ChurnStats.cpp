/*
 * Tracks which sources hold each found path, plus three running totals: index 0 for the union, 1
 * and 2 for the sources. addFile and removeFile keep the map and the totals in step, and only the
 * totals take the lock.
 */
#include "model/ChurnStats.h"

namespace tavi {

namespace {

bool isSource(int source) {
    return source == ChurnStats::kSourceTree || source == ChurnStats::kSourceSets;
}

}  // namespace

int ChurnStats::indexForSource(int source) {
    return isSource(source) ? source : 0;
}

bool ChurnStats::addFile(const std::string& path, int64_t size, int source) {
    if (!isSource(source)) return false;
    // A new path counts once in the union at the size given now, and later adds reuse that size:
    // 100 bytes from one source and then 200 from the other counts 100 for both.
    auto [it, inserted] = allFound_.try_emplace(path, size);
    if (inserted) addFileOfSize(it->second.size(), 0);
    if (!it->second.addToSource(source)) return false;
    addFileOfSize(it->second.size(), source);
    return true;
}

bool ChurnStats::removeFile(const std::string& path, int source) {
    auto it = allFound_.find(path);
    if (it == allFound_.end() || !it->second.belongsToSource(source)) return false;
    const int64_t size = it->second.size();
    if (it->second.removeFromSource(source)) removeFileOfSize(size, source);
    // Once no source holds the path it leaves the union, so a later add counts it there afresh.
    if (!it->second.belongsToAnySource()) {
        removeFileOfSize(size, 0);
        allFound_.erase(it);
    }
    return true;
}

void ChurnStats::reset() {
    std::lock_guard guard(lock_);
    allFound_.clear();
    for (int i = 0; i < 3; ++i) count_[i] = size_[i] = 0;
}

std::optional<int64_t> ChurnStats::recordedSize(const std::string& path) const {
    auto it = allFound_.find(path);
    if (it == allFound_.end()) return std::nullopt;
    return it->second.size();
}

std::vector<std::string> ChurnStats::allFoundKeys() const {
    std::vector<std::string> keys;
    keys.reserve(allFound_.size());
    for (const auto& entry : allFound_) keys.push_back(entry.first);
    return keys;
}

// An unknown source lands on the union index.
void ChurnStats::addFileOfSize(int64_t size, int source) {
    const int index = indexForSource(source);
    std::lock_guard guard(lock_);
    count_[index] += 1;
    size_[index] += size;
}

void ChurnStats::removeFileOfSize(int64_t size, int source) {
    const int index = indexForSource(source);
    std::lock_guard guard(lock_);
    count_[index] -= 1;
    size_[index] -= size;
}

void ChurnStats::copyCount(int64_t& count, int64_t& size, int source) const {
    const int index = indexForSource(source);
    std::lock_guard guard(lock_);
    count = count_[index];
    size = size_[index];
}

}  // namespace tavi
