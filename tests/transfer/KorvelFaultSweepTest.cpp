// The storage-server client under network faults, swept rather than
// sampled: a connection cut after every few bytes of a small backup or
// restore, in both directions, slow and missing acknowledgements, and every
// kind of refusal at every step. Each case must end with a failure the send
// thread and the restore application understand, never with success, never
// with a file marked as sent that the server did not take, and never in a
// wait without end.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "support/TestFiles.h"
#include "support/TransferCutSweep.h"
#include "transfer/KorvelBackupUpload.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelTestItems.h"
#include "transfer/KorvelTransferFixture.h"
#include "transfer/ScriptedKorvelPeer.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kUnableToConnect = 0x80000001;
constexpr int64_t kProtocolError = 0x80000002;
constexpr int64_t kConnectionLost = 0x80000003;

bool isNetworkFailure(int64_t code) {
    return code == kUnableToConnect || code == kProtocolError || code == kConnectionLost;
}

// What a restore reports as finished, in order.
class CompletedFiles : public KorvelRestoreDelegate {
  public:
    void korvelCompletedRestoringFile(KorvelClient&, const Value& record) override {
        names.push_back(record.asString());
    }
    std::vector<std::string> names;
};

class KorvelFaultSweepTest : public KorvelTransferFixture {
  protected:
    bool stored(const TestUploadItem& item) const {
        const auto& hash = item.contentHash();
        return fs::exists(server_->store() / "contents" / hash.substr(0, 2) / hash / "data");
    }

    // A client of a scripted peer that the test server's CA vouches for.
    std::unique_ptr<KorvelClient> clientOf(const ScriptedKorvelPeer& peer) {
        auto client = impatientClient();
        client->setConnectTo("127.0.0.1", peer.port());
        return client;
    }
    std::unique_ptr<ScriptedKorvelPeer> peer(std::vector<ScriptedKorvelPeer::Step> script,
                                             ScriptedKorvelPeer::End end) {
        fs::path certs = server_->store() / "certs";
        return std::make_unique<ScriptedKorvelPeer>(certs / "server.pem", certs / "server-key.pem",
                                                    std::move(script), end);
    }
};

// One direction of a sweep: the fault that cuts the connection, and how far
// apart the cuts lie before the end of the transfer.
struct Cut {
    const char* fault;
    int64_t stride;
    int64_t from = 0;  // bytes of the connection before the first cut
};

constexpr int64_t kTail = 16;

std::string faultAt(const Cut& cut, int64_t n) {
    return std::string(cut.fault) + "=" + std::to_string(cut.from + n) + "\n";
}

TEST_F(KorvelFaultSweepTest, BackupCutAfterAnyByteFailsAndItsRetryCompletesIt) {
    // Already stored: the batch also holds a file the server does not ask for.
    KorvelClient::Error error;
    auto held = sealedItem("/sweep/held", "stored before the sweep");
    ASSERT_TRUE(makeClient()->backupFiles({held}, error));
    int cases = 0;
    int serial = 0;
    for (const Cut cut : {Cut{"drop-after-received", 61}, Cut{"drop-after-sent", 7}}) {
        SCOPED_TRACE(cut.fault);
        // Cuts after which the server had recorded the batch yet the client failed.
        std::vector<int64_t> recordedButFailed;
        int64_t firstThrough = std::numeric_limits<int64_t>::max();
        cases += sweepCuts(cut.stride, kTail, [&](int64_t n) {
            // Contents of one length, each case's own: the transfer keeps its length.
            char plain[24];
            std::snprintf(plain, sizeof plain, "case %06d", ++serial);
            auto fresh = sealedItem("/sweep/fresh", plain);
            const KorvelClient::UploadBatch batch{fresh, held};
            const size_t before = recordedVersions();
            server_->setFaults(faultAt(cut, n));
            auto client = makeClient();
            const bool completed = client->backupFiles(batch, error);
            if (fresh->sent) {
                EXPECT_TRUE(stored(*fresh)) << "marked as sent, not stored";
            }
            if (completed) {
                // The server's answer arrived whole, perhaps right before the
                // end of the connection: the batch is recorded, once.
                EXPECT_TRUE(fresh->sent);
                EXPECT_EQ(recordedVersions(), before + 2);
                firstThrough = std::min(firstThrough, n);
                return true;
            }
            if (!error) {
                ADD_FAILURE() << "failed without an error";
                return false;
            }
            EXPECT_TRUE(isNetworkFailure(error->code())) << error->code();
            // The whole batch or nothing.
            const size_t after = recordedVersions();
            EXPECT_TRUE(after == before || after == before + 2) << after - before;
            if (after != before) recordedButFailed.push_back(n);

            // The send thread tries the same batch again on the same client.
            server_->setFaults("");
            EXPECT_TRUE(client->backupFiles(batch, error)) << error->message();
            EXPECT_TRUE(stored(*fresh));
            EXPECT_EQ(recordedVersions(), after + 2);
            return false;
        });
        // A batch is recorded without the client knowing only when the cut
        // falls inside the server's answer to "DONE" itself, which then never
        // arrives whole: no client can tell that from a batch the server lost.
        const int64_t answerLength = 3;  // "OK\n"
        for (int64_t n : recordedButFailed) {
            EXPECT_EQ(std::string(cut.fault), "drop-after-sent") << "cut after " << n;
            EXPECT_GE(n, firstThrough - answerLength) << "cut after " << n;
        }
    }
    RecordProperty("cases", cases);
}

