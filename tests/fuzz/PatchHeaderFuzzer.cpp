// The patch header. Raw bytes go to the test server's parser, which must refuse or accept them
// without fault; and the client's header for two versions of a file, with the enciphered body
// the client sends behind it, must be accepted by that parser with the client's chunks and
// closing size, and must carry the closing block whenever the length changed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

#include "PatchSplice.h"
#include "backup/PatchHeader.h"
#include "transfer/RDiffSignature.h"
#include "fuzz/FuzzSupport.h"

using namespace tavi;

namespace {

constexpr uint64_t kCipherBlock = 8;

void parseRaw(std::string_view bytes) {
    std::istringstream in{std::string(bytes)};
    std::string why;
    parsePatchHeader(in, bytes.size(), why);
}

uint64_t paddedSize(uint64_t length) {
    return length - length % kCipherBlock + kCipherBlock;
}

// The digests of a file's blocks: block i is its index, then 1 when it changed. A block whose
// length differs between the versions has changed whatever its bytes.
std::shared_ptr<Bytes> digests(uint64_t length, uint64_t blockSize, const std::vector<bool>& changed,
                               uint64_t otherLength) {
    auto table = std::make_shared<Bytes>();
    for (uint64_t at = 0, i = 0; at < length; at += blockSize, ++i) {
        Bytes digest(RDiffSignature::kHashLength, 0);
        digest[0] = static_cast<uint8_t>(i);
        digest[1] = static_cast<uint8_t>(i >> 8);
        const uint64_t blockLength = std::min(blockSize, length - at);
        const bool sameLength = at < otherLength && std::min(blockSize, otherLength - at) == blockLength;
        digest[2] = (i < changed.size() && changed[i]) || !sameLength;
        table->insert(table->end(), digest.begin(), digest.end());
    }
    return table;
}

// Two versions of a file as a signature comparison sees them, the header for the new one, and
// the body the client sends behind it; the server must take them as the client meant them.
void checkClientHeader(FuzzedDataProvider& input) {
    const uint64_t blockSize = PatchHeader::kChunkSize * input.ConsumeIntegralInRange(1, 64);
    const uint64_t oldLength = input.ConsumeIntegralInRange<uint64_t>(0, 64 * blockSize);
    const uint64_t newLength =
        input.ConsumeBool()
            ? input.ConsumeIntegralInRange<uint64_t>(0, 64 * blockSize)
            : oldLength - std::min<uint64_t>(oldLength, input.ConsumeIntegralInRange(0, 16));
    std::vector<bool> changed;
    for (uint64_t at = 0; at < newLength; at += blockSize) changed.push_back(input.ConsumeBool());

    RDiffSignature before("/f", static_cast<uint32_t>(blockSize));
    before.setHashes(digests(oldLength, blockSize, {}, oldLength));
    RDiffSignature after("/f", static_cast<uint32_t>(blockSize));
    after.setHashes(digests(newLength, blockSize, changed, oldLength));
    auto blocks = after.changedBlocksFromBaselineSignature(before);
    PatchHeader header(*blocks, paddedSize(newLength), newLength);

    // The chunks' plain bytes go through the cipher, which closes with 1 to 8 bytes of padding.
    uint64_t plain = 0;
    for (uint64_t offset : header.chunkOffsets()) plain += header.plainLength(offset);
    const std::string text = header.text();
    std::istringstream in(text);
    std::string why;
    auto parsed = parsePatchHeader(in, text.size() + paddedSize(plain), why);
    if (!parsed || parsed->size != paddedSize(newLength) ||
        parsed->chunks.size() != header.chunkOffsets().size()) {
        fprintf(stderr, "refused: %s\n%s", why.c_str(), text.c_str());
        abort();
    }
    for (size_t i = 0; i < parsed->chunks.size(); ++i) {
        if (parsed->chunks[i].offset != header.chunkOffsets()[i]) abort();
    }
    // The server keeps the old bytes wherever no chunk lies; a length that changed changes the
    // closing block, so a chunk must carry it.
    const bool closingSent = !parsed->chunks.empty() &&
                             parsed->chunks.back().offset + parsed->chunks.back().length ==
                                 parsed->size;
    if (oldLength != newLength && !closingSent) {
        fprintf(stderr, "stale closing block: %llu -> %llu bytes\n%s",
                static_cast<unsigned long long>(oldLength),
                static_cast<unsigned long long>(newLength), text.c_str());
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        parseRaw(fuzz::text(data + 1, size - 1));
    } else {
        FuzzedDataProvider input(data + 1, size - 1);
        checkClientHeader(input);
    }
    return 0;
}
