#pragma once

#include <cstdint>

#include "runtime/Bytes.h"
#include "transfer/QVRStream.h"

namespace tavi {

class QVRInputStream;

// A writable stream. Subclasses supply doWriteBytes, which answers the
// number of bytes it accepted.
class QVROutputStream : public QVRStream {
  public:
    // One doWriteBytes call each; the count is read back with lastWrite().
    void writeData(const Bytes& data);
    QVROutputStream& writeBytes(const void* buffer, uint64_t length);
    // Copies from input (see QVRInputStream::readIntoStream).
    QVROutputStream& writeStream(QVRInputStream& input, uint64_t max = UINT64_MAX);

    uint64_t lastWrite() const { return lastCount_; }

  protected:
    virtual uint64_t doWriteBytes(const void* buffer, uint64_t length) = 0;
};

}  // namespace tavi
