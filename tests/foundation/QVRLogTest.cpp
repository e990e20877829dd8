/*
 * Checks the logging functions: which priorities pass the process-wide threshold, the layout of
 * each line (time stamp, program, pid, optional thread name), and how hostile names are escaped so
 * every event stays one line of UTF-8 text. It also checks the debug marker file rule,
 * QVRLogOpener redirecting output into a shared log file and back, and QVRLogRotater moving an
 * oversized log to ".1" and posting QVRLogFileRotatedNotification. Each test works under the
 * fixture's ScopedTaviRoot and reads output through StderrCapture. The threshold is global, so the
 * fixture restores it after every test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "foundation/QVRLog.h"
#include "foundation/QVRLogOpener.h"
#include "foundation/QVRLogRotater.h"
#include "foundation/StringAdditions.h"
#include "runtime/NotificationCenter.h"
#include "runtime/RunLoop.h"
#include "runtime/ThreadRecord.h"
#include "support/HostileNames.h"
#include "support/StderrCapture.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

class QVRLogTest : public ::testing::Test {
  protected:
    // The threshold outlives the test, so it is reset to Info; DebugLinesNeedTheRaisedThreshold
    // relies on Info being the starting value.
    void TearDown() override { QVRLogSetPriority(QVRLogLevelInfo); }

    ScopedTaviRoot root;
    // The folders are not made here; the opener test shows them being created with mode 02770.
    std::string logPath = root / "var/log/tavi/Tavi.log";
};

TEST_F(QVRLogTest, ThresholdDecidesWhatIsWritten) {
    struct Case {
        int threshold;
        int priority;
        bool written;
    };
    // A line is written only when priority <= threshold: at threshold 6, priority 7 is dropped
    // while 0 and -1 pass; at threshold -2, priority -1 is dropped.
    const Case cases[] = {
        {6, 6, true}, {6, 7, false}, {7, 7, true},    {6, 8, false},  {8, 8, true},
        {6, 0, true}, {6, -1, true}, {-2, -1, false}, {-1, -1, true}, {3, 4, false},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps one case's line from satisfying the next case's
        // search.
        StderrCapture capture(root / "capture");
        QVRLogSetPriority(c.threshold);
        QVRLogPriority(c.priority, "line at %d", c.priority);
        bool written =
            capture.text().find("line at " + std::to_string(c.priority)) != std::string::npos;
        EXPECT_EQ(written, c.written) << "threshold " << c.threshold << " priority " << c.priority;
    }
}

TEST_F(QVRLogTest, DebugLinesNeedTheRaisedThreshold) {
    StderrCapture capture(root / "capture");
    EXPECT_EQ(QVRLogGetPriority(), QVRLogLevelInfo);
    // At the default Info threshold a debug line is dropped, and the same call passes once the
    // threshold is raised to Debug.
    QVRLogDebug("debug one");
    QVRLog("info one");
    QVRLogSetPriority(QVRLogLevelDebug);
    QVRLogDebug("debug two");
    QVRLog("info two");
    std::string text = capture.text();
    EXPECT_EQ(text.find("debug one"), std::string::npos);
    EXPECT_NE(text.find("info one"), std::string::npos);
    EXPECT_NE(text.find("debug two"), std::string::npos);
    EXPECT_NE(text.find("info two"), std::string::npos);
}

// Logs one line from a fresh thread with the given name ("" for none) and answers the line.
std::string lineFromThread(const std::string& capturePath, const std::string& name,
                           const std::function<void()>& log) {
    // The capture starts before the thread and is read only after join, so the whole line is
    // present and the naming stays off the calling thread.
    StderrCapture capture(capturePath);
    std::thread([&] {
        ThreadRecord::current()->setName(name);
        log();
    }).join();
    return capture.text();
}

TEST_F(QVRLogTest, LineHasStampProcessAndThreadName) {
    // The stamp is the date, the time with milliseconds, the program name and the pid in brackets;
    // an empty thread name adds no "(name) " part.
    const std::string stamp =
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S+\[)" + std::to_string(getpid()) + R"(\] )";
    struct Case {
        std::string threadName;
        std::function<void()> log;
        std::string expectedRest;  // after the stamp, as a regular expression
    };
    const Case cases[] = {
        {"", [] { QVRLog("plain %d", 1); }, R"(plain 1\n)"},
        {"send", [] { QVRLog("sent %s", "file"); }, R"(\(send\) sent file\n)"},
        // A directive in a thread name stays text.
        {"50%s%n", [] { QVRLog("done %d", 5); }, R"(\(50%s%n\) done 5\n)"},
        // A line that already ends in a line feed gets no second one.
        {"", [] { QVRLog("ends here\n"); }, R"(ends here\n)"},
    };
    for (const Case& c : cases) {
        std::string line = lineFromThread(root / "capture", c.threadName, c.log);
        EXPECT_TRUE(std::regex_match(line, std::regex(stamp + c.expectedRest))) << line;
    }
}

// The log is UTF-8 text of one line per message, which grep reads: a file name goes in its log
// form, whose bytes can be read back.
TEST_F(QVRLogTest, NamesKeepTheLogUTF8TextOfOneLinePerMessage) {
    struct Case {
        const char* what;
        std::function<void()> log;
        std::string expectedEnd;
    };
    const Case cases[] = {
        {"a name that is not UTF-8", [] { QVRLog("read %s", QVRLogName("/d/\xFF").c_str()); },
         "read ///d/%FF\n"},
        {"a name with a line feed", [] { QVRLog("read %s", QVRLogName("/d/a\nb").c_str()); },
         "read ///d/a%0Ab\n"},
        {"a name with an escape sequence",
         [] { QVRLog("read %s", QVRLogName("/d/\x1b]0;t\x07").c_str()); },
         "read ///d/%1B]0;t%07\n"},
        {"a UTF-8 name as it is", [] { QVRLog("read %s", QVRLogName("/d/caf\xC3\xA9").c_str()); },
         "read /d/caf\xC3\xA9\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string line = lineFromThread(root / "capture", "", c.log);
        EXPECT_TRUE(line.ends_with(c.expectedEnd)) << line;
        // Every case must also leave valid UTF-8 with exactly one line feed.
        EXPECT_TRUE(isValidUTF8(line));
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    }
}

// The writer's net under QVRLogName: whatever reaches a line raw (a name formatted without it,
// a thread's or the program's name), each event stays one line of UTF-8 text without a
// control character, and a stray byte stays as an escape rather than being lost.
TEST_F(QVRLogTest, TheWriterEscapesWhatACallerLeftRaw) {
    for (const HostileName& hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        std::string line = lineFromThread(root / "capture", "",
                                          [&] { QVRLog("Uploaded %s", hostile.name.c_str()); });
        // Raw names that skipped QVRLogName must come out exactly as
        // stringByEscapingControlCharacters renders them.
        EXPECT_TRUE(
            line.ends_with("Uploaded " + stringByEscapingControlCharacters(hostile.name) + "\n"))
            << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        EXPECT_EQ(firstControlCharacter(line), std::string::npos) << line;
        EXPECT_TRUE(isValidUTF8(line)) << line;
    }
    struct Case {
        const char* what;
        std::string threadName;
        std::function<void()> log;
        std::string expectedEnd;
    };
    // Raw bytes become \xFF text, an argument's line feed becomes the two characters \n, and a
    // trailing line feed in the format is not doubled.
    const Case cases[] = {
        {"a byte that is not UTF-8", "", [] { QVRLog("read %s", "/d/\xFF\xFE"); },
         "read /d/\\xFF\\xFE\n"},
        {"an argument's own line end", "", [] { QVRLog("read %s", "a\n"); }, "read a\\n\n"},
        {"the format's own line end", "", [] { QVRLog("read %s\n", "a"); }, " read a\n"},
        {"a thread's name", "\x1b]2;t\x07", [] { QVRLog("read"); }, "(\\x1B]2;t\\x07) read\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string line = lineFromThread(root / "capture", c.threadName, c.log);
        EXPECT_TRUE(line.ends_with(c.expectedEnd)) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    }
    // program_invocation_short_name is a process global, so it is swapped only around the one call
    // and restored before any check; hostileProgram owns the buffer and outlives that call.
    char* program = program_invocation_short_name;
    std::string hostileProgram = "Tavi\x1b[2J";
    program_invocation_short_name = hostileProgram.data();
    std::string line = lineFromThread(root / "capture", "", [] { QVRLog("read"); });
    program_invocation_short_name = program;
    EXPECT_NE(line.find(" Tavi\\x1B[2J[" + std::to_string(getpid()) + "] read\n"),
              std::string::npos)
        << line;
}

// Only a regular file owned by root counts: a link, a directory and a missing path never do, and
// as non-root the test's own file fails as well.
TEST_F(QVRLogTest, DebugMarkerCountsOnlyAsRootOwnedRegularFile) {
    std::string file = root / "debug";
    writeFile(file, "");
    std::string link = root / "debug-link";
    std::filesystem::create_symlink(file, link);
    bool root_user = geteuid() == 0;
    EXPECT_EQ(debugMarkerAllowsDebugLogging(file), root_user);
    EXPECT_FALSE(debugMarkerAllowsDebugLogging(link));
    EXPECT_FALSE(debugMarkerAllowsDebugLogging(root.path()));
    EXPECT_FALSE(debugMarkerAllowsDebugLogging(root / "missing"));
    if (root_user) {
        // When running as root, handing the file to uid 1 must turn the marker off.
        ASSERT_EQ(chown(file.c_str(), 1, 1), 0);
        EXPECT_FALSE(debugMarkerAllowsDebugLogging(file));
    }
}

// The opener redirects only while it is in scope; afterwards lines return to stderr.
TEST_F(QVRLogTest, OpenerRedirectsIntoNewSharedFileAndRestores) {
    StderrCapture capture(root / "capture");
    {
        QVRLogOpener opener(logPath);
        QVRLog("into the log");
    }
    QVRLog("after the opener");
    EXPECT_NE(readFile(logPath).find("into the log"), std::string::npos);
    EXPECT_EQ(readFile(logPath).find("after the opener"), std::string::npos);
    EXPECT_NE(capture.text().find("after the opener"), std::string::npos);

    struct stat file {
    }, folder{};
    ASSERT_EQ(stat(logPath.c_str(), &file), 0);
    ASSERT_EQ(stat((root / "var/log/tavi").c_str(), &folder), 0);
    // The mask 07777 keeps the setgid bit, so the folder must be exactly 02770 and the file 0660.
    EXPECT_EQ(file.st_mode & 07777, 0660u);
    EXPECT_EQ(folder.st_mode & 07777, 02770u);
}

TEST_F(QVRLogTest, OpenerRefusesLinkOrFifoAtLogPath) {
    std::string target = root / "elsewhere";
    writeFile(target, "");
    // The opener must neither follow a link nor open a FIFO at the log path; output stays on
    // stderr and the link's target stays empty.
    const std::function<void(const std::string&)> plants[] = {
        [&](const std::string& path) { std::filesystem::create_symlink(target, path); },
        [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0660), 0); },
    };
    for (const auto& plant : plants) {
        std::string path = root / "planted.log";
        std::filesystem::remove(path);
        plant(path);
        StderrCapture capture(root / "capture");
        {
            QVRLogOpener opener(path, 0);
            QVRLog("stays on stderr");
        }
        EXPECT_NE(capture.text().find("stays on stderr"), std::string::npos);
        EXPECT_EQ(readFile(target), "");
    }
}

// Makes the log folder and counts rotation notifications; the observer is removed in the
// destructor so the lambda capturing this never runs after the fixture is gone.
class QVRLogRotaterTest : public QVRLogTest {
  protected:
    QVRLogRotaterTest() {
        std::filesystem::create_directories(root / "var/log/tavi");
        token_ = NotificationCenter::defaultCenter().addObserver(
            QVRLogFileRotatedNotification, nullptr, [this](const Notification&) { ++posts; });
    }
    ~QVRLogRotaterTest() override { NotificationCenter::defaultCenter().removeObserver(token_); }

    // truncate grows the empty file to size zero bytes without writing them, so multi-megabyte
    // cases stay cheap.
    void makeLog(off_t size) {
        writeFile(logPath, "");
        ASSERT_EQ(truncate(logPath.c_str(), size), 0);
    }
    bool rotated() const { return std::filesystem::exists(logPath + ".1"); }

    int posts = 0;

  private:
    uint64_t token_;
};

TEST_F(QVRLogRotaterTest, RotatesOnlyAboveTheLimit) {
    struct Case {
        off_t size;
        int64_t maxBytes;
        bool rotated;
    };
    // Rotation happens only when the size is strictly above the limit: 5000000 bytes at a limit of
    // 5000000 stays, and a limit of 0 or -1 never rotates.
    const Case cases[] = {
        {5000000, 5000000, false},
        {5000001, 5000000, true},
        {5000001, 0, false},
        {5000001, -1, false},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(logPath + ".1");
        makeLog(c.size);
        posts = 0;
        // The constructor checks at once, so the result is visible right after it.
        QVRLogRotater rotater(logPath, -1, c.maxBytes);
        EXPECT_EQ(rotated(), c.rotated) << c.size << " bytes, limit " << c.maxBytes;
        EXPECT_EQ(posts, c.rotated ? 1 : 0);
        if (c.rotated) {
            // Rotation renames the file: ".1" keeps the full size and nothing is left at logPath
            // until something writes again.
            EXPECT_EQ(std::filesystem::file_size(logPath + ".1"), uintmax_t(c.size));
            EXPECT_FALSE(std::filesystem::exists(logPath));
        }
    }
}

TEST_F(QVRLogRotaterTest, MissingLogIsNeverRotated) {
    QVRLogRotater rotater(logPath, -1, 1);
    EXPECT_FALSE(rotated());
    EXPECT_EQ(posts, 0);
}

// Only one older generation is kept; the previous ".1" is overwritten.
TEST_F(QVRLogRotaterTest, RotationReplacesTheOlderGeneration) {
    writeFile(logPath + ".1", "oldest");
    writeFile(logPath, "older contents");
    QVRLogRotater rotater(logPath, -1, 5);
    EXPECT_EQ(readFile(logPath + ".1"), "older contents");
}

TEST_F(QVRLogRotaterTest, TimerChecksAgain) {
    writeFile(logPath, "small");
    // After the first check the file is under the limit; the later check comes from a timer, which
    // fires only while the run loop runs, so the loop is pumped until rotation or a five-second
    // deadline.
    QVRLogRotater rotater(logPath, -1, 10, 0.01);
    EXPECT_FALSE(rotated());
    writeFile(logPath, "now larger than ten bytes");
    auto deadline = RunLoop::Clock::now() + std::chrono::seconds(5);
    while (!rotated() && RunLoop::Clock::now() < deadline) RunLoop::current().runOnce(deadline);
    EXPECT_TRUE(rotated());
}

// Once rotated, the opener's next line must go to a new file at logPath, not to the moved ".1".
TEST_F(QVRLogRotaterTest, NextLineLandsInNewFileAfterRotation) {
    StderrCapture capture(root / "capture");
    QVRLogOpener opener(logPath, 3600);
    QVRLog("before rotation");
    QVRLogRotater rotater(logPath, -1, 1);
    QVRLog("after rotation");
    std::string older = readFile(logPath + ".1"), newer = readFile(logPath);
    EXPECT_NE(older.find("before rotation"), std::string::npos);
    EXPECT_EQ(older.find("after rotation"), std::string::npos);
    EXPECT_EQ(newer.find("before rotation"), std::string::npos);
    EXPECT_NE(newer.find("after rotation"), std::string::npos);
}

// Even with no notification, the opener must notice that the file was renamed and write the next
// line at logPath again.
TEST_F(QVRLogRotaterTest, OpenerFollowsRotationByAnotherProgram) {
    StderrCapture capture(root / "capture");
    QVRLogOpener opener(logPath, 0);
    QVRLog("before the move");
    // Another program rotates: no local notification arrives.
    std::filesystem::rename(logPath, logPath + ".1");
    QVRLog("after the move");
    EXPECT_EQ(readFile(logPath + ".1").find("after the move"), std::string::npos);
    EXPECT_NE(readFile(logPath).find("after the move"), std::string::npos);
}

}  // namespace
}  // namespace tavi
