// Each fault that tavi-testserver can inject into the storage protocol.
#include <gtest/gtest.h>

#include "testserver/KorvelServerTest.h"

namespace tavi::testing {
namespace {

// Each test runs against the fresh server from KorvelServerTest, with two distinct 16-byte
// contents whose hashes differ.
class KorvelFaultTest : public KorvelServerTest {
  protected:
    // A first batch with one small content, completed; its backup time in `backedUpAt`.
    void backupOne(KorvelTestClient& client, const std::string& name = "/a") {
        // The file line gives mtime 1, size 16 and compressed size -1. Because the content is
        // wanted, all twelve fragments are sent before DONE.
        backedUpAt = backupBatch(client, {{name, patchLineFor(content, 1, 16, -1)}}, {&content});
    }

    TestContent content = TestContent::make("sixteen bytes!!!");
    // Stays 0 until backupOne has run.
    uint32_t backedUpAt = 0;
    TestContent other = TestContent::make("another sixteen!");
};

TEST_F(KorvelFaultTest, RefusalsOfACommand) {
    struct Case {
        const char* faults;
        bool registered;
        // A negative value skips registerMachine and instead queries machine_get_info over curl.
        // The last row shows that backup then answers that no encryption type is set.
        int encryption;
        const char* command;
        const char* answer;
    };
    const Case cases[] = {
        {"login-refused", true, 0, "manifest_hash2", "error:4:Invalid username and/or password"},
        {"upgrade-required", true, 0, "user_spaceused", "error:15:Client update required"},
        {"unknown-machine", true, 0, "manifest_hash2", "error:13:Machine not recognized"},
        {"", false, 0, "manifest_hash2", "error:13:Machine not recognized"},
        {"quota-exceeded", true, 0, "backup", "error:10:quota"},
        {"encryption-not-set", true, 0, "backup", "error:18:Encryption type not set"},
        {"", true, -1, "backup", "error:18:Encryption type not set"},
    };
    for (const auto& c : cases) {
        // Every case gets its own server process, so faults and registration from one row cannot
        // reach the next.
        TestServerProcess fresh;
        if (c.registered && c.encryption >= 0) fresh.registerMachine(c.encryption);
        if (c.registered && c.encryption < 0) {
            fresh.curl(std::string("client/machine_get_info?machineid=") + kMachine + "&",
                       kPassword, {"-H", "X-Multi-DC: 1"});
        }
        fresh.setFaults(c.faults);
        KorvelTestClient client(fresh.korvelPort(), fresh.caPath());
        ASSERT_TRUE(client.handshake());
        auto answer =
            std::string(c.command) == "backup" ? client.startBackup() : client.command(c.command);
        EXPECT_EQ(answer, c.answer) << c.faults << " " << c.command;
        // The connection stays usable after an error line.
        fresh.setFaults("");
        if (c.registered) {
            // has_value only shows that a line came back, and an error line would pass too.
            EXPECT_TRUE(client.command("user_spaceused").has_value());
        }
    }
}

TEST_F(KorvelFaultTest, WrongPasswordAndHandshakeFaults) {
    server.registerMachine();
    {
        KorvelTestClient client(server.korvelPort(), server.caPath());
        client.handshake();
        // Overwrites the first hex digit of the password digest, leaving the email digest and
        // machine id intact.
        client.write("manifest_hash2\n" + KorvelTestClient::credentials().replace(41, 1, "0") +
                     "\n");
        EXPECT_EQ(client.readLine(), "error:4:Invalid username and/or password");
    }
    server.setFaults("handshake-error=13\n");
    {
        KorvelTestClient client(server.korvelPort(), server.caPath());
        // The fault answers the handshake itself with the error line, which handshake() returns
        // without reading an OK.
        EXPECT_EQ(client.handshake(), "error:13:Machine not recognized");
    }
    server.setFaults("handshake-garbage\n");
    KorvelTestClient client(server.korvelPort(), server.caPath());
    // Raw reads are used because handshake() would give nullopt here, hiding the "hello" line that
    // replaces the version.
    client.write("protocol_version\n1\n");
    EXPECT_EQ(client.readLine(), "hello");
    EXPECT_EQ(client.readLine(), std::nullopt);
}

TEST_F(KorvelFaultTest, RejectedFragmentNamesTheFile) {
    server.registerMachine();
    auto client = connect();
    // Set after connect, so the handshake is unaffected. The first content finishes and gets its
    // ack. The error naming the second file arrives after just one fragment of it.
    server.setFaults("reject-fragment=2\n");
    ASSERT_TRUE(client->startBackup());
    ASSERT_EQ(client->sendFileList({{"/first", patchLineFor(content, 1, 16, -1)},
                                    {"/second", patchLineFor(other, 1, 16, -1)}}),
              content.hash + "\n" + other.hash);
    for (int i = 0; i < 12; ++i) client->sendFragment(content, i);
    client->sendFragment(other, 0);
    EXPECT_EQ(client->readLine(), "ack");
    EXPECT_EQ(client->readLine(), "error:5:/second");
}

TEST_F(KorvelFaultTest, DroppedUploadRecordsNothing) {
    server.registerMachine();
    // Set before connect, so the handshake counts toward the limit. Each fragment message alone
    // carries two 40-digit digests, so the limit is passed before all twelve arrive.
    server.setFaults("drop-after-received=400\n");
    auto client = connect();
    ASSERT_TRUE(client->startBackup());
    ASSERT_EQ(client->sendFileList({{"/a", patchLineFor(content, 1, 16, -1)}}), content.hash);
    for (int i = 0; i < 12; ++i) client->sendFragment(content, i);
    EXPECT_EQ(client->readLine(), std::nullopt);

    server.setFaults("");
    auto again = connect();
    // With the batch cut off before DONE, no manifest hash exists, just as on a fresh account.
    EXPECT_EQ(again->command("manifest_hash2"), "error:7:Requested file not found");
}

TEST_F(KorvelFaultTest, AcknowledgementsCanBeSlowOrMissing) {
    server.registerMachine();
    auto client = connect();
    // backupOne still expects its ack, so a delayed ack must still arrive.
    server.setFaults("ack-delay=20\n");
    backupOne(*client);

    server.setFaults("no-acks\n");
    ASSERT_TRUE(client->startBackup());
    ASSERT_EQ(client->sendFileList({{"/b", patchLineFor(other, 1, 16, -1)}}), other.hash);
    for (int i = 0; i < 12; ++i) client->sendFragment(other, i);
    // Under no-acks, the server answers DONE even though the twelve fragments were never
    // acknowledged.
    client->write("DONE\n");
    // No "ack" came before the answer to "DONE".
    EXPECT_EQ(client->readLine(), "OK");
}

TEST_F(KorvelFaultTest, MalformedAnswers) {
    server.registerMachine();
    auto client = connect();
    backupOne(*client, "/dir/a");

    server.setFaults("bad-number\n");
    // Every numeric field turns malformed: the space count, the empty backup time, and a manifest
    // length that is not a number.
    EXPECT_EQ(client->command("user_spaceused"), "unknown");
    EXPECT_EQ(client->startBackup(), "backuptime:");
    EXPECT_EQ(client->command("manifest2"), "abc");

    server.setFaults("manifest-not-utf8\n");
    EXPECT_NE(client->manifest().find("\xff\xfe"), std::string::npos);

    server.setFaults("header-without-bar\n");
    // The restore header is sent without its "|mtime" part.
    client->requestRestore({{backedUpAt, "/dir/a"}});
    EXPECT_EQ(client->readLine(), "keepalive");
    EXPECT_EQ(client->readLine(), "/dir/a");

    // The previous connection is left partway through a restore, so a new one is needed.
    auto restore = connect();
    server.setFaults("negative-count\n");
    restore->requestRestore({{backedUpAt, "/dir/a"}});
    EXPECT_EQ(restore->readLine(), "keepalive");
    EXPECT_EQ(restore->readLine(), "/dir/a|1");
    EXPECT_EQ(restore->readLine(), "-1");
    EXPECT_EQ(restore->readLine(), std::nullopt);

    auto listing = connect();
    // command() shows the raw length line that manifest() would stop at and hide.
    EXPECT_EQ(listing->command("manifest2"), "-1");
    EXPECT_EQ(listing->readLine(), std::nullopt);

    auto upload = connect();
    ASSERT_TRUE(upload->startBackup());
    // Under this fault the upload gets no usable list of wanted hashes, and the connection ends.
    EXPECT_EQ(upload->sendFileList({{"/b", patchLineFor(other, 1, 16, -1)}}), "");
    EXPECT_EQ(upload->readLine(), std::nullopt);
}

TEST_F(KorvelFaultTest, DownloadDroppedAfterSomeBytes) {
    server.registerMachine();
    auto client = connect();
    backupOne(*client);
    // 11 bytes of handshake, 10 of "keepalive", 8 of header and size, 1 of data.
    server.setFaults("drop-after-sent=30\n");
    auto restore = connect();
    restore->requestRestore({{backedUpAt, "/a"}});
    EXPECT_EQ(restore->readLine(), "keepalive");
    EXPECT_EQ(restore->readLine(), "/a|1");
    EXPECT_EQ(restore->readLine(), "16");
    // Only one data byte fits under the 30-byte limit, so the 16-byte read fails.
    EXPECT_EQ(restore->readExact(16), std::nullopt);
}

// Two downloads are cut, the third goes through; clearing the fault starts the count again.
TEST_F(KorvelFaultTest, DropTimesLimitsHowManyConnectionsAreCut) {
    // Each download opens its own connection after the fault is set, so every cut is counted per
    // connection.
    server.registerMachine();
    auto client = connect();
    backupOne(*client);
    auto download = [&] {
        auto restore = connect();
        restore->requestRestore({{backedUpAt, "/a"}});
        // The keepalive, header and size lines are read and ignored. A download counts as complete
        // only if all 16 data bytes arrive.
        for (int line = 0; line < 3; ++line) restore->readLine();
        return restore->readExact(16).has_value();
    };
    server.setFaults("drop-after-sent=30\ndrop-times=2\n");
    EXPECT_EQ((std::vector<bool>{download(), download(), download()}),
              (std::vector<bool>{false, false, true}));
    // Without drop-times, every connection is cut. Setting faults again also resets the count.
    server.setFaults("drop-after-sent=30\n");
    EXPECT_FALSE(download());
    server.setFaults("drop-after-sent=30\ndrop-times=1\n");
    EXPECT_EQ((std::vector<bool>{download(), download()}), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace tavi::testing
