#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "foundation/Mutex.h"
#include "platform/mdquery/MetadataItem.h"

namespace tavi {

// The text of text files for content searches, read at most once per modification: entries are
// kept by path with the modification date and size they were read at, and the oldest entries
// go when the cache holds more than its capacity; a text larger than that is read again each
// time it is searched. An entry costs its text, its path (kept twice) and its bookkeeping, so
// that many small or empty texts are bounded as one large one is. Safe to use from several
// threads.
class TextContentCache {
  public:
    static constexpr int64_t kMaxFileSize = 8 * 1024 * 1024;
    static constexpr size_t kDefaultCapacity = 32 * 1024 * 1024;
    // Read in pieces of this size, so that a stop is noticed between them.
    static constexpr size_t kPieceSize = 64 * 1024;
    // Asked between pieces; true gives up the read.
    using Cancelled = std::function<bool()>;
    // Opens a file for reading its text: a descriptor, or -1 with errno set. Tests put failures
    // here.
    using Opener = std::function<int(const std::string& path)>;

    explicit TextContentCache(size_t capacityBytes = kDefaultCapacity, Opener openFile = {});

    // Nothing for anything but a regular file of at most kMaxFileSize bytes that can be read
    // without following a symbolic link, and nothing (and nothing kept) when the read was
    // cancelled. `readError`, when given, is set to the error of an open or a read that failed
    // (then there is no text, though the file may have one), and to 0 otherwise.
    std::optional<std::string> textContent(const FileFacts& facts, const Cancelled& cancelled = {},
                                           int* readError = nullptr) EXCLUDES(mutex_);
    MetadataItem::TextLoader loader(Cancelled cancelled = {}, int* readError = nullptr);
    // What the entries cost, counted as above.
    size_t bytesHeld() const EXCLUDES(mutex_);
    // What an entry beside its text and path costs: the map's node, the queue's copy of the
    // path and the allocator's headers, about.
    static constexpr size_t kEntryOverhead = 160;

  private:
    struct Entry {
        double contentChangeDate;
        int64_t size;
        std::string text;
        size_t cost;
    };

    std::optional<std::string> readText(const std::string& path, const Cancelled& cancelled,
                                        int& error) const;
    void store(const FileFacts& facts, const std::string& text) EXCLUDES(mutex_);

    ANY_THREAD const size_t capacity_;
    ANY_THREAD const Opener openFile_;

    mutable Mutex mutex_;
    std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
    // Paths in the order they were first stored, oldest first.
    std::deque<std::string> order_ GUARDED_BY(mutex_);
    size_t bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tavi
