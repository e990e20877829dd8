#pragma once

#include <cstdint>
#include <vector>

namespace tavi {

// A byte buffer: file data, digests, keys, protocol chunks.
using Bytes = std::vector<uint8_t>;

}  // namespace tavi