TEST_F(KorvelFaultSweepTest, RestoreCutAfterAnyByteNeverReportsSuccessOrAWrongFile) {
    KorvelClient::Error error;
    const std::map<std::string, std::string> files{
        {"/r/a", std::string(700, 'a')}, {"/r/empty", ""}, {"/r/small", "small"}};
    {
        KorvelClient::UploadBatch batch;
        for (const auto& [name, plain] : files) batch.push_back(sealedItem(name, plain));
        batch.push_back(sealedItem("/r/link", "a/target", true));
        ASSERT_TRUE(makeClient()->backupFiles(batch, error));
    }
    int serial = 0;
    auto request = [&](const fs::path& out) {
        TestRestoreRequest wanted = restoreRequest();
        for (const auto& entry : files) wanted.add(entry.first, out.string() + entry.first);
        wanted.add("/r/link", out.string() + "/r/link", true);
        return wanted;
    };
    auto intact = [&](const fs::path& out, const std::string& name) {
        if (name == "/r/link") return fs::read_symlink(out.string() + name) == "a/target";
        return readFile(out.string() + name) == files.at(name);
    };
    int cases = 0;
    for (const Cut cut : {Cut{"drop-after-received", 17}, Cut{"drop-after-sent", 37}}) {
        SCOPED_TRACE(cut.fault);
        cases += sweepCuts(cut.stride, kTail, [&](int64_t n) {
            fs::path out = work_ / ("restore" + std::to_string(++serial));
            fs::create_directories(out);
            server_->setFaults(faultAt(cut, n));
            auto wanted = request(out);
            CompletedFiles completion;
            auto client = makeClient();
            client->setDelegate(&completion);
            const bool completed = client->restoreFiles(wanted, kKey, out.string(), error);
            for (const auto& name : completion.names) EXPECT_TRUE(intact(out, name)) << name;
            if (completed) {
                EXPECT_EQ(wanted.left(), 0u);
                EXPECT_EQ(completion.names.size(), files.size() + 1);
                return true;
            }
            if (!error) {
                ADD_FAILURE() << "failed without an error";
                return false;
            }
            EXPECT_TRUE(isNetworkFailure(error->code())) << error->code();

            // A new restore, as the restore application makes one, completes it.
            server_->setFaults("");
            auto again = request(out);
            EXPECT_TRUE(makeClient()->restoreFiles(again, kKey, out.string(), error))
                << error->message();
            for (const auto& entry : files) EXPECT_TRUE(intact(out, entry.first)) << entry.first;
            EXPECT_TRUE(intact(out, "/r/link"));
            return false;
        });
    }
    RecordProperty("cases", cases);
}

