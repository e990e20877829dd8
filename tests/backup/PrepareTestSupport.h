#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/Bytes.h"
#include "support/TestFiles.h"
#include "transfer/QVRRSOutputStream.h"

namespace tavi::test {

// What was written into a fragment writer, read back from the nine data
// fragment files: each 4608-byte block left its i-th 512 bytes in file i,
// the last block ceil(r/9) bytes in each.
inline Bytes uploadFromFragments(const std::string& base, uint64_t length) {
    std::vector<Bytes> data;
    for (int i = 0; i < QVRRSOutputStream::kDataFragments; ++i)
        data.push_back(readFile<Bytes>(base + "." + std::to_string(i)));
    const uint64_t slice = QVRRSOutputStream::kBlockSize / QVRRSOutputStream::kDataFragments;
    Bytes upload;
    for (uint64_t at = 0, offset = 0; at < length; at += QVRRSOutputStream::kBlockSize) {
        const uint64_t block = std::min<uint64_t>(QVRRSOutputStream::kBlockSize, length - at);
        const uint64_t piece = (block + 8) / 9;
        Bytes joined;
        for (const Bytes& fragment : data) {
            if (fragment.size() < offset + piece) return {};
            joined.insert(joined.end(), fragment.begin() + long(offset),
                          fragment.begin() + long(offset + piece));
        }
        upload.insert(upload.end(), joined.begin(), joined.begin() + long(block));
        offset += slice;
    }
    return upload;
}

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

}  // namespace tavi::test
