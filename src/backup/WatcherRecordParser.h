#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/WatcherEvent.h"

namespace tavi {

// Whether any element of `prefixes` holds `path`, judged on whole path components: "/private"
// holds "/private/var" but not "/privateer". A plain string prefix would let an excluded folder
// hide its siblings' changes.
bool arrayHasStringPrefixingString(const std::vector<std::string>& prefixes,
                                   std::string_view path);

// Turns a buffer of packed event records (platform/fsevents/FileSystemEventRecord.h) into the
// watcher's events and filters them:
// - a type below -1, or above 10 and not 999, is logged ("Unknown filesystem event: %x") and
//   its record skipped;
// - a record takes at most 14 arguments: kind 1 sets `src`, kind 2 sets `src` when it is still
//   unset and `dst` otherwise, kind 10 notes the mode (a later one replaces an earlier one),
//   other kinds are skipped by their length; the terminator 0xB33F ends the record;
// - a record that has not ended after 14 arguments is skipped up to its terminator;
// - 999 passes unless it names the one folder whose events were lost (`src`) and that folder
//   lies neither above nor below an include prefix; any other event needs the mode of a
//   regular file or a folder (of any kind with Kinds::All), and passes when `src`, or failing
//   that `dst`, lies under an include prefix and under no exclude prefix.
// Every length is checked against the buffer: a record cut short ends the buffer (logged) and
// nothing of it passes. No file-system access. Used by one thread at a time.
class WatcherRecordParser {
  public:
    static constexpr int kMaxArguments = 14;
    enum class Kinds { FilesAndFolders, All };

    WatcherRecordParser(std::vector<std::string> include, std::vector<std::string> exclude,
                        Kinds kinds = Kinds::FilesAndFolders);

    // Calls `pass` with each event that passes, in the order of the records.
    void parse(const uint8_t* data, size_t size,
               const std::function<void(WatcherEvent)>& pass) const;

  private:
    bool passesFilter(const std::optional<std::string>& path) const;
    bool concernsIncluded(const std::optional<std::string>& lostAbout) const;

    std::vector<std::string> include_;
    std::vector<std::string> exclude_;
    Kinds kinds_;
};

}  // namespace tavi
