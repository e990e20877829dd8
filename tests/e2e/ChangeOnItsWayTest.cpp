// A change made while its file is on the way to the server, through the installed service: the
// watcher's report reaches the updater before the batch's commit, which must not take the newer
// content for sent; nor may a rewrite that keeps the file's size and modification time pass for
// what was read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "e2e/InstalledServiceFixture.h"
#include "foundation/AppPaths.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;
using service_test::eventually;

// The updater's debug line before it applies a round of the watcher's reports.
constexpr char kUpdaterApplies[] = "Adding files to the scan cache";

class ChangeOnItsWayTest : public InstalledServiceFixture {
  protected:
    // Debug lines from the next start on: the marker is read as the service starts.
    void restartWithDebugLines() {
        const fs::path marker = rootedPath("/var/lib/tavi/debug");
        fs::create_directories(marker.parent_path());
        std::ofstream(marker).flush();
        startService();
    }
};

// Holds tavi-testserver still for a scope: no acknowledgement, so no commit, comes meanwhile.
class PausedServer {
  public:
    explicit PausedServer(const testing::TestServerProcess& server) : server_(server) {
        server_.pause();
    }
    ~PausedServer() { server_.resume(); }
    PausedServer(const PausedServer&) = delete;
    PausedServer& operator=(const PausedServer&) = delete;

  private:
    const testing::TestServerProcess& server_;
};

// A small file rewritten while its batch uploads, and the rewrite applied by the updater before
// the batch is acknowledged: the run ends well, the next run sends the newer content, and a
// restore of the newest backup equals the disk.
TEST_F(ChangeOnItsWayTest, AFileRewrittenWhileItsBatchUploadsIsSentByTheNextRun) {
    const std::string note = write("note.txt", "first version\n");
    // Sent after the note in the same batch (smallest first): a few seconds at the cap, in
    // which the server is paused.
    write("filler.bin", randomBytes(256 * 1024, 3));
    restartWithDebugLines();

    ASSERT_EQ(BackupServiceProcess::runClient({"start"}).exitStatus, 0);
    // Bytes go only once the batch is whole: every file of it has been read.
    ASSERT_TRUE(uploadStarted()) << service_->log();
    {
        PausedServer paused(*server_);
        const size_t logged = service_->log().size();
        writeFile(note, "second version, written while the first was on its way\n");
        ASSERT_TRUE(eventually([&] {
            return service_->log().find(kUpdaterApplies, logged) != std::string::npos;
        })) << service_->log();
    }
    waitForRunEnd();
    auto first = HistoryStore::open()->lastEntry();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result(), 0u) << service_->log();

    auto next = backup();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result(), 0u) << service_->log();
    const std::optional<std::string> mismatch = restoreMismatch();
    EXPECT_FALSE(mismatch) << *mismatch;
}

// A fixed-size file (a database, a disk image) rewritten in place once the run has read it,
// its modification time set back to the very time that was read: the whole seconds and padded
// size of the version sent are those of the disk. The next run sends it all the same, whether
// the service that saw the rewrite runs it or a restarted one, and a restore of the newest
// backup equals the disk.
TEST_F(ChangeOnItsWayTest, ASaveThatKeepsSizeAndTimeAfterTheReadIsSentByTheNextRun) {
    const struct timespec read = {std::time(nullptr), 0};
    auto save = [&](const std::string& path, uint32_t seed) {
        writeFile(path, randomBytes(64 * 1024, seed));
        const struct timespec times[2] = {{0, UTIME_OMIT}, read};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    };
    const std::string database = write("mail.db", "");
    // Read before the filler (smallest first), whose upload at the cap leaves seconds to act.
    const std::string filler = write("filler.bin", "");
    // A run that reads the database, which is saved again once the upload shows the whole batch
    // was read; the updater applies the save while the batch is on its way.
    auto saveAfterTheRead = [&](uint32_t round) {
        save(database, 10 * round);
        writeFile(filler, randomBytes(256 * 1024, 10 * round + 1));
        // Every start scans in full, so the run reads both files.
        restartWithDebugLines();
        ASSERT_EQ(BackupServiceProcess::runClient({"start"}).exitStatus, 0);
        ASSERT_TRUE(uploadStarted()) << service_->log();
        {
            // The save is applied before the commit, which must still keep what was read.
            PausedServer paused(*server_);
            const size_t logged = service_->log().size();
            save(database, 10 * round + 2);
            ASSERT_TRUE(eventually([&] {
                return service_->log().find(kUpdaterApplies, logged) != std::string::npos;
            })) << service_->log();
        }
        waitForRunEnd();
    };
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "by the same service");
        saveAfterTheRead(restarted ? 2 : 1);
        if (HasFatalFailure()) return;
        if (restarted) startService();
        auto next = backup();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->result(), 0u) << service_->log();
        const std::optional<std::string> mismatch = restoreMismatch();
        EXPECT_FALSE(mismatch) << *mismatch;
    }
}

}  // namespace
}  // namespace tavi::test
