#include <gtest/gtest.h>
#include <cerrno>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/QVRException.h"
#include "foundation/ResourceFork.h"
#include "foundation/StringAdditions.h"
#include "runtime/NotificationCenter.h"
#include "support/ScopedTimeZone.h"
#include "support/StderrCapture.h"
#include "support/TestFiles.h"
#include "transfer/DecipherPipeline.h"
#include "transfer/Encrypter.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelRestoreDownload.h"
#include "transfer/KorvelTestItems.h"
#include "transfer/KorvelTransferFixture.h"
#include "transfer/RestoreDestination.h"
#include "transfer/ScriptedKorvelPeer.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;

bool userAttributesWork(const fs::path& folder) {
    fs::path probe = folder / "attribute-probe";
    std::ofstream(probe).put('x');
    bool works = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    fs::remove(probe);
    return works;
}

std::optional<std::string> resourceFork(const fs::path& file) {
    std::string value(XATTR_SIZE_MAX, '\0');
    ssize_t size = lgetxattr(file.c_str(), kResourceForkAttribute, value.data(),
                             value.size());
    if (size < 0) return std::nullopt;
    value.resize(static_cast<size_t>(size));
    return value;
}

class CompletionRecorder : public KorvelRestoreDelegate {
  public:
    void korvelCompletedRestoringFile(KorvelClient&, const Value& record) override {
        completed.push_back(record.asString());
    }
    bool korvelShouldContinueRestore(KorvelClient&, uint64_t totalBytesRestored) override {
        received = totalBytesRestored;
        return true;
    }
    std::vector<std::string> completed;
    uint64_t received = 0;
};

// The byte counts an upload posts, as they arrive.
class ProgressRecorder {
  public:
    ProgressRecorder() {
        auto& center = NotificationCenter::defaultCenter();
        tokens_.push_back(center.addObserver(
            "QVRBackupBytesSentNotification", nullptr, [this](const Notification& n) {
                sent.push_back(lookup(n.userInfo, "object").asInt());
            }));
        tokens_.push_back(center.addObserver(
            "QVRBackupFileAlreadyOnServerNotification", nullptr, [this](const Notification& n) {
                alreadyOnServer += lookup(n.userInfo, "object").asInt();
            }));
    }
    ~ProgressRecorder() {
        for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }
    int64_t sentTotal() const {
        int64_t total = 0;
        for (auto count : sent) total += count;
        return total;
    }

    std::vector<int64_t> sent;
    int64_t alreadyOnServer = 0;

  private:
    std::vector<uint64_t> tokens_;
};

int64_t fragmentBytes(const TestUploadItem& item) {
    int64_t total = 0;
    for (int k = 0; k < 12; ++k)
        total +=
            static_cast<int64_t>(fs::file_size(item.segmentBasename() + "." + std::to_string(k)));
    return total;
}

class KorvelTransferTest : public KorvelTransferFixture {
  protected:
    // Restores the file `name` into work_/out, under its last name component.
    bool restoreIntoOut(KorvelClient& client, const std::string& name, KorvelClient::Error& error) {
        fs::path out = work_ / "out";
        fs::create_directories(out);
        TestRestoreRequest request = restoreRequest();
        request.add(name, (out / fs::path(name).filename()).string());
        return client.restoreFiles(request, kKey, out.string(), error);
    }
};

TEST_F(KorvelTransferTest, UploadSendsWantedContentsAndCollectsAcknowledgements) {
    auto client = makeClient();
    auto a = item("/data/a", std::string(70000, 'a'));
    auto b = item("/data/b", "honeybee");
    auto sameAsA = item("/data/a-copy", std::string(70000, 'a'));
    KorvelClient::Error error;
    ASSERT_TRUE(client->backupFiles({a, b, sameAsA}, error)) << error->message();
    EXPECT_TRUE(a->sent);
    EXPECT_TRUE(b->sent);
    EXPECT_FALSE(sameAsA->sent);
    EXPECT_FALSE(sameAsA->alreadyOnServer);
    EXPECT_NE(a->backupTime(), 0u);
    EXPECT_EQ(sameAsA->backupTime(), a->backupTime());
    EXPECT_EQ(recordedVersions(), 3u);

    // The same contents again: the server has them all.
    auto again = item("/data/c", "honeybee");
    ASSERT_TRUE(client->backupFiles({again}, error));
    EXPECT_TRUE(again->alreadyOnServer);
    EXPECT_FALSE(again->sent);
    EXPECT_GT(again->backupTime(), a->backupTime());
}

