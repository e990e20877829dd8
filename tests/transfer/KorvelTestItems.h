/*
 * Test doubles for Korvel transfers. TestUploadItem writes fixed content through QVRRSOutputStream
 * into fragment files under a folder, keeps the stream's hash and per-fragment hashes, and answers
 * the upload interface from those and from the flags and backup time the client sets on it.
 * TestRestoreRequest maps manifest paths to a destination and link flag, asks for every path at
 * one backup time, and hands each target out once through take, so left() counts the paths never
 * served.
 */
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "transfer/KorvelRestoreRequest.h"
#include "transfer/KorvelUploadItem.h"
#include "transfer/QVRRSOutputStream.h"

namespace tavi::test {

// An upload of fixed bytes, cut into fragment files as the prepare thread does.
class TestUploadItem : public KorvelUploadItem,
                       public std::enable_shared_from_this<TestUploadItem> {
  public:
    TestUploadItem(const std::filesystem::path& folder, const std::string& name,
                   const std::string& content, bool link = false)
        : name_(name), size_(content.size()), link_(link) {
        // The static counter is shared by every instance, so each item gets its own basename
        // ("seg1", "seg2", ...) and items with equal names never share fragment files.
        static int serial = 0;
        basename_ = (folder / ("seg" + std::to_string(++serial))).string();
        QVRRSOutputStream writer(basename_);
        writer.writeBytes(content.data(), content.size());
        writer.close();
        hash_ = writer.hash();
        fragHashes_ = writer.fragHashes();
    }

    std::string contentHash() const override { return hash_; }
    bool isDeletion() const override { return false; }
    bool hasStealthName() const override { return false; }
    std::string serverName() override { return name_; }
    // Example: backup time 1600000005, an 8-byte content with hash H, no link gives
    // "1600000005:1600000000:-1:8:-1:H:8:0"; a link ends in ":100000" instead.
    std::string patchLine() const override {
        // A whole version: its size is the upload's, compressed size -1.
        auto n = std::to_string(size_);
        return std::to_string(btime_) + ":1600000000:-1:" + n + ":-1:" + hash_ + ":" + n +
               (link_ ? ":100000" : ":0");
    }
    uint64_t patchSize() const override { return size_; }
    uint32_t backupTime() const override { return btime_; }
    void setBackupTime(uint32_t seconds) override { btime_ = seconds; }
    std::string localPath() const override { return name_; }
    std::string segmentBasename() const override { return basename_; }
    // at() throws std::out_of_range for a fragment index the writer did not produce.
    std::string fragmentHash(int k) const override { return fragHashes_.at(k); }
    void markAlreadyOnServer() override { alreadyOnServer = true; }
    void setSendDuration(double) override {}
    void markSent() override { sent = true; }
    // shared_from_this needs this item to be owned by a std::shared_ptr; the record wraps that
    // pointer.
    Value record() const override {
        return Value(std::const_pointer_cast<TestUploadItem>(shared_from_this()));
    }

    bool alreadyOnServer = false;
    bool sent = false;

  private:
    std::string name_;
    std::string basename_;
    std::string hash_;
    std::vector<std::string> fragHashes_;
    uint64_t size_;
    bool link_;
    uint32_t btime_ = 0;
};

// Manifest path to destination (and whether it is a link), every file asked for as it was at
// one backup time.
class TestRestoreRequest : public KorvelRestoreRequest {
  public:
    // For a peer that plays a script and reads no times.
    static constexpr int64_t kAnyTime = 1600000000;

    explicit TestRestoreRequest(int64_t backupTime) : backupTime_(backupTime) {}

    void add(const std::string& path, const std::string& destination, bool link = false) {
        // A second add for the same path replaces its earlier destination.
        files_[path] = {destination, link};
    }
    std::vector<std::pair<std::string, int64_t>> wantedFiles() const override {
        std::vector<std::pair<std::string, int64_t>> wanted;
        // std::map yields the paths in sorted order, all with the same backup time.
        for (const auto& entry : files_) wanted.emplace_back(entry.first, backupTime_);
        return wanted;
    }
    std::optional<Target> take(const std::string& path) override {
        auto found = files_.find(path);
        if (found == files_.end()) return std::nullopt;
        // The record is the path itself; erasing it makes a repeated take of that path return
        // nullopt.
        Target target{found->second.first, found->second.second, Value(path)};
        files_.erase(found);
        return target;
    }
    size_t left() const { return files_.size(); }

  private:
    int64_t backupTime_;
    std::map<std::string, std::pair<std::string, bool>> files_;
};

}  // namespace tavi::test
