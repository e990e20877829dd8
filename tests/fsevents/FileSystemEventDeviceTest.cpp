#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fsevents/RecordDecoder.h"
#include "platform/fsevents/FileSystemEventDevice.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using Backend = FileSystemEventDevice::Backend;
using Record = FileSystemEventRecord;
using Match = std::function<bool(const Record&)>;

Match recordOf(int32_t type, const std::string& path) {
    return [=](const Record& r) { return r.type == type && r.path == path; };
}

// A record whose first or second path is `path`.
Match naming(const std::string& path) {
    return [=](const Record& r) { return r.path == path || r.secondPath == path; };
}

void touchFile(const std::string& path, const std::string& contents = "x") {
    writeFile(path, contents);
}

// The backends on a folder tree of their own: "tree" is watched, "tree/skipped" is skipped and
// "outside" lies beside it. Changes are awaited through the device's descriptor, never by time.
class FileSystemEventDeviceTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        if (GetParam() == Backend::Fanotify && geteuid() != 0) {
            GTEST_SKIP() << "fanotify needs root";
        }
        // Paths as the kernel names them.
        base_ = fs::canonical(folder_.path());
        tree_ = base_ + "/tree";
        outside_ = base_ + "/outside";
        fs::create_directories(tree_ + "/skipped");
        fs::create_directories(outside_);
        int error = 0;
        device_ = FileSystemEventDevice::open({{tree_}, {tree_ + "/skipped"}}, &error, GetParam());
        ASSERT_TRUE(device_) << (GetParam() == Backend::Fanotify
                                     ? "fanotify cannot start: errno " + std::to_string(error)
                                     : FileSystemEventDevice::inotifyFailure(error));
    }

    // Reads records until one matches (true) or 10 s pass (false); everything read is kept in
    // seen_.
    bool waitFor(const Match& match) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        size_t checked = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            for (; checked < seen_.size(); ++checked) {
                if (match(seen_[checked])) return true;
            }
            for (auto& record : readRecords(*device_, 100)) seen_.push_back(std::move(record));
        }
        return false;
    }

    bool seenAny(const Match& match) const {
        return std::any_of(seen_.begin(), seen_.end(), match);
    }

    // Makes a change inside the tree and waits for it: everything done before it has been
    // reported by then, so what is missing was not reported.
    void settle() {
        const std::string marker = tree_ + "/marker-" + std::to_string(markers_++);
        touchFile(marker);
        ASSERT_TRUE(waitFor(naming(marker))) << marker;
    }

    TemporaryFolder folder_;
    std::string base_;
    std::string tree_;
    std::string outside_;
    std::unique_ptr<FileSystemEventDevice> device_;
    std::vector<Record> seen_;
    int markers_ = 0;
};

TEST_P(FileSystemEventDeviceTest, FileCreatedWrittenAndDeleted) {
    const std::string file = tree_ + "/a.txt";
    touchFile(file);
    ASSERT_TRUE(waitFor([&](const Record& r) {
        return r.path == file && (r.type == kFileSystemEventCreated ||
                                  r.type == kFileSystemEventContentChanged);
    }));
    const auto created = std::find_if(seen_.begin(), seen_.end(), naming(file));
    ASSERT_TRUE(created->mode);
    EXPECT_TRUE(S_ISREG(*created->mode));

    seen_.clear();
    // A write through a descriptor then closed.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(::write(fd, "more", 4), 4);
    ::close(fd);
    EXPECT_TRUE(waitFor(recordOf(kFileSystemEventContentChanged, file)));

    chmod(file.c_str(), 0600);
    EXPECT_TRUE(waitFor(recordOf(kFileSystemEventAttributesChanged, file)));

    fs::remove(file);
    ASSERT_TRUE(waitFor(recordOf(kFileSystemEventDeleted, file)));
    const auto deleted = std::find_if(seen_.begin(), seen_.end(),
                                      recordOf(kFileSystemEventDeleted, file));
    EXPECT_TRUE(S_ISREG(*deleted->mode));
}

