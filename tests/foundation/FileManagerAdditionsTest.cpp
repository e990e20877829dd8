/*
 * Tests the temporary-name, folder-creation, free-space, directory-size and disk-image helpers
 * against real files under a per-test root folder. TearDown resets the process-wide temporary
 * directory and disk-image tool settings, so nothing one test sets reaches the next. The
 * disk-image tests put a shell script where the tool is expected. The script appends its arguments
 * to a calls file and answers each subcommand as the test tells it. Each test can then check both
 * the mount point returned and the exact order of tool calls.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/FileManagerAdditions.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

// Returns the integer that follows prefix in the file name of path; for "/r/qvr_12" with "qvr_" it
// returns 12. rfind(prefix, 0) is 0 only when the name starts with prefix, so a wrong prefix shows
// up as a failure with the name attached.
int numberAfter(const std::string& path, const std::string& prefix) {
    std::string name = fs::path(path).filename();
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    return std::stoi(name.substr(prefix.size()));
}

class FileManagerAdditionsTest : public testing::Test {
  protected:
    // Both settings are global to the process, so they go back to the system folder and the
    // default tools after every test, whether it passed or not.
    void TearDown() override {
        setTemporaryDirectory(std::nullopt);
        setDiskImageTools({});
    }

    // Per-test folder; path() and operator/ give the absolute paths every test builds on.
    ScopedTaviRoot root;
};

TEST_F(FileManagerAdditionsTest, TemporaryNamesCountUpAndSkipTakenEntries) {
    std::string folder = root.path();
    std::string first = nameForTempFileWithFormat("qvr_%i", folder);
    std::string second = nameForTempFileWithFormat("qvr_%i", folder);
    ASSERT_EQ(fs::path(first).parent_path(), folder);
    // n is whatever the shared counter had reached, so the test checks only steps relative to it
    // and not absolute numbers.
    int n = numberAfter(first, "qvr_");
    EXPECT_EQ(numberAfter(second, "qvr_"), n + 1);
    EXPECT_TRUE(fs::is_regular_file(first));
    EXPECT_EQ(fs::file_size(first), 0u);
    EXPECT_TRUE(fs::is_regular_file(second));
    // 0600 means read and write for the owner only.
    EXPECT_EQ(modeOf(first), 0600u);

    // An existing file and a planted link are both skipped; the link's
    // target is never created.
    writeFile(folder + "/qvr_" + std::to_string(n + 2), "taken");
    // n + 1 was the last name handed out and n + 2 is taken by a plain file, so the next name is n
    // + 3.
    EXPECT_EQ(numberAfter(nameForTempFileWithFormat("qvr_%i", folder), "qvr_"), n + 3);
    // The link points at a file that does not exist. The generator must count the link itself as
    // taken and not follow it, or it would create target through the link.
    fs::create_symlink(folder + "/target", folder + "/qvr_" + std::to_string(n + 4));
    EXPECT_EQ(numberAfter(nameForTempFileWithFormat("qvr_%i", folder), "qvr_"), n + 5);
    EXPECT_FALSE(fs::exists(folder + "/target"));

    // One counter for every format.
    EXPECT_EQ(numberAfter(nameForTempFileWithFormat("qvr_link_%i", folder), "qvr_link_"), n + 6);
}

TEST_F(FileManagerAdditionsTest, TemporaryNameNeedsAFolderAndAPlaceholder) {
    // An empty folder and a format without %i both give an empty string, not a path.
    EXPECT_EQ(nameForTempFileWithFormat("qvr_%i", ""), "");
    EXPECT_EQ(nameForTempFileWithFormat("qvr_fixed", root.path()), "");
}

TEST_F(FileManagerAdditionsTest, SetTemporaryDirectoryTakesOnlyAbsoluteExistingFolders) {
    // The default is captured before anything changes it, so the reset below can be compared with
    // it.
    std::string systemFolder = temporaryDirectory();
    fs::create_directories(root / "scratch");
    writeFile(root / "file", "");

    setTemporaryDirectory(root / "scratch");
    ASSERT_EQ(temporaryDirectory(), root / "scratch");
    // Each refused value leaves the earlier setting in place; it does not clear it back to the
    // default. The four values are relative, missing, a regular file and empty.
    for (const std::string& refused :
         {std::string("relative/scratch"), root / "missing", root / "file", std::string()}) {
        setTemporaryDirectory(refused);
        EXPECT_EQ(temporaryDirectory(), root / "scratch") << refused;
    }
    // The one-argument form takes its folder from the configured temporary directory.
    EXPECT_EQ(fs::path(nameForTempFileWithFormat("qvr_%i")).parent_path(), root / "scratch");

    setTemporaryDirectory(std::nullopt);
    EXPECT_EQ(temporaryDirectory(), systemFolder);
}

TEST_F(FileManagerAdditionsTest, PrivateTemporaryFolderIsNewAndClosedToOthers) {
    setTemporaryDirectory(root.path());
    // Both folders come from the configured temporary directory, so they land in the test root and
    // are removed with it.
    std::string first = makePrivateTemporaryFolder();
    std::string second = makePrivateTemporaryFolder();
    ASSERT_NE(first, "");
    EXPECT_NE(first, second);
    EXPECT_EQ(fs::path(first).parent_path(), root.path());
    EXPECT_TRUE(fs::is_directory(first));
    // 0700 gives the owner alone read, write and search.
    EXPECT_EQ(modeOf(first), 0700u);
}

TEST_F(FileManagerAdditionsTest, CreatesFolderChainsWithTheGivenMode) {
    // Each level the call creates gets the given 0750, not only the last one.
    EXPECT_TRUE(createDirectoryAtPath(root / "a/b/c", 0750, true));
    for (const char* level : {"a", "a/b", "a/b/c"}) {
        EXPECT_TRUE(fs::is_directory(root / level)) << level;
        EXPECT_EQ(modeOf(root / level), 0750u) << level;
    }
    // With the chain flag set, a folder that already exists counts as success.
    EXPECT_TRUE(createDirectoryAtPath(root / "a/b/c", 0750, true));  // already there

    // Without the chain flag only the last component is made, which works here because root
    // already exists.
    EXPECT_TRUE(createDirectoryAtPath(root / "single", 0711, false));
    EXPECT_EQ(modeOf(root / "single"), 0711u);
}

TEST_F(FileManagerAdditionsTest, RefusesFolderChainsItCannotMake) {
    writeFile(root / "file", "");
    // A regular file in the chain fails the call, and no folder past it is left behind.
    EXPECT_FALSE(createDirectoryAtPath(root / "file/b/c", 0755, true));
    EXPECT_FALSE(fs::exists(root / "file/b"));
    EXPECT_FALSE(createDirectoryAtPath(root / "x/y", 0755, false));  // parent missing
    // A relative path is refused even with the chain flag set.
    EXPECT_FALSE(createDirectoryAtPath("relative/x", 0755, true));
    // Without the chain flag an existing folder is an error, unlike the chain case above.
    EXPECT_FALSE(createDirectoryAtPath(root.path(), 0755, false));  // exists already
}

TEST_F(FileManagerAdditionsTest, FreeSpaceComesFromTheNearestExistingParent) {
    struct statvfs volume {};
    // Reference numbers taken straight from statvfs on the root, which is on the same volume as
    // the missing path below.
    ASSERT_EQ(statvfs(root.path().c_str(), &volume), 0);
    std::optional<FileSystemAttributes> attributes =
        fileSystemAttributesAtExistingParentOfPath(root / "missing/too");
    ASSERT_TRUE(attributes);
    // Total size is the block count times the fragment size. Free space is only bounded, because
    // other processes can change it between the two calls.
    EXPECT_EQ(attributes->size, static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize);
    EXPECT_GT(attributes->freeSize, 0u);
    EXPECT_LE(attributes->freeSize, attributes->size);
    // An empty path has no parent to fall back on, so the result is empty.
    EXPECT_FALSE(fileSystemAttributesAtExistingParentOfPath(""));
}

TEST_F(FileManagerAdditionsTest, SizeOfFilesCountsFilesButNeverFollowsLinks) {
    fs::create_directories(root / "top/sub/deeper");
    fs::create_directories(root / "outside");
    writeFile(root / "top/a", std::string(10, 'a'));
    writeFile(root / "top/sub/b", std::string(20, 'b'));
    writeFile(root / "top/sub/deeper/c", std::string(5, 'c'));
    writeFile(root / "outside/big", std::string(1000, 'x'));
    std::string linkTarget = root / "outside";
    fs::create_directory_symlink(linkTarget, root / "top/link");
    // A symlink's own size is the length of the path it holds, so a total that counts the link as
    // itself is off by exactly this length. Counting outside/big instead would add 1000.
    uint64_t linkSize = linkTarget.size();  // a link counts as itself

    // Top level only: a (10) plus the link. With recursion b (20) and c (5) join, so 10 + 20 + 5 =
    // 35 plus the link.
    EXPECT_EQ(sizeOfFilesInDirectory(root / "top", false), 10 + linkSize);
    EXPECT_EQ(sizeOfFilesInDirectory(root / "top", true), 35 + linkSize);
    // A missing folder gives 0, not an error.
    EXPECT_EQ(sizeOfFilesInDirectory(root / "missing", true), 0u);
}

// A stand-in for udisksctl that logs its arguments and answers as told.
class DiskImageTest : public FileManagerAdditionsTest {
  protected:
    // The mount point name has a space in it, so both the tool output and the mounts-file escape
    // must keep it whole. The tool is pointed at a script path in the root, and the mounts table
    // at a file there too.
    void SetUp() override {
        fs::create_directories(root / "media/disk one");
        setDiskImageTools({root / "udisksctl", root / "mounts"});
    }

    // The script logs "$*" as one line to calls, then runs loopSetup for loop-setup and mount for
    // mount; every other subcommand exits 0. owner_all makes it executable for sh to run.
    void writeTool(const std::string& loopSetup, const std::string& mount) {
        std::string script = "#!/bin/sh\necho \"$*\" >> '" + (root / "calls") +
                             "'\n"
                             "case \"$1\" in\n"
                             "loop-setup) " +
                             loopSetup + " ;;\nmount) " + mount +
                             " ;;\n"
                             "*) exit 0 ;;\nesac\n";
        writeFile(root / "udisksctl", script);
        fs::permissions(root / "udisksctl", fs::perms::owner_all);
    }

    // One entry per tool call, in call order; empty when no call wrote the file.
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::ifstream file(root / "calls");
        for (std::string line; std::getline(file, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Echoes the success line of loop-setup. $4 is the image path, the fourth argument of
    // "loop-setup -r -f path", and /dev/loop7 is the device the caller must pick out of that line.
    const std::string mapped = "echo \"Mapped file $4 as /dev/loop7.\"";
};

TEST_F(DiskImageTest, MountsThroughALoopDevice) {
    // Runs twice, with and without a trailing period after the mount point in the tool's message;
    // both must give the bare folder.
    for (const char* end : {"", "."}) {
        fs::remove(root / "calls");
        writeTool(mapped, "echo \"Mounted $3 at " + (root / "media/disk one") + end + "\"");
        EXPECT_EQ(mountDiskImage(root / "image.img"), root / "media/disk one") << end;
        // Read-only loop setup of the image, then a mount of exactly the loop device named in the
        // reply, and nothing else.
        EXPECT_EQ(calls(), (std::vector<std::string>{"loop-setup -r -f " + (root / "image.img"),
                                                     "mount -b /dev/loop7"}));
    }
}

TEST_F(DiskImageTest, FailuresGiveNoMountPointAndLeaveNothingAttached) {
    // loop-setup fails, so there is no device to mount or detach and the single logged call is the
    // setup itself.
    writeTool("echo 'Error setting up loop device' >&2; exit 1", "exit 0");
    EXPECT_EQ(mountDiskImage(root / "image.img"), "");
    EXPECT_EQ(calls().size(), 1u);

    fs::remove(root / "calls");
    // The mount fails after the loop device exists, so the last call must detach /dev/loop7.
    writeTool(mapped, "echo 'Error mounting /dev/loop7: wrong fs type' >&2; exit 1");
    EXPECT_EQ(mountDiskImage(root / "image.img"), "");
    EXPECT_EQ(calls().back(), "loop-delete -b /dev/loop7");

    fs::remove(root / "calls");
    // The tool reports success at a folder that does not exist, which also counts as failure and
    // detaches the loop device.
    writeTool(mapped, "echo 'Mounted /dev/loop7 at /no/such/folder'");
    EXPECT_EQ(mountDiskImage(root / "image.img"), "");
    EXPECT_EQ(calls().back(), "loop-delete -b /dev/loop7");

    // A tool path with nothing behind it gives an empty result and raises nothing.
    setDiskImageTools({root / "missing-tool", root / "mounts"});
    EXPECT_EQ(mountDiskImage(root / "image.img"), "");
}

TEST_F(DiskImageTest, UnmountsTheDeviceOfTheMountPointAndDetachesItsLoop) {
    writeTool(mapped, "exit 0");
    // Mounts-table format, where a space in a mount point is written as \040. The loop partition
    // device loop7p1 is mounted at the test folder.
    writeFile(root / "mounts",
              "/dev/sda1 / ext4 rw 0 0\n"
              "/dev/loop7p1 " +
                  root.path() + "/media/disk\\040one vfat rw 0 0\n");
    unmountDiskImageAtPath(root / "media/disk one");
    // The partition device found in the table is unmounted first, then the loop device without its
    // p1 suffix is deleted.
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"unmount -b /dev/loop7p1", "loop-delete -b /dev/loop7"}));

    fs::remove(root / "calls");
    // A folder missing from the mounts table leads to no tool call at all.
    unmountDiskImageAtPath(root / "media/not mounted");
    EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace tavi
