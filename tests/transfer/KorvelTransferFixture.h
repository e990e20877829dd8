#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "transfer/Encrypter.h"
#include "transfer/KorvelServerFixture.h"
#include "transfer/KorvelTestItems.h"

namespace tavi::test {

inline std::string encrypted(const Encrypter& encrypter, const std::string& plain) {
    auto data = encrypter.encryptData(Bytes(plain.begin(), plain.end()), true);
    return std::string(data->begin(), data->end());
}

// The test server with a folder for fragment files and restores, uploads
// made from plain or enciphered contents, and what the server recorded.
class KorvelTransferFixture : public KorvelServerFixture {
  protected:
    void SetUp() override {
        KorvelServerFixture::SetUp();
        work_ = server_->folder() / "work";
        std::filesystem::create_directories(work_);
    }

    // An upload of `content` as given; a user's file must be a whole number
    // of cipher blocks, as the server checks.
    std::shared_ptr<TestUploadItem> item(const std::string& name, const std::string& content,
                                         bool link = false) {
        made_.push_back(std::make_shared<TestUploadItem>(work_, name, content, link));
        return made_.back();
    }
    // An upload of `plain` enciphered with kKey, as the prepare thread sends a file.
    std::shared_ptr<TestUploadItem> sealedItem(const std::string& name, const std::string& plain,
                                               bool link = false) {
        return item(name, encrypted(Encrypter(kKey), plain), link);
    }

    // A client that gives up after half a second without progress.
    std::unique_ptr<KorvelClient> impatientClient() {
        auto client = makeClient();
        auto timings = fastTimings();
        timings.pauseLimit = 10;
        client->setTimings(timings);
        return client;
    }

    inline static const Bytes kKey{'k', 'e', 'y', '1', '2', '3'};

    // Versions the server recorded, all machines together.
    size_t recordedVersions() const {
        size_t lines = 0;
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(server_->store() / "accounts")) {
            if (entry.path().filename() != "versions") continue;
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) ++lines;
        }
        return lines;
    }

    // A request at the newest backup time the server gave an upload of this test.
    TestRestoreRequest restoreRequest() const {
        uint32_t newest = 0;
        for (const auto& made : made_) newest = std::max(newest, made->backupTime());
        return TestRestoreRequest(newest);
    }

    std::filesystem::path work_;
    std::vector<std::shared_ptr<TestUploadItem>> made_;
};

}  // namespace tavi::test
