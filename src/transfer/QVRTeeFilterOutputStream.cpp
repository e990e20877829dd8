/*
 * Duplicates every write into a parent and a second stream, reporting status 2 and the failing
 * stream's count when either one fails.
 */
#include "transfer/QVRTeeFilterOutputStream.h"

#include <utility>

namespace tavi {

QVRTeeFilterOutputStream::QVRTeeFilterOutputStream(std::shared_ptr<QVROutputStream> parent,
                                                   std::shared_ptr<QVROutputStream> teeStream)
    : QVRFilterOutputStream(std::move(parent)), teeStream_(std::move(teeStream)) {}

bool QVRTeeFilterOutputStream::close() {
    teeStream_->close();
    return QVRFilterOutputStream::close();
}

uint64_t QVRTeeFilterOutputStream::doWriteBytes(const void* buffer, uint64_t length) {
    // Cleared first, so an earlier failure does not linger once both streams take this write.
    setStreamError(QVRStreamOK);
    QVROutputStream& parent = *parentStream();
    parent.writeBytes(buffer, length);
    // The second stream is written even when the parent has already failed.
    teeStream_->writeBytes(buffer, length);
    if (!parent.isOK()) {
        setStreamError(QVRStreamWriteError);
        return parent.lastWrite();
    }
    if (!teeStream_->isOK()) {
        setStreamError(QVRStreamWriteError);
        return teeStream_->lastWrite();
    }
    return parent.lastWrite();
}

}  // namespace tavi
