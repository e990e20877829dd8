/*
 * Passes close to the parent and reads through it, turning a parent failure other than its end
 * into a read error of the filter.
 */
#include "transfer/QVRFilterInputStream.h"

#include <utility>

namespace tavi {

QVRFilterInputStream::QVRFilterInputStream(std::shared_ptr<QVRInputStream> parent)
    : parentInputStream_(std::move(parent)) {}

bool QVRFilterInputStream::close() {
    return parentInputStream_->close();
}

uint64_t QVRFilterInputStream::readParent(void* buffer, uint64_t max) {
    parentInputStream_->readBytes(buffer, max);
    // Reaching the parent's end is not an error here.
    if (!parentInputStream_->isOK() && !parentInputStream_->eof()) {
        setStreamError(QVRStreamReadError);
    }
    return parentInputStream_->lastRead();
}

}  // namespace tavi
