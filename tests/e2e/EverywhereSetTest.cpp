// Query sets over the whole disk ("Everywhere") and over a linked folder through the installed
// service.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "e2e/InstalledServiceFixture.h"
#include "foundation/AppPaths.h"
#include "foundation/SQLiteDatabase.h"
#include "model/PathNode.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;

class EverywhereSetTest : public InstalledServiceFixture {
  protected:
    // As a member of group tavi may write it into state.db.
    void addSet(int64_t id, const std::string& name, const std::string& query,
                const std::string& scope) {
        SQLiteDatabase state;
        state.open(rootedPath("/var/lib/tavi/state.db"));
        state.executeUpdate(
            "INSERT INTO sets (id, name, query, scope, active) VALUES (?, ?, ?, ?, 1)",
            {id, name, query, scope});
    }
};

// A folder that a set over "/" searches: beside the build, unless the build lies in a hidden
// system folder (a clone in /tmp), else at the top of the disk.
std::string outsideTheHiddenFolders() {
    const fs::path build = TAVI_BUILD_DIR;
    const std::string top = "/" + std::next(build.begin())->string();
    return PathNode::isHiddenSystemPath(top) ? "/" : build.string();
}

// Why a search could not finish, as the log says, when the place it names lies outside
// `ours`: a folder of this machine's own that cannot be listed, or another test's tree deeper
// than PATH_MAX. Empty when there is none.
std::string searchFailureElsewhere(const std::string& log, const std::string& ours) {
    const std::string mark = "A search is incomplete: ";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        const std::string reason = line.substr(at + mark.size());
        if (reason.find(ours) == std::string::npos) return reason;
    }
    return "";
}

// A set over "/" finds its files outside the hidden system folders (not the one by the same
// name in /tmp), and the run sends them. Beside it, a set over a folder below "/" is still
// followed between runs: a file changed there is sent by a later run without a rescan. A set
// over a symbolic link to a folder finds the files in that folder.
TEST_F(EverywhereSetTest, SetsOverTheWholeDiskAndALinkedFolderFindTheirFilesAndFollowThem) {
    TemporaryFolder outside(outsideTheHiddenFolders());
    const std::string name = "tavi-everywhere-" + std::to_string(getpid()) + ".txt";
    const std::string found = outside / name;
    writeFile(found, "found everywhere");
    // In /tmp itself, wherever TMPDIR points.
    TemporaryFolder systemTemporary("/tmp");
    const std::string hidden = systemTemporary / name;
    writeFile(hidden, "in /tmp, which a set over the whole disk leaves out");
    const std::string note = outside / "notes/today.note";
    writeFile(note, "first version");
    writeFile(outside / "target/photo.linked", "reached through the link");
    fs::create_directory_symlink(outside / "target", outside / "link");
    addSet(1001, "Everywhere", "kMDItemFSName == \"" + name + "\"", "/");
    addSet(1002, "Notes", "kMDItemFSName == \"*.note\"", outside / "notes");
    addSet(1003, "Linked", "kMDItemFSName == \"*.linked\"", outside / "link");
    // The updater's live queries search from the service's start.
    startService();

    ASSERT_EQ(BackupServiceProcess::runClient({"rescan"}).exitStatus, 0);
    // A run that could not search the whole disk says so, and the next one looks again: what
    // another test had in the way is gone by then, what the machine itself holds is not.
    std::string elsewhere;
    const auto backupSayingWhy = [&] {
        const size_t before = service_->log().size();
        auto entry = backup();
        elsewhere = searchFailureElsewhere(service_->log().substr(before), outside.path());
        return entry;
    };
    auto first = backupSayingWhy();
    ASSERT_TRUE(first);
    for (int again = 0; again < 2 && first->result() != 0 && !elsewhere.empty(); ++again) {
        first = backupSayingWhy();
        ASSERT_TRUE(first);
    }
    if (first->result() != 0 && !elsewhere.empty()) {
        GTEST_SKIP() << "this disk cannot be searched whole: " << elsewhere;
    }
    EXPECT_EQ(first->result(), 0u) << service_->log();
    std::shared_ptr<KorvelClient> client = serverClient();
    std::shared_ptr<PatchInfo> firstNote;
    {
        auto server = serverManifest(client);
        EXPECT_TRUE(server->hasFile(found, kEpochNow)) << service_->log();
        EXPECT_FALSE(server->hasFile(hidden, kEpochNow));
        EXPECT_TRUE(server->hasFile(outside / "link/photo.linked", kEpochNow)) << service_->log();
        firstNote = server->patchInfo(note, kEpochNow);
        ASSERT_TRUE(firstNote) << service_->log();
    }

    writeFile(note, "the second version, longer");
    auto second = backupUntilSentAgain(client, note, *firstNote);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->result(), 0u) << service_->log();
}

}  // namespace
}  // namespace tavi::test
