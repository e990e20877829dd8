// Requests that the storage protocol does not define are refused with an error line, never
// read as a guess: restore times that name no backup, bodies, handshakes, backup lines and file
// lists of another form.
#include <gtest/gtest.h>

#include "testserver/KorvelServerTest.h"

namespace tavi::testing {
namespace {

// A line feed as the line protocol escapes it inside a name.
const std::string kEscapedLineFeed = "\xE2\x86\xB5\xE2\x8F\x8E\xE2\x90\x8D";

class KorvelUndefinedRequestTest : public KorvelServerTest {
  protected:
    void SetUp() override { server.registerMachine(0); }

    TestContent content = TestContent::make("sixteen bytes!!!");
    TestContent other = TestContent::make("another sixteen!");
};

TEST_F(KorvelUndefinedRequestTest, RestoreRequestsAreRefusedWholeUnlessEveryTimeIsABackupTime) {
    auto client = connect();
    const uint32_t first =
        backupBatch(*client, {{"/f", patchLineFor(content, 7, 16, -1)}}, {&content});
    const uint32_t second =
        backupBatch(*client, {{"/g", patchLineFor(other, 7, 16, -1)}}, {&other});
    ASSERT_LT(first, second);
    const std::string t1 = std::to_string(first);
    const std::string t2 = std::to_string(second);
    const std::string sent = "keepalive\n/f|7\n16\n" + content.bytes;
    struct Case {
        const char* what;
        std::string body;
        std::string answer;  // up to and including "DONE", or the error line
    };
    const Case cases[] = {
        // The restore application asks for a file unchanged since an earlier backup with the
        // time of the backup it shows.
        {"the file's own backup time", t1 + "\n/f\n", sent + "DONE\n"},
        {"a later backup's time", t2 + "\n/f\n", sent + "DONE\n"},
        {"a name the server never held", t2 + "\n/never\n", "DONE\n"},
        {"nothing asked for", "", "DONE\n"},
        // Names go in the order of their plain form: an escaped line feed sorts as a line feed.
        {"escaped names in plain order", t1 + "\n/f" + kEscapedLineFeed + "x\n" + t1 + "\n/f\vx\n",
         "DONE\n"},
        // A name that is not UTF-8 travels as "//" and its bytes in "%XX": it sorts as its
        // bytes ("/f\xFF" after "/fz"), while a "//" name that decodes to UTF-8 is plain text.
        {"encoded names in the order of their bytes", t1 + "\n/fz\n" + t1 + "\n///f%FF\n",
         "DONE\n"},
        {"encoded names out of the order of their bytes", t1 + "\n///f%FF\n" + t1 + "\n/fz\n",
         "error:6:Restore names repeated or out of order\n"},
        {"a // name that is UTF-8 is plain", t1 + "\n//a%41\n" + t1 + "\n/b\n", "DONE\n"},
        // So does a name that holds the escaped line feed itself ("/f\u21B5\u23CE\u240D").
        {"an encoded escaped line feed sorts as its bytes",
         t1 + "\n/fz\n" + t1 + "\n///f" + kEscapedLineFeed + "\n", "DONE\n"},
        {"time 0", "0\n/f\n", "error:7:No backup at 0\n"},
        {"time -1", "-1\n/f\n", "error:7:No backup at -1\n"},
        {"a time after the last backup", std::to_string(second + 1) + "\n/f\n",
         "error:7:No backup at " + std::to_string(second + 1) + "\n"},
        {"one good pair and one bad", t1 + "\n/f\n0\n/g\n", "error:7:No backup at 0\n"},
        {"a time that is no number", "soon\n/f\n", "error:6:Restore time is not a number\n"},
        {"a time with a sign", "+" + t1 + "\n/f\n", "error:6:Restore time is not a number\n"},
        {"no last line feed", t1 + "\n/f", "error:6:Restore request not ended by a line feed\n"},
        {"a time alone", t1 + "\n", "error:6:Restore request with a time alone\n"},
        {"an empty name", t1 + "\n\n", "error:6:Restore request with an empty name\n"},
        {"names out of order", t1 + "\n/g\n" + t1 + "\n/f\n",
         "error:6:Restore names repeated or out of order\n"},
        {"a name twice", t1 + "\n/f\n" + t2 + "\n/f\n",
         "error:6:Restore names repeated or out of order\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto restore = connect();
        ASSERT_TRUE(restore->requestRestoreBody(c.body));
        EXPECT_EQ(restore->readExact(c.answer.size()), c.answer);
        // A refused request was read whole: the next one on the connection is understood.
        ASSERT_TRUE(restore->requestRestoreBody(t1 + "\n/f\n"));
        EXPECT_EQ(restore->readExact(sent.size() + 5), sent + "DONE\n");
    }
}

TEST_F(KorvelUndefinedRequestTest, HandshakesAndBackupLinesOfAnotherFormAreRefused) {
    const std::string credentials = KorvelTestClient::credentials();
    struct Case {
        const char* what;
        std::string request;
        std::string answer;
    };
    const Case cases[] = {
        {"protocol version 2", "protocol_version\n2\n", "error:6:Unknown protocol version"},
        {"no protocol version", "protocol_version\n\n", "error:6:Unknown protocol version"},
        {"another client version", "backup\n10.9.3.0:" + credentials + "\n",
         "error:6:Unknown client version 10.9.3.0"},
        {"no client version", "backup\n" + credentials + "\n", "error:6:Malformed credentials"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KorvelTestClient client(server.korvelPort(), server.caPath());
        ASSERT_TRUE(client.write(c.request));
        EXPECT_EQ(client.readLine(), c.answer);
    }
}

TEST_F(KorvelUndefinedRequestTest, FileListsOfAnotherFormAreRefused) {
    const std::string line = "/a|" + patchLineFor(content, 7, 16, -1);
    struct Case {
        const char* what;
        std::string list;
        std::string answer;  // the wanted list, or the error line in its place
    };
    const Case cases[] = {
        {"an empty batch", "USER\n\nFILES\n\n", ""},
        {"one file", "USER\n\nFILES\n" + line + "\n", content.hash},
        {"an empty batch without its empty line", "USER\n\nFILES\n", "error:6:Bad file list end"},
        {"a last line without its line feed", "USER\n\nFILES\n" + line,
         "error:6:Bad file list end"},
        {"an empty line between two files", "USER\n\nFILES\n" + line + "\n\n" + line + "\n",
         "error:6:Bad file list line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connect();
        ASSERT_TRUE(client->startBackup());
        EXPECT_EQ(client->sendFileListText(c.list), c.answer);
    }
}

// The fragment header carries the fragment's digest exactly when the handshake announced a
// server of version 1.0.4.0 or newer; without a handshake it never does.
TEST_F(KorvelUndefinedRequestTest, FragmentHeadersFollowTheVersionTheHandshakeAnnounced) {
    struct Case {
        const char* faults;
        bool handshake;
        bool digest;
        std::string answer;
    };
    const Case cases[] = {
        {"", true, true, "ack"},
        {"", true, false, "error:6:Malformed fragment header"},
        {"", false, false, "ack"},
        {"", false, true, "error:6:Malformed fragment header"},
        {"server-version=1.0.3.9", true, false, "ack"},
        {"server-version=1.0.3.9", true, true, "error:6:Malformed fragment header"},
        // Runs of digits compare by their value.
        {"server-version=1.0.10.0", true, true, "ack"},
        {"server-version=1.0.10.0", true, false, "error:6:Malformed fragment header"},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.faults) + (c.handshake ? " handshake" : " no handshake") +
                     (c.digest ? " digest" : " no digest"));
        server.setFaults(c.faults);
        // A content of its own, so that every case uploads one.
        const auto fresh = TestContent::make(std::string(16, static_cast<char>('a' + serial++)));
        KorvelTestClient client(server.korvelPort(), server.caPath());
        if (c.handshake) {
            ASSERT_TRUE(client.handshake());
        }
        ASSERT_TRUE(client.startBackup());
        ASSERT_EQ(client.sendFileList({{"/file", patchLineFor(fresh, 7, 16, -1)}}), fresh.hash);
        for (int i = 0; i < 12; ++i) {
            if (c.digest) {
                client.sendFragment(fresh, i);
            } else {
                client.sendFragmentWithoutDigest(fresh, i);
            }
        }
        EXPECT_EQ(client.readLine(), c.answer);
    }
}

}  // namespace
}  // namespace tavi::testing
