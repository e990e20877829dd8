#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct rs;

namespace tavi {

// Contents by their SHA-0 hash: the fragments as received and, once any nine
// of them rebuild bytes whose SHA-0 is the hash, the content itself
// (layout in README.md).
class ContentStore {
  public:
    static constexpr int kDataFragments = 9;
    static constexpr int kFragments = 12;
    static constexpr uint64_t kBlockLength = 4608;

    explicit ContentStore(std::filesystem::path storeFolder);
    ~ContentStore();
    ContentStore(const ContentStore&) = delete;
    ContentStore& operator=(const ContentStore&) = delete;

    // Length of each fragment file of a content of `contentLength` bytes.
    static uint64_t fragmentLength(uint64_t contentLength);

    bool complete(const std::string& hash) const;
    std::vector<int> storedFragments(const std::string& hash) const;
    // A fresh path for receiving a fragment before it is kept.
    std::filesystem::path temporaryPath();
    void keepFragment(const std::string& hash, int index, const std::filesystem::path& received);
    // Rebuilds the content from the stored fragments and keeps it when its
    // SHA-0 matches; otherwise answers false with the reason.
    bool rebuild(const std::string& hash, uint64_t length, std::string& why);
    // Forgets a content whose fragments or bytes turned out unusable.
    void discard(const std::string& hash);

    std::filesystem::path dataPath(const std::string& hash) const;
    uint64_t size(const std::string& hash) const;

  private:
    std::filesystem::path folderOf(const std::string& hash) const;

    std::filesystem::path contents_;
    std::filesystem::path temporary_;
    std::atomic<uint64_t> counter_{0};
    rs* codec_;
};

}  // namespace tavi
