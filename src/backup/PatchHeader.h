#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/RDiffChangedBlock.h"

namespace tavi {

// The plain-text header in front of a patch's data, which tells the storage
// server how to turn the previous version into the new one:
//
//   COUNT\n                     lines that follow: chunk lines + 1
//   OFFSET:0:LENGTH\n           per chunk: its enciphered bytes follow, in order
//   SIZE:2:0\n                  the new version's padded size; no data
//
// Offsets are 64-bit byte positions in the padded (enciphered) file. Each
// changed block is sent as 4096-byte chunks, clipped to the padded size, so a
// chunk that reaches the end ends with the cipher's closing block. A file
// that ends inside a changed block is covered so; one that ends on a block
// boundary gets one more chunk of 8 bytes for the closing block whenever no
// chunk reaches the end, since a padded size that stayed the same does not
// mean the closing block did (a file shrunk by under 8 bytes keeps its padded
// size), and the server must never keep a stale or missing last block.
class PatchHeader {
  public:
    static constexpr uint64_t kChunkSize = 4096;

    // paddedSize: of the new version; readLength: the file's bytes.
    // A block of an unknown type is logged and left out.
    PatchHeader(const std::vector<RDiffChangedBlock>& blocks, uint64_t paddedSize,
                uint64_t readLength);

    // Chunk offsets in header order.
    const std::vector<uint64_t>& chunkOffsets() const { return offsets_; }
    // The file's bytes that the chunk at `offset` carries (its enciphered
    // length, less the closing block's padding).
    uint64_t plainLength(uint64_t offset) const;
    // What the chunks ask to prepare, for the free-space check.
    uint64_t chunkBytes() const { return offsets_.size() * kChunkSize; }
    std::string text() const;

  private:
    uint64_t chunkLength(uint64_t offset) const;

    uint64_t paddedSize_;
    uint64_t readLength_;
    std::vector<uint64_t> offsets_;
};

}  // namespace tavi