TEST_F(KorvelFaultSweepTest, ManifestCutAfterAnyByteIsWholeOrAFailure) {
    KorvelClient::Error error;
    ASSERT_TRUE(makeClient()->backupFiles(
        {sealedItem("/m/one", "one"), sealedItem("/m/two", "two"), sealedItem("/m/three", "3")},
        error));
    const auto whole = makeClient()->getManifest2(error);
    ASSERT_TRUE(whole) << error->message();
    int cases = 0;
    // A cut within the handshake leaves the client its fallback, a connection
    // without the handshake, whose request (one write) the test server reads
    // whole before any cut applies, and then answers whole: the cuts begin one
    // byte into the request, after the handshake's 19.
    const int64_t request = 20;
    for (const Cut cut : {Cut{"drop-after-received", 13, request}, Cut{"drop-after-sent", 13}}) {
        SCOPED_TRACE(cut.fault);
        cases += sweepCuts(cut.stride, kTail, [&](int64_t n) {
            server_->setFaults(faultAt(cut, n));
            const auto text = makeClient()->getManifest2(error);
            if (text) {
                EXPECT_EQ(*text, *whole);
                return true;
            }
            EXPECT_TRUE(error && isNetworkFailure(error->code()));
            return false;
        });
    }
    RecordProperty("cases", cases);
}

TEST_F(KorvelFaultSweepTest, SlowAcknowledgementsAreWaitedForAndMissingOnesEndTheBatch) {
    // The same two seconds of silence before the acknowledgements, waited for by a client that
    // gives up after 30 s and not by one that gives up after half a second: a delay close to
    // either limit would make the outcome depend on how busy the machine is.
    struct Case {
        const char* faults;
        bool patient;
        bool accepted;
    };
    const Case cases[] = {
        {"ack-delay=2000\n", true, true},
        {"ack-delay=2000\n", false, false},
        {"no-acks\n", false, false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + (c.patient ? "a patient client" : "an impatient client"));
        server_->setFaults(c.faults);
        auto client = c.patient ? makeClient() : impatientClient();
        auto first = sealedItem("/acks/one", "first " + std::to_string(++round));
        auto second = sealedItem("/acks/two", "second " + std::to_string(round));
        const size_t before = recordedVersions();
        KorvelClient::Error error;
        EXPECT_EQ(client->backupFiles({first, second}, error), c.accepted);
        EXPECT_EQ(first->sent, c.accepted);
        EXPECT_EQ(second->sent, c.accepted);
        EXPECT_EQ(recordedVersions(), before + (c.accepted ? 2 : 0));
        if (!c.accepted) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), kProtocolError);
            EXPECT_FALSE(client->connected());
        }
    }
}

// The steps of a one-file backup as a scripted server plays it, each with
// its regular answer; the server wants fragment 3 only.
std::vector<ScriptedKorvelPeer::Step> backupScript(const TestUploadItem& item) {
    const std::string wanted = item.contentHash() + " 3";
    return {
        {2, "1.0.4.0\nOK\n"},                // handshake
        {2, "backuptime:1700000000\n"},      // backup command
        {ScriptedKorvelPeer::kCountedBlock,  // file list
         std::to_string(wanted.size()) + "\n" + wanted},
        {1, ""},                                       // fragment header
        {ScriptedKorvelPeer::kCountedBlock, "ack\n"},  // fragment
        {1, "OK\n"},                                   // DONE
    };
}

enum BackupStep : size_t { Handshake, BackupTime, WantedList, Acknowledgement = 4, Done };

TEST_F(KorvelFaultSweepTest, EveryRefusalAtEveryStepOfABackupEndsWithItsCode) {
    const int codes[] = {1, 4, 5, 7, 10, 13, 15, 18, 99, -1};
    const BackupStep steps[] = {Handshake, BackupTime, WantedList, Acknowledgement, Done};
    auto item = sealedItem("/refused/file", "refused");
    int cases = 0;
    for (int code : codes) {
        for (BackupStep step : steps) {
            SCOPED_TRACE("code " + std::to_string(code) + " at step " + std::to_string(step));
            ++cases;
            auto script = backupScript(*item);
            script.resize(step + 1);
            script[step].second = "error:" + std::to_string(code) + ":" + item->serverName() + "\n";
            // The connection stays open, as the server leaves it after a refusal.
            auto server = peer(script, ScriptedKorvelPeer::End::Stall);
            auto client = clientOf(*server);
            item->sent = false;
            KorvelClient::Error error;
            EXPECT_FALSE(client->backupFiles({item}, error));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), code);
            // Acknowledged before the refusal of "DONE", and only then.
            EXPECT_EQ(item->sent, step == Done);
            const bool namesFile = step == Acknowledgement || (step == BackupTime && code == 5);
            EXPECT_EQ(lookup(error->userInfo(), KorvelBadPatchFile).isNull(), !namesFile);
        }
    }
    RecordProperty("cases", cases);
}

