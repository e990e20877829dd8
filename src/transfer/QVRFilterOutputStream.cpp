/*
 * Holds the parent writing stream and passes close down to it.
 */
#include "transfer/QVRFilterOutputStream.h"

#include <utility>

namespace tavi {

QVRFilterOutputStream::QVRFilterOutputStream(std::shared_ptr<QVROutputStream> parent)
    : parentOutputStream_(std::move(parent)) {}

bool QVRFilterOutputStream::close() {
    return parentOutputStream_->close();
}

}  // namespace tavi
