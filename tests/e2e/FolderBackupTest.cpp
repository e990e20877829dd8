/*
 * Tests FolderBackup and ManifestSync against the Korvel test server the fixture starts. Each test
 * builds a small folder, has prepareFolder turn it into a PreparedFileList, uploads it, then syncs
 * a SQLite manifest and checks which files it holds. countPosts counts notifications, so a test
 * can tell a hash check apart from a full manifest download. SetUp reads the starting hash from
 * the server's deployment.conf before it opens the manifest. TearDown removes the observers before
 * the server fixture is torn down.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "foundation/StringAdditions.h"
#include "model/BackupNotifications.h"
#include "model/FolderBackup.h"
#include "model/ManifestSync.h"
#include "model/PreparedFileUpload.h"
#include "runtime/NotificationCenter.h"
#include "support/TestFiles.h"
#include "transfer/KorvelServerFixture.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;

// Every entry below root by relative path: "L:" and the target for links, "F:" and the bytes.
std::map<std::string, std::string> treeOf(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto relative = entry.path().lexically_relative(root).string();
        // Links are tested first because is_regular_file follows them. Otherwise a link to a file
        // would be recorded as its target's bytes, and a restore that replaced the link with a
        // copy would still compare equal.
        if (entry.is_symlink()) {
            tree[relative] = "L:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            tree[relative] = "F:" + readFile(entry.path());
        }
    }
    return tree;
}

class FolderBackupTest : public KorvelServerFixture {
  protected:
    // The sample folder is larger than the default account's quota.
    std::vector<std::string> serverArguments() override {
        // One line holding the email and the SHA hash of the password. The server reads it through
        // --accounts in place of its default account.
        std::string accounts = accountsFolder_ / "accounts";
        std::ofstream(accounts) << testing::kEmail << " " << shaHashUTF8(testing::kPassword)
                                << "\n";
        return {"--accounts", accounts};
    }

    void SetUp() override {
        KorvelServerFixture::SetUp();
        work_ = server_->folder() / "work";
        fs::create_directories(work_ / "frags");
        std::ifstream deployment(server_->folder() / "deployment.conf");
        // rfind with position 0 is a prefix test. The prefix is 20 characters long, so substr(20)
        // keeps only the value.
        for (std::string line; std::getline(deployment, line);)
            if (line.rfind("manifest_hash_start=", 0) == 0)
                Manifest::setStartingHash(line.substr(20));
        manifest_ = SQLiteManifest::open((work_ / "manifest.db").string());
        client_ = makeClient();
    }

    void TearDown() override {
        for (auto token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
        KorvelServerFixture::TearDown();
    }

    int countPosts(const char* name) {
        // The counter is shared with the observer's lambda. It stays valid as counts_ grows, and
        // the returned index is its slot in counts_.
        auto count = std::make_shared<int>(0);
        counts_.push_back(count);
        observers_.push_back(NotificationCenter::defaultCenter().addObserver(
            name, nullptr, [count](const Notification&) { ++*count; }));
        return static_cast<int>(counts_.size() - 1);
    }

    PreparedFileList prepareSample(FolderBackup& backup, const fs::path& source) {
        fs::create_directories(source / "sub");
        writeFile(source / "small.txt", "hello, world\n");
        writeFile(source / "empty", "");
        // The mt19937 seed is fixed, so this 4 MiB + 777 byte file has the same contents on every
        // run.
        std::string big(4 * 1024 * 1024 + 777, '\0');
        std::mt19937 random(42);
        for (auto& c : big) c = static_cast<char>(random());
        writeFile(source / "sub" / "big.bin", big);
        writeFile(source / "sub" / "line\nbreak", "a name with a newline");
        // The link is relative. treeOf compares its target text, so a restore has to recreate the
        // link as written rather than resolve it.
        fs::create_symlink("../small.txt", source / "sub" / "link");
        auto files = backup.prepareFolder(source.string());
        EXPECT_TRUE(files);
        return files.value_or(PreparedFileList{});
    }

    TemporaryFolder accountsFolder_;
    fs::path work_;
    std::unique_ptr<SQLiteManifest> manifest_;
    std::unique_ptr<KorvelClient> client_;
    std::vector<std::shared_ptr<int>> counts_;
    std::vector<uint64_t> observers_;
};

TEST_F(FolderBackupTest, FolderComesBackByteForByte) {
    FolderBackup backup(*client_, Bytes{'s', 'e', 'c', 'r', 'e', 't'}, (work_ / "frags").string());
    fs::path source = work_ / "source";
    auto files = prepareSample(backup, source);
    // small.txt, empty, big.bin, "line\nbreak" and link make five. The folder sub is not counted
    // as a file.
    ASSERT_EQ(files.size(), 5u);
    KorvelClient::Error error;
    ASSERT_TRUE(backup.upload(files, 2, error)) << error->message();
    ASSERT_TRUE(backup.syncManifest(*manifest_));
    for (const auto& file : files)
        EXPECT_TRUE(manifest_->hasFile(file->filename, 0)) << file->filename;

    fs::path restored = work_ / "restored";
    fs::create_directories(restored);
    ASSERT_TRUE(backup.restore(files, source.string(), restored.string(), error))
        << (error ? error->message() : "files missing");
    // Both trees are keyed by relative path. A restore that left out a file, a link, or a name
    // with a newline makes the maps differ.
    EXPECT_EQ(treeOf(restored), treeOf(source));
}

TEST_F(FolderBackupTest, SyncDownloadsOnlyWhenTheHashesDiffer) {
    int downloads = countPosts(QVRBackupGetManifestStartedNotification);
    int hashChecks = countPosts(QVRBackupGetManifestHashFinishedNotification);
    FolderBackup backup(*client_, Bytes{'k'}, (work_ / "frags").string());
    fs::path source = work_ / "source";
    fs::create_directories(source);
    writeFile(source / "one", "1");
    auto files = backup.prepareFolder(source.string());
    KorvelClient::Error error;
    ASSERT_TRUE(client_->backupFiles(PreparedFileUpload::batchOf(*files), error));

    // The local manifest is behind: it is downloaded and imported.
    EXPECT_TRUE(ManifestSync::syncSqliteManifest(*client_, *manifest_, true));
    // The local manifest was empty while the server held the upload. The hashes therefore
    // differed, and exactly one download was started.
    EXPECT_EQ(*counts_[downloads], 1);
    EXPECT_TRUE(manifest_->hasFile((source / "one").string(), 0));

    // In step: the hashes match and nothing is downloaded.
    auto fresh = SQLiteManifest::open((work_ / "fresh.db").string());
    // The fresh manifest gets only the running hash of the uploaded files, not the files
    // themselves. This is enough for its hash to match the server's, so the second sync downloads
    // nothing.
    fresh->updateRunningHash(*files);
    EXPECT_TRUE(ManifestSync::syncSqliteManifest(*client_, *fresh, true));
    EXPECT_EQ(*counts_[downloads], 1);
    // One hash check for each of the two sync calls, including the one that also downloaded.
    EXPECT_EQ(*counts_[hashChecks], 2);
}

TEST_F(FolderBackupTest, NoManifestOnTheServerClearsTheLocalOne) {
    int downloads = countPosts(QVRBackupGetManifestStartedNotification);
    int hashChecks = countPosts(QVRBackupGetManifestHashFinishedNotification);
    FolderBackup backup(*client_, Bytes{'k'}, (work_ / "frags").string());
    fs::path source = work_ / "source";
    fs::create_directories(source);
    writeFile(source / "one", "1");
    auto files = backup.prepareFolder(source.string());
    // Code 7 (the machine has no versions) and code 13 (the machine is unknown).
    for (const char* faults : {"", "unknown-machine\n"}) {
        SCOPED_TRACE(faults);
        // The file is added again on each pass, so each case starts from a local manifest that
        // holds it and can show the sync clearing it.
        ASSERT_TRUE(manifest_->addFiles(*files));
        ASSERT_TRUE(manifest_->hasFile((source / "one").string(), 0));
        server_->setFaults(faults);
        EXPECT_TRUE(ManifestSync::syncSqliteManifest(*client_, *manifest_, true));
        EXPECT_FALSE(manifest_->hasFile((source / "one").string(), 0));
    }
    // Neither case downloads a manifest. Each sync makes one hash check, and clearing the local
    // manifest is its only effect.
    EXPECT_EQ(*counts_[downloads], 0);
    EXPECT_EQ(*counts_[hashChecks], 2);
}

TEST_F(FolderBackupTest, ManifestThatIsNotUTF8FailsTheSync) {
    FolderBackup backup(*client_, Bytes{'k'}, (work_ / "frags").string());
    fs::path source = work_ / "source";
    fs::create_directories(source);
    writeFile(source / "one", "1");
    KorvelClient::Error error;
    ASSERT_TRUE(backup.upload(*backup.prepareFolder(source.string()), 10, error));
    server_->setFaults("manifest-not-utf8\n");
    // A manifest that is not UTF-8 fails the sync, even though the upload left the server with a
    // manifest to send.
    EXPECT_FALSE(ManifestSync::syncSqliteManifest(*client_, *manifest_, false));
    server_->setFaults("login-refused\n");
    // A refused login also fails the sync. Here the flag passed is false, as in the call above.
    EXPECT_FALSE(ManifestSync::syncSqliteManifest(*client_, *manifest_, false));
}

}  // namespace
}  // namespace tavi::test
