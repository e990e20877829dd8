#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavi {

class SQLiteDatabase;

// The names of the files that have a current version in manifest.db (a row
// in `patches`), with the backup time of each one's newest version, held in memory so that change detection can test a
// catalogued path against them, and list those no catalogued path matched,
// without a database lookup per file. About the name's length and 40 bytes
// more per name.
//
// Names are compared exactly; a hash only finds the candidates. Built and
// used by one thread.
class CurrentVersionIndex {
  public:
    // Reads the names, with the newest backup times manifest.db keeps beside
    // them, through `manifest`, the calling thread's connection (main
    // schema). Raises SQLiteException.
    explicit CurrentVersionIndex(SQLiteDatabase& manifest);

    size_t size() const { return entries_.size(); }
    // The entry of a name, if it has a current version.
    std::optional<size_t> find(std::string_view name) const;
    // Matched entries are left out of forEachUnmatched.
    void setMatched(size_t entry, bool matched);
    // Every unmatched name, with its newest version's backup time.
    void forEachUnmatched(
        const std::function<void(std::string_view, uint32_t newestBackupTime)>& fn) const;

  private:
    struct Entry {
        uint64_t hash;
        uint64_t offset;  // into names_
        uint32_t length;
        uint32_t newestBackupTime;
    };

    static uint64_t hashOf(std::string_view name);
    std::string_view nameOf(const Entry& entry) const;
    void reserveFor(SQLiteDatabase& manifest);
    void add(std::string_view name, uint32_t newestBackupTime);
    void buildTable();

    std::string names_;  // every name, one after the other
    std::vector<Entry> entries_;
    std::vector<bool> matched_;
    std::vector<uint32_t> slots_;  // entry index + 1; 0 is free
    uint64_t mask_ = 0;
};

}  // namespace tavi
