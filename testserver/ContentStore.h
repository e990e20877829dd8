#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace tavi {

// Contents by their SHA-0 hash: the fragments as received and, once they
// passed the checks of rebuild(), the content itself (layout in README.md).
// One object serves every connection's thread without a lock: files are
// written under fresh temporary names and renamed into place, but two
// connections uploading the same content at once are not kept apart (one
// client backs up on one connection at a time).
class ContentStore {
  public:
    static constexpr int kDataFragments = 9;
    static constexpr int kFragments = 12;
    static constexpr uint64_t kBlockLength = 4608;

    explicit ContentStore(std::filesystem::path storeFolder);
    ContentStore(const ContentStore&) = delete;
    ContentStore& operator=(const ContentStore&) = delete;

    // Length of each fragment file of a content of `contentLength` bytes.
    static uint64_t fragmentLength(uint64_t contentLength);

    bool complete(const std::string& hash) const;
    std::vector<int> storedFragments(const std::string& hash) const;
    // A fresh path for receiving a fragment before it is kept.
    std::filesystem::path temporaryPath();
    void keepFragment(const std::string& hash, int index, const std::filesystem::path& received);
    // Rebuilds the content of `length` bytes from any nine stored fragments
    // and keeps it when every stored fragment has the length the content
    // gives, every other stored fragment (the parity ones above all) equals
    // what the code computes from those nine, the last block's padding is
    // zero and the content's SHA-0 is the hash. Otherwise answers false with
    // the reason, and no content is kept.
    bool rebuild(const std::string& hash, uint64_t length, std::string& why);
    // Forgets a content whose fragments or bytes turned out unusable.
    void discard(const std::string& hash);

    std::filesystem::path dataPath(const std::string& hash) const;
    uint64_t size(const std::string& hash) const;

  private:
    static constexpr uint64_t kSliceLength = kBlockLength / kDataFragments;

    bool rebuildInto(const std::string& hash, uint64_t length, std::ostream& data,
                     std::string& why);
    std::filesystem::path folderOf(const std::string& hash) const;

    std::filesystem::path contents_;
    std::filesystem::path temporary_;
    std::atomic<uint64_t> counter_{0};
};

}  // namespace tavi
