#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.h"

namespace tavi {

// The bytes a KorvelClient has received and not yet consumed, in storage of a
// fixed size. Consuming advances a start offset instead of erasing from the
// front; what is left is moved to the front only when the room behind it runs
// out. With storage of at least twice what is ever held, each byte is moved
// about once at most, and taking a piece costs its own length however much is
// buffered behind it.
//
// Not thread-safe: it belongs to the thread that drives its client.
class KorvelClientReceiveBuffer {
  public:
    // Storage is allocated on first use and given back by clear().
    explicit KorvelClientReceiveBuffer(size_t storage) : storageSize_(storage) {}

    size_t size() const { return end_ - begin_; }
    bool empty() const { return begin_ == end_; }
    // Bytes of storage held, consumed or not.
    size_t capacity() const { return storage_.size(); }

    // Room for `length` more bytes after the held ones; commit() how many were
    // written there. The pointer is valid until the next call. Throws
    // std::length_error when the storage cannot hold them.
    uint8_t* reserve(size_t length);
    void commit(size_t length) { end_ += length; }

    // The first `length` held bytes, consumed; `length` must not exceed size().
    Bytes take(size_t length);
    void skip(size_t length);

    // Where the first line feed is among the first `limit` held bytes.
    std::optional<size_t> findLineFeed(size_t limit) const;
    // The text before the first line feed, with the line feed consumed;
    // nothing (and nothing consumed) when no line is complete.
    std::optional<std::string> takeLine();
    bool startsWithIgnoringCase(std::string_view lowerCasePrefix) const;

    // Drops everything held and gives back the storage.
    void clear();

  private:
    std::string_view held() const {
        return {reinterpret_cast<const char*>(storage_.data()) + begin_, size()};
    }

    size_t storageSize_;
    Bytes storage_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace tavi