// A writer that keeps its file open (a mailbox, a database, a log) is reported at its writes,
// not only when it closes the file.
TEST_P(FileSystemEventDeviceTest, WritesThroughADescriptorKeptOpenAreReported) {
    const std::string file = tree_ + "/mail.mbox";
    touchFile(file);
    settle();
    seen_.clear();
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "more", 4), 4);
    ASSERT_EQ(fdatasync(fd), 0);
    EXPECT_TRUE(waitFor(recordOf(kFileSystemEventContentChanged, file)));
    const auto written = std::find_if(seen_.begin(), seen_.end(),
                                      recordOf(kFileSystemEventContentChanged, file));
    if (written != seen_.end()) {
        ASSERT_TRUE(written->mode);
        EXPECT_TRUE(S_ISREG(*written->mode));
    }
    ::close(fd);
}

TEST_P(FileSystemEventDeviceTest, RenameInsideIsOneRecordWithBothPaths) {
    const std::string from = tree_ + "/old.txt";
    const std::string to = tree_ + "/new.txt";
    touchFile(from);
    settle();
    fs::rename(from, to);
    ASSERT_TRUE(waitFor(recordOf(kFileSystemEventRenamed, from)));
    const auto rename = std::find_if(seen_.begin(), seen_.end(),
                                     recordOf(kFileSystemEventRenamed, from));
    EXPECT_EQ(rename->secondPath, to);
    EXPECT_TRUE(S_ISREG(*rename->mode));
}

// Out of the tree the old path goes: as a deletion, or as a rename whose old path is in the tree.
// Into the tree the new path comes: as a creation, or as a rename whose new path is in the tree.
TEST_P(FileSystemEventDeviceTest, RenamesOutOfAndIntoTheTree) {
    const std::string inside = tree_ + "/leaving.txt";
    const std::string away = outside_ + "/leaving.txt";
    touchFile(inside);
    settle();
    fs::rename(inside, away);
    EXPECT_TRUE(waitFor([&](const Record& r) {
        return (r.type == kFileSystemEventDeleted && r.path == inside) ||
               (r.type == kFileSystemEventRenamed && r.path == inside && r.secondPath == away);
    }));

    const std::string arriving = outside_ + "/arriving.txt";
    const std::string arrived = tree_ + "/arriving.txt";
    touchFile(arriving);
    fs::rename(arriving, arrived);
    EXPECT_TRUE(waitFor([&](const Record& r) {
        return (r.type == kFileSystemEventCreated && r.path == arrived) ||
               (r.type == kFileSystemEventRenamed && r.path == arriving &&
                r.secondPath == arrived);
    }));
}

// The folder's watch must exist before the file is made, or the file is reported when the
// folder is listed; either way later changes inside it are seen.
TEST_P(FileSystemEventDeviceTest, NewFolderAndAFileInsideAtOnce) {
    const std::string folder = tree_ + "/new";
    const std::string file = folder + "/inside.txt";
    fs::create_directory(folder);
    touchFile(file);
    ASSERT_TRUE(waitFor(recordOf(kFileSystemEventFolderCreated, folder)));
    const auto created = std::find_if(seen_.begin(), seen_.end(),
                                      recordOf(kFileSystemEventFolderCreated, folder));
    EXPECT_TRUE(S_ISDIR(*created->mode));
    EXPECT_TRUE(waitFor(naming(file)));

    seen_.clear();
    touchFile(file, "changed");
    EXPECT_TRUE(waitFor(recordOf(kFileSystemEventContentChanged, file)));
}

// The device reports a link with its own mode; the watcher above it drops links.
TEST_P(FileSystemEventDeviceTest, SymbolicLinkCarriesItsMode) {
    const std::string link = tree_ + "/link";
    fs::create_symlink(outside_, link);
    ASSERT_TRUE(waitFor(recordOf(kFileSystemEventCreated, link)));
    const auto record = std::find_if(seen_.begin(), seen_.end(),
                                     recordOf(kFileSystemEventCreated, link));
    ASSERT_TRUE(record->mode);
    EXPECT_TRUE(S_ISLNK(*record->mode));
}

