#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "foundation/ThreadUtilities.h"
#include "support/TestFiles.h"
#include "testserver/TestServerProcess.h"
#include "transfer/KorvelClient.h"

namespace tavi::test {

// tavi-testserver with a registered machine, and clients pointed at it the
// way the deployment file it wrote says (its CA's certificate, host-to-address map).
class KorvelServerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        globalBackupCancelled = false;
        server_ = std::make_unique<testing::TestServerProcess>(serverArguments(), quotaKiB());
        server_->registerMachine(0);
        caCertificates_ = readFile(server_->caPath());
    }
    void TearDown() override { globalBackupCancelled = false; }
    virtual std::vector<std::string> serverArguments() { return {}; }
    virtual int64_t quotaKiB() { return 1000; }

    // Short pauses and reconnect series. A client gives up on a server that sends nothing
    // for 30 s, the suite's limit for waiting on another process: the test server may take
    // seconds to store a file on a loaded machine, and tests of a silent server use a
    // client of their own with a shorter limit.
    static KorvelClientTimings fastTimings() {
        KorvelClientTimings timings;
        timings.pauseSeconds = 0.05;
        timings.pauseLimit = 600;
        timings.giveUpSeconds = 0.3;
        timings.firstRetryMs = 20;
        timings.connectTimeoutMs = 5000;
        return timings;
    }

    std::unique_ptr<KorvelClient> makeClient(const std::string& host = testing::kDataHost,
                                             const std::string& password = testing::kPassword,
                                             const std::string& machine = testing::kMachine) {
        auto client = std::make_unique<KorvelClient>("https://" + host + ":443", testing::kEmail,
                                                     password, machine);
        client->setConnectTo("127.0.0.1", server_->korvelPort());
        client->setCACertificates(caCertificates_);
        client->setTimings(fastTimings());
        // Pacing is tested with the throttling helper; here it must not slow the runs.
        QVRBandwidthThrottlingHelper::Clock clock = QVRBandwidthThrottlingHelper::Clock::system();
        clock.sleepMs = [](int64_t) { return !globalBackupCancelled; };
        client->setBandwidthOptionsSource([] { return QVRBandwidthThrottlingHelper::Options{}; },
                                          clock);
        return client;
    }

    std::unique_ptr<testing::TestServerProcess> server_;
    std::string caCertificates_;
};

}  // namespace tavi::test
