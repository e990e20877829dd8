/*
 * Reads from an in-memory buffer, copying what is left after pos_ and reporting end once all is
 * read; an empty buffer ends on its first read.
 */
#include "transfer/QVRDataInputStream.h"

#include <algorithm>
#include <cstring>

namespace tavi {

uint64_t QVRDataInputStream::doReadBytes(void* buffer, uint64_t max) {
    uint64_t n = std::min<uint64_t>(max, data_.size() - pos_);
    if (n > 0) std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size()) setStreamError(QVRStreamEnd);
    return n;
}

}  // namespace tavi
