// Drives tavi-testserver's storage protocol the way the client does: backup
// of hand-made contents, the manifest and hash that result, and restores of
// full and patched versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "Digest.h"
#include "support/TestFiles.h"
#include "testserver/KorvelServerTest.h"

namespace tavi::testing {
namespace {

std::string randomBytes(size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(length, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

std::string deploymentValue(const TestServerProcess& server, const std::string& key) {
    std::ifstream in(server.folder() / "deployment.conf");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

class KorvelProtocolTest : public KorvelServerTest {
  protected:
    void SetUp() override { server.registerMachine(0); }
};

TEST_F(KorvelProtocolTest, HandshakeAnswersTheConfiguredVersion) {
    KorvelTestClient client(server.korvelPort(), server.caPath());
    EXPECT_EQ(client.handshake(), "1.0.4.0");
    server.setFaults("server-version=1.0.3.9\n");
    KorvelTestClient older(server.korvelPort(), server.caPath());
    EXPECT_EQ(older.handshake(), "1.0.3.9");
}

TEST_F(KorvelProtocolTest, BackupRecordsVersionsAndAdvancesTheRunningHash) {
    auto client = connect();
    EXPECT_EQ(client->command("manifest_hash2"), "error:7:Requested file not found");

    auto a = TestContent::make(randomBytes(10000, 1));
    auto b = TestContent::make(randomBytes(24, 2));
    std::vector<FileListEntry> entries{
        {"/home/u/a.txt", patchLineFor(a, 1700000000, 10000, -1)},
        {"/home/u/b.txt", patchLineFor(b, 1700000001, 24, -1)},
        {"/home/u/gone.txt", deletionLine(1700000002)},
        {"/home/u/a copy.txt", patchLineFor(a, 1700000003, 10000, -1)},
    };
    auto timeLine = client->startBackup();
    ASSERT_TRUE(timeLine && timeLine->rfind("backuptime:", 0) == 0) << *timeLine;
    uint32_t btime = backupTimeOf(*timeLine);
    // Each content once, no deletion, no line feed after the last line.
    ASSERT_EQ(client->sendFileList(entries), a.hash + "\n" + b.hash);
    for (int i = 0; i < 12; ++i) client->sendFragment(a, i);
    for (int i = 0; i < 12; ++i) client->sendFragment(b, i);
    EXPECT_EQ(client->readLine(), "ack");
    EXPECT_EQ(client->readLine(), "ack");
    client->write("DONE\n");
    EXPECT_EQ(client->readLine(), "OK");

    // The running hash: the starting value, then each name and content hash in list order.
    std::string fed = deploymentValue(server, "manifest_hash_start") + "/home/u/a.txt" + a.hash +
                      "/home/u/b.txt" + b.hash + "/home/u/gone.txt" +
                      "da39a3ee5e6b4b0d3255bfef95601890afd80709" + "/home/u/a copy.txt" + a.hash;
    auto hash = sha1Hex(fed);
    EXPECT_EQ(client->command("manifest_hash2"), hash);

    auto manifest = client->manifest();
    auto bt = std::to_string(btime);
    EXPECT_NE(manifest.find("FILES\n"), std::string::npos);
    EXPECT_NE(manifest.find("/home/u/a.txt\n" + bt + ":1700000000:-1:10000:-1:" + a.hash +
                            ":10000:0\nEND\n\n"),
              std::string::npos)
        << manifest;
    // A deletion keeps the time the client gave it.
    EXPECT_NE(manifest.find("/home/u/gone.txt\n" + deletionLine(1700000002) + "\n"),
              std::string::npos);
    EXPECT_NE(manifest.find("\nUSER\n_hash|" + hash + "\n"), std::string::npos);
    // 10,024 bytes stored (the shared content once), in units of 1000 rounded up.
    EXPECT_EQ(client->command("user_spaceused"), "11");

    // Contents already held are not asked for again.
    auto again = client->startBackup();
    ASSERT_TRUE(again.has_value());
    EXPECT_GT(backupTimeOf(*again), btime);
    EXPECT_EQ(client->sendFileList({{"/home/u/a2.txt", patchLineFor(a, 1, 10000, -1)}}), "");
    client->write("DONE\n");
    EXPECT_EQ(client->readLine(), "OK");

    EXPECT_EQ(readFile(server.store() / "contents" / a.hash.substr(0, 2) / a.hash / "data"),
              a.bytes);
}

TEST_F(KorvelProtocolTest, AsksOnlyForFragmentsItLacks) {
    auto client = connect();
    auto a = TestContent::make(randomBytes(5000, 3));
    auto b = TestContent::make(randomBytes(6000, 10));
    std::vector<FileListEntry> entries{{"/x", patchLineFor(a, 5, 5000, -1)},
                                       {"/y", patchLineFor(b, 5, 6000, -1)}};
    ASSERT_TRUE(client->startBackup());
    ASSERT_EQ(client->sendFileList(entries), a.hash + "\n" + b.hash);
    for (int i = 0; i < 4; ++i) client->sendFragment(a, i);
    client.reset();  // the upload breaks off after four fragments of one content

    client = connect();
    ASSERT_TRUE(client->startBackup());
    ASSERT_EQ(client->sendFileList(entries), a.hash + " 4 5 6 7 8 9 10 11\n" + b.hash);
    for (int i = 4; i < 12; ++i) client->sendFragment(a, i);
    EXPECT_EQ(client->readLine(), "ack");
    for (int i = 0; i < 10; ++i) client->sendFragment(b, i);
    client.reset();  // and after ten of the other

    // Nine kept fragments are enough to rebuild and check the content.
    client = connect();
    const uint32_t rebuilt = backupBatch(*client, entries, {});
    ASSERT_TRUE(client->requestRestore({{rebuilt, "/y"}}));
    EXPECT_EQ(client->readLine(), "keepalive");
    EXPECT_EQ(client->readLine(), "/y|5");
    EXPECT_EQ(client->readLine(), "6000");
    EXPECT_EQ(client->readExact(6000), b.bytes);
}

TEST_F(KorvelProtocolTest, RestoreServesFullAndPatchedVersions) {
    auto client = connect();
    // Stand-ins for enciphered, padded file data: the server never deciphers,
    // and whole 8-byte blocks splice the same way.
    std::string v1 = randomBytes(10000, 4);
    std::string v2 = v1;
    v2.replace(4096, 4096, randomBytes(4096, 5));
    v2 += randomBytes(2008, 6);  // grows to 12,008 bytes
    std::string v3 = v2;
    v3.replace(0, 4096, randomBytes(4096, 7));

    auto full = TestContent::make(v1);
    // Chunks at 4096 and 8192; the last one reaches the new size.
    auto grow = TestContent::make("3\n4096:0:4096\n8192:0:3816\n12008:2:0\n" +
                                  v2.substr(4096, 4096) + v2.substr(8192));
    // One chunk, then the cipher's closing block, which is not part of any chunk.
    auto first =
        TestContent::make("2\n0:0:4096\n12008:2:0\n" + v3.substr(0, 4096) + std::string(8, '\x55'));
    uint32_t t1 = backupBatch(*client, {{"/f", patchLineFor(full, 101, 10000, -1)}}, {&full});
    uint32_t t2 = backupBatch(*client, {{"/f", patchLineFor(grow, 102, 12008, 0)}}, {&grow});
    uint32_t t3 = backupBatch(*client, {{"/f", patchLineFor(first, 103, 12008, 0)}}, {&first});

    struct Case {
        uint32_t epoch;
        std::string mtime;
        const std::string& bytes;
    };
    for (const Case& c : {Case{t1, "101", v1}, Case{t2, "102", v2}, Case{t3, "103", v3}}) {
        ASSERT_TRUE(client->requestRestore({{c.epoch, "/f"}, {c.epoch, "/never-backed-up"}}));
        EXPECT_EQ(client->readLine(), "keepalive");
        EXPECT_EQ(client->readLine(), "/f|" + c.mtime);
        EXPECT_EQ(client->readLine(), std::to_string(c.bytes.size()));
        EXPECT_EQ(client->readExact(c.bytes.size()), c.bytes) << "epoch " << c.epoch;
        EXPECT_EQ(client->readLine(), "DONE");
    }

    // Once deleted, the file is not there at the deletion's backup, and still there before it.
    // (The batch records a kept content too, as every batch records its category map.)
    const uint32_t t4 = backupBatch(
        *client, {{"/f", deletionLine(t3 + 1)}, {"/g", patchLineFor(full, 104, 10000, -1)}}, {});
    ASSERT_TRUE(client->requestRestore({{t4, "/f"}}));
    EXPECT_EQ(client->readLine(), "DONE");
    ASSERT_TRUE(client->requestRestore({{t3, "/f"}}));
    EXPECT_EQ(client->readLine(), "keepalive");
    EXPECT_EQ(client->readLine(), "/f|103");
    EXPECT_EQ(client->readLine(), std::to_string(v3.size()));
    EXPECT_EQ(client->readExact(v3.size()), v3);
    EXPECT_EQ(client->readLine(), "DONE");
}

// "restore-stall": the first file, then keep-alives only, then the end of the connection.
TEST_F(KorvelProtocolTest, AStalledRestoreSendsOnlyKeepAlivesAfterItsFirstFile) {
    auto client = connect();
    auto content = TestContent::make("stalled!");
    uint32_t time = backupBatch(
        *client, {{"/a", patchLineFor(content, 1, 8, -1)}, {"/b", patchLineFor(content, 1, 8, -1)}},
        {&content});
    server.setFaults("restore-stall=2500\n");
    ASSERT_TRUE(client->requestRestore({{time, "/a"}, {time, "/b"}}));
    for (const char* line : {"keepalive", "/a|1", "8"}) EXPECT_EQ(client->readLine(), line);
    EXPECT_EQ(client->readExact(8), "stalled!");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client->readLine(), "keepalive");
    EXPECT_EQ(client->readLine(), std::nullopt);
}

// The chunk lines of a patch covering [from, to) of `file` on the 4096-byte
// grid, and their bytes.
std::pair<std::string, std::string> chunksOf(const std::string& file, size_t from, size_t to) {
    std::string lines, body;
    for (size_t offset = from; offset < to; offset += 4096) {
        size_t length = std::min<size_t>(4096, file.size() - offset);
        lines += std::to_string(offset) + ":0:" + std::to_string(length) + "\n";
        body += file.substr(offset, length);
    }
    return {lines, body};
}

// A patch to `file` whose chunks cover [from, to), followed by `trailer`.
std::string patchOf(const std::string& file, size_t from, size_t to,
                    const std::string& trailer = {}) {
    auto [lines, body] = chunksOf(file, from, to);
    auto count = std::count(lines.begin(), lines.end(), '\n') + 1;
    return std::to_string(count) + "\n" + lines + std::to_string(file.size()) + ":2:0\n" + body +
           trailer;
}

TEST_F(KorvelProtocolTest, PatchTailsAreLaidAsTheirHeadersSay) {
    auto client = connect();
    const size_t kRead = 262144;  // a read length on the block-signature grid
    const std::string closing = randomBytes(8, 20);
    std::string v1 = randomBytes(200008, 21);
    // Growth to the read length: a chunk line at the read length holds the closing block.
    std::string v2 = v1.substr(0, 196608) + randomBytes(kRead - 196608, 22) + closing;
    // Shrinkage to half of it: only the closing block's chunk line.
    std::string v3 = v2.substr(0, kRead / 2) + closing;
    // Same size, one chunk changed: the closing block follows the chunk, laid nowhere.
    std::string v4 = v3;
    v4.replace(4096, 4096, randomBytes(4096, 23));
    // Growth without a line for the closing block: the header leaves its place empty.
    std::string v5 = v4.substr(0, kRead / 2) + randomBytes(4096, 24) + closing;
    std::string v5Restored = v5.substr(0, v5.size() - 8) + std::string(8, '\0');

    struct Step {
        std::string content;
        uint64_t size;
        const std::string& restored;
    };
    const Step steps[] = {
        {patchOf(v2, 196608, kRead + 8), v2.size(), v2},
        {patchOf(v3, kRead / 2, kRead / 2 + 8), v3.size(), v3},
        {patchOf(v4, 4096, 8192, closing), v4.size(), v4},
        {patchOf(v5, kRead / 2, kRead / 2 + 4096, closing), v5.size(), v5Restored},
    };
    auto full = TestContent::make(v1);
    backupBatch(*client, {{"/f", patchLineFor(full, 1, v1.size(), -1)}}, {&full});
    for (const Step& step : steps) {
        auto patch = TestContent::make(step.content);
        uint32_t btime = backupBatch(
            *client, {{"/f", patchLineFor(patch, 1, static_cast<int64_t>(step.size), 0)}},
            {&patch});
        ASSERT_TRUE(client->requestRestore({{btime, "/f"}}));
        EXPECT_EQ(client->readLine(), "keepalive");
        EXPECT_EQ(client->readLine(), "/f|1");
        EXPECT_EQ(client->readLine(), std::to_string(step.restored.size()));
        EXPECT_TRUE(client->readExact(step.restored.size()) == step.restored) << step.size;
        EXPECT_EQ(client->readLine(), "DONE");
    }
}

TEST_F(KorvelProtocolTest, RejectsABrokenPatchHeader) {
    auto client = connect();
    auto bad = TestContent::make("2\n0:0:4096\n100:2:0\n" + randomBytes(4096, 8));
    ASSERT_TRUE(client->startBackup());
    ASSERT_EQ(client->sendFileList({{"/p", patchLineFor(bad, 1, 100, 0)}}), bad.hash);
    for (int i = 0; i < 12; ++i) client->sendFragment(bad, i);
    EXPECT_EQ(client->readLine(), "error:5:/p");
}

TEST_F(KorvelProtocolTest, RejectsAFragmentWhoseDigestDiffers) {
    auto client = connect();
    auto a = TestContent::make(randomBytes(100, 9));
    ASSERT_TRUE(client->startBackup());
    ASSERT_EQ(client->sendFileList({{"/home/u/a.txt", patchLineFor(a, 1, 100, -1)}}), a.hash);
    client->sendFragment(a, 0, true);
    EXPECT_EQ(client->readLine(), "error:5:/home/u/a.txt");
    EXPECT_EQ(client->readLine(), std::nullopt);
}

TEST_F(KorvelProtocolTest, StopsCleanlyOnSigterm) {
    auto client = connect();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(client->readLine(), std::nullopt);
}

}  // namespace
}  // namespace tavi::testing
