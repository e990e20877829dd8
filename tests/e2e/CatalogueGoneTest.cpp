// cache.db removed while the installed service runs, as root or a clean-up tool may: the catalogue
// made afresh holds nothing, and comparing it with the manifest as it is would take every file
// still on the disk for deleted. Nor does it hold the identities of what was read, without which
// no file passes for unchanged; and a catalogue damaged where it lies is made afresh too.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>

#include "e2e/InstalledServiceFixture.h"
#include "foundation/SQLiteDatabase.h"
#include "model/ScanCache.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;

class CatalogueGoneTest : public InstalledServiceFixture {
  protected:
    std::string cachePath() { return ScanCache::defaultPath().value_or(""); }
    void removeCatalogue() {
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(cachePath() + suffix);
    }
    // How many contents the server asked the runs logged since `logged` to upload.
    size_t uploadsAskedFor(size_t logged) {
        const std::string runs = service_->log().substr(logged);
        const std::regex asked("Server requested ([0-9]+) files");
        size_t count = 0;
        for (auto it = std::sregex_iterator(runs.begin(), runs.end(), asked);
             it != std::sregex_iterator(); ++it) {
            count += std::stoul((*it)[1].str());
        }
        return count;
    }
};

// Two files backed up; the catalogue and its log files removed; one file changed. The next run
// fills the new catalogue by a full scan before it compares: the change is sent, nothing is
// recorded deleted, and a restore of the newest backup equals the disk. The file changed again
// after that: the watcher's report reaches the new catalogue, not the removed one the service
// opened first, so a later run sends it without another full scan.
TEST_F(CatalogueGoneTest, ACatalogueRemovedWhileTheServiceRunsIsFilledBeforeItIsCompared) {
    write("kept.txt", "kept as it is\n");
    const std::string changed = write("changed.txt", "first version\n");
    auto first = backup();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->result(), 0u) << service_->log();

    const std::optional<std::string> cache = ScanCache::defaultPath();
    ASSERT_TRUE(cache);
    removeCatalogue();
    writeFile(changed, "second version, written once the catalogue was gone\n");

    const size_t logged = service_->log().size();
    auto second = backup();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->result(), 0u) << service_->log();
    const std::string runLog = service_->log().substr(logged);
    EXPECT_NE(runLog.find("Full scan was completed"), std::string::npos) << runLog;
    EXPECT_FALSE(std::regex_search(runLog, std::regex("Removing [0-9]+ files"))) << runLog;
    const std::optional<std::string> mismatch = restoreMismatch();
    EXPECT_FALSE(mismatch) << *mismatch;

    const size_t refilled = service_->log().size();
    writeFile(changed, "third version, written after the refill\n");
    auto third = backupUntil([&] { return !restoreMismatch(); });
    ASSERT_TRUE(third);
    EXPECT_EQ(third->result(), 0u) << service_->log();
    EXPECT_EQ(service_->log().find("Starting full scan", refilled), std::string::npos)
        << service_->log().substr(refilled);
}

// New content of the same size with the modification time of the version sent (a save whose time
// was put back, a copy made with `cp -p` or `rsync -t`), once the identities of what was read are
// lost: cache.db removed while the service runs or while it is stopped, or its identities
// dropped as an upgrade from the version before them leaves it. The times vouch for nothing
// then: the next run that looks at the file reads it and sends it, the restore of the newest
// backup equals the disk, and the content the server holds already (the other files, read again
// too) is not uploaded again.
TEST_F(CatalogueGoneTest, AFileWhoseReadIdentityIsLostIsReadAgainAndSent) {
    // An hour before the first backup, whose backup time the server gives after the read.
    const struct timespec sentTime = {std::time(nullptr) - 3600, 0};
    auto keepSentTime = [&](const std::string& path) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, sentTime};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    };
    write("kept.txt", "kept as it is\n");
    const std::string database = write("mail.db", randomBytes(64 * 1024, 1));
    keepSentTime(database);
    const std::string photo = write("photo.jpg", randomBytes(64 * 1024, 2));
    keepSentTime(photo);
    auto first = backup();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->result(), 0u) << service_->log();

    auto saveInPlace = [&](const std::string& path, uint32_t seed) {
        writeFile(path, randomBytes(64 * 1024, seed));
        keepSentTime(path);
    };
    auto copyOver = [&](const std::string& path, uint32_t seed) {
        const std::string copy = root_ / "copy.tmp";
        writeFile(copy, randomBytes(64 * 1024, seed));
        keepSentTime(copy);
        fs::rename(copy, path);
    };
    struct Round {
        const char* name;
        std::function<void()> change;
        std::function<void()> lose;
    };
    const Round rounds[] = {
        {"saved in place, cache.db removed while the service runs",
         [&] { saveInPlace(database, 3); }, [&] { removeCatalogue(); }},
        {"copied over, cache.db removed while the service is stopped",
         [&] { copyOver(photo, 4); },
         [&] {
             service_.reset();
             removeCatalogue();
             startService();
         }},
        {"saved in place, the identities dropped as an upgrade leaves them",
         [&] { saveInPlace(database, 5); },
         [&] {
             SQLiteDatabase cache;
             cache.open(cachePath());
             cache.executeUpdate("DELETE FROM read_identities");
         }},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        round.change();
        round.lose();
        if (HasFatalFailure()) return;
        const size_t logged = service_->log().size();
        // Where the catalogue stays, the watcher's report of the change makes its row dirty a
        // little after the change.
        auto next = backupUntil([&] { return !restoreMismatch(); });
        ASSERT_TRUE(next);
        EXPECT_EQ(next->result(), 0u) << service_->log();
        EXPECT_EQ(uploadsAskedFor(logged), 1u) << service_->log().substr(logged);
    }
}

// cache.db truncated while the service runs: the same file to the service, whose connections
// meet no tables in it. The run that meets it fails saying so (its error, logged); the next makes
// it afresh, fills it by a full scan and sends the change made meanwhile, and the restore equals
// the disk.
TEST_F(CatalogueGoneTest, ACatalogueTruncatedWhileTheServiceRunsIsMadeAfreshByTheNextRun) {
    write("kept.txt", "kept as it is\n");
    const std::string changed = write("changed.txt", "first version\n");
    auto first = backup();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->result(), 0u) << service_->log();

    {
        // Its content in the file, not only in its log, as after the service's own checkpoints.
        SQLiteDatabase cache;
        cache.open(cachePath());
        cache.executeQuery("PRAGMA wal_checkpoint(TRUNCATE)").nextRow();
    }
    fs::resize_file(cachePath(), 0);
    writeFile(changed, "second version, written once the catalogue was damaged\n");
    const size_t logged = service_->log().size();
    ASSERT_TRUE(backup());
    EXPECT_NE(service_->log().find("(backup) The scan cache " + cachePath() + " is damaged (",
                                   logged),
              std::string::npos)
        << service_->log().substr(logged);

    const size_t refilled = service_->log().size();
    auto next = backup();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result(), 0u) << service_->log().substr(refilled);
    EXPECT_NE(service_->log().find("Full scan was completed", refilled), std::string::npos)
        << service_->log().substr(refilled);
    const std::optional<std::string> mismatch = restoreMismatch();
    EXPECT_FALSE(mismatch) << *mismatch;
}

}  // namespace
}  // namespace tavi::test
