/*
 * Stores backed-up contents on disk by hash, as 12 erasure-coded fragments per content plus, once
 * checked, the content itself. A fragment arrives at a temporaryPath(), and keepFragment() renames
 * it under the content's folder. rebuild() then reads any nine stored fragments piece by piece and
 * recomputes all twelve through ErasureCodec. It compares them with what was stored, checks the
 * zero padding and the SHA-0 of the reassembled bytes, and only then renames the output to the
 * "data" file that complete() looks for.
 */
#include "ContentStore.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "ErasureCodec.h"
#include "Sha0Stream.h"

namespace tavi {

namespace {

// Fragment i is stored as "frag.i", so `storedFragments` finds fragments by probing indices 0 to
// 11.
std::string fragmentName(int index) {
    return "frag." + std::to_string(index);
}

// All twelve fragments from the first nine of `received` (the codec's sources).
void computeFragments(const ErasureCodec& codec, const std::vector<std::string>& received,
                      uint64_t length, std::vector<std::string>& computed) {
    const uint8_t* sources[ErasureCodec::kData];
    uint8_t* fragments[ErasureCodec::kFragments];
    // Every output buffer is sized to the piece length first, so the codec writes into existing
    // bytes.
    for (int i = 0; i < ErasureCodec::kFragments; ++i) {
        computed[i].resize(length);
        fragments[i] = reinterpret_cast<uint8_t*>(computed[i].data());
    }
    for (int i = 0; i < ErasureCodec::kData; ++i) {
        sources[i] = reinterpret_cast<const uint8_t*>(received[i].data());
    }
    // First, the nine data fragments are derived from the nine given fragments, whichever indices
    // the codec was built with. Then encodeParity fills fragments 9 to 11 from those nine.
    codec.rebuildData(sources, fragments, length);
    ErasureCodec::encodeParity(fragments, fragments + ErasureCodec::kData, length);
}

}  // namespace

ContentStore::ContentStore(std::filesystem::path storeFolder)
    : contents_(storeFolder / "contents"), temporary_(storeFolder / "tmp") {
    std::filesystem::create_directories(contents_);
    // Leftover temporaries from an earlier run are cleared at start-up.
    std::filesystem::remove_all(temporary_);
    std::filesystem::create_directories(temporary_);
}

// Each whole block of 4608 bytes spreads into 512 bytes per data fragment. A short final block is
// split into ceil(rest/9) bytes. For example, 10000 bytes are 2 blocks (1024) plus a rest of 784,
// giving 88, so each fragment holds 1112 bytes.
uint64_t ContentStore::fragmentLength(uint64_t contentLength) {
    uint64_t rest = contentLength % kBlockLength;
    return contentLength / kBlockLength * (kBlockLength / kDataFragments) +
           (rest + kDataFragments - 1) / kDataFragments;
}

std::filesystem::path ContentStore::folderOf(const std::string& hash) const {
    // Contents are spread over subfolders named by their first two hash characters:
    // contents/ab/ab....
    return contents_ / hash.substr(0, 2) / hash;
}

std::filesystem::path ContentStore::dataPath(const std::string& hash) const {
    return folderOf(hash) / "data";
}

bool ContentStore::complete(const std::string& hash) const {
    return std::filesystem::exists(dataPath(hash));
}

uint64_t ContentStore::size(const std::string& hash) const {
    std::error_code ec;
    auto length = std::filesystem::file_size(dataPath(hash), ec);
    // A missing or unreadable data file counts as size 0.
    return ec ? 0 : length;
}

std::vector<int> ContentStore::storedFragments(const std::string& hash) const {
    std::vector<int> stored;
    for (int i = 0; i < kFragments; ++i) {
        if (std::filesystem::exists(folderOf(hash) / fragmentName(i))) stored.push_back(i);
    }
    return stored;
}

std::filesystem::path ContentStore::temporaryPath() {
    // The process id plus a counter shared by all threads keeps names unique across concurrent
    // receivers.
    return temporary_ / ("in." + std::to_string(::getpid()) + "." + std::to_string(++counter_));
}

void ContentStore::keepFragment(const std::string& hash, int index,
                                const std::filesystem::path& received) {
    std::filesystem::create_directories(folderOf(hash));
    // Temporary and content folders both lie under the store folder, so this rename moves the file
    // without copying. It replaces any earlier fragment with the same index.
    std::filesystem::rename(received, folderOf(hash) / fragmentName(index));
}

void ContentStore::discard(const std::string& hash) {
    std::filesystem::remove_all(folderOf(hash));
}

bool ContentStore::rebuild(const std::string& hash, uint64_t length, std::string& why) {
    auto out = temporaryPath();
    bool kept = false;
    {
        std::ofstream data(out, std::ios::binary | std::ios::trunc);
        kept = rebuildInto(hash, length, data, why);
    }
    if (kept) {
        // The data file appears only once complete and verified, which is what `complete` relies
        // on.
        std::filesystem::rename(out, dataPath(hash));
    } else {
        std::filesystem::remove(out);
    }
    return kept;
}

bool ContentStore::rebuildInto(const std::string& hash, uint64_t length, std::ostream& data,
                               std::string& why) {
    auto stored = storedFragments(hash);
    if (stored.size() < static_cast<size_t>(kDataFragments)) {
        why = "only " + std::to_string(stored.size()) + " fragments";
        return false;
    }
    const uint64_t fragmentBytes = fragmentLength(length);
    std::vector<std::ifstream> in(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        auto path = folderOf(hash) / fragmentName(stored[i]);
        // Every stored fragment, not just the nine sources, must have exactly the length the
        // content length implies, so the reads below cannot run short.
        if (std::filesystem::file_size(path) != fragmentBytes) {
            why = "fragment " + std::to_string(stored[i]) + " has the wrong length";
            return false;
        }
        in[i].open(path, std::ios::binary);
    }
    std::array<int, kDataFragments> sources;
    // The nine lowest stored indices serve as sources. All stored fragments are then checked
    // against what these nine imply.
    std::copy_n(stored.begin(), kDataFragments, sources.begin());
    ErasureCodec codec(sources);
    // Whole blocks' slices at a time, so that no block straddles two pieces.
    constexpr uint64_t kPiece = 64 * kSliceLength;
    std::vector<std::string> received(stored.size()), computed(kFragments);
    std::string block;
    Sha0Stream sha0;
    for (uint64_t at = 0; at < fragmentBytes; at += kPiece) {
        const uint64_t n = std::min(kPiece, fragmentBytes - at);
        for (size_t i = 0; i < stored.size(); ++i) {
            received[i].resize(n);
            if (!in[i].read(received[i].data(), static_cast<std::streamsize>(n))) {
                why = "fragment " + std::to_string(stored[i]) + " cannot be read";
                return false;
            }
        }
        computeFragments(codec, received, n, computed);
        for (size_t i = 0; i < stored.size(); ++i) {
            // This comparison covers the sources themselves too, as well as any extra stored
            // fragments.
            if (received[i] != computed[stored[i]]) {
                why = "fragment " + std::to_string(stored[i]) +
                      " differs from what the other fragments give";
                return false;
            }
        }
        for (uint64_t p = at; p < at + n;) {
            // `p` is the position inside a fragment; slice k of every fragment belongs to content
            // block k, which starts at k·4608.
            const uint64_t offset = p / kSliceLength * kBlockLength;
            const uint64_t blockLength = std::min(kBlockLength, length - offset);
            // This is 512 for a full block. For a final block of 784 bytes it is 88, so the nine
            // slices give 792 bytes, and the last 8 must be zero.
            const uint64_t slice = fragmentLength(blockLength);
            block.clear();
            for (int i = 0; i < kDataFragments; ++i) block.append(computed[i], p - at, slice);
            if (block.find_first_not_of('\0', blockLength) != std::string::npos) {
                why = "the padding of the last block is not zero";
                return false;
            }
            // Only the real content bytes, without the padding, are hashed and written.
            sha0.update(block.data(), blockLength);
            data.write(block.data(), static_cast<std::streamsize>(blockLength));
            p += slice;
        }
    }
    if (sha0.finalHex() != hash) {
        why = "content digest mismatch";
        return false;
    }
    // A failing output stream turns into false, even when all checks passed.
    return static_cast<bool>(data.flush());
}

}  // namespace tavi