TEST_P(FileSystemEventDeviceTest, FolderRenamedOutIsNoLongerWatched) {
    const std::string folder = tree_ + "/album";
    touchFile(folder + "/photo.jpg");
    settle();
    const std::string moved = outside_ + "/album";
    fs::rename(folder, moved);
    ASSERT_TRUE(waitFor([&](const Record& r) {
        return r.path == folder &&
               (r.type == kFileSystemEventDeleted || r.type == kFileSystemEventRenamed);
    }));
    const auto gone = std::find_if(seen_.begin(), seen_.end(), naming(folder));
    EXPECT_TRUE(S_ISDIR(*gone->mode));

    touchFile(moved + "/photo.jpg", "edited");
    touchFile(moved + "/new.jpg");
    settle();
    EXPECT_FALSE(seenAny([&](const Record& r) {
        return r.path && r.path->starts_with(moved) && r.type != kFileSystemEventRenamed;
    }));
    EXPECT_FALSE(seenAny(naming(folder + "/new.jpg")));
}

TEST_P(FileSystemEventDeviceTest, FolderRenamedInsideIsFollowed) {
    const std::string folder = tree_ + "/before";
    touchFile(folder + "/deep/file.txt");
    settle();
    const std::string renamed = tree_ + "/after";
    fs::rename(folder, renamed);
    ASSERT_TRUE(waitFor(recordOf(kFileSystemEventRenamed, folder)));
    seen_.clear();
    touchFile(renamed + "/deep/file.txt", "changed");
    EXPECT_TRUE(waitFor(recordOf(kFileSystemEventContentChanged, renamed + "/deep/file.txt")));
    EXPECT_FALSE(seenAny(naming(folder + "/deep/file.txt")));
}

TEST_P(FileSystemEventDeviceTest, NothingFromSkippedFoldersOrOutside) {
    touchFile(tree_ + "/skipped/a.txt");
    fs::create_directory(tree_ + "/skipped/sub");
    touchFile(outside_ + "/b.txt");
    touchFile(base_ + "/tree-sibling/c.txt");
    settle();
    EXPECT_FALSE(seenAny([&](const Record& r) {
        return r.path && (r.path->starts_with(tree_ + "/skipped/") ||
                          r.path->starts_with(outside_) ||
                          r.path->starts_with(base_ + "/tree-sibling"));
    }));
}

TEST_P(FileSystemEventDeviceTest, NewScopeTakesEffect) {
    device_->setScope({{outside_}, {}});
    const std::string now = outside_ + "/watched.txt";
    touchFile(tree_ + "/ignored.txt");
    touchFile(now);
    ASSERT_TRUE(waitFor(naming(now)));
    EXPECT_FALSE(seenAny(naming(tree_ + "/ignored.txt")));
}

INSTANTIATE_TEST_SUITE_P(Backends, FileSystemEventDeviceTest,
                         ::testing::Values(Backend::Inotify, Backend::Fanotify),
                         [](const auto& info) {
                             return info.param == Backend::Inotify ? "Inotify" : "Fanotify";
                         });

// A machine whose inotify instances are used up fails the backend with EMFILE: the reason names
// the setting and who may raise it, while any other failure says what the kernel said.
TEST(FileSystemEventDeviceFailureTest, ReasonNamesTheLimitThatRanOut) {
    const std::string exhausted = FileSystemEventDevice::inotifyFailure(EMFILE);
    EXPECT_NE(exhausted.find("fs.inotify.max_user_instances ("), std::string::npos) << exhausted;
    EXPECT_NE(exhausted.find("root can raise it with sysctl fs.inotify.max_user_instances="),
              std::string::npos)
        << exhausted;
    EXPECT_EQ(exhausted.find('\n'), std::string::npos);
    const std::string other = FileSystemEventDevice::inotifyFailure(ENOMEM);
    EXPECT_NE(other.find(strerror(ENOMEM)), std::string::npos) << other;
    EXPECT_EQ(other.find("max_user_instances"), std::string::npos) << other;
}

TEST(FileSystemEventRecordTest, PathTooLongForAnArgumentIsRefused) {
    Record record;
    record.type = kFileSystemEventCreated;
    record.path = std::string(70000, 'a');
    std::vector<uint8_t> out;
    EXPECT_FALSE(record.appendTo(out));
    EXPECT_TRUE(out.empty());
    record.path = "/a";
    record.mode = S_IFREG | 0644;
    ASSERT_TRUE(record.appendTo(out));
    const auto decoded = decodeRecords(out.data(), out.size());
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].path, "/a");
    EXPECT_EQ(decoded[0].mode, S_IFREG | 0644);
    EXPECT_FALSE(decoded[0].secondPath);
}

}  // namespace
}  // namespace tavi
