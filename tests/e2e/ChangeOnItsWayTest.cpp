// A change made while its file is on the way to the server, through the installed service: the
// watcher's report (of a close after writing, or of a write by a writer that keeps the file open)
// reaches the updater before the batch's commit, which must not take the newer content for sent;
// nor may a rewrite that keeps the file's size and modification time pass for what was read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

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

// A small file changed while its batch uploads, and the change applied by the updater before the
// batch is acknowledged: rewritten and closed, or appended to through a descriptor its writer
// keeps open. The run ends well, the next run sends the newer content, and a restore of the
// newest backup equals the disk.
TEST_F(ChangeOnItsWayTest, AFileChangedWhileItsBatchUploadsIsSentByTheNextRun) {
    const std::string note = write("note.txt", "");
    const int writer = ::open(note.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"rewritten", [&] { writeFile(note, "rewritten while on its way\n"); }},
        {"appended through a descriptor kept open",
         [&] {
             const std::string line = "appended while on its way\n";
             ASSERT_EQ(::write(writer, line.data(), line.size()),
                       static_cast<ssize_t>(line.size()));
             ASSERT_EQ(fdatasync(writer), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(note, std::string("before: ") + c.name + "\n");
        // Sent after the note in the same batch (smallest first): a few seconds at the cap, in
        // which the server is paused.
        write("filler.bin", randomBytes(256 * 1024, static_cast<uint32_t>(&c - cases)));
        // Every start scans in full, so the run reads both files.
        restartWithDebugLines();

        ASSERT_EQ(BackupServiceProcess::runClient({"start"}).exitStatus, 0);
        // Bytes go only once the batch is whole: every file of it has been read.
        ASSERT_TRUE(uploadStarted()) << service_->log();
        {
            PausedServer paused(*server_);
            const size_t logged = service_->log().size();
            c.change();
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
    ::close(writer);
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
