#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/fsevents/FileSystemEventRecord.h"

namespace tavi {

// One file-system change that the watcher passes on. `type` is the record's type: 1 a deletion,
// 3 a rename (`src` the old path, `dst` the new one), 999 lost events, any other accepted type a
// change of the item.
struct WatcherEvent {
    int32_t type = kFileSystemEventsDropped;
    bool is_dir = false;
    std::optional<std::string> src;
    std::optional<std::string> dst;

    bool operator==(const WatcherEvent&) const = default;
};

}  // namespace tavi
