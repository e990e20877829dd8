/*
 * Tests the on-disk queue of files a restore still has to write. save replaces the whole queue
 * along with its root, complete removes one file, clear empties it, and saved reads back only rows
 * whose destination lies strictly below the root through plain names. open refuses a queue that
 * someone else could have changed, whether directly or through symbolic links on the way, and can
 * report why in a string. Each test works in a user state folder inside a temporary folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "foundation/SQLiteDatabase.h"
#include "model/RestoreQueue.h"
#include "support/RestoreFilePrinter.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

// A uid that is neither the test's user nor root. Giving a file to it needs the right to change
// owners, so those chown steps assert success.
constexpr uid_t kSomeoneElse = 4242;
// A single NUL byte: std::string keeps it, but a C path ends at it.
const std::string kNul(1, '\0');

class RestoreQueueTest : public testing::Test {
  protected:
    std::unique_ptr<RestoreQueue> openQueue() { return RestoreQueue::open(queueFolder_); }

    // A row written into the queue's file past the queue's own checks.
    void plant(const std::string& filename, const std::string& destination,
               const std::string& root) {
        // Opens the queue's file directly, so rows reach the table without the checks that save
        // applies.
        SQLiteDatabase raw;
        raw.open(queueFolder_ + "/" + RestoreQueueDatabase::kFileName);
        raw.executeUpdate(
            "INSERT INTO restoring_files (filename, epoch, filesize, destination, filetype, "
            "hasfork, root) VALUES (?1, 1000, 1, ?2, '', 0, ?3)",
            {SQLiteValue(filename), SQLiteValue(destination), SQLiteValue(root)});
    }

    TemporaryFolder folder_;
    // The queue folder sits several levels down, which leaves folders above it for the tests to
    // change.
    const std::string queueFolder_ = folder_ / "home/ann/.local/state/tavi";
};

TEST_F(RestoreQueueTest, AQueueRoundTripsAndANewSaveReplacesIt) {
    std::unique_ptr<RestoreQueue> queue = openQueue();
    ASSERT_NE(queue, nullptr);
    // Made for the user alone.
    EXPECT_EQ(modeOf(queueFolder_), 0700u);
    EXPECT_EQ(modeOf(queueFolder_ + "/" + RestoreQueueDatabase::kFileName), 0600u);
    // The rows include a size above 32 bits, an epoch above 2^31, a link with a fork, an empty
    // type and a destination through a named-fork path, so every column is read back.
    const std::vector<RestoreFile> files = {
        {"/home/ann/b.txt", 2000, "/restore/b.txt", 5000000000LL, "NSFileTypeRegular", false},
        {"/home/ann/a.txt", 3000000000LL, "/restore/a.txt", 0, "NSFileTypeSymbolicLink", true},
        {"/home/ann/\xC3\xA9", 1000, "/restore/photo.jpg/..namedfork/rsrc", 30, "", false},
    };
    queue->save(files, "/restore");
    // A second queue opened on the same folder reads what the first saved, so the rows are on
    // disk.
    RestoreQueue::Saved saved = openQueue()->saved();
    EXPECT_EQ(saved.root, "/restore");
    // saved keys each row by its filename.
    EXPECT_EQ(saved.files, (RestoreRequest{{files[0].filename, files[0]},
                                           {files[1].filename, files[1]},
                                           {files[2].filename, files[2]}}));
    // complete removes only the given file; the other two stay.
    queue->complete(files[0]);
    EXPECT_EQ(queue->saved().files.count("/home/ann/b.txt"), 0u);
    EXPECT_EQ(queue->saved().files.size(), 2u);

    // Saving again replaces the queue, root included.
    const RestoreFile other{"/home/ann/c.txt", 2000, "/home/ann/New/c.txt", 2, "", false};
    // The new root replaces the old one, and the earlier rows are gone.
    queue->save({other}, "/home/ann/New");
    saved = queue->saved();
    EXPECT_EQ(saved.root, "/home/ann/New");
    EXPECT_EQ(saved.files, (RestoreRequest{{other.filename, other}}));
    queue->clear();
    EXPECT_TRUE(queue->saved().files.empty());
}

TEST_F(RestoreQueueTest, OnlyDestinationsStrictlyBelowTheRootThroughPlainNamesAreAnswered) {
    std::unique_ptr<RestoreQueue> queue = openQueue();
    ASSERT_NE(queue, nullptr);
    const RestoreFile inside{"/home/ann/a.txt", 1000, "/home/ann/r/sub/a.txt", 1, "", false};
    queue->save({inside}, "/home/ann/r");
    struct Planted {
        std::string filename;
        std::string destination;
    };
    // Each planted row breaks one rule. The destination lies outside the root, climbs out with
    // "..", has a "." component, is the root itself, is a sibling that shares the root as a
    // prefix, or holds a NUL, as does the last filename.
    const Planted planted[] = {
        {"/p/1", "/home/ann/.bashrc"},
        {"/p/2", "/home/ann/r/../.bashrc"},
        {"/p/3", "/home/ann/r/./x"},
        {"/p/4", "/home/ann/r"},
        {"/p/5", "/home/ann/rr/x"},
        // Strings that pass every comparison but are ".." to the kernel.
        {"/p/6", "/home/ann/r/.." + kNul + "x/.bashrc"},
        {"/p/7", "/home/ann/r/sub/.." + kNul + "/.." + kNul + "/.bashrc"},
        {"/p/8" + kNul + "x", "/home/ann/r/b.txt"},
    };
    // The rows bypass save, so only the checks in saved can keep them out.
    for (const Planted& row : planted) plant(row.filename, row.destination, "/home/ann/r");
    RestoreQueue::Saved saved = queue->saved();
    EXPECT_EQ(saved.root, "/home/ann/r");
    EXPECT_EQ(saved.files, (RestoreRequest{{inside.filename, inside}}));

    // A root holding a NUL answers nothing at all.
    queue->clear();
    // The root itself ends early at the NUL, so every row under it is dropped.
    plant("/p/9", "/home/ann/r" + kNul + "/x", "/home/ann/r" + kNul);
    EXPECT_TRUE(queue->saved().files.empty());
}

// Whoever else could write the folder or the file could choose where a resumed restore writes:
// such a queue is never opened, whatever it holds.
TEST_F(RestoreQueueTest, AQueueSomeoneElseCouldChangeIsRefused) {
    const std::string file = queueFolder_ + "/" + RestoreQueueDatabase::kFileName;
    // The folder just above the queue's own folder, used for the cases that change it.
    const std::string above = fs::path(queueFolder_).parent_path();
    struct Case {
        const char* what;
        std::function<void()> setUp;
        bool opens;
    };
    // A sticky folder above is accepted, as /tmp is. The queue's own folder must be the user's
    // alone, even when sticky.
    const Case cases[] = {
        {"the user's own folder and file", [] {}, true},
        {"a sticky folder above, as /tmp", [&] { chmod(above.c_str(), 01777); }, true},
        {"the folder writable by the group", [&] { chmod(queueFolder_.c_str(), 0770); }, false},
        {"the folder writable by all, sticky", [&] { chmod(queueFolder_.c_str(), 01777); }, false},
        {"the folder someone else's",
         [&] { ASSERT_EQ(chown(queueFolder_.c_str(), kSomeoneElse, -1), 0); }, false},
        {"a folder above writable by all", [&] { chmod(above.c_str(), 0777); }, false},
        {"a folder above someone else's",
         [&] { ASSERT_EQ(chown(above.c_str(), kSomeoneElse, -1), 0); }, false},
        {"the folder a link of someone else's",
         [&] {
             fs::rename(queueFolder_, folder_ / "real");
             fs::create_directory_symlink(folder_ / "real", queueFolder_);
             ASSERT_EQ(lchown(queueFolder_.c_str(), kSomeoneElse, -1), 0);
         },
         false},
        {"the file someone else's", [&] { ASSERT_EQ(chown(file.c_str(), kSomeoneElse, -1), 0); },
         false},
        {"the file writable by the group", [&] { chmod(file.c_str(), 0620); }, false},
        {"the file a link",
         [&] {
             fs::rename(file, folder_ / "real.db");
             fs::create_symlink(folder_ / "real.db", file);
         },
         false},
        {"the file a pipe",
         [&] {
             fs::remove(file);
             mkfifo(file.c_str(), 0600);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts fresh: the home tree and any copies moved aside by an earlier case are
        // removed.
        fs::remove_all(folder_ / "home");
        fs::remove_all(folder_ / "real");
        fs::remove_all(folder_ / "real.db");
        {
            std::unique_ptr<RestoreQueue> queue = openQueue();
            ASSERT_NE(queue, nullptr);
            // The row is saved while everything is still the user's, so a refusal comes from the
            // change made next, not from missing data.
            queue->save({{"/home/ann/.bashrc", 1000, "/home/ann/x/.bashrc", 1, "", false}},
                        "/home/ann/x");
        }
        c.setUp();
        std::unique_ptr<RestoreQueue> queue = openQueue();
        // When the queue opens, the row saved before the change must still be there.
        EXPECT_EQ(queue != nullptr, c.opens);
        if (queue) {
            EXPECT_EQ(queue->saved().files.size(), 1u);
        }
    }
}

// A symbolic link on the way to the queue (/home -> /srv/home) is followed when only root or
// the user could have made it and its target passes the same checks. Each case lays out the
// way from the test's folder F, where F/home leads to the queue's home (F/srv/home, root's,
// 0755, is there for it); "" means it opens, otherwise the refusal names the place and why.
TEST_F(RestoreQueueTest, ALinkOnTheWayIsFollowedOnlyWhereNobodyElseCouldHaveChangedIt) {
    const fs::path f = folder_.path();
    // Parent folders are made first, so a link can be placed anywhere under F.
    auto link = [&](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    // chmod sets the mode exactly, since create_directories leaves it to the umask.
    auto folder = [&](const fs::path& path, mode_t mode) {
        fs::create_directories(path);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::string refusal;
    };
    const Case cases[] = {
        {"root's link to an absolute path", [&] { link(f / "srv/home", f / "home"); }, ""},
        {"root's relative link through '..'",
         [&] {
             folder(f / "lib", 0755);
             link("lib/../srv/home", f / "home");
         },
         ""},
        {"a chain of links", [&] {
             // home points to h1, h1 to the absolute F/h2, and h2 to srv/home. Each relative
             // target resolves against its link's own folder.
             link("h1", f / "home");
             link(f / "h2", f / "h1");
             link("srv/home", f / "h2");
         },
         ""},
        {"root's link in a sticky folder others may write, as /tmp",
         [&] {
             folder(f / "shared", 01777);
             link("shared/home", f / "home");
             // The relative target leaves shared and reaches F/srv/home.
             link("../srv/home", f / "shared/home");
         },
         ""},
        {"the queue's own folder a link of the user's",
         [&] {
             folder(f / "elsewhere", 0700);
             // The queue's folder itself becomes a link to a 0700 folder of the user's.
             link(f / "elsewhere", queueFolder_);
         },
         ""},
        {"a link of someone else's",
         [&] {
             link("srv/home", f / "home");
             // lchown changes the link itself, not its target.
             ASSERT_EQ(lchown((f / "home").c_str(), kSomeoneElse, -1), 0);
         },
         (f / "home").string() + " is a symbolic link owned by user 4242"},
        {"a link in a folder others may write",
         [&] {
             folder(f / "open", 0777);
             link("open/home", f / "home");
             link("../srv/home", f / "open/home");
         },
         (f / "open").string() + " is writable by group or others"},
        {"a link to someone else's folder",
         [&] {
             ASSERT_EQ(chown((f / "srv/home").c_str(), kSomeoneElse, -1), 0);
             link("srv/home", f / "home");
         },
         (f / "srv/home").string() + " is owned by user 4242"},
        {"a link to a folder others may write",
         [&] {
             ASSERT_EQ(chmod((f / "srv/home").c_str(), 0777), 0);
             link("srv/home", f / "home");
         },
         (f / "srv/home").string() + " is writable by group or others"},
        {"a link to a file", [&] {
             writeFile(f / "plain", "");
             link("plain", f / "home");
         },
         (f / "plain").string() + " is not a folder"},
        {"a loop", [&] {
             // home and loop point at each other, so following stops after 40 links and the
             // refusal says so.
             link("loop", f / "home");
             link("home", f / "loop");
         },
         " leads through more than 40 symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<fs::path> left;
        // Entries are collected first and removed afterwards, because changing a folder while
        // iterating it leaves the iterator's results unspecified.
        for (const fs::directory_entry& entry : fs::directory_iterator(f)) left.push_back(entry);
        for (const fs::path& path : left) fs::remove_all(path);
        // Every case starts with F/srv/home as a 0755 folder for the links to aim at.
        folder(f / "srv/home", 0755);
        c.setUp();
        std::string problem;
        // The second argument receives the reason for a refusal.
        std::unique_ptr<RestoreQueue> queue = RestoreQueue::open(queueFolder_, &problem);
        if (c.refusal.empty()) {
            EXPECT_EQ(problem, "");
            if (!queue) continue;
            // Saving and then reopening through the followed links shows that the queue behind
            // them works.
            queue->save({{"/home/ann/a", 1000, "/home/ann/x/a", 1, "", false}}, "/home/ann/x");
            EXPECT_EQ(openQueue()->saved().files.size(), 1u);
        } else {
            EXPECT_EQ(queue, nullptr);
            // The reason is matched as a substring, so the loop case fixes only how the message
            // ends.
            EXPECT_NE(problem.find(c.refusal), std::string::npos) << problem;
        }
    }
}

}  // namespace
}  // namespace tavi
