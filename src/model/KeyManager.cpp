/*
 * Folds over-long key data into 56 bytes.
 */
#include "model/KeyManager.h"

#include <cstddef>

namespace tavi {

namespace {
constexpr size_t kMaxKeyLength = 56;
}

Bytes KeyManager::keyDataForLongKeyData(const Bytes& keyData) {
    if (keyData.size() <= kMaxKeyLength) return keyData;
    Bytes folded(kMaxKeyLength, 0);
    for (size_t i = 0; i < keyData.size(); ++i) {
        // Sums wrap modulo 256: byte 200 at index 0 and byte 100 at index 56 give folded[0] = 44.
        folded[i % kMaxKeyLength] = static_cast<uint8_t>(folded[i % kMaxKeyLength] + keyData[i]);
    }
    return folded;
}

}  // namespace tavi
