#pragma once

#include "runtime/Bytes.h"

namespace tavi {

// Turns a personal key of any length into a Blowfish key of at most 56 bytes.
class KeyManager {
  public:
    // Key data of 56 bytes or fewer comes back unchanged. Longer data is cut
    // into rows of 56 bytes (the last possibly short) that are added column
    // by column modulo 256.
    static Bytes keyDataForLongKeyData(const Bytes& keyData);
};

}  // namespace tavi
