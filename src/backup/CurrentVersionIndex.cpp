#include "backup/CurrentVersionIndex.h"

#include "foundation/SQLiteDatabase.h"

namespace tavi {

namespace {

// Only the files with a version in patches have a newest backup time.
constexpr char kCurrentFiles[] = " FROM main.files WHERE newest_backuptime IS NOT NULL";

}  // namespace

CurrentVersionIndex::CurrentVersionIndex(SQLiteDatabase& manifest) {
    reserveFor(manifest);
    auto files =
        manifest.executeQuery(std::string("SELECT filename, newest_backuptime") + kCurrentFiles);
    while (files.nextRow()) {
        add(files.stringForIndex(0).value_or(""), static_cast<uint32_t>(files.longLongForIndex(1)));
    }
    matched_.assign(entries_.size(), false);
    buildTable();
}

// The pool is filled once, without the copy at each doubling that growing it
// costs: at a million names that copying took longer than this extra pass.
void CurrentVersionIndex::reserveFor(SQLiteDatabase& manifest) {
    auto totals = manifest.executeQuery(
        std::string("SELECT count(*), SUM(length(CAST(filename AS BLOB)))") + kCurrentFiles);
    if (!totals.nextRow()) return;
    entries_.reserve(static_cast<size_t>(totals.longLongForIndex(0)));
    names_.reserve(static_cast<size_t>(totals.longLongForIndex(1)));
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
