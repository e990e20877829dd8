/*
 * Consumption advances begin_, and reserve moves the held bytes to the front only when the room
 * behind end_ is too small. skip resets both offsets once nothing is held, so after a buffer is
 * drained the next reserve writes at the front with nothing to move.
 */
#include "transfer/KorvelClientReceiveBuffer.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace tavi {

// Example with storage 10 holding bytes 6..8: reserving 4 leaves only 2 bytes behind end_, so the
// 3 held bytes move to 0..3 and the pointer returned is at 3. An oversized request throws before
// any storage is allocated.
uint8_t* KorvelClientReceiveBuffer::reserve(size_t length) {
    const size_t held = size();
    if (held + length > storageSize_) throw std::length_error("receive buffer overrun");
    if (storage_.empty()) storage_.resize(storageSize_);
    if (storageSize_ - end_ < length) {
        std::memmove(storage_.data(), storage_.data() + begin_, held);
        begin_ = 0;
        end_ = held;
    }
    return storage_.data() + end_;
}

Bytes KorvelClientReceiveBuffer::take(size_t length) {
    auto first = storage_.begin() + static_cast<ptrdiff_t>(begin_);
    Bytes piece(first, first + static_cast<ptrdiff_t>(length));
    skip(length);
    return piece;
}

void KorvelClientReceiveBuffer::skip(size_t length) {
    begin_ += length;
    // Nothing held: the next bytes go to the front, with nothing to move.
    if (begin_ == end_) begin_ = end_ = 0;
}

std::optional<size_t> KorvelClientReceiveBuffer::findLineFeed(size_t limit) const {
    auto text = held().substr(0, limit);
    auto at = text.find('\n');
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::optional<std::string> KorvelClientReceiveBuffer::takeLine() {
    auto lineFeed = findLineFeed(size());
    if (!lineFeed) return std::nullopt;
    std::string line(held().substr(0, *lineFeed));
    skip(*lineFeed + 1);
    return line;
}

bool KorvelClientReceiveBuffer::startsWithIgnoringCase(std::string_view lowerCasePrefix) const {
    auto text = held();
    if (text.size() < lowerCasePrefix.size()) return false;
    for (size_t i = 0; i < lowerCasePrefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != lowerCasePrefix[i]) return false;
    }
    return true;
}

void KorvelClientReceiveBuffer::clear() {
    Bytes().swap(storage_);
    begin_ = end_ = 0;
}

}  // namespace tavi
