/*
 * Tests the file streams on real files under a ScopedTaviRoot. Output files must be new, readable
 * and writable by the owner only, and never reached through a link. Reading back comes in
 * 4096-byte runs, with checks on seeking, shared locks and the attributes of the open descriptor.
 * Read failures, the file-size limit and descriptor exhaustion are also covered, as is the
 * random-device input stream. The fixture writes and reads files with the standard library, so
 * only the stream being tested goes through the code under test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/TestFiles.h"
#include "transfer/QVRFileInputStream.h"
#include "transfer/QVRFileOutputStream.h"
#include "transfer/QVRRandomInputStream.h"
#include "transfer/StreamTestSupport.h"

namespace tavi {
namespace {

using test::patternBytes;

class FileStreamTest : public ::testing::Test {
  protected:
    // Every name resolves inside the fixture's root.
    std::string path(const std::string& name) const { return root_ / name; }

    void writeFile(const std::string& name, const Bytes& data) const {
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), data.size());
    }

    Bytes fileContents(const std::string& name) const { return readFile<Bytes>(path(name)); }

    ScopedTaviRoot root_;
};

TEST_F(FileStreamTest, WritesANewPrivateFileAndReadsItBack) {
    Bytes data = patternBytes(10000);
    auto out = QVRFileOutputStream::open(path("f"));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->writeBytes(data.data(), data.size()).lastWrite(), 10000u);
    EXPECT_EQ(out->tell(), 10000u);
    EXPECT_TRUE(out->close());
    EXPECT_FALSE(out->close()) << "a second close answers NO";
    // The file must carry owner read and write only, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(path("f")).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto in = QVRFileInputStream::open(path("f"));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->length(), 10000u);
    test::RecordingOutputStream copy;
    copy.writeStream(*in);
    // 10000 = 4096 + 4096 + 1808 is how writeStream splits the copy.
    EXPECT_EQ(copy.writes, (std::vector<uint64_t>{4096, 4096, 1808}));
    EXPECT_EQ(copy.data, data);
    EXPECT_TRUE(in->eof());
    EXPECT_EQ(in->tell(), 10000u);

    uint8_t buffer[8];
    EXPECT_EQ(in->readBytes(buffer, sizeof buffer).lastRead(), 0u);
    EXPECT_TRUE(in->eof());
    EXPECT_TRUE(in->close());
    EXPECT_FALSE(in->close());
}

TEST_F(FileStreamTest, SeekRules) {
    writeFile("f", patternBytes(100));
    auto in = QVRFileInputStream::open(path("f"));
    ASSERT_NE(in, nullptr);
    // Whence 0, 1 and 2 count from the start, the current position and the end. Here the position
    // goes to 10, then 15, and the byte read there is 15.
    EXPECT_EQ(in->seek(10, 0), 10u);
    EXPECT_EQ(in->seek(5, 1), 15u);
    uint8_t byte = 0;
    EXPECT_EQ(in->readBytes(&byte, 1).lastRead(), 1u);
    EXPECT_EQ(byte, 15);
    // After the read the position is 16. From the end, -10 gives 90.
    EXPECT_EQ(in->seek(static_cast<uint64_t>(-10), 2), 90u) << "offsets are signed to the system";

    // 90 - 1000 would be negative, so the seek fails and the position stays at 90.
    EXPECT_EQ(in->seek(static_cast<uint64_t>(-1000), 1), QVRInvalidOffset);
    EXPECT_EQ(in->tell(), 90u) << "a failed seek leaves the position";

    // Reading past the end gives 0 bytes and sets eof.
    EXPECT_EQ(in->seek(500, 0), 500u) << "past the end is allowed";
    EXPECT_EQ(in->readBytes(&byte, 1).lastRead(), 0u);
    EXPECT_TRUE(in->eof());
}

TEST_F(FileStreamTest, InputNeverFollowsALinkAndHonoursLocks) {
    writeFile("target", patternBytes(10));
    std::filesystem::create_symlink(path("target"), path("link"));
    EXPECT_EQ(QVRFileInputStream::open(path("link")), nullptr);
    EXPECT_EQ(QVRFileInputStream::open(path("missing")), nullptr);

    // The exclusive flock blocks the default open, which asks for a shared lock. Passing true
    // skips the lock, so that open succeeds. Once the holder closes, two shared opens succeed
    // together.
    int holder = ::open(path("target").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(QVRFileInputStream::open(path("target")), nullptr) << "shared lock refused";
    auto ignoring = QVRFileInputStream::open(path("target"), true);
    ASSERT_NE(ignoring, nullptr);
    EXPECT_EQ(ignoring->readData(), patternBytes(10));
    ::close(holder);

    auto shared = QVRFileInputStream::open(path("target"));
    ASSERT_NE(shared, nullptr) << "lock free again";
    EXPECT_NE(QVRFileInputStream::open(path("target")), nullptr) << "shared locks coexist";
}

// What a caller compares with the path's attributes: the file it holds open,
// not whatever the path names now; and the number of a failed open.
TEST_F(FileStreamTest, AttributesDescribeTheOpenFileAndAFailedOpenKeepsErrno) {
    writeFile("file", patternBytes(10));
    struct stat seen {};
    // lstat records the file's inode before the path is renamed and a new 20-byte file put in its
    // place.
    ASSERT_EQ(lstat(path("file").c_str(), &seen), 0);
    auto input = QVRFileInputStream::open(path("file"), true);
    ASSERT_NE(input, nullptr);
    std::filesystem::rename(path("file"), path("old"));
    writeFile("file", patternBytes(20));
    auto opened = input->attributes();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->st_ino, seen.st_ino);
    EXPECT_EQ(opened->st_size, 10);
    input->close();
    EXPECT_FALSE(input->attributes());

    // errno is cleared first, so ENOENT can only come from the failed open.
    errno = 0;
    EXPECT_EQ(QVRFileInputStream::open(path("missing")), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileStreamTest, OutputNeverReusesAnExistingFileOrLink) {
    writeFile("stale", patternBytes(5000));
    writeFile("victim", patternBytes(20));
    std::filesystem::create_symlink(path("victim"), path("link"));
    std::filesystem::create_symlink(path("planted"), path("dangling"));

    // A stale regular file, a link to an existing file and a dangling link are all refused. None
    // of their targets changes, and nothing is created through the dangling link.
    for (const char* name : {"stale", "link", "dangling"}) {
        EXPECT_EQ(QVRFileOutputStream::open(path(name)), nullptr) << name;
    }
    EXPECT_EQ(fileContents("stale"), patternBytes(5000)) << "a stale file keeps all of itself";
    EXPECT_EQ(fileContents("victim"), patternBytes(20));
    EXPECT_FALSE(std::filesystem::exists(path("planted"))) << "no file made through the link";
    EXPECT_EQ(QVRFileOutputStream::open(path("no-such-folder/f")), nullptr);
}

TEST_F(FileStreamTest, ReadErrorSetsStatus3) {
    std::filesystem::create_directory(path("folder"));
    // A folder opens for reading, but reading it fails. This sets the read-error status while
    // canRead() stays true.
    auto in = QVRFileInputStream::open(path("folder"));
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->readData(16), std::nullopt);
    EXPECT_EQ(in->streamError(), QVRStreamReadError);
    EXPECT_TRUE(in->canRead());
}

// The file-size limit turns the second write into a failure (EFBIG) after a
// partial first one; the count says what reached the file.
TEST_F(FileStreamTest, WriteErrorAnswersTheBytesWrittenBefore) {
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, going past the limit makes write fail with EFBIG instead of ending the
    // process. A 100-byte limit lets the first write store 100 bytes.
    struct sigaction ignore = {}, previous;
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

    auto out = QVRFileOutputStream::open(path("f"));
    Bytes data = patternBytes(300);
    uint64_t written = out ? out->writeBytes(data.data(), data.size()).lastWrite() : 0;
    // The results are kept and the limit and handler restored before any ASSERT, so a failure
    // cannot leave them in place.
    int32_t status = out ? out->streamError() : -1;

    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(written, 100u);
    EXPECT_EQ(status, QVRStreamWriteError);
}

// Out of descriptors, the failed open lists what the process holds open.
TEST_F(FileStreamTest, DescriptorExhaustionListsOpenFilesIntoTheLog) {
    writeFile("marker-file", patternBytes(1));
    auto marker = QVRFileInputStream::open(path("marker-file"));
    ASSERT_NE(marker, nullptr);

    // The capture needs a descriptor of its own, so it starts first.
    ::testing::internal::CaptureStderr();
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> fillers;
    struct rlimit small = saved;
    // The soft limit drops to 64, and /dev/null descriptors then fill every free slot until open
    // fails. The stream's open must therefore hit EMFILE, errno 24.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);

    auto out = QVRFileOutputStream::open(path("f"));

    // The fillers are closed and the limit restored before the checks, so the test can open files
    // again.
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(log.find("Too many open files (24)"), std::string::npos) << log;
    // The list must include the marker file, which is still held open.
    EXPECT_NE(log.find(path("marker-file")), std::string::npos) << log;
}

TEST(RandomInputStreamTest, ReadsFromTheRandomDevice) {
    auto in = QVRRandomInputStream::open();
    ASSERT_NE(in, nullptr);
    // A 32-byte read must come back whole.
    std::optional<Bytes> bytes = in->readData(32);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 32u);
}

}  // namespace
}  // namespace tavi
