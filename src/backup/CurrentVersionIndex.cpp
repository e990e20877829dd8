#include "backup/CurrentVersionIndex.h"


#include "foundation/SQLiteDatabase.h"

namespace tavi {

CurrentVersionIndex::CurrentVersionIndex(SQLiteDatabase& manifest) {
    // The ids with a version come sorted from the key of `patches`, the files
    // in id order, so one pass over both pairs them up.
    struct Newest {
        int64_t fileId;
        uint32_t backupTime;
    };
    std::vector<Newest> withVersion;
    auto ids = manifest.executeQuery(
        "SELECT file_id, MAX(backuptime) FROM main.patches GROUP BY file_id ORDER BY file_id");
    while (ids.nextRow()) {
        withVersion.push_back(
            {ids.longLongForIndex(0), static_cast<uint32_t>(ids.longLongForIndex(1))});
    }
    ids.finalize();

    entries_.reserve(withVersion.size());
    auto files = manifest.executeQuery("SELECT rowid, filename FROM main.files ORDER BY rowid");
    size_t next = 0;
    while (next < withVersion.size() && files.nextRow()) {
        const int64_t id = files.longLongForIndex(0);
        while (next < withVersion.size() && withVersion[next].fileId < id) ++next;
        if (next < withVersion.size() && withVersion[next].fileId == id) {
            add(files.stringForIndex(1).value_or(""), withVersion[next].backupTime);
        }
    }
    matched_.assign(entries_.size(), false);
    buildTable();
}

uint64_t CurrentVersionIndex::hashOf(std::string_view name) {
    return std::hash<std::string_view>{}(name);
}

std::string_view CurrentVersionIndex::nameOf(const Entry& entry) const {
    return std::string_view(names_).substr(entry.offset, entry.length);
}

void CurrentVersionIndex::add(std::string_view name, uint32_t newestBackupTime) {
    entries_.push_back(
        {hashOf(name), names_.size(), static_cast<uint32_t>(name.size()), newestBackupTime});
    names_.append(name);
}

// Open addressing with linear probing, at most half full.
void CurrentVersionIndex::buildTable() {
    uint64_t capacity = 16;
    while (capacity < 2 * entries_.size()) capacity *= 2;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
        uint64_t slot = entries_[i].hash & mask_;
        while (slots_[slot] != 0) slot = (slot + 1) & mask_;
        slots_[slot] = static_cast<uint32_t>(i + 1);
    }
}

std::optional<size_t> CurrentVersionIndex::find(std::string_view name) const {
    const uint64_t hash = hashOf(name);
    for (uint64_t slot = hash & mask_; slots_[slot] != 0; slot = (slot + 1) & mask_) {
        const size_t index = slots_[slot] - 1;
        if (entries_[index].hash == hash && nameOf(entries_[index]) == name) return index;
    }
    return std::nullopt;
}

void CurrentVersionIndex::setMatched(size_t entry, bool matched) {
    matched_[entry] = matched;
}

void CurrentVersionIndex::forEachUnmatched(
    const std::function<void(std::string_view, uint32_t)>& fn) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!matched_[i]) fn(nameOf(entries_[i]), entries_[i].newestBackupTime);
    }
}

}  // namespace tavi
