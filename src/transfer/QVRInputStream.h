#pragma once

#include <cstdint>
#include <optional>

#include "runtime/Bytes.h"
#include "transfer/QVRStream.h"

namespace tavi {

class QVROutputStream;

// A readable stream. Subclasses supply doReadBytes; readers reach status 1
// (end) in their own doReadBytes.
class QVRInputStream : public QVRStream {
  public:
    // Fills up to max bytes, calling doReadBytes at least once (even at the
    // end of the stream) and again while it delivers and the end is not
    // reached. The count is read back with lastRead().
    QVRInputStream& readBytes(void* buffer, uint64_t max);
    // Up to max bytes; empty at the end; nullopt when the read failed.
    std::optional<Bytes> readData(uint64_t max);
    // Everything up to the end (or up to a failure: check isOK()/eof()).
    Bytes readData();
    // Copies at most max bytes into output in 4096-byte pieces; stops at the
    // end, at a short write or when this stream is no longer OK. Callers
    // learn of trouble through both streams' status afterwards.
    QVRInputStream& readIntoStream(QVROutputStream& output, uint64_t max = UINT64_MAX);

    bool eof() const { return streamError() == QVRStreamEnd; }
    // A stream in error still counts as readable.
    bool canRead() const { return streamError() != QVRStreamEnd; }
    uint64_t lastRead() const { return lastCount_; }

  protected:
    virtual uint64_t doReadBytes(void* buffer, uint64_t max) = 0;
};

}  // namespace tavi
