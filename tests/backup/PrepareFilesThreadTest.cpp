/*
 * Tests the worker that turns PreparedFile records into enciphered fragment files and hands them
 * to a PreparedFileQueue. Each test builds records over files in a per-test data folder. It runs
 * the worker through the fixture's prepare helper, which starts the worker, waits for its result
 * and drains the queue into pushed_. It then checks the record's PatchInfo, hash, fragments and
 * signatures, or the failures list and the captured log. Observers on the worker's notifications
 * count progress and, from inside a prepare, rewrite files or cancel. globalBackupCancelled and
 * the temporary directory are process-wide, so SetUp and TearDown set and reset them around every
 * test.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "backup/PrepareFilesThread.h"
#include "backup/PreparedFileQueue.h"
#include "backup/PrepareTestSupport.h"
#include "backup/RunTemporaryFolder.h"
#include "foundation/DataAdditions.h"
#include "foundation/FileManagerAdditions.h"
#include "foundation/SQLiteException.h"
#include "foundation/ThreadUtilities.h"
#include "model/BackupNotifications.h"
#include "runtime/NotificationCenter.h"
#include "support/StderrCapture.h"
#include "transfer/Encrypter.h"
#include "transfer/QVRPrepareFilterInputStream.h"
#include "transfer/QVRRSOutputStream.h"
#include "transfer/RDiffSignature.h"
#include "transfer/Sha0.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;
using test::bytesOf;
using test::uploadFromFragments;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kBlock = PrepareFilesThread::kSignatureBlockSize;

// A seeded mt19937 makes each test's contents the same on every run; each char keeps the low byte
// of one 32-bit draw.
std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Only the filename and type are set; the worker fills patchInfo, hash, fragHashes,
// segmentBasename and the signatures that the tests read back.
PreparedFilePtr recordFor(const std::string& path,
                          PreparedFile::BackupType type = PreparedFile::BackupType::Full) {
    auto file = std::make_shared<PreparedFile>();
    file->filename = path;
    file->backupType = type;
    return file;
}

// UTIME_OMIT leaves the access time alone. AT_SYMLINK_NOFOLLOW stamps a link itself rather than
// its target. A failed ASSERT here returns only from this helper, not from the calling test.
void setModificationTime(const std::string& path, time_t seconds, long nanoseconds = 0) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs an observer for one notification name while the object lives.
class Observer {
  public:
    // The token is kept so the destructor can remove exactly this observer; lambdas that capture a
    // test's locals then cannot run after that scope ends.
    Observer(const char* name, std::function<void(const Notification&)> fn) {
        token_ = NotificationCenter::defaultCenter().addObserver(name, nullptr, std::move(fn));
    }
    ~Observer() { NotificationCenter::defaultCenter().removeObserver(token_); }
    // Copying is deleted so one registration is never removed twice.
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

  private:
    uint64_t token_;
};

class PrepareFilesThreadTest : public ::testing::Test {
  protected:
    // The temporary directory is pointed into root_ before RunTemporaryFolder::make, so the run
    // folder and its fragment files land inside the test root.
    void SetUp() override {
        fs::create_directories(root_ / "tmp");
        fs::create_directories(data_);
        setTemporaryDirectory(root_ / "tmp");
        folder_ = RunTemporaryFolder::make();
        ASSERT_NE(folder_, nullptr);
    }
    void TearDown() override {
        // The cancel flag is global; left set, it would cancel the queue and worker of the next
        // test.
        globalBackupCancelled = false;
        setTemporaryDirectory(std::nullopt);
    }

    std::string file(const std::string& name, const std::string& contents) {
        std::string path = data_ + "/" + name;
        writeFile(path, contents);
        return path;
    }

    // Prepares the records on the "prepare" worker and answers its result;
    // pushed_ gets what reached the queue.
    int prepare(const PreparedFileList& files,
                const std::function<void(PrepareFilesThread&)>& setUp = {}) {
        // The queue is the fixture's member, not the worker's, so each test or case replaces
        // queue_ before calling prepare to start from an empty, unfinished queue.
        PrepareFilesThread worker(queue_, key_, files, folder_);
        // Every free-space query gets freeSpace_, which defaults to 1 TiB so the check passes
        // unless a case lowers it.
        worker.setFreeSpaceSource([this](const std::string&) { return freeSpace_; });
        if (setUp) setUp(worker);
        worker.start();
        int result = worker.wait();
        failures_ = worker.failures();
        // The queue is drained only on success. On a cancel it is never finished, and pop would
        // block. The loop stops at the empty batch a finished, drained queue answers.
        if (result == 0) {
            while (auto batch = queue_->pop()) {
                if (batch->empty()) break;
                pushed_.insert(pushed_.end(), batch->begin(), batch->end());
            }
        }
        return result;
    }

    // Rebuilds the uploaded bytes from the data fragment files, using patchSize as the length that
    // was written.
    Bytes upload(const PreparedFile& file) {
        return uploadFromFragments(file.segmentBasename,
                                   static_cast<uint64_t>(file.patchInfo->patchSize()));
    }
    // The assertions compare this result with a file's original contents, so with these two flags
    // encryptData gives the upload back as plain bytes; a null result becomes a marker string so a
    // failing comparison prints readably.
    std::string plain(const PreparedFile& file) {
        auto data = Encrypter(key_).encryptData(upload(file), true, true);
        return data ? std::string(data->begin(), data->end()) : "<not decryptable>";
    }

    ScopedTaviRoot root_;
    std::string data_ = root_ / "data";
    Bytes key_ = Bytes(56, 'k');
    std::shared_ptr<PreparedFileQueue> queue_ = std::make_shared<PreparedFileQueue>();
    std::shared_ptr<RunTemporaryFolder> folder_;
    // 1 << 40 bytes is 1 TiB, far above any size these tests prepare.
    std::optional<uint64_t> freeSpace_ = uint64_t{1} << 40;
    PreparedFileList pushed_;
    PreparedFileList failures_;
};

TEST_F(PrepareFilesThreadTest, FullFilesComeBackFromTheirFragments) {
    const std::string fourMiB = randomBytes(4 * kMiB, 1);
    struct Case {
        const char* name;
        std::string contents;
        enum { Regular, Link, Stealth } kind;
        // For non-stealth cases this is (n / 8 + 1) * 8 for n bytes of contents, so a full extra 8
        // bytes when already aligned: 10 -> 16, 16 -> 24, 0 -> 8, 3000 -> 3008, 4 MiB + 1 -> 4 MiB
        // + 8. A stealth file keeps its 10 bytes.
        int64_t fileSize;  // of the version
        bool signature;
        // Marks the case that asks for a patch of a file that still goes whole.
        bool patchAsked = false;
    };
    const Case cases[] = {
        {"10 bytes", "0123456789", Case::Regular, 16, false},
        {"16 bytes", "0123456789abcdef", Case::Regular, 24, false},
        {"empty", "", Case::Regular, 8, false},
        {"stealth, not padded nor enciphered", "0123456789", Case::Stealth, 10, false},
        {"a link holds its target", "../some/target", Case::Link, 16, false},
        {"a link's target of any length", std::string(3000, 'x'), Case::Link, 3008, false},
        {"4 MiB has no signature and goes whole", fourMiB, Case::Regular,
         int64_t(4 * kMiB + 8), false, true},
        {"above 4 MiB it has", fourMiB + "x", Case::Regular, int64_t(4 * kMiB + 8), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Naming each file by its case index gives every case a fresh path; create_symlink would
        // fail on a path that already exists.
        std::string path = data_ + "/" + std::to_string(&c - cases);
        if (c.kind == Case::Link) {
            fs::create_symlink(c.contents, path);
        } else {
            writeFile(path, c.contents);
        }
        // The nanoseconds are set, yet mTime is expected to hold only the whole seconds.
        setModificationTime(path, 1700000000, 123456789);
        auto record = recordFor(path);
        // A stealth name makes the upload the raw contents, with no padding or enciphering and no
        // start or finish notices.
        if (c.kind == Case::Stealth) record->stealthFilename = "simple.map";
        // At exactly 4 MiB a patch is asked for with a signature of the file itself, yet the
        // expectations are those of a whole file with no new signature: patchSize equals fileSize.
        if (c.patchAsked) {
            record->backupType = PreparedFile::BackupType::Patch;
            record->oldRDiffSignature = std::make_shared<RDiffSignature>(path, kBlock);
        }
        // Counts the started and finished notices together, so a normal prepare gives 2.
        int notices = 0;
        Observer started(QVRBackupPrepareFileStartedNotification,
                         [&](const Notification&) { ++notices; });
        Observer finished(QVRBackupPrepareFileFinishedNotification,
                          [&](const Notification&) { ++notices; });
        pushed_.clear();
        // The previous case's queue was finished and drained, so each case needs a new one.
        queue_ = std::make_shared<PreparedFileQueue>();
        ASSERT_EQ(prepare({record}), 0);
        ASSERT_EQ(pushed_, PreparedFileList{record});

        const PatchInfo& version = *record->patchInfo;
        EXPECT_EQ(version.bTime(), 0u);
        EXPECT_EQ(version.mTime(), 1700000000u);
        EXPECT_EQ(version.cTime(), 0xFFFFFFFFu);
        EXPECT_EQ(version.fileSize(), c.fileSize);
        EXPECT_EQ(version.compressedSize(), -1);
        EXPECT_EQ(version.patchSize(), c.fileSize);
        EXPECT_EQ(version.attributes(), c.kind == Case::Link ? 0x8000u : 0u);
        const Bytes uploaded = upload(*record);
        // The record's hash is the Sha0 hex digest of exactly the uploaded bytes, and the
        // version's hashString carries the same text.
        EXPECT_EQ(record->hash, Sha0::hex(Sha0::digest(uploaded.data(), uploaded.size())));
        EXPECT_EQ(version.hashString(), record->hash);
        // There is one hash per fragment file, suffixed .0 to .11; the last is checked against the
        // file on disk.
        ASSERT_EQ(record->fragHashes.size(), 12u);
        EXPECT_EQ(record->fragHashes[11],
                  hexShaDigest(readFile<Bytes>(record->segmentBasename + ".11")));
        // Fragments are written into the run's temporary folder.
        EXPECT_EQ(fs::path(record->segmentBasename).parent_path(), fs::path(folder_->path()));
        EXPECT_EQ(c.kind == Case::Stealth ? std::string(uploaded.begin(), uploaded.end())
                                          : plain(*record),
                  c.contents);
        EXPECT_EQ(notices, c.kind == Case::Stealth ? 0 : 2);
        ASSERT_EQ(record->newRDiffSignature != nullptr, c.signature);
        if (c.signature) {
            // 17 is consistent with 16 full 256 KiB blocks in 4 MiB plus one block for the extra
            // byte; the 64 chunk lines of the patch test put kBlock at 262144. The signature is
            // made from the source path, not from the enciphered bytes.
            EXPECT_EQ(record->newRDiffSignature->numHashes(), 17u);
            EXPECT_EQ(record->newRDiffSignature->filePath(), path);
        }
        EXPECT_GT(record->prepareDuration.value_or(0), 0.0);
    }
}

// Blowfish in ECB mode enciphers each 8-byte block alone, so a patch's chunks
// are the same ranges of the fully enciphered new file.
TEST_F(PrepareFilesThreadTest, APatchCarriesTheChangedChunksOfTheEncipheredFile) {
    // 5 MiB gives 20 blocks of 256 KiB, and the enciphered version is 5242888 bytes.
    std::string contents = randomBytes(5 * kMiB, 2);
    std::string path = file("big", contents);
    auto first = recordFor(path);
    ASSERT_EQ(prepare({first}), 0);
    ASSERT_NE(first->newRDiffSignature, nullptr);
    EXPECT_EQ(first->newRDiffSignature->numHashes(), 20u);

    // The three bytes change inside the second block only, at kBlock + 1000.
    contents.replace(kBlock + 1000, 3, "new");
    writeFile(path, contents);
    auto second = recordFor(path, PreparedFile::BackupType::Patch);
    second->oldRDiffSignature = first->newRDiffSignature;
    // The old signature is given the first version's padded size, 5242888.
    second->oldRDiffSignature->setFileSize(first->patchInfo->fileSize());
    std::vector<int64_t> changes;
    // Both size adjustments are collected into one vector, so the expectation below also checks
    // their order.
    Observer toPrepare(QVRBackupChangeBytesToPrepareNotification, [&](const Notification& n) {
        changes.push_back(notificationPayload(n).asInt());
    });
    Observer toSend(QVRBackupChangeBytesToSendNotification, [&](const Notification& n) {
        changes.push_back(notificationPayload(n).asInt());
    });
    int64_t prepared = 0;
    // Sums all read progress, so the test can see whether the file was counted more than once.
    Observer progress(QVRPrepareFilterInputStream::kBytesPreparedNotification,
                      [&](const Notification& n) { prepared += notificationPayload(n).asInt(); });
    pushed_.clear();
    queue_ = std::make_shared<PreparedFileQueue>();
    ASSERT_EQ(prepare({second}), 0);

    // Ending on a block boundary, the file's closing block goes as a chunk of its own.
    std::string header = "66\n";
    // The changed block goes as 64 chunks of 4096 bytes, from kBlock up to 2 * kBlock. With the
    // two closing lines, that makes the count of 66 in the header.
    for (uint64_t at = kBlock; at < 2 * kBlock; at += 4096)
        header += std::to_string(at) + ":0:4096\n";
    // The closing lines name the 8 bytes at 5242880, the enciphered file's last 8 bytes, and its
    // end at 5242888.
    header += "5242880:0:8\n5242888:2:0\n";
    // The new contents are enciphered whole; the expected patch body is the second block's range,
    // then the last 8 bytes of that ciphertext.
    const Bytes cipher = *Encrypter(key_).encryptData(bytesOf(contents), true);
    Bytes expected = bytesOf(header);
    expected.insert(expected.end(), cipher.begin() + long(kBlock), cipher.begin() + long(2 * kBlock));
    expected.insert(expected.end(), cipher.end() - 8, cipher.end());
    EXPECT_EQ(upload(*second), expected);

    const PatchInfo& version = *second->patchInfo;
    EXPECT_EQ(version.fileSize(), 5242888);
    // A patch reports compressedSize 0, where a whole file reports -1.
    EXPECT_EQ(version.compressedSize(), 0);
    EXPECT_EQ(version.patchSize(), int64_t(expected.size()));
    // The total to send counted the whole file's fragments; the patch's fragment files go
    // instead, to the byte.
    const int64_t change = int64_t(expected.size()) - 5242888;
    int64_t patchFragments = 0;
    // The patch's real send size is the sum of every fragment file on disk, parity included.
    for (int k = 0; k < QVRRSOutputStream::kFragments; ++k)
        patchFragments += int64_t(fs::file_size(second->segmentBasename + "." + std::to_string(k)));
    const auto wholeFragments = int64_t(QVRRSOutputStream::fragmentBytesForLength(5242888));
    EXPECT_EQ(changes, (std::vector<int64_t>{change, patchFragments - wholeFragments}));
    EXPECT_EQ(second->newRDiffSignature->numHashes(), 20u);
    // Read once for its digests and counted once (not again for the chunks), then moved with
    // the total to prepare: never past it.
    EXPECT_EQ(prepared, 5242880 + change);
}

// A large file read again with nothing changed (the identity of its read lost with cache.db)
// goes as a patch of no changed block: the header and the closing block, not the file.
TEST_F(PrepareFilesThreadTest, AnUnchangedFileReadAgainIsAPatchOfNoChangedBlock) {
    const std::string contents = randomBytes(5 * kMiB, 3);
    const std::string path = file("big", contents);
    auto first = recordFor(path);
    ASSERT_EQ(prepare({first}), 0);
    auto again = recordFor(path, PreparedFile::BackupType::Patch);
    again->oldRDiffSignature = first->newRDiffSignature;
    again->oldRDiffSignature->setFileSize(first->patchInfo->fileSize());
    pushed_.clear();
    queue_ = std::make_shared<PreparedFileQueue>();
    ASSERT_EQ(prepare({again}), 0);

    const Bytes cipher = *Encrypter(key_).encryptData(bytesOf(contents), true);
    // With no changed block, the body holds only the two closing lines, under a count of 2.
    Bytes expected = bytesOf("2\n5242880:0:8\n5242888:2:0\n");
    expected.insert(expected.end(), cipher.end() - 8, cipher.end());
    EXPECT_EQ(upload(*again), expected);
    EXPECT_EQ(again->patchInfo->patchSize(), int64_t(expected.size()));
}

TEST_F(PrepareFilesThreadTest, ADeletionGetsTheDeletionVersion) {
    // A deletion needs no file on disk, so a path that cannot exist is used.
    auto gone = recordFor("/nowhere/gone", PreparedFile::BackupType::Deleted);
    ASSERT_EQ(prepare({gone}), 0);
    ASSERT_EQ(pushed_, PreparedFileList{gone});
    EXPECT_EQ(gone->hash, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    ASSERT_NE(gone->patchInfo, nullptr);
    // The deletion version has fileSize -1 and no patch bytes.
    EXPECT_EQ(gone->patchInfo->fileSize(), -1);
    EXPECT_EQ(gone->patchInfo->patchSize(), 0);
}

// A file that cannot be prepared fails alone; the records after it go on.
TEST_F(PrepareFilesThreadTest, WhatCannotBePreparedFailsAndTheRunGoesOn) {
    fs::create_directory(data_ + "/folder");
    // A FIFO gives a path that exists but is not a regular file; opening it for reading could
    // block.
    ASSERT_EQ(mkfifo((data_ + "/fifo").c_str(), 0600), 0);
    std::string large = data_ + "/large";
    writeFile(large, "");
    // Resizing an empty file makes a 100 MB file without writing its data, big enough to trip the
    // free-space check.
    fs::resize_file(large, 100000000);
    struct Case {
        const char* name;
        std::string path;
        uint64_t freeSpace;
        const char* logged;
    };
    const Case cases[] = {
        {"missing", data_ + "/missing", uint64_t{1} << 40, "Couldn't stat file"},
        {"a folder", data_ + "/folder", uint64_t{1} << 40, "Not a regular file"},
        {"a pipe", data_ + "/fifo", uint64_t{1} << 40, "Not a regular file"},
        // 1.25 x 100 MB + 512 MB does not fit into 600 MB.
        {"too little free space", large, 600000000, "Not enough free space to prepare file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = recordFor(c.path);
        // The good file is rewritten in each case and follows the bad one, so a pushed good record
        // shows the run went on.
        auto good = recordFor(file("good", "fine"));
        freeSpace_ = c.freeSpace;
        pushed_.clear();
        queue_ = std::make_shared<PreparedFileQueue>();
        // Stderr is captured for each case to find the line that names the failure.
        StderrCapture log(root_ / "log");
        ASSERT_EQ(prepare({bad, good}), 0);
        // The bad record is in failures and flagged failed, and it is not pushed; the good one is
        // the only record pushed.
        EXPECT_EQ(failures_, PreparedFileList{bad});
        EXPECT_TRUE(bad->failed);
        EXPECT_EQ(pushed_, PreparedFileList{good});
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
}

// The second look compares the size and the modification time to the
// nanosecond: a rewrite within the same second, or a cut made after the
// bytes were read with the time put back, is prepared once more, and marked
// to stay dirty; a file that changes again fails.
TEST_F(PrepareFilesThreadTest, AFileChangedWhilePreparedIsPreparedOnceMore) {
    const std::string contents = "first version";
    // Each change differs from the state the previous one left.
    struct Case {
        const char* name;
        const char* when;
        std::function<void(const std::string&, int)> change;
        std::string prepared;
    };
    // A rewrite keeps the size: "first version" and "other versio1" are both 13 bytes. The change
    // is seen only through the modification time, .000000005 becoming .000000006; the second
    // rewrite makes .000000007.
    const Case cases[] = {
        {"rewritten within the same second", QVRBackupPrepareFileStartedNotification,
         [](const std::string& path, int n) {
             writeFile(path, "other versio" + std::to_string(n));
             setModificationTime(path, 1700000000, 5 + n);
         },
         "other versio1"},
        // A file this small is read to its end by the first read.
        {"cut after it was read, time put back",
         QVRPrepareFilterInputStream::kBytesPreparedNotification,
         [](const std::string& path, int) {
             // Cutting one byte (13 -> 12) and restoring the nanoseconds to 5 leaves only the size
             // to show the change.
             fs::resize_file(path, fs::file_size(path) - 1);
             setModificationTime(path, 1700000000, 5);
         },
         "first versio"},
    };
    for (const Case& c : cases) {
        for (int changes : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + (changes == 1 ? ", once" : ", twice"));
            std::string path = file("busy", contents);
            setModificationTime(path, 1700000000, 5);
            // One change at the first post of each attempt.
            int seen = 0;
            bool changedThisAttempt = false;
            Observer attempt(QVRBackupPrepareFileStartedNotification,
                             [&](const Notification&) { changedThisAttempt = false; });
            Observer touch(c.when, [&](const Notification&) {
                // After `changes` changes nothing more happens. With one change the retry reads a
                // stable file; with two the retry changes too, and the record fails.
                if (changedThisAttempt || seen >= changes) return;
                changedThisAttempt = true;
                c.change(path, ++seen);
            });
            auto record = recordFor(path);
            pushed_.clear();
            queue_ = std::make_shared<PreparedFileQueue>();
            StderrCapture log(root_ / "log");
            ASSERT_EQ(prepare({record}), 0);
            EXPECT_NE(log.text().find("File modified during prepare, trying again: " + path),
                      std::string::npos);
            if (changes == 1) {
                ASSERT_EQ(pushed_, PreparedFileList{record});
                EXPECT_EQ(plain(*record), c.prepared);
                // The retried record is flagged changedWhileRead.
                EXPECT_TRUE(record->changedWhileRead) << "its commit leaves it dirty";
                struct stat read {};
                ASSERT_EQ(lstat(path.c_str(), &read), 0);
                // The identity kept is that of the file as it stands after the one change, so it
                // comes from the retry's read.
                EXPECT_EQ(record->readIdentity, ReadIdentity::of(read)) << "the read that went";
            } else {
                EXPECT_EQ(failures_, PreparedFileList{record});
                EXPECT_NE(log.text().find("Failed to back up open file because it is actively "
                                          "being modified: " + path),
                          std::string::npos);
            }
        }
    }
}

// A file that grows while read and is cut back, time and all, before the
// second look still read more bytes than its size said: it is read again.
TEST_F(PrepareFilesThreadTest, ReadingMoreOrLessThanTheSizeSeenReadsTheFileAgain) {
    // 300000 bytes makes the file take more than one read, so a second progress notice comes.
    const std::string contents = randomBytes(300000, 3);
    std::string path = file("growing", contents);
    setModificationTime(path, 1700000000, 5);
    int reads = 0;
    Observer progress(QVRPrepareFilterInputStream::kBytesPreparedNotification,
                      [&](const Notification&) {
                          ++reads;
                          // The first read appends bytes, so more than the size seen is read. The
                          // second read cuts the file back and restores the time, so size and time
                          // look untouched at the second look.
                          if (reads == 1) {
                              std::ofstream(path, std::ios::app) << "appended";
                          } else if (reads == 2) {
                              fs::resize_file(path, contents.size());
                              setModificationTime(path, 1700000000, 5);
                          }
                      });
    auto record = recordFor(path);
    ASSERT_EQ(prepare({record}), 0);
    ASSERT_EQ(pushed_, PreparedFileList{record});
    // The retry reads the restored original, and it goes whole (patchSize equals fileSize).
    EXPECT_EQ(plain(*record), contents);
    EXPECT_EQ(record->patchInfo->patchSize(), record->patchInfo->fileSize());
}

// The run's cancel and the run stopping the worker alone end it the same
// way: the file being read fails without being reported, and the queue is
// never finished.
TEST_F(PrepareFilesThreadTest, ACancelMidFileEndsTheWorker) {
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "the shared flag" : "the worker's own stop");
        std::string path = file("long", randomBytes(1000000, 4));
        // Set through prepare's setUp hook before the worker starts, so the progress observer can
        // stop that same worker.
        PrepareFilesThread* running = nullptr;
        Observer progress(QVRPrepareFilterInputStream::kBytesPreparedNotification,
                          [&](const Notification&) {
                              if (shared) {
                                  globalBackupCancelled = true;
                              } else {
                                  running->stop();
                              }
                          });
        auto record = recordFor(path);
        auto next = recordFor(file("next", "next"));
        queue_ = std::make_shared<PreparedFileQueue>();
        EXPECT_EQ(prepare({record, next}, [&](PrepareFilesThread& w) { running = &w; }),
                  PrepareFilesThread::kCancelled);
        // The file being read when the cancel comes is not reported as failed, and the next record
        // is never prepared.
        EXPECT_TRUE(failures_.empty());
        EXPECT_EQ(next->patchInfo, nullptr);
        // stop() on the worker leaves the global flag as it was.
        EXPECT_EQ(globalBackupCancelled.load(), shared);
        globalBackupCancelled = false;
        // The worker never finished the queue, so a pop waits. Only setting the global cancel flag
        // releases it, with nullopt.
        auto waiting = std::async(std::launch::async, [&] { return queue_->pop(); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        globalBackupCancelled = true;
        EXPECT_EQ(waiting.get(), std::nullopt);
        globalBackupCancelled = false;
    }
}

// A source that raises ends the worker, but what it pushed still goes: the
// queue is finished. The source is closed on the worker's thread, every time.
TEST_F(PrepareFilesThreadTest, ASourceThatFailsEndsTheWorkerWithAFinishedQueue) {
    class FailingSource : public RecordSource {
      public:
        FailingSource(PreparedFileList records, bool fails)
            : records_(std::move(records)), fails_(fails) {}
        PreparedFilePtr next() override {
            if (taken_ < records_.size()) return records_[taken_++];
            // Once the records run out, a failing source throws instead of returning null.
            if (fails_) throw SQLiteException(SQLITE_IOERR, "disk I/O error");
            return nullptr;
        }
        // Records the calling thread so the test can tell the worker closed the source on its own
        // thread.
        void close() override { closedOn = std::this_thread::get_id(); }
        std::thread::id closedOn;

      private:
        PreparedFileList records_;
        size_t taken_ = 0;
        bool fails_;
    };
    for (bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "fails" : "ends");
        auto first = recordFor(file("first", "1"));
        auto gone = recordFor("/nowhere/gone", PreparedFile::BackupType::Deleted);
        auto source = std::make_shared<FailingSource>(PreparedFileList{first, gone}, fails);
        queue_ = std::make_shared<PreparedFileQueue>();
        StderrCapture log(root_ / "log");
        // This constructor takes a RecordSource rather than a fixed list.
        PrepareFilesThread worker(queue_, key_, source, folder_);
        worker.start();
        EXPECT_EQ(worker.wait(), fails ? PrepareFilesThread::kSourceFailed : 0);
        // Both records come in one batch, then the empty batch of a finished queue, whether or not
        // the source threw.
        EXPECT_EQ(queue_->pop(), (PreparedFileList{first, gone}));
        EXPECT_EQ(queue_->pop(), PreparedFileList{});
        EXPECT_NE(source->closedOn, std::thread::id());
        EXPECT_NE(source->closedOn, std::this_thread::get_id());
        // The stop is logged with the exception's message only when the source failed.
        EXPECT_EQ(log.text().find("Stopped preparing files: disk I/O error") != std::string::npos,
                  fails)
            << log.text();
    }
}

TEST_F(PrepareFilesThreadTest, StoppingReleasesAWorkerWaitingOnAFullQueue) {
    // The queue is filled to its record limit with deletions, so the worker's push of its one file
    // must wait.
    for (uint32_t i = 0; i < PreparedFileQueue::kMaxQueuedFiles; ++i)
        ASSERT_TRUE(queue_->push(recordFor("/d", PreparedFile::BackupType::Deleted)));
    std::atomic<bool> pushing{false};
    // Set when the file's finished notice is posted, after which the worker's push can block on
    // the full queue.
    Observer prepared(QVRBackupPrepareFileFinishedNotification,
                      [&](const Notification&) { pushing = true; });
    PrepareFilesThread worker(queue_, key_, {recordFor(file("one", "1"))}, folder_);
    worker.start();
    while (!pushing) std::this_thread::yield();
    // stop() alone releases the worker's waiting push and ends it with kCancelled, leaving the
    // global flag unset.
    worker.stop();
    EXPECT_EQ(worker.wait(), PrepareFilesThread::kCancelled);
    EXPECT_FALSE(globalBackupCancelled);
}

}  // namespace
}  // namespace tavi
