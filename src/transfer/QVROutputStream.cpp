/*
 * Keeps each doWriteBytes result in lastCount_ and leaves copying to the input stream's loop.
 */
#include "transfer/QVROutputStream.h"

#include "transfer/QVRInputStream.h"

namespace tavi {

void QVROutputStream::writeData(const Bytes& data) {
    // The count is left in lastWrite for comparison with data.size().
    writeBytes(data.data(), data.size());
}

QVROutputStream& QVROutputStream::writeBytes(const void* buffer, uint64_t length) {
    lastCount_ = doWriteBytes(buffer, length);
    return *this;
}

QVROutputStream& QVROutputStream::writeStream(QVRInputStream& input, uint64_t max) {
    input.readIntoStream(*this, max);
    return *this;
}

}  // namespace tavi
