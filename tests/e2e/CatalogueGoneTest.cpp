// cache.db removed while the installed service runs, as root or a clean-up tool may: the catalogue
// made afresh holds nothing, and comparing it with the manifest as it is would take every file
// still on the disk for deleted.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "e2e/InstalledServiceFixture.h"
#include "model/ScanCache.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;

class CatalogueGoneTest : public InstalledServiceFixture {};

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
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(*cache + suffix);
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

}  // namespace
}  // namespace tavi::test
