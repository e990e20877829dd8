// A query set followed between runs through the installed service's fanotify marks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/InstalledServiceFixture.h"
#include "foundation/AppPaths.h"
#include "foundation/SQLiteDatabase.h"
#include "platform/fsevents/FileSystemEventDevice.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;

class QuerySetFeedTest : public InstalledServiceFixture {};

// The inodes, in the kernel's hexadecimal, of the folders among `folders` that the process
// holds an inotify watch on ("inotify wd: ... ino:" lines in its descriptors' fdinfo).
std::set<std::string> watchedAmong(pid_t pid, const std::vector<std::string>& folders) {
    std::map<std::string, std::string> folderOfInode;
    for (const auto& folder : folders) {
        struct stat info {};
        if (stat(folder.c_str(), &info) != 0) continue;
        std::ostringstream inode;
        inode << std::hex << info.st_ino;
        folderOfInode[inode.str()] = folder;
    }
    std::set<std::string> watched;
    const fs::path fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    for (const auto& entry : fs::directory_iterator(fdinfo)) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);) {
            if (!line.starts_with("inotify wd:")) continue;
            const size_t at = line.find(" ino:");
            if (at == std::string::npos) continue;
            std::istringstream rest(line.substr(at + 5));
            std::string inode;
            rest >> inode;
            if (const auto found = folderOfInode.find(inode); found != folderOfInode.end())
                watched.insert(found->second);
        }
    }
    return watched;
}

// As root, a query set's folders outside the selection are followed through the service's
// fanotify marks: a file changed there between runs is sent by a later run without a rescan,
// while the service holds no inotify watch on any of them.
TEST_F(QuerySetFeedTest, ASetsChangeBetweenRunsIsSentWithoutAnInotifyWatchOnItsFolders) {
    if (geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
    const std::string notes = root_ / "notes";
    const std::string note = notes + "/a/today.note";
    writeFile(note, "first version");
    writeFile(notes + "/b/other.note", "another");
    int error = 0;
    if (!FileSystemEventDevice::open({{notes}, {}}, &error,
                                     FileSystemEventDevice::Backend::Fanotify)) {
        GTEST_SKIP() << "fanotify cannot mark here (errno " << error << ")";
    }
    {
        // As a member of group tavi may write it into state.db.
        SQLiteDatabase state;
        state.open(rootedPath("/var/lib/tavi/state.db"));
        state.executeUpdate(
            "INSERT INTO sets (id, name, query, scope, active) VALUES (?, ?, ?, ?, 1)",
            {int64_t(1001), "Notes", "kMDItemFSName == \"*.note\"", notes});
    }
    startService();
    const auto first = rescanAndBackUp();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result(), 0u) << service_->log();
    const auto client = serverClient();
    const auto firstNote = serverManifest(client)->patchInfo(note, kEpochNow);
    ASSERT_TRUE(firstNote) << service_->log();

    writeFile(note, "the second version, longer");
    auto second = backupUntilSentAgain(client, note, *firstNote);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->result(), 0u) << service_->log();
    EXPECT_EQ(watchedAmong(service_->pid(), {notes, notes + "/a", notes + "/b"}),
              std::set<std::string>{});
}

}  // namespace
}  // namespace tavi::test
