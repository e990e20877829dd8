// A backup run in this process, as the service's backup thread runs it, against tavi-testserver:
// what the run answers when its upload stops.

#include "backup/BackupRun.h"

#include <gtest/gtest.h>

#include "backup/BackupRunFixture.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"

namespace tavi::test {
namespace {

class BackupRunResultTest : public BackupRunFixture {
  protected:
    void SetUp() override {
        BackupRunFixture::SetUp();
        storeConfiguration();
    }
};

// The send worker's code is the run's result, whatever stopped it; a run the server lets
// through has none.
TEST_F(BackupRunResultTest, ARunStoppedByTheSendWorkerEndsWithItsCode) {
    struct Case {
        const char* faults;
        std::optional<int64_t> code;
    };
    const Case cases[] = {
        {"quota-exceeded", 10},
        {"encryption-not-set", 18},
        {"", std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults);
        server_->setFaults(std::string(c.faults) + "\n");
        ++n;
        write("file-" + std::to_string(n) + ".txt", randomBytes(2000, n));
        Configuration::configuration()->setNeedFullScan(true);
        std::optional<QVRError> error = runBackup();
        ASSERT_EQ(error.has_value(), c.code.has_value()) << (error ? error->message() : "");
        if (c.code) {
            EXPECT_EQ(error->code(), *c.code) << error->message();
        }
    }
}

// A personal-key account whose key is missing or empty sends nothing: an empty key would
// encrypt with no secret and could not be restored.
TEST_F(BackupRunResultTest, APersonalKeyThatIsMissingOrEmptyStopsTheRunBeforeTheUpload) {
    auto config = Configuration::configuration();
    config->setIntSetting(1, QVREncryptionTypeKey);
    write("file.txt", randomBytes(2000, 1));
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "empty key stored" : "no key stored");
        if (stored) config->setPrivateEncryptionKey(Bytes{});
        ASSERT_TRUE(config->save());
        config->setNeedFullScan(true);
        std::optional<QVRError> error = runBackup();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code(), BackupRun::kNoCredentials) << error->message();
    }
}

}  // namespace
}  // namespace tavi::test
