#include "ContentStore.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "erasure/reed_solomon.h"
#include "transfer/Sha0.h"

namespace tavi {

namespace {

std::string fragmentName(int index) {
    return "frag." + std::to_string(index);
}

}  // namespace

ContentStore::ContentStore(std::filesystem::path storeFolder)
    : contents_(storeFolder / "contents"),
      temporary_(storeFolder / "tmp"),
      codec_(rs_init(kDataFragments, kFragments - kDataFragments, kBlockLength)) {
    if (!codec_) throw std::runtime_error("cannot create the erasure codec");
    std::filesystem::create_directories(contents_);
    std::filesystem::remove_all(temporary_);
    std::filesystem::create_directories(temporary_);
}

ContentStore::~ContentStore() {
    rs_free(codec_);
}

uint64_t ContentStore::fragmentLength(uint64_t contentLength) {
    uint64_t rest = contentLength % kBlockLength;
    return contentLength / kBlockLength * (kBlockLength / kDataFragments) +
           (rest + kDataFragments - 1) / kDataFragments;
}

std::filesystem::path ContentStore::folderOf(const std::string& hash) const {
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
    return temporary_ / ("in." + std::to_string(::getpid()) + "." + std::to_string(++counter_));
}

void ContentStore::keepFragment(const std::string& hash, int index,
                                const std::filesystem::path& received) {
    std::filesystem::create_directories(folderOf(hash));
    std::filesystem::rename(received, folderOf(hash) / fragmentName(index));
}

void ContentStore::discard(const std::string& hash) {
    std::filesystem::remove_all(folderOf(hash));
}

bool ContentStore::rebuild(const std::string& hash, uint64_t length, std::string& why) {
    auto stored = storedFragments(hash);
    if (stored.size() < static_cast<size_t>(kDataFragments)) {
        why = "only " + std::to_string(stored.size()) + " fragments";
        return false;
    }
    stored.resize(kDataFragments);
    std::ifstream in[kDataFragments];
    for (int i = 0; i < kDataFragments; ++i) {
        in[i].open(folderOf(hash) / fragmentName(stored[i]), std::ios::binary);
    }
    auto out = temporaryPath();
    std::ofstream data(out, std::ios::binary | std::ios::trunc);
    Sha0 sha0;
    const uint64_t sliceLength = kBlockLength / kDataFragments;
    std::vector<std::string> slices(kDataFragments);
    for (uint64_t done = 0; done < length;) {
        uint64_t blockLength = std::min(kBlockLength, length - done);
        uint64_t slice = blockLength == kBlockLength ? sliceLength : fragmentLength(blockLength);
        unsigned char* fragments[kFragments] = {};
        for (int i = 0; i < kDataFragments; ++i) {
            slices[i].resize(slice);
            if (!in[i].read(slices[i].data(), slice)) {
                why = "fragment " + std::to_string(stored[i]) + " is short";
                std::filesystem::remove(out);
                return false;
            }
            fragments[stored[i]] = reinterpret_cast<unsigned char*>(slices[i].data());
        }
        int outLength = 0;
        std::unique_ptr<unsigned char, decltype(&std::free)> block(
            rs_decode(codec_, fragments, static_cast<int>(slice), &outLength), &std::free);
        if (!block) {
            why = "erasure decoding failed";
            std::filesystem::remove(out);
            return false;
        }
        sha0.update(block.get(), blockLength);
        data.write(reinterpret_cast<const char*>(block.get()), blockLength);
        done += blockLength;
    }
    data.close();
    if (Sha0::hex(sha0.final()) != hash) {
        why = "content digest mismatch";
        std::filesystem::remove(out);
        return false;
    }
    std::filesystem::rename(out, dataPath(hash));
    return true;
}

}  // namespace tavi
