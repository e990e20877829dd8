#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backup/BackupRunFixture.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"
#include "support/BackupServiceProcess.h"
#include "support/PrivateSystemBus.h"

namespace tavi::test {

// BackupRunFixture with TaviBackup serving on a private system bus with the shipped policy:
// tavi-testserver's deployment file in force under the test's TAVI_ROOT, the selection (the
// source folder) and the encryption type seeded as the configuration application stores them,
// and the account signed in through the program's own client ("TaviBackup auth"). Root only:
// the shipped policy lets only root own the service's name; SetUp skips otherwise.
class ServiceRunFixture : public BackupRunFixture {
  protected:
    // `extraPolicy`: added to the bus's policy (PrivateSystemBus).
    explicit ServiceRunFixture(const std::string& extraPolicy = "") : bus_(extraPolicy) {}

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the shipped policy lets only root own the name";
        BackupRunFixture::SetUp();
    }
    void TearDown() override {
        service_.reset();
        BackupRunFixture::TearDown();
    }

    // Starts BackupServiceProcess's program as the service, signed in; fails the test when it
    // does not serve or refuses the account.
    void startSignedInService() {
        BackupServiceProcess::makeDeploymentFolder(root_.path());
        std::filesystem::copy_file(server_->folder() / "deployment.conf",
                                   root_ / "etc/tavi/deployment.conf");
        seedSelectionAndEncryption();
        service_ = std::make_unique<BackupServiceProcess>(root_.path());
        ASSERT_TRUE(service_->serving()) << service_->log();
        ProgramRun auth = BackupServiceProcess::runClient(
            {"auth", testing::kEmail, "-"}, {std::nullopt, std::string(testing::kPassword) + "\n"});
        ASSERT_EQ(auth.exitStatus, 0) << auth.output << auth.errorOutput;
    }

    // What the configuration application would have stored.
    void seedSelectionAndEncryption() {
        auto config = Configuration::configuration();
        ASSERT_TRUE(config);
        config->backupFilesystem().setNodeAtPath(source_, 1);
        ASSERT_TRUE(config->save());
        config->setIntSetting(0, QVREncryptionTypeKey);
    }

    PrivateSystemBus bus_;
    std::unique_ptr<BackupServiceProcess> service_;
};

}  // namespace tavi::test
