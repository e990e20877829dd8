/*
 * Builds whole reads on doReadBytes; readData and readIntoStream are loops over readBytes.
 */
#include "transfer/QVRInputStream.h"

#include <algorithm>

#include "transfer/QVROutputStream.h"

namespace tavi {

namespace {
constexpr uint64_t kCopyPiece = 4096;
}

QVRInputStream& QVRInputStream::readBytes(void* buffer, uint64_t max) {
    auto* cursor = static_cast<uint8_t*>(buffer);
    uint64_t count = 0;
    uint64_t remaining = max;
    while (remaining > 0) {
        // The first call skips this check, so a stream at its end is still asked once and reports
        // 0. For example, with max 10, deliveries of 6 then 4 give lastRead 10.
        if (count > 0 && !canRead()) break;
        uint64_t n = doReadBytes(cursor, remaining);
        count += n;
        cursor += n;
        remaining -= n;
        if (n == 0) break;
    }
    lastCount_ = count;
    return *this;
}

std::optional<Bytes> QVRInputStream::readData(uint64_t max) {
    Bytes data(max);
    readBytes(data.data(), max);
    // End is not a failure, so a short or empty read at the end answers the bytes it got.
    if (!isOK() && !eof()) return std::nullopt;
    data.resize(lastRead());
    return data;
}

Bytes QVRInputStream::readData() {
    Bytes all;
    for (;;) {
        std::optional<Bytes> piece = readData(kCopyPiece);
        if (!piece || piece->empty()) break;
        all.insert(all.end(), piece->begin(), piece->end());
    }
    return all;
}

QVRInputStream& QVRInputStream::readIntoStream(QVROutputStream& output, uint64_t max) {
    uint8_t buffer[kCopyPiece];
    uint64_t total = 0;
    for (;;) {
        readBytes(buffer, std::min(kCopyPiece, max - total));
        uint64_t n = lastRead();
        if (n == 0) break;
        if (output.writeBytes(buffer, n).lastWrite() != n) break;
        total += n;
        // This is tested after the write, so bytes delivered together with the end still reach
        // output.
        if (total >= max || !isOK()) break;
    }
    return *this;
}

}  // namespace tavi
