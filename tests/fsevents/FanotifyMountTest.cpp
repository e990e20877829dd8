/*
 * Checks that the fanotify backend follows mounts made inside a watched tree after it has started.
 * The steps run in a forked child that has a private mount namespace, so its tmpfs and ramfs
 * mounts stay out of the rest of the system. The child's exit code names the first step that
 * failed. The parent skips when it is not root or when the namespace cannot be made.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fsevents/RecordDecoder.h"
#include "platform/fsevents/FileSystemEventDevice.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

// Exit codes of the child; 0 when every step held.
enum Step {
    kPassed = 0,
    kCannotUnshare = 77,
    kNoDevice = 10,
    kCannotMount = 11,
    kDiskChangeMissed = 12,
    kUnmarkableNotReported = 13,
};

// Reads in 100 ms polls until a record matches or 10 s pass; records that do not match are thrown
// away.
bool waitFor(FileSystemEventDevice& device, const std::function<bool(const FileSystemEventRecord&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& record : readRecords(device, 100)) {
            if (match(record)) return true;
        }
    }
    return false;
}

bool settle(FileSystemEventDevice& device, const std::string& tree, bool* droppedSeen) {
    // The static counter gives each marker a new name across calls, so an earlier marker's record
    // can never satisfy a later wait.
    static int count = 0;
    const std::string marker = tree + "/marker-" + std::to_string(count++);
    writeFile(marker, "x");
    return waitFor(device, [&](const FileSystemEventRecord& record) {
        // When `droppedSeen` is given, it notes whether a dropped-events record arrived before the
        // marker's own record.
        if (record.type == kFileSystemEventsDropped && droppedSeen) *droppedSeen = true;
        return record.path == marker;
    });
}

// Runs in a child with a mount namespace of its own, so its mounts touch nobody else.
int mountStepsInPrivateNamespace(const std::string& tree) {
    // Making / recursively private stops the mounts below from propagating to the parent's
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return kCannotUnshare;
    }
    int error = 0;
    // The whole tree is watched and nothing is skipped.
    auto device = FileSystemEventDevice::open({{tree}, {}}, &error,
                                              FileSystemEventDevice::Backend::Fanotify);
    if (!device) return kNoDevice;

    // A disk mounted in the tree after the device started is marked too.
    if (mount("tavi-test", (tree + "/disk").c_str(), "tmpfs", 0, "size=1m") != 0) return kCannotMount;
    // Waiting for a marker first lets the device catch up past the new mount before the file on
    // the disk is written.
    if (!settle(*device, tree, nullptr)) return kDiskChangeMissed;
    const std::string onDisk = tree + "/disk/photo.jpg";
    writeFile(onDisk, "x");
    if (!waitFor(*device, [&](const auto& record) { return record.path == onDisk; })) {
        return kDiskChangeMissed;
    }

    // ramfs has no file-system id, so it cannot be marked: its changes would go unseen.
    if (mount("tavi-test", (tree + "/ram").c_str(), "ramfs", 0, nullptr) != 0) return kCannotMount;
    bool dropped = false;
    // Both the marker and a dropped-events record must arrive; the marker alone would mean the
    // unmarkable ramfs went unreported.
    if (!settle(*device, tree, &dropped) || !dropped) return kUnmarkableNotReported;
    return kPassed;
}

TEST(FanotifyMountTest, MountsAppearingInTheTreeAreMarkedOrReported) {
    if (geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
    TemporaryFolder folder;
    // Canonical paths so that they compare equal to the paths the kernel reports.
    const std::string tree = fs::canonical(folder.path()).string() + "/tree";
    fs::create_directories(tree + "/disk");
    fs::create_directories(tree + "/ram");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit skips atexit handlers and stdio flushing, so the child does not run the parent's test
    // cleanup.
    if (child == 0) _exit(mountStepsInPrivateNamespace(tree));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here rather than being read as an exit code.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotUnshare) GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(WEXITSTATUS(status), kPassed);
}

}  // namespace
}  // namespace tavi