TEST_F(KorvelFaultSweepTest, EveryRefusalDuringARestoreEndsItWithItsCode) {
    const int codes[] = {1, 4, 5, 7, 10, 13, 15, 18, 99, -1};
    int cases = 0;
    for (int code : codes) {
        // In place of the first file, and after it.
        for (bool afterFirst : {false, true}) {
            SCOPED_TRACE("code " + std::to_string(code) + (afterFirst ? " after a file" : ""));
            ++cases;
            fs::path out = work_ / ("refused" + std::to_string(cases));
            fs::create_directories(out);
            TestRestoreRequest request(TestRestoreRequest::kAnyTime);
            request.add("/r/first", (out / "first").string());
            request.add("/r/second", (out / "second").string());
            const std::string refusal = "error:" + std::to_string(code) + ":refused\n";
            auto server = peer({{2, "1.0.4.0\nOK\n"},
                                {2, ""},
                                {ScriptedKorvelPeer::kCountedBlock,
                                 (afterFirst ? "/r/first|0\n5\nfirst" : "") + refusal}},
                               ScriptedKorvelPeer::End::Stall);
            auto client = clientOf(*server);
            CompletedFiles completion;
            client->setDelegate(&completion);
            KorvelClient::Error error;
            EXPECT_FALSE(client->restoreFiles(request, std::nullopt, out.string(), error));
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), code);
            EXPECT_EQ(completion.names, afterFirst ? std::vector<std::string>{"/r/first"}
                                                   : std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(out / "second"));
        }
    }
    RecordProperty("cases", cases);
}

