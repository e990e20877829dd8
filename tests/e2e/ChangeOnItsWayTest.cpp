// A change made while its file is on the way to the server, through the installed service: the
// watcher's report reaches the updater before the batch's commit, which must not take the newer
// content for sent.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavi::test
