/*
 * Discards every byte while reporting it accepted, so copies never stop short.
 */
#include "transfer/QVRNullOutputStream.h"

namespace tavi {

uint64_t QVRNullOutputStream::doWriteBytes(const void*, uint64_t length) {
    return length;
}

}  // namespace tavi
