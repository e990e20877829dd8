// File names through the installed service: every name the kernel allows, UTF-8 or not, is
// backed up, synced into an empty manifest.db, browsed and restored with exactly its bytes,
// also beside a name that an earlier version sent as raw bytes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "e2e/InstalledServiceFixture.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/StringAdditions.h"
#include "transfer/Encrypter.h"
#include "transfer/KorvelTestItems.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;

// Every file below root by relative path (bytes as the kernel has them), with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        files[entry.path().lexically_relative(root).string()] = readFile(entry.path());
    }
    return files;
}

class FileNameTest : public InstalledServiceFixture {};

TEST_F(FileNameTest, EveryNameIsBackedUpSyncedBrowsedAndRestoredByteForByte) {
    const std::string names[] = {
        "\xFF\xFE.txt",                  // not UTF-8
        "\x80",                          // a lone continuation byte
        "over\xC0\xAF",                  // an overlong "/"
        "sur\xED\xA0\x80",               // a surrogate
        "caf\xE9",                       // Latin-1
        "caf\xC3\xA9 \xF0\x9F\x98\x80",  // UTF-8 of two and four bytes
        "%FF.txt",                       // UTF-8 that looks like the encoded form
        "\xFF%25FF",                     // not UTF-8, with the encoding's escape in it
        "line\nfeed",                    // UTF-8 with a line feed
        "\xFF\nfeed",                    // not UTF-8, with a line feed
        "dir\xFF/inner.txt",             // in a folder whose name is not UTF-8
    };
    write("ok.txt", "first");
    auto first = backup();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->result(), 0u) << service_->log();

    // A file an earlier version sent under its raw bytes, as it is on the disk still.
    std::shared_ptr<KorvelClient> client =
        makeClient(testing::kDataHost, testing::kPassword, machineId());
    const std::string legacy = write("legacy\xFF", "legacy");
    {
        TemporaryFolder fragments;
        const std::string& key = DeploymentSettings::current()->genericKey();
        const Bytes genericKey(key.begin(), key.end());
        const Bytes sealed =
            *Encrypter(genericKey).encryptData(Bytes{'l', 'e', 'g', 'a', 'c', 'y'}, true);
        auto item = std::make_shared<TestUploadItem>(fragments.path(), legacy,
                                                     std::string(sealed.begin(), sealed.end()));
        KorvelClient::Error error;
        ASSERT_TRUE(client->backupFiles({item}, error)) << error->message();
        const timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, legacy.c_str(), times, 0), 0);
    }

    for (size_t i = 0; i < std::size(names); ++i) write(names[i], "content " + std::to_string(i));
    const std::map<std::string, std::string> source = filesBelow(source_);
    // Each check syncs into an empty manifest.db: every name with its bytes, the raw one too.
    std::unique_ptr<SQLiteManifest> server;
    auto everyFileHeld = [&] {
        server = serverManifest(client);
        for (const auto& [path, bytes] : source) {
            if (!server->patchInfo(source_ + "/" + path, kEpochNow)) return false;
        }
        return true;
    };
    auto second = backupUntil(everyFileHeld);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->result(), 0u) << service_->log();
    EXPECT_EQ(service_->log().find("not UTF-8"), std::string::npos) << service_->log();
    {
        // The manifest is UTF-8 text but for the name sent as raw bytes.
        KorvelClient::Error error;
        std::string text = client->getManifest2(error).value_or("");
        ASSERT_NE(text.find(legacy), std::string::npos);
        text.erase(text.find(legacy), legacy.size());
        EXPECT_TRUE(isValidUTF8(text));
    }
    std::set<std::string> listed;
    for (const auto& entry : server->filesForDirectory(source_, kEpochNow))
        listed.insert(entry.name);
    std::set<std::string> expected{"ok.txt", "legacy\xFF"};
    for (const std::string& name : names) {
        if (name.find('/') == std::string::npos) expected.insert(name);
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(server->subDirectoryNamesForDirectory(source_, kEpochNow),
              std::vector<std::string>{"dir\xFF"});

    // Restored as Tavi Restore restores it, at the newest backup time its menu offers.
    EXPECT_EQ(restoreMismatch(), std::nullopt);
}

}  // namespace
}  // namespace tavi::test
