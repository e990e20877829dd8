/*
 * Appends every write to the shared buffer and reports the whole length as accepted.
 */
#include "transfer/QVRDataOutputStream.h"

namespace tavi {

uint64_t QVRDataOutputStream::doWriteBytes(const void* buffer, uint64_t length) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    data_->insert(data_->end(), bytes, bytes + length);
    return length;
}

}  // namespace tavi
