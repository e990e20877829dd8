// What tavi-testserver refuses in an upload, as a real server would: a
// fragment it asked for that never came, contents its own code and digest do
// not confirm.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "Digest.h"
#include "testserver/KorvelServerTest.h"

namespace tavi::testing {
namespace {

// Byte i is i * seed + i / 251, cut to a char, so each seed gives its own content, and the slow i
// / 251 term keeps the pattern from simply repeating every 256 bytes.
std::string patternBytes(size_t length, int seed) {
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i * seed + i / 251);
    return bytes;
}

class KorvelUploadCheckTest : public KorvelServerTest {
  protected:
    // Each test starts with the machine registered, encryption set to 0, before any connection is
    // made.
    void SetUp() override { server.registerMachine(0); }

    // Offers /first and /second; answers whether both were asked for in full.
    bool offerTwo(KorvelTestClient& client) {
        // Without the backup-time line there is no offer, and the caller's assertion fails.
        if (!client.startBackup()) return false;
        auto wanted = client.sendFileList({{"/first", patchLineFor(first, 1, 10000, -1)},
                                           {"/second", patchLineFor(second, 1, 2000, -1)}});
        // The wanted list holds the hashes one per line, in offer order and with no last line
        // feed, so comparing the whole string also catches a missing or extra content.
        return wanted == first.hash + "\n" + second.hash;
    }

