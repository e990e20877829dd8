// One server name per local name, through the installed service: two names that an earlier
// form would have sent alike both come back, and a name that an earlier version sent as raw
// bytes stays one file once this version sends it in the encoded form: changed (whole and as a
// patch), deleted, downloaded into an empty manifest.db and restored as of every backup time,
// whichever order the server lists the two forms in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "backup/PrepareFilesThread.h"
#include "demo/support/FileTree.h"
#include "e2e/InstalledServiceFixture.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/StringAdditions.h"
#include "transfer/Encrypter.h"
#include "transfer/KorvelTestItems.h"
#include "transfer/RDiffSignature.h"
#include "transfer/Sha0.h"

namespace tavi::test {
namespace {

constexpr uint32_t kOldModificationTime = 1600000000;

class ServerNameTest : public InstalledServiceFixture {
  protected:
    // The restore of the source as of `backupTime` into a new folder and a new manifest.db:
    // the tree that came back, or what went wrong.
    std::map<std::string, std::string> restoredAsOf(int64_t backupTime) {
        const std::string destination = root_ / ("restored-" + std::to_string(++restores_));
        ApplicationRestore restore(destination + ".manifest.db");
        if (auto failure = restore.restoreFolder(source_, destination, backupTime)) {
            return {{"failed", *failure}};
        }
        return fileTree(destination + "/" + std::filesystem::path(source_).filename().string());
    }
    // The newest backup time the restore menu offers, from a fresh download.
    int64_t newestBackupTime(const std::shared_ptr<KorvelClient>& client) {
        const std::vector<int64_t> times = serverManifest(client)->epochsWithSimpleMaps();
        return times.empty() ? 0 : times.front();
    }
};

// A name that holds the line-feed escape itself and the name with a line feed in its place
// were one server name: one file's content came back under both, the other's was lost.
TEST_F(ServerNameTest, ALineFeedAndItsEscapeInANameAreTwoFiles) {
    const std::string escape(QVREscapedNewline);
    const std::string lineFeed = write("a\nb", "the name with a line feed");
    const std::string escaped = write("a" + escape + "b", "the name with the escape, longer");
    std::shared_ptr<KorvelClient> client =
        makeClient(testing::kDataHost, testing::kPassword, machineId());
    std::unique_ptr<SQLiteManifest> server;
    auto bothHeld = [&] {
        server = serverManifest(client);
        auto a = server->patchInfo(lineFeed, kEpochNow);
        auto b = server->patchInfo(escaped, kEpochNow);
        return a && b && a->fileSize() != b->fileSize();
    };
    auto run = backupUntil(bothHeld);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result(), 0u) << service_->log();
    EXPECT_EQ(server->filesForDirectory(source_, kEpochNow).size(), 2u);
    EXPECT_EQ(restoreMismatch(), std::nullopt);
}

// With the parameter the server lists its files in descending order of their names, and so
// the raw form of a name before its encoded form.
class OldFormNameTest : public ServerNameTest, public ::testing::WithParamInterface<bool> {
  protected:
    // Uploads `content` under the raw bytes of `path`, as versions before the encoded form sent
    // a name that is not UTF-8, and dates the file as that version.
    void seedOldForm(KorvelClient& client, const std::string& path, const std::string& content) {
        TemporaryFolder fragments;
        const std::string& key = DeploymentSettings::current()->genericKey();
        const Bytes sealed = *Encrypter(Bytes(key.begin(), key.end()))
                                  .encryptData(Bytes(content.begin(), content.end()), true);
        auto item = std::make_shared<TestUploadItem>(fragments.path(), path,
                                                     std::string(sealed.begin(), sealed.end()));
        KorvelClient::Error error;
        ASSERT_TRUE(client.backupFiles({item}, error)) << error->message();
        const timespec times[2] = {{0, UTIME_OMIT}, {kOldModificationTime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // The block signature that version left for a file it sent whole, as the service keeps it.
    void saveOldSignature(const std::string& path, const std::string& content,
                          const PatchInfo& version) {
        const uint32_t block = PrepareFilesThread::kSignatureBlockSize;
        auto hashes = std::make_shared<Bytes>();
        for (size_t at = 0; at < content.size(); at += block) {
            const Sha0::Digest digest =
                Sha0::digest(content.data() + at, std::min<size_t>(block, content.size() - at));
            hashes->insert(hashes->end(), digest.begin(), digest.end());
        }
        RDiffSignature signature(path, block);
        signature.setHashes(hashes);
        signature.setBackupTime(version.bTime());
        signature.setMTime(version.mTime());
        signature.setFileSize(version.fileSize());
        signature.setPatchSize(version.patchSize());
        signature.setPatchHash(version.hash());
        ASSERT_TRUE(signature.save());
    }
};

TEST_P(OldFormNameTest, ARawNameStaysOneFileChangedDeletedAndRestoredAsOfEachBackup) {
    if (GetParam()) server_->setFaults("manifest-descending\n");
    std::shared_ptr<KorvelClient> client =
        makeClient(testing::kDataHost, testing::kPassword, machineId());
    // The source as it was at each backup time the restore menu offers.
    std::map<int64_t, std::map<std::string, std::string>> states;
    auto recordState = [&](const char* phase) {
        const int64_t time = newestBackupTime(client);
        EXPECT_FALSE(states.contains(time)) << phase << " has no backup time of its own";
        states[time] = fileTree(source_);
    };

    write("ok.txt", "first");
    auto first = backup();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->result(), 0u) << service_->log();
    recordState("the first backup");

    // Both were sent raw by an earlier version, the large one with its block signature kept.
    const std::string smallContent = "small, sent raw";
    std::string bigContent = randomBytes(PrepareFilesThread::kSignatureThreshold + 5000, 38);
    const std::string small = write("small\xFF", smallContent);
    const std::string big = write("big\xFF", bigContent);
    seedOldForm(*client, small, smallContent);
    seedOldForm(*client, big, bigContent);
    {
        auto seeded = serverManifest(client)->patchInfo(big, kEpochNow);
        ASSERT_TRUE(seeded);
        saveOldSignature(big, bigContent, *seeded);
    }
    const std::string marker = write("marker.txt", "after the seed");
    auto markerHeld = [&] { return serverManifest(client)->hasFile(marker, kEpochNow); };
    ASSERT_TRUE(backupUntil(markerHeld));
    auto held = serverManifest(client)->patchInfo(small, kEpochNow);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->mTime(), kOldModificationTime) << "unchanged, so not sent again";
    recordState("the seed");

    // Changed: the small file goes whole, the large one as a patch, which the server has no
    // base for under the encoded name; refused, it goes whole at a later run.
    write("small\xFF", "small, changed in the encoded form");
    bigContent[1000] ^= 1;
    write("big\xFF", bigContent);
    auto changedOnServer = [&] {
        auto manifest = serverManifest(client);
        auto smallNow = manifest->patchInfo(small, kEpochNow);
        auto bigNow = manifest->patchInfo(big, kEpochNow);
        return smallNow && bigNow && smallNow->mTime() != kOldModificationTime &&
               bigNow->mTime() != kOldModificationTime;
    };
    auto changed = backupUntil(changedOnServer);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->result(), 0u) << service_->log();
    recordState("the change");

    std::filesystem::remove(small);
    std::filesystem::remove(big);
    auto goneOnServer = [&] {
        auto manifest = serverManifest(client);
        return !manifest->hasFile(small, kEpochNow) && !manifest->hasFile(big, kEpochNow);
    };
    ASSERT_TRUE(backupUntil(goneOnServer));
    recordState("the deletion");
    {
        auto manifest = serverManifest(client);
        std::set<std::string> listed;
        for (const auto& entry : manifest->filesForDirectory(source_, kEpochLatest))
            listed.insert(entry.name);
        EXPECT_EQ(listed, (std::set<std::string>{"big\xFF", "marker.txt", "ok.txt", "small\xFF"}));
    }

    for (const auto& [time, state] : states) {
        SCOPED_TRACE("as of " + std::to_string(time));
        EXPECT_EQ(restoredAsOf(time), state);
    }
}

INSTANTIATE_TEST_SUITE_P(ListingOrders, OldFormNameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // "///..." sorts before "/home/...".
                             return info.param ? "RawFormFirst" : "EncodedFormFirst";
                         });

}  // namespace
}  // namespace tavi::test
