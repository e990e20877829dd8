#include "backup/PatchHeader.h"

#include <algorithm>

#include "foundation/QVRLog.h"

namespace tavi {

PatchHeader::PatchHeader(const std::vector<RDiffChangedBlock>& blocks, uint64_t paddedSize,
                         uint64_t readLength)
    : paddedSize_(paddedSize), readLength_(readLength) {
    for (const auto& block : blocks) {
        if (block.type != RDiffChangedBlock::kChanged) {
            QVRLogError("Unknown RDiffChangedBlock type: %d", block.type);
            continue;
        }
        uint64_t end = std::min(block.location + block.length, paddedSize);
        for (uint64_t pos = block.location; pos < end; pos += kChunkSize) offsets_.push_back(pos);
    }
    bool closingCovered =
        !offsets_.empty() && offsets_.back() + chunkLength(offsets_.back()) == paddedSize;
    // Ending inside a block, an unchanged last block means an unchanged length
    // and closing block. Ending on a block boundary says nothing of the old
    // length, so the closing block goes as a chunk of its own whenever it lies
    // on the chunk grid.
    if (!closingCovered && readLength % kChunkSize == 0) offsets_.push_back(readLength);
}

uint64_t PatchHeader::chunkLength(uint64_t offset) const {
    return std::min(kChunkSize, paddedSize_ - offset);
}

uint64_t PatchHeader::plainLength(uint64_t offset) const {
    return offset >= readLength_ ? 0 : std::min(kChunkSize, readLength_ - offset);
}

std::string PatchHeader::text() const {
    std::string text = std::to_string(offsets_.size() + 1) + "\n";
    for (uint64_t offset : offsets_) {
        text += std::to_string(offset) + ":0:" + std::to_string(chunkLength(offset)) + "\n";
    }
    text += std::to_string(paddedSize_) + ":2:0\n";
    return text;
}

}  // namespace tavi