    // Different lengths and seeds give the two contents different hashes, so both are always
    // wanted on a fresh store.
    TestContent first = TestContent::make(patternBytes(10000, 3));
    TestContent second = TestContent::make(patternBytes(2000, 5));
};

// Each case offers both contents and then sends the fragments of /first in a faulty way. The
// server must answer with the error line naming /first in place of "ack", and then close.
TEST_F(KorvelUploadCheckTest, EveryFragmentAskedForMustArriveBeforeTheAcknowledgement) {
    struct Case {
        const char* what;
        std::function<void(KorvelTestClient&, const TestContent&, const TestContent&)> send;
        const char* answer;
    };
    // Sends the fragments with indexes from up to, but not including, to. The result of
    // sendFragment is ignored because the server's verdict is read afterwards with readLine.
    auto fragments = [](KorvelTestClient& client, const TestContent& content, int from, int to) {
        for (int i = from; i < to; ++i) client.sendFragment(content, i);
    };
    const Case cases[] = {
        {"one skipped in the middle",
         [&](auto& c, auto& a, auto&) {
             // Index 5 is left out, so eleven fragments of /first arrive.
             fragments(c, a, 0, 5);
             fragments(c, a, 6, 12);
         },
         "error:5:/first"},
        {"the last one skipped, then the next content",
         [&](auto& c, auto& a, auto& b) {
             // Fragment 11 of /first is missing, and all twelve of /second follow, so the first
             // fragment of /second arrives while /first is still incomplete.
             fragments(c, a, 0, 11);
             fragments(c, b, 0, 12);
         },
         "error:5:/first"},
        {"one sent twice",
         [&](auto& c, auto& a, auto&) {
             // Indexes 0–4, then 4–11: fragment 4 comes twice, and thirteen fragments arrive in
             // all.
             fragments(c, a, 0, 5);
             fragments(c, a, 4, 12);
         },
         "error:5:/first"},
        {"nine, then done",
         [&](auto& c, auto& a, auto&) {
             // DONE ends the batch after only nine of the twelve fragments.
             fragments(c, a, 0, 9);
             c.write("DONE\n");
         },
         "error:5:/first"},
        {"all of them", [&](auto& c, auto& a, auto&) { fragments(c, a, 0, 12); }, "ack"},
    };
    for (const Case& c : cases) {
        auto client = connect();
        ASSERT_TRUE(offerTwo(*client)) << c.what;
        c.send(*client, first, second);
        EXPECT_EQ(client->readLine(), c.answer) << c.what;
        // Only the accepted case keeps a usable connection; every refusal is followed by the
        // checks below.
        if (std::string(c.answer) == "ack") continue;
        // After the error line the server has closed the connection, so readLine gives nullopt.
        EXPECT_EQ(client->readLine(), std::nullopt) << c.what;
        // Nothing of the refused content is kept to spare the next upload.
        auto again = connect();
        // A fresh offer must again ask for both hashes, which shows that the partly sent /first
        // was not stored.
        ASSERT_TRUE(offerTwo(*again)) << c.what;
    }
}

// /first is acknowledged, but DONE comes before any fragment of /second, so the error names
// /second.
TEST_F(KorvelUploadCheckTest, LastContentOfTheBatchMustBeComplete) {
    auto client = connect();
    ASSERT_TRUE(offerTwo(*client));
    for (int i = 0; i < 12; ++i) client->sendFragment(first, i);
    EXPECT_EQ(client->readLine(), "ack");
    client->write("DONE\n");
    EXPECT_EQ(client->readLine(), "error:5:/second");
}

// Each case changes a copy of first but keeps the patch line's sizes, so only the fragment
// digests, the code or the SHA-0 name can reveal the change.
TEST_F(KorvelUploadCheckTest, ContentsTheServersCodeAndDigestDoNotConfirmAreRefused) {
    struct Case {
        const char* what;
        std::function<void(TestContent&)> change;
    };
    const Case cases[] = {
        {"a parity fragment that is not the code's, with its own digest",
         [](TestContent& c) {
             // The changed fragment gets a matching SHA-1, so its per-fragment digest still passes
             // and only the server's code check can refuse it.
             c.fragments[10][1000] ^= 0x20;
             c.fragmentHashes[10] = sha1Hex(c.fragments[10]);
         }},
        {"a data fragment changed with its digest",
         [](TestContent& c) {
             // The changed fragment gets a fresh SHA-1 again, but the bytes decoded from the
             // fragments no longer have the content's SHA-0.
             c.fragments[2][0] ^= 1;
             c.fragmentHashes[2] = sha1Hex(c.fragments[2]);
         }},
        {"a name that is not the SHA-0 of the bytes",
         [](TestContent& c) { c.hash = TestContent::make("other bytes").hash; }},
        {"a fragment that does not have its digest",
         [](TestContent& c) { c.fragments[7][3] ^= 1; }},
    };
    for (const Case& c : cases) {
        // A copy, so that first stays whole for the next case.
        TestContent changed = first;
        c.change(changed);
        auto client = connect();
        ASSERT_TRUE(client->startBackup());
        // The server asks for the hash the list names, even when that hash is not the SHA-0 of the
        // bytes.
        ASSERT_EQ(client->sendFileList({{"/first", patchLineFor(changed, 1, 10000, -1)}}),
                  changed.hash)
            << c.what;
        for (int i = 0; i < 12; ++i) client->sendFragment(changed, i);
        EXPECT_EQ(client->readLine(), "error:5:/first") << c.what;
    }
}

// The fields btime:mtime:ctime:fileSize:compressedSize:hash:patchSize:attributes.
std::string versionLine(const TestContent& content, const std::string& fileSize,
                        const std::string& compressedSize, const std::string& patchSize,
                        const std::string& attributes) {
    // btime 0, mtime 1 and ctime -1 are fixed; only the four fields under test vary.
    return "0:1:-1:" + fileSize + ":" + compressedSize + ":" + content.hash + ":" + patchSize +
           ":" + attributes;
}

TEST_F(KorvelUploadCheckTest, VersionFieldsMustFitTheContent) {
    struct Case {
        const char* what;
        std::string name;
        size_t length;
        // File size, compressed size, patch size and attributes.
        std::array<std::string, 4> fields;
        const char* answer;
    };
    // By these cases, whole contents of 10,000 and 16 bytes pass, while 1,001 bytes pass only
    // under the name simple.map. A compressed size must be -1 here: 0 or the upload size is
    // refused. The patch size must equal the content length (10008 fails), and mode bits are
    // refused as attributes.
    const Case cases[] = {
        {"a whole file", "/a", 10000, {"10000", "-1", "10000", "0"}, "ack"},
        {"a link", "/link", 16, {"16", "-1", "16", "100000"}, "ack"},
        {"the run's own file, sent plain", "simple.map", 1001, {"1001", "-1", "1001", "0"}, "ack"},
        {"the size before padding", "/a", 10000, {"9995", "-1", "10000", "0"}, "error:5:/a"},
        {"the upload size as compressed size",
         "/a",
         10000,
         {"10000", "10000", "10000", "0"},
         "error:5:/a"},
        {"a whole content called a patch", "/a", 10000, {"10000", "0", "10000", "0"}, "error:5:/a"},
        {"a patch size that is not the content's",
         "/a",
         10000,
         {"10000", "-1", "10008", "0"},
         "error:5:/a"},
        {"the mode bits as attributes",
         "/a",
         10000,
         {"10000", "-1", "10000", "100644"},
         "error:5:/a"},
        {"a user's file that is not padded", "/a", 1001, {"1001", "-1", "1001", "0"}, "error:5:/a"},
    };
    // The seed is raised before each use (12, 13, …), so every case uploads a content the server
    // does not hold yet.
    int seed = 11;
    for (const Case& c : cases) {
        auto content = TestContent::make(patternBytes(c.length, ++seed));
        auto client = connect();
        ASSERT_TRUE(client->startBackup());
        ASSERT_EQ(client->sendFileList({{c.name, versionLine(content, c.fields[0], c.fields[1],
                                                             c.fields[2], c.fields[3])}}),
                  content.hash)
            << c.what;
        for (int i = 0; i < 12; ++i) client->sendFragment(content, i);
        EXPECT_EQ(client->readLine(), c.answer) << c.what;
        // An accepted upload must also complete: DONE is answered with OK.
        if (std::string(c.answer) != "ack") continue;
        client->write("DONE\n");
        EXPECT_EQ(client->readLine(), "OK") << c.what;
    }
}

// One content under two names in a batch is wanted once, yet both of its versions are checked.
// /copy claims 9,999 bytes for a 10,000-byte content.
TEST_F(KorvelUploadCheckTest, EveryVersionOfAContentIsChecked) {
    // A second file with the same content, in the same batch, with a wrong size.
    auto client = connect();
    ASSERT_TRUE(client->startBackup());
    ASSERT_EQ(client->sendFileList({{"/first", patchLineFor(first, 1, 10000, -1)},
                                    {"/copy", patchLineFor(first, 1, 9999, -1)}}),
              first.hash);
    for (int i = 0; i < 12; ++i) client->sendFragment(first, i);
    EXPECT_EQ(client->readLine(), "error:5:/copy");

    // A content the server already holds is not sent again: its version is
    // checked at once, in place of the wanted list.
    client = connect();
    ASSERT_TRUE(client->startBackup());
    ASSERT_EQ(client->sendFileList({{"/first", patchLineFor(first, 1, 10000, -1)}}), first.hash);
    for (int i = 0; i < 12; ++i) client->sendFragment(first, i);
    ASSERT_EQ(client->readLine(), "ack");
    client->write("DONE\n");
    ASSERT_EQ(client->readLine(), "OK");
    // The content is now stored, so nothing is asked for, and /other, with compressed size 10000
    // in place of -1, is refused at once in place of the wanted list.
    ASSERT_TRUE(client->startBackup());
    EXPECT_EQ(client->sendFileList({{"/copy", patchLineFor(first, 1, 10000, -1)},
                                    {"/other", patchLineFor(first, 1, 10000, 10000)}}),
              "error:5:/other");
}

TEST_F(KorvelUploadCheckTest, PatchesMustBeWellFormedAndHaveAVersionToApplyTo) {
    auto client = connect();
    // The file's version: 10,000 stored bytes; another file's, deleted since.
    auto timeLine = client->startBackup();
    ASSERT_TRUE(timeLine);
    ASSERT_EQ(client->sendFileList({{"/f", patchLineFor(first, 1, 10000, -1)},
                                    {"/gone", patchLineFor(second, 1, 2000, -1)}}),
              first.hash + "\n" + second.hash);
    for (int i = 0; i < 12; ++i) client->sendFragment(first, i);
    for (int i = 0; i < 12; ++i) client->sendFragment(second, i);
    ASSERT_EQ(client->readLine(), "ack");
    ASSERT_EQ(client->readLine(), "ack");
    client->write("DONE\n");
    ASSERT_EQ(client->readLine(), "OK");
    ASSERT_TRUE(client->startBackup());
    // Drops the first 11 characters of the backup-time line and parses the rest as the time; the
    // deletion is stamped one second later.
    auto deleted = static_cast<uint32_t>(std::stoul(timeLine->substr(11))) + 1;
    // A deletion needs no content, so the wanted list is empty.
    ASSERT_EQ(client->sendFileList({{"/gone", deletionLine(deleted)}}), "");
    client->write("DONE\n");
    ASSERT_EQ(client->readLine(), "OK");

    const std::string chunk = patternBytes(4096, 9);
    struct Case {
        const char* what;
        std::string name;
        std::string content;
        int64_t fileSize;
        const char* answer;
    };
    // Each patch has a count line, chunk lines offset:0:length and a closing line size:2:0,
    // followed by the body. The accepted case has a 4096-byte chunk at 4096 and closing size 10000
    // with 8 more bytes. Each refused case changes one thing: an offset beyond 10000, the offset
    // 2^64 that does not fit 64 bits, 8 extra body bytes, a file size of 10008, a name never
    // stored, or the name deleted above.
    const Case cases[] = {
        {"a chunk and the closing block", "/f", "2\n4096:0:4096\n10000:2:0\n" + chunk + "12345678",
         10000, "ack"},
        {"a chunk beyond the closing size", "/f",
         "2\n16384:0:4096\n10000:2:0\n" + chunk + "12345678", 10000, "error:5:/f"},
        {"an offset off the 64-bit range", "/f",
         "2\n18446744073709551616:0:4096\n10000:2:0\n" + chunk + "12345678", 10000, "error:5:/f"},
        {"a body longer than its chunks", "/f",
         "2\n4096:0:4096\n10000:2:0\n" + chunk + "1234567812345678", 10000, "error:5:/f"},
        {"a file size that is not the closing size", "/f",
         "2\n4096:0:4096\n10000:2:0\n" + chunk + "abcdefgh", 10008, "error:5:/f"},
        {"a patch of a file the server never had", "/new",
         "2\n4096:0:4096\n10000:2:0\n" + chunk + "ABCDEFGH", 10000, "error:5:/new"},
        {"a patch of a deleted file", "/gone", "2\n0:0:2000\n2000:2:0\n" + chunk.substr(0, 2000),
         2000, "error:5:/gone"},
    };
    for (const Case& c : cases) {
        // The patch text is hashed and fragmented like any content.
        auto patch = TestContent::make(c.content);
        client = connect();
        ASSERT_TRUE(client->startBackup());
        // Compressed size 0 marks the upload as a patch of the file's stored version.
        ASSERT_EQ(client->sendFileList({{c.name, patchLineFor(patch, 1, c.fileSize, 0)}}),
                  patch.hash)
            << c.what;
        for (int i = 0; i < 12; ++i) client->sendFragment(patch, i);
        EXPECT_EQ(client->readLine(), c.answer) << c.what;
    }
}

}  // namespace
}  // namespace tavi::testing
