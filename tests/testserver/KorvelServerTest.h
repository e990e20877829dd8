#pragma once

#include <gtest/gtest.h>

#include <memory>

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

    TestServerProcess server;
};

}  // namespace tavi::testing