TEST_F(KorvelTransferTest, UploadReportsItsProgressAndTakesItBackWhenTheConnectionFails) {
    auto client = makeClient();
    KorvelClient::Error error;
    auto a = item("/p/a", std::string(70000, 'a'));
    auto b = item("/p/b", "honeybee");
    {
        ProgressRecorder progress;
        ASSERT_TRUE(client->backupFiles({a, b}, error)) << error->message();
        EXPECT_EQ(progress.sentTotal(), fragmentBytes(*a) + fragmentBytes(*b));
        EXPECT_EQ(progress.alreadyOnServer, 0);
    }
    {
        // Held already: counted as what sending its fragments would have counted (not four
        // thirds of its size, which falls short of them), nothing sent.
        ProgressRecorder progress;
        auto held = item("/p/a2", std::string(70000, 'a'));
        ASSERT_TRUE(client->backupFiles({held}, error));
        EXPECT_TRUE(progress.sent.empty());
        EXPECT_EQ(progress.alreadyOnServer, fragmentBytes(*held));
    }
    {
        // The server goes away early in a new connection's first fragment; paced slowly,
        // the client is still writing that fragment when its writes start to fail.
        server_->setFaults("drop-after-received=20000\n");
        client = makeClient();
        auto clock = QVRBandwidthThrottlingHelper::Clock::system();
        clock.sleepMs = [](int64_t) {
            usleep(5000);
            return !globalBackupCancelled;
        };
        client->setBandwidthOptionsSource([] { return QVRBandwidthThrottlingHelper::Options{}; },
                                          clock);
        ProgressRecorder progress;
        EXPECT_FALSE(client->backupFiles({item("/p/big", std::string(600000, 'z'))}, error));
        ASSERT_FALSE(progress.sent.empty());
        EXPECT_LT(progress.sent.back(), 0);
        EXPECT_EQ(progress.sentTotal(), 0);
    }
}

TEST_F(KorvelTransferTest, EmptyBatchSucceeds) {
    auto client = makeClient();
    KorvelClient::Error error;
    EXPECT_TRUE(client->backupFiles({}, error));
    EXPECT_FALSE(error);
}

