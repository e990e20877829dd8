#pragma once

#include <cstdint>

namespace tavi {

// A block of a file that differs from its stored signature. Offsets are
// 64-bit so that files of 4 GiB and more are patched like smaller ones.
struct RDiffChangedBlock {
    static constexpr int kChanged = 0;  // the only type produced

    uint64_t location = 0;
    uint64_t length = 0;
    int type = kChanged;

    bool operator==(const RDiffChangedBlock&) const = default;
};

}  // namespace tavi