TEST_F(KorvelFaultSweepTest, MalformedBackupAnswersEndTheBatchWithoutSuccess) {
    struct Case {
        const char* what;
        BackupStep step;
        std::string answer;  // in place of the step's regular answer, then the connection ends
        int64_t code;
    };
    const Case cases[] = {
        {"short backup time", BackupTime, "backuptime:\n", kProtocolError},
        {"backup time cut off", BackupTime, "backuptime:17", kConnectionLost},
        {"negative list length", WantedList, "-1\n", kProtocolError},
        {"list length not a number", WantedList, "many\n", kProtocolError},
        {"list length past 64 bits", WantedList, "99999999999999999999999\n", kProtocolError},
        {"list shorter than announced", WantedList, "90\nabc", kConnectionLost},
        {"acknowledgement with a blank", Acknowledgement, "ack \n", kProtocolError},
        {"line in place of an acknowledgement", Acknowledgement, "what\n", kProtocolError},
        {"no answer to DONE", Done, "", kConnectionLost},
        {"answer to DONE cut off", Done, "O", kConnectionLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto item = sealedItem("/malformed/file", c.what);
        auto script = backupScript(*item);
        script.resize(c.step + 1);
        script[c.step].second = c.answer;
        // Held open: a reader that waits for more than was sent must give up by itself.
        auto server = peer(script, ScriptedKorvelPeer::End::Stall);
        auto client = clientOf(*server);
        KorvelClient::Error error;
        EXPECT_FALSE(client->backupFiles({item}, error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(item->sent, c.step == Done);
        EXPECT_FALSE(client->connected());
    }
}

// The length of the wanted list is the server's to announce: a list longer
// than the batch can need is refused before any of it is read or held.
TEST_F(KorvelFaultSweepTest, AWantedListLongerThanTheBatchCanNeedIsRefusedUnread) {
    auto item = sealedItem("/wanted/file", "asked for at length");
    const uint64_t limit = KorvelBackupUpload::wantedListLimit(1);
    ASSERT_EQ(limit, KorvelBackupUpload::kWantedListBytesPerFile);
    // The file's fragment 3, written with as many leading zeros as fill `length` bytes.
    auto listOf = [&](uint64_t length) {
        const std::string head = item->contentHash() + " ";
        return head + std::string(length - head.size() - 1, '0') + "3";
    };
    struct Case {
        const char* what;
        std::string answer;  // in place of the list's regular answer
        bool accepted;
    };
    const std::string huge = "9223372036854775807\n";
    const Case cases[] = {
        {"at the limit", std::to_string(limit) + "\n" + listOf(limit), true},
        {"a byte over the limit", std::to_string(limit + 1) + "\n" + listOf(limit + 1), false},
        {"four gigabytes announced", "4294967296\n", false},
        {"the largest length announced", huge, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto script = backupScript(*item);
        script[WantedList].second = c.answer;
        auto server = peer(script, ScriptedKorvelPeer::End::Close);
        auto client = clientOf(*server);
        item->sent = false;
        KorvelClient::Error error;
        EXPECT_EQ(client->backupFiles({item}, error), c.accepted);
        EXPECT_EQ(item->sent, c.accepted);
        if (!c.accepted) {
            ASSERT_TRUE(error);
            // Not the connection lost while waiting for the bytes announced.
            EXPECT_EQ(error->code(), kProtocolError);
            EXPECT_FALSE(client->connected());
        }
    }
}

// A server that answers and closes the connection at once: a whole answer is
// the answer, however soon the end follows it (the peer sends both in one
// segment); only what it completes before the end counts.
TEST_F(KorvelFaultSweepTest, AnAnswerFollowedAtOnceByTheEndOfTheConnectionIsTheAnswer) {
    using Command = std::function<std::optional<std::string>(KorvelClient&, KorvelClient::Error&)>;
    auto item = sealedItem("/closing/file", "answered, then closed");
    const Command backup = [&item](KorvelClient& client, KorvelClient::Error& error) {
        return client.backupFiles({item}, error) ? std::optional<std::string>("batch")
                                                 : std::nullopt;
    };
    auto backupUntil = [&](BackupStep step, std::string answer) {
        auto script = backupScript(*item);
        script.resize(step + 1);
        script[step].second = std::move(answer);
        return script;
    };
    const std::string handshake = "1.0.4.0\nOK\n";
    const fs::path out = work_ / "closing";
    // The restored file's content, once the restore succeeded.
    const Command restore = [&out](KorvelClient& client, KorvelClient::Error& error) {
        fs::remove_all(out);
        fs::create_directories(out);
        TestRestoreRequest request(TestRestoreRequest::kAnyTime);
        request.add("/closing/file", (out / "file").string());
        if (!client.restoreFiles(request, std::nullopt, out.string(), error))
            return std::optional<std::string>();
        return std::optional<std::string>(readFile(out / "file"));
    };
    auto restoreAnswer = [&](std::string answer) {
        return std::vector<ScriptedKorvelPeer::Step>{
            {2, handshake}, {2, ""}, {ScriptedKorvelPeer::kCountedBlock, std::move(answer)}};
    };
    struct Case {
        const char* what;
        std::vector<ScriptedKorvelPeer::Step> script;
        Command command;
        std::optional<std::string> answer;  // nothing: fails with `code`
        int64_t code;
        bool sent;  // the batch's file marked as sent
    };
    const Case cases[] = {
        {"answer to DONE", backupScript(*item), backup, "batch", 0, true},
        {"refusal of DONE", backupUntil(Done, "error:10:quota\n"), backup, {}, 10, true},
        {"answer to DONE cut off", backupUntil(Done, "OK"), backup, {}, kConnectionLost, true},
        // The server has not heard "DONE": the batch is not accepted.
        {"last acknowledgement", backupUntil(Acknowledgement, "ack\n"), backup, {},
         kConnectionLost, true},
        {"manifest hash",
         {{2, handshake}, {2, "0123abcd\n"}},
         [](KorvelClient& client, KorvelClient::Error& error) {
             return client.getManifestHash2(error);
         },
         "0123abcd", 0, false},
        {"space used",
         {{2, handshake}, {2, "42\n"}},
         [](KorvelClient& client, KorvelClient::Error& error) {
             auto units = client.getMachineUsage(error);
             return error ? std::nullopt : std::optional<std::string>(std::to_string(units));
         },
         "42000", 0, false},
        {"manifest",
         {{2, handshake}, {2, "6\nline\n\n0\n"}},
         [](KorvelClient& client, KorvelClient::Error& error) {
             return client.getManifest2(error);
         },
         "line\n\n", 0, false},
        {"restore", restoreAnswer("keepalive\n/closing/file|0\n5\nhelloDONE\n"), restore, "hello",
         0, false},
        {"restore cut off in a file", restoreAnswer("/closing/file|0\n9\nhello"), restore, {},
         kConnectionLost, false},
        {"restore cut off before DONE", restoreAnswer("/closing/file|0\n5\nhelloDON"), restore,
         {}, kConnectionLost, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = peer(c.script, ScriptedKorvelPeer::End::Close);
        auto client = clientOf(*server);
        item->sent = false;
        KorvelClient::Error error;
        EXPECT_EQ(c.command(*client, error), c.answer);
        if (c.answer) {
            EXPECT_FALSE(error) << error->message();
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), c.code);
        }
        EXPECT_EQ(item->sent, c.sent);
        EXPECT_FALSE(client->connected());
    }
}

TEST_F(KorvelFaultSweepTest, AServerThatFallsSilentMidBlockDoesNotHoldTheClientForever) {
    const std::string handshake = "1.0.4.0\nOK\n";
    struct Case {
        const char* what;
        std::vector<ScriptedKorvelPeer::Step> script;
        std::function<bool(KorvelClient&, KorvelClient::Error&)> command;
    };
    auto item = sealedItem("/silent/file", "silent");
    TestRestoreRequest request(TestRestoreRequest::kAnyTime);
    fs::path out = work_ / "silent";
    fs::create_directories(out);
    request.add("/silent/file", (out / "file").string());
    const Case cases[] = {
        {"manifest chunk",
         {{2, handshake}, {2, "100\nonly this"}},
         [](KorvelClient& client, KorvelClient::Error& error) {
             return client.getManifest2(error).has_value();
         }},
        {"wanted list",
         {{2, handshake},
          {2, "backuptime:1700000000\n"},
          {ScriptedKorvelPeer::kCountedBlock, "100\nabc"}},
         [&item](KorvelClient& client, KorvelClient::Error& error) {
             return client.backupFiles({item}, error);
         }},
        {"restored file",
         {{2, handshake},
          {2, ""},
          {ScriptedKorvelPeer::kCountedBlock, "/silent/file|0\n4096\nabcdefgh"}},
         [&](KorvelClient& client, KorvelClient::Error& error) {
             return client.restoreFiles(request, std::nullopt, out.string(), error);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = peer(c.script, ScriptedKorvelPeer::End::Stall);
        auto client = clientOf(*server);
        KorvelClient::Error error;
        EXPECT_FALSE(c.command(*client, error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), kConnectionLost);
        EXPECT_FALSE(client->connected());
    }
}

TEST_F(KorvelFaultSweepTest, HostileRestoreAnswersWriteNothingOutsideTheDestination) {
    fs::path outside = work_ / "outside";
    fs::create_directories(outside);
    struct Case {
        const char* what;
        std::string answer;  // after the request; then the server falls silent
        int64_t code;        // 0: a message error
        const char* message;
    };
    const std::string huge = "9223372036854775807";
    const Case cases[] = {
        {"name climbing out", "/h/../../outside/x|0\n5\nhello", -252, nullptr},
        {"absolute name never asked for", "/etc/tavi-escape|0\n5\nhello", -252, nullptr},
        {"file larger than any disk", "/h/file|0\n" + huge + "\nabcdefgh", 0,
         "Not enough space on target disk."},
        {"size past 64 bits", "/h/file|0\n99999999999999999999999\nabcdefgh", kProtocolError,
         nullptr},
        {"link larger than any target", "/h/link|0\n" + huge + "\nabcdefgh", 0,
         "Could not create link at destination."},
        {"file through a restored link", "/h/link|0\n13\n../../outside/h/link/file|0\n5\nhello", 0,
         "Could not create destination directory."},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path out = work_ / ("hostile" + std::to_string(++round));
        fs::create_directories(out);
        TestRestoreRequest request(TestRestoreRequest::kAnyTime);
        request.add("/h/file", (out / "h/file").string());
        request.add("/h/link", (out / "h/link").string(), true);
        request.add("/h/link/file", (out / "h/link/file").string());
        auto server =
            peer({{2, "1.0.4.0\nOK\n"}, {2, ""}, {ScriptedKorvelPeer::kCountedBlock, c.answer}},
                 ScriptedKorvelPeer::End::Stall);
        auto client = clientOf(*server);
        KorvelClient::Error error;
        EXPECT_FALSE(client->restoreFiles(request, std::nullopt, out.string(), error));
        ASSERT_TRUE(error);
        if (c.message) {
            EXPECT_EQ(error->message(), c.message);
        } else {
            EXPECT_EQ(error->code(), c.code);
        }
        EXPECT_TRUE(fs::is_empty(outside));
        // At most the link and its folder: no file was begun.
        for (const auto& entry : fs::recursive_directory_iterator(out))
            EXPECT_FALSE(entry.is_regular_file()) << entry.path();
    }
}

}  // namespace
}  // namespace tavi::test
