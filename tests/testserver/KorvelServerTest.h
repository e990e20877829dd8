#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testserver/KorvelTestClient.h"
#include "testserver/TestServerProcess.h"

namespace tavi::testing {

// A fresh tavi-testserver for each test, and scripted clients that have
// shaken hands with its storage server.
class KorvelServerTest : public ::testing::Test {
  protected:
    std::unique_ptr<KorvelTestClient> connect() {
        auto client = std::make_unique<KorvelTestClient>(server.korvelPort(), server.caPath());
        EXPECT_EQ(client->handshake(), "1.0.4.0");
        return client;
    }

    static uint32_t backupTimeOf(const std::string& line) {
        return static_cast<uint32_t>(std::stoul(line.substr(11)));
    }

    // One batch whose wanted contents are all sent in full; answers the backup time.
    static uint32_t backupBatch(KorvelTestClient& client, const std::vector<FileListEntry>& entries,
                                const std::vector<const TestContent*>& wanted) {
        auto timeLine = client.startBackup();
        EXPECT_TRUE(timeLine && timeLine->rfind("backuptime:", 0) == 0);
        std::string expected;
        for (const auto* content : wanted)
            expected += (expected.empty() ? "" : "\n") + content->hash;
        EXPECT_EQ(client.sendFileList(entries), expected);
        for (const auto* content : wanted) {
            for (int i = 0; i < 12; ++i) client.sendFragment(*content, i);
            EXPECT_EQ(client.readLine(), "ack");
        }
        client.write("DONE\n");
        EXPECT_EQ(client.readLine(), "OK");
        return timeLine && timeLine->size() > 11 ? backupTimeOf(*timeLine) : 0;
    }

    TestServerProcess server;
};

}  // namespace tavi::testing