TEST_F(KorvelTransferTest, RejectionInPlaceOfAnAcknowledgementNamesTheRecord) {
    server_->setFaults("reject-fragment=2\n");
    auto client = makeClient();
    auto first = item("/data/1", "one one ");
    auto second = item("/data/2", "two two ");
    auto third = item("/data/3", "three 3 ");
    KorvelClient::Error error;
    EXPECT_FALSE(client->backupFiles({first, second, third}, error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 5);
    EXPECT_EQ(lookup(error->userInfo(), KorvelBadPatchFile), second->record());
    EXPECT_TRUE(first->sent);
    EXPECT_FALSE(second->sent);
}

// A refusal naming a file, in place of the backup time, followed at once by
// the end of the connection: the refusal still names the file's record.
TEST_F(KorvelTransferTest, AnErrorLineJustBeforeTheServerClosesIsKeptWithItsRecord) {
    const fs::path certs = server_->store() / "certs";
    ScriptedKorvelPeer peer(certs / "server.pem", certs / "server-key.pem",
                            {{2, "1.0.4.0\nOK\n"}, {2, "error:5:/data/2\n"}});
    auto client = makeClient();
    client->setConnectTo("127.0.0.1", peer.port());
    auto first = item("/data/1", "one");
    auto second = item("/data/2", "two");
    KorvelClient::Error error;
    EXPECT_FALSE(client->backupFiles({first, second}, error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 5);
    EXPECT_EQ(lookup(error->userInfo(), KorvelBadPatchFile), second->record());
}

TEST_F(KorvelTransferTest, UnreadableFragmentFailsTheBatchNamingTheRecord) {
    auto client = makeClient();
    auto broken = item("/data/broken", "content");
    fs::remove(broken->segmentBasename() + ".0");
    KorvelClient::Error error;
    EXPECT_FALSE(client->backupFiles({broken}, error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 5);
    EXPECT_EQ(lookup(error->userInfo(), KorvelBadPatchFile), broken->record());
}

TEST_F(KorvelTransferTest, ServerFailuresDuringUploadEndTheBatch) {
    struct Case {
        const char* faults;
        int64_t code;
        // Only a refusal in place of the backup time leaves both sides in step.
        bool staysConnected = false;
        // The server falls silent: a client that gives up after half a second. The others
        // answer, however long a busy machine takes them, so the client waits for the answer.
        bool silent = false;
    };
    const Case cases[] = {
        {"quota-exceeded\n", 10, true},
        {"negative-count\n", 0x80000003},  // the server also closes the connection
        {"bad-number\n", 0x80000002},
        {"no-acks\n", 0x80000002, false, true},
        {"drop-after-received=3000\n", 0x80000003},
    };
    char fill = 'a';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        server_->setFaults(c.faults);
        auto client = c.silent ? impatientClient() : makeClient();
        KorvelClient::Error error;
        // A content of its own each time, so that no case finds it already stored.
        EXPECT_FALSE(client->backupFiles({item("/data/x", std::string(50000, fill++))}, error));
        ASSERT_TRUE(error);
        if (c.code == 0x80000003) {
            // Lost mid-fragment, failed stream, or acknowledgements missing once it closed.
            EXPECT_TRUE(error->code() >= 0x80000001 && error->code() <= 0x80000003)
                << error->code();
        } else {
            EXPECT_EQ(error->code(), c.code);
        }
        EXPECT_EQ(client->connected(), c.staysConnected);
    }
}

TEST_F(KorvelTransferTest, InterruptedUploadResumesWithTheFragmentsTheServerLacks) {
    // 20 KiB a fragment: the connection drops with a few fragments stored, too few to rebuild.
    std::string content(180000, 'r');
    server_->setFaults("drop-after-received=70000\n");
    auto broken = item("/data/resumed", content);
    KorvelClient::Error error;
    EXPECT_FALSE(makeClient()->backupFiles({broken}, error));
    fs::path stored = server_->store() / "contents" / broken->contentHash().substr(0, 2) /
                      broken->contentHash();
    auto storedCount = [&] {
        int count = 0;
        for (int k = 0; k < 12; ++k) count += fs::exists(stored / ("frag." + std::to_string(k)));
        return count;
    };
    int kept = storedCount();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, 9);

    // The wanted list now names only the missing fragments; each of them must arrive.
    server_->setFaults("");
    auto again = item("/data/resumed", content);
    ASSERT_TRUE(makeClient()->backupFiles({again}, error)) << error->message();
    EXPECT_TRUE(again->sent);
    EXPECT_EQ(storedCount(), 12);
    for (int k = 0; k < 12; ++k) {
        SCOPED_TRACE(k);
        auto name = "." + std::to_string(k);
        EXPECT_EQ(readFile(stored / ("frag" + name)), readFile(again->segmentBasename() + name));
    }
}

TEST_F(KorvelTransferTest, RestoreWritesFilesEmptyFilesAndLinks) {
    auto client = makeClient();
    KorvelClient::Error error;
    std::string big(10000, 'q');
    Bytes key{'k', 'e', 'y', '1', '2', '3'};
    Encrypter encrypter(key);
    ASSERT_TRUE(client->backupFiles(
        {item("/src/big", encrypted(encrypter, big)), item("/src/empty", encrypted(encrypter, "")),
         item("/src/link", encrypted(encrypter, "big"), true),
         item("/src/a|b", encrypted(encrypter, "bar"))},
        error));
    fs::path out = work_ / "out";
    fs::create_directories(out);
    TestRestoreRequest request = restoreRequest();
    request.add("/src/big", (out / "sub/big").string());
    request.add("/src/empty", (out / "empty").string());
    request.add("/src/link", (out / "sub/link").string(), true);
    request.add("/src/never", (out / "never").string());
    // The header's time follows the last "|"; the name keeps its own.
    request.add("/src/a|b", (out / "a|b").string());
    ScopedTimeZone zone("EST5");
    StderrCapture log(work_ / "log");
    ASSERT_TRUE(client->restoreFiles(request, key, out.string(), error)) << error->message();
    // Each file's line gives its date as every log line does, not as a count of seconds.
    EXPECT_NE(log.text().find("Restoring file /src/empty: 2020-09-13 07:26:40 -0500\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(readFile(out / "sub/big"), big);
    EXPECT_TRUE(fs::is_regular_file(out / "empty"));
    EXPECT_EQ(fs::file_size(out / "empty"), 0u);
    EXPECT_EQ(fs::read_symlink(out / "sub/link"), "big");
    EXPECT_EQ(readFile(out / "a|b"), "bar");
    struct stat info {};
    ASSERT_EQ(stat((out / "empty").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1600000000);
    EXPECT_EQ(request.left(), 1u);  // the file the server does not have
}

// A file named by bytes that are not UTF-8 is held by the server under its encoded name, or,
// sent by an earlier version, under its raw bytes. The manifest that holds the raw bytes still
// arrives, and a restore brings back both and every other file.
TEST_F(KorvelTransferTest, NamesThatAreNotUTF8ComeBackWhateverFormTheServerHolds) {
    auto client = makeClient();
    KorvelClient::Error error;
    const std::string raw = "/src/\xFF\xFE.txt", encoded = "/src/caf\xE9", plain = "/src/ok.txt";
    ASSERT_TRUE(client->backupFiles(
        {sealedItem(raw, "raw"), sealedItem(qvrEscapeFilename(encoded), "encoded"),
         sealedItem(plain, "plain")},
        error));
    auto manifest = client->getManifest2(error);
    ASSERT_TRUE(manifest) << error->message();
    EXPECT_NE(manifest->find(raw + "\n"), std::string::npos);
    EXPECT_NE(manifest->find(qvrEscapeFilename(encoded) + "\n"), std::string::npos);

    fs::path out = work_ / "out";
    fs::create_directories(out);
    TestRestoreRequest request = restoreRequest();
    for (const std::string& name : {raw, encoded, plain, std::string("/src/never\xFF")}) {
        request.add(name, (out / fs::path(name).filename()).string());
    }
    CompletionRecorder recorder;
    client->setDelegate(&recorder);
    ASSERT_TRUE(client->restoreFiles(request, kKey, out.string(), error)) << error->message();
    EXPECT_EQ(readFile(out / "\xFF\xFE.txt"), "raw");
    EXPECT_EQ(readFile(out / "caf\xE9"), "encoded");
    EXPECT_EQ(readFile(out / "ok.txt"), "plain");
    EXPECT_EQ(recorder.completed.size(), 3u);
    EXPECT_EQ(request.left(), 1u);  // the file the server has under neither name
}

TEST_F(KorvelTransferTest, RestoreStoppedInTheMiddleOfAFileKeepsWhatArrived) {
    KorvelClient::Error error;
    Bytes key{'k', 'e', 'y'};
    Encrypter encrypter(key);
    std::string plain(200000, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i % 253);
    auto client = makeClient();
    ASSERT_TRUE(client->backupFiles({item("/src/cut", encrypted(encrypter, plain))}, error));

    // Stops once 100,000 bytes of the file have arrived, between two writes.
    class StopHalfway : public KorvelRestoreDelegate {
      public:
        bool korvelShouldContinueRestore(KorvelClient&, uint64_t received) override {
            arrived = received;
            return received < 100000;
        }
        uint64_t arrived = 0;
    } stop;
    client->setDelegate(&stop);
    fs::path out = work_ / "out";
    fs::create_directories(out);
    TestRestoreRequest request = restoreRequest();
    request.add("/src/cut", (out / "cut").string());
    EXPECT_FALSE(client->restoreFiles(request, key, out.string(), error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -9);
    auto restored = readFile(out / "cut");
    EXPECT_EQ(restored.size(), stop.arrived);
    EXPECT_TRUE(restored == plain.substr(0, restored.size()));
}

// The data wait of the restores within its scope.
class DataWaitForTest {
  public:
    explicit DataWaitForTest(std::chrono::milliseconds wait) {
        KorvelRestoreDownload::setDataWait(wait);
    }
    ~DataWaitForTest() {
        KorvelRestoreDownload::setDataWait(KorvelRestoreDownload::kDefaultDataWait);
    }
};

// A server that only keeps the connection alive cannot hold a restore for ever: the time
// without file data is bounded however many keep-alives come. (The server sends one a second
// and closes after a minute, long past the bound set here.)
TEST_F(KorvelTransferTest, KeepAlivesAloneDoNotHoldARestore) {
    auto client = makeClient();
    KorvelClient::Error error;
    Bytes key{'k', 'e', 'y'};
    Encrypter encrypter(key);
    ASSERT_TRUE(client->backupFiles(
        {item("/src/one", encrypted(encrypter, "1")), item("/src/two", encrypted(encrypter, "2"))},
        error));
    server_->setFaults("restore-stall=60000\n");
    DataWaitForTest wait(std::chrono::seconds(2));
    fs::path out = work_ / "out";
    fs::create_directories(out);
    TestRestoreRequest request = restoreRequest();
    request.add("/src/one", (out / "one").string());
    request.add("/src/two", (out / "two").string());
    EXPECT_FALSE(client->restoreFiles(request, key, out.string(), error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(),
              "The server sent no file data for too long; the restore was stopped.");
    EXPECT_EQ(readFile(out / "one"), "1");
    EXPECT_FALSE(fs::exists(out / "two"));
    EXPECT_EQ(request.left(), 1u);
}

// Sample bytes that differ from piece to piece and from chunk to chunk.
std::string sampleBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 4096) % 251);
    return bytes;
}

// A server that sends a byte now and then keeps every read alive, yet no whole piece comes
// within the data wait: the restore ends. (Unbounded, the file would take 20 s to arrive.)
TEST_F(KorvelTransferTest, ATrickleOfBytesDoesNotHoldARestore) {
    auto client = makeClient();
    KorvelClient::Error error;
    ASSERT_TRUE(client->backupFiles({sealedItem("/src/slow", sampleBytes(400))}, error));
    server_->setFaults("restore-trickle=50\n");
    DataWaitForTest wait(std::chrono::seconds(2));
    EXPECT_FALSE(restoreIntoOut(*client, "/src/slow", error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(),
              "The server sent no file data for too long; the restore was stopped.");
    EXPECT_FALSE(client->connected());
}

// Slow but steady: a whole piece every fifth of a second. The restore takes longer than the
// data wait as a whole and is not stopped, since each piece comes well within it.
TEST_F(KorvelTransferTest, ASlowButSteadyRestoreIsNotStopped) {
    auto client = makeClient();
    KorvelClient::Error error;
    const std::string plain = sampleBytes(80000);
    ASSERT_TRUE(client->backupFiles({sealedItem("/src/steady", plain)}, error));
    server_->setFaults("restore-trickle=100\nrestore-trickle-bytes=2048\n");
    DataWaitForTest wait(std::chrono::seconds(2));
    ASSERT_TRUE(restoreIntoOut(*client, "/src/steady", error)) << error->message();
    EXPECT_TRUE(readFile(work_ / "out" / "steady") == plain);
}

// A restore with the given number of decipher workers (none: all on the restore thread).
bool restoreWith(KorvelClient& client, TestRestoreRequest& request, const Bytes& key,
                 const fs::path& out, int workers, KorvelClient::Error& error) {
    return KorvelRestoreDownload(client, request, key, out.string(), workers).run(error);
}

// Files deciphered chunk by chunk on other threads come out byte for byte as those deciphered
// piece by piece on the restore thread: sizes around a piece, a chunk and the padding.
// Room for files of several chunks.
class KorvelLargeRestoreTest : public KorvelTransferFixture {
  protected:
    int64_t quotaKiB() override { return 16 * 1024; }
};

// While a large file arrives, all of it but what the pipeline may hold (for two workers six
// queued chunks and one being gathered) is already on disk, as it came: memory stays flat
// however large the file.
TEST_F(KorvelLargeRestoreTest, ALargeFileIsOnDiskAsItArrives) {
    const uint64_t chunk = DecipherPipeline::kChunkSize;
    const std::string plain = sampleBytes(24 * chunk + 1000);
    auto client = makeClient();
    KorvelClient::Error error;
    ASSERT_TRUE(client->backupFiles({sealedItem("/src/large", plain)}, error));
    fs::path out = work_ / "out";
    fs::create_directories(out);

    class DiskWatch : public KorvelRestoreDelegate {
      public:
        explicit DiskWatch(fs::path file) : file_(std::move(file)) {}
        bool korvelShouldContinueRestore(KorvelClient&, uint64_t received) override {
            std::error_code absent;
            const uint64_t onDisk = fs::file_size(file_, absent);
            if (absent) return true;
            mostHeld = std::max(mostHeld, received - std::min(received, onDisk));
            if (middle.empty() && received >= 12 * DecipherPipeline::kChunkSize)
                middle = readFile(file_);
            return true;
        }
        uint64_t mostHeld = 0;
        std::string middle;

      private:
        fs::path file_;
    } watch(out / "large");
    client->setDelegate(&watch);
    TestRestoreRequest request = restoreRequest();
    request.add("/src/large", (out / "large").string());
    ASSERT_TRUE(restoreWith(*client, request, kKey, out, 2, error)) << error->message();
    EXPECT_LE(watch.mostHeld, 7 * chunk);
    EXPECT_GE(watch.middle.size(), 5 * chunk);
    EXPECT_TRUE(watch.middle == plain.substr(0, watch.middle.size()));
    EXPECT_TRUE(readFile(out / "large") == plain);
}

TEST_F(KorvelLargeRestoreTest, DecipheredOnSeveralThreadsWritesTheSameFiles) {
    const size_t chunk = DecipherPipeline::kChunkSize;
    const std::vector<size_t> sizes = {
        0,         1,         7,     8,         4095,  4096, 4097, chunk - 9,
        chunk - 8, chunk - 1, chunk, chunk + 1, 3 * chunk + 4100, (1 << 20) + 3};
    auto client = makeClient();
    KorvelClient::Error error;
    KorvelClient::UploadBatch items;
    for (size_t size : sizes) {
        items.push_back(sealedItem("/src/f" + std::to_string(size), sampleBytes(size)));
    }
    ASSERT_TRUE(client->backupFiles(items, error));
    for (int workers : {0, 1, 3}) {
        SCOPED_TRACE(workers);
        const fs::path out = work_ / ("out" + std::to_string(workers));
        fs::create_directories(out);
        TestRestoreRequest request = restoreRequest();
        for (size_t size : sizes) {
            request.add("/src/f" + std::to_string(size), (out / std::to_string(size)).string());
        }
        ASSERT_TRUE(restoreWith(*client, request, kKey, out, workers, error)) << error->message();
        for (size_t size : sizes) {
            EXPECT_TRUE(readFile(out / std::to_string(size)) == sampleBytes(size)) << size;
            if (workers > 0) {
                EXPECT_TRUE(readFile(out / std::to_string(size)) ==
                            readFile(work_ / "out0" / std::to_string(size)))
                    << size;
            }
        }
    }
}

// A large file whose padding does not check out, and a restore stopped in the middle of a large
// file: with or without decipher workers, the same error and the same bytes kept.
TEST_F(KorvelLargeRestoreTest, DecipheredOnSeveralThreadsFailsAndStopsAlike) {
    const size_t size = 3 * DecipherPipeline::kChunkSize + 4096 * 5;
    const std::string plain = sampleBytes(size);
    // Whole blocks whose last plain byte is 0: no padding can end that way.
    std::string unpadded = plain;
    unpadded.back() = '\0';
    const Bytes unpaddedBytes(unpadded.begin(), unpadded.end());
    const Bytes badCipher = *Encrypter(kKey).encryptData(unpaddedBytes, false);
    auto client = makeClient();
    KorvelClient::Error error;
    ASSERT_TRUE(client->backupFiles(
        {item("/src/bad", std::string(badCipher.begin(), badCipher.end())),
         sealedItem("/src/cut", plain)},
        error));

    class StopAt : public KorvelRestoreDelegate {
      public:
        bool korvelShouldContinueRestore(KorvelClient&, uint64_t received) override {
            arrived = received;
            return received < 2 * DecipherPipeline::kChunkSize + 3 * 4096;
        }
        uint64_t arrived = 0;
    };
    for (int workers : {0, 2}) {
        SCOPED_TRACE(workers);
        const fs::path out = work_ / ("out" + std::to_string(workers));
        fs::create_directories(out);
        TestRestoreRequest bad = restoreRequest();
        bad.add("/src/bad", (out / "bad").string());
        EXPECT_THROW(restoreWith(*client, bad, kKey, out, workers, error), QVRException);
        EXPECT_TRUE(readFile(out / "bad") == plain.substr(0, size - 4096)) << "all but the last piece";

        StopAt stop;
        client->setDelegate(&stop);
        TestRestoreRequest cut = restoreRequest();
        cut.add("/src/cut", (out / "cut").string());
        EXPECT_FALSE(restoreWith(*client, cut, kKey, out, workers, error));
        client->setDelegate(nullptr);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), -9);
        EXPECT_EQ(readFile(out / "cut").size(), stop.arrived) << "everything that arrived";
        EXPECT_TRUE(readFile(out / "cut") == plain.substr(0, stop.arrived));
    }
}

// A write that fails for want of space says so, whatever the file system calls it.
TEST(KorvelRestoreWriteTest, AFullDiskOrQuotaIsToldAsSuch) {
    struct Case {
        int failure;
        const char* message;
    };
    for (const Case& c : {Case{ENOSPC, "Not enough space on target disk."},
                          Case{EDQUOT, "Not enough space on target disk."},
                          Case{EIO, "Could not write file at destination."},
                          Case{EFBIG, "Could not write file at destination."}}) {
        EXPECT_EQ(KorvelRestoreDownload::writeError(c.failure).message(), c.message) << c.failure;
    }
}

TEST_F(KorvelTransferTest, RestoreWritesResourceForksIntoTheirFilesAttribute) {
    auto client = makeClient();
    KorvelClient::Error error;
    Bytes key{'k', 'e', 'y', '1', '2', '3'};
    Encrypter encrypter(key);
    // Binary, and small enough for the attribute space of any file system.
    std::string fork(3000, '\0');
    for (size_t i = 0; i < fork.size(); ++i) fork[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(client->backupFiles({item("/src/doc", encrypted(encrypter, "document")),
                                     item("/src/doc/..namedfork/rsrc", encrypted(encrypter, fork)),
                                     item("/src/blank", encrypted(encrypter, "blank")),
                                     item("/src/blank/..namedfork/rsrc", encrypted(encrypter, ""))},
                                    error));
    fs::path out = work_ / "out";
    fs::create_directories(out);
    const bool attributesWork = userAttributesWork(out);
    TestRestoreRequest request = restoreRequest();
    request.add("/src/doc", (out / "sub/doc").string());
    request.add("/src/doc/..namedfork/rsrc", (out / "sub/doc/..namedfork/rsrc").string());
    request.add("/src/blank", (out / "blank").string());
    request.add("/src/blank/..namedfork/rsrc", (out / "blank/..namedfork/rsrc").string());
    CompletionRecorder recorder;
    client->setDelegate(&recorder);
    bool restored = client->restoreFiles(request, key, out.string(), error);
    client->setDelegate(nullptr);
    if (!attributesWork) {
        ASSERT_FALSE(restored);
        EXPECT_EQ(error->message(),
                  "Could not restore resource fork: the destination does not support extended "
                  "attributes.");
        GTEST_SKIP() << "no user extended attributes here; only the refusal was checked";
    }
    ASSERT_TRUE(restored) << error->message();
    EXPECT_EQ(readFile(out / "sub/doc"), "document");
    EXPECT_EQ(resourceFork(out / "sub/doc"), fork);
    EXPECT_EQ(resourceFork(out / "blank"), "");  // an empty fork is still a fork
    struct stat info {};
    ASSERT_EQ(stat((out / "sub/doc").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1600000000);
    // A resume drops exactly the completed records, forks included.
    EXPECT_EQ(recorder.completed,
              (std::vector<std::string>{"/src/blank", "/src/blank/..namedfork/rsrc", "/src/doc",
                                        "/src/doc/..namedfork/rsrc"}));
}

TEST_F(KorvelTransferTest, ResourceForkThatCannotBeRestoredEndsTheRestore) {
    auto client = makeClient();
    KorvelClient::Error error;
    fs::path outside = work_ / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "target") << "not to be touched";
    ASSERT_TRUE(
        client->backupFiles({sealedItem("/h/doc", "document"), sealedItem("/h/fork", "fork"),
                             sealedItem("/h/doc/..namedfork/rsrc", std::string(70000, 'f'))},
                            error));
    struct Case {
        const char* what;
        std::function<void(const fs::path& out, TestRestoreRequest&)> setUp;
        const char* message;
        std::function<void(const fs::path& out)> check;
    };
    const Case cases[] = {
        {"fork of a planted link",
         [&outside](const fs::path& out, TestRestoreRequest& request) {
             fs::create_symlink(outside / "target", out / "doc");
             request.add("/h/fork", (out / "doc/..namedfork/rsrc").string());
         },
         "Could not create file at destination.", [](const fs::path&) {}},
        {"fork of a file that is not there",
         [](const fs::path& out, TestRestoreRequest& request) {
             request.add("/h/fork", (out / "new/doc/..namedfork/rsrc").string());
         },
         "Could not create file at destination.",
         [](const fs::path& out) { EXPECT_FALSE(fs::exists(out / "new")); }},
        {"fork larger than an attribute can hold",
         [](const fs::path& out, TestRestoreRequest& request) {
             request.add("/h/doc", (out / "doc").string());
             request.add("/h/doc/..namedfork/rsrc", (out / "doc/..namedfork/rsrc").string());
         },
         "Could not restore resource fork: it is too large for an extended attribute.",
         [](const fs::path& out) {
             EXPECT_EQ(readFile(out / "doc"), "document");
             EXPECT_EQ(resourceFork(out / "doc"), std::nullopt);
         }},
    };
    // One client for every case: a restore that failed mid-answer must leave it ready for the next.
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path out = work_ / ("out" + std::to_string(++round));
        fs::create_directories(out);
        TestRestoreRequest request = restoreRequest();
        c.setUp(out, request);
        EXPECT_FALSE(client->restoreFiles(request, kKey, out.string(), error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), c.message);
        c.check(out);
        EXPECT_EQ(resourceFork(outside / "target"), std::nullopt);
    }
}

TEST_F(KorvelTransferTest, HostileRestoresWriteNothingOutsideTheDestination) {
    auto client = makeClient();
    KorvelClient::Error error;
    fs::path outside = work_ / "outside";
    fs::create_directories(outside);
    ASSERT_TRUE(client->backupFiles(
        {sealedItem("/h/file", "payload"), sealedItem("/h/dir", outside.string(), true),
         sealedItem("/h/dir/file", "through the link")},
        error));
    struct Case {
        const char* what;
        std::function<void(const fs::path& out, TestRestoreRequest&)> setUp;
    };
    const Case cases[] = {
        {"dot-dot destination",
         [](const fs::path& out, TestRestoreRequest& request) {
             request.add("/h/file", out.string() + "/../outside/x");
         }},
        {"file under a just-restored link",
         [](const fs::path& out, TestRestoreRequest& request) {
             request.add("/h/dir", (out / "dir").string(), true);
             request.add("/h/dir/file", (out / "dir/file").string());
         }},
        {"planted link",
         [&outside](const fs::path& out, TestRestoreRequest& request) {
             fs::create_symlink(outside / "planted", out / "file");
             request.add("/h/file", (out / "file").string());
         }},
        // The kernel ends a name at its NUL: "..\0x" is "..".
        {"dot-dot with a NUL byte after it",
         [](const fs::path& out, TestRestoreRequest& request) {
             request.add("/h/file", out.string() + "/.." + std::string(1, '\0') + "x/outside/x");
         }},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path out = work_ / ("out" + std::to_string(++round));
        fs::create_directories(out);
        TestRestoreRequest request = restoreRequest();
        c.setUp(out, request);
        client->restoreFiles(request, kKey, out.string(), error);
        EXPECT_TRUE(fs::is_empty(outside));
    }
    // The planted link was replaced by the restored file itself.
    EXPECT_EQ(readFile(work_ / "out3" / "file"), "payload");
    EXPECT_FALSE(fs::is_symlink(work_ / "out3" / "file"));
}

TEST_F(KorvelTransferTest, MalformedRestoreAnswersEndTheRestoreWritingNothing) {
    KorvelClient::Error error;
    auto client = makeClient();
    ASSERT_TRUE(client->backupFiles({sealedItem("/r/file", "data"),
                                     sealedItem("/r/link", std::string(PATH_MAX + 100, 'l'), true)},
                                    error));
    struct Case {
        const char* faults;
        const char* path;
        bool link;
        int64_t code;  // 0: a message error
    };
    const Case cases[] = {
        {"header-without-bar\n", "/r/file", false, 0x80000002},
        // The server closes right after the count; either failure is an end.
        {"negative-count\n", "/r/file", false, 0x80000003},
        // A target no link can have is refused before any of it is read.
        {"", "/r/link", true, 0},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        server_->setFaults(c.faults);
        fs::path out = work_ / ("out" + std::to_string(++round));
        fs::create_directories(out);
        TestRestoreRequest request = restoreRequest();
        request.add(c.path, (out / "entry").string(), c.link);
        client = makeClient();
        CompletionRecorder recorder;
        client->setDelegate(&recorder);
        EXPECT_FALSE(client->restoreFiles(request, kKey, out.string(), error));
        client->setDelegate(nullptr);
        EXPECT_EQ(recorder.received, 0u);
        ASSERT_TRUE(error);
        if (c.code == 0x80000003) {
            EXPECT_TRUE(error->code() == 0x80000002 || error->code() == 0x80000003);
        } else if (c.code == 0) {
            EXPECT_EQ(error->message(), "Could not create link at destination.");
        } else {
            EXPECT_EQ(error->code(), c.code);
        }
        EXPECT_FALSE(client->connected());
        EXPECT_TRUE(fs::is_empty(out));
    }
}

}  // namespace
}  // namespace tavi::test
