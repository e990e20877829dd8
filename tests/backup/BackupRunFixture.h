#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "backup/BackupRun.h"
#include "backup/RunAccount.h"
#include "backup/ScanCacheLock.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/FileManagerAdditions.h"
#include "foundation/StringAdditions.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/Manifest.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"
#include "model/SettingsKeys.h"
#include "support/TestFiles.h"
#include "transfer/KorvelServerFixture.h"

namespace tavi::test {

inline std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// What a backup run works with, beside tavi-testserver: an account without a
// quota (the samples are larger than the default one's), the deployment file
// the server wrote in force, a private TAVI_ROOT with the temporary folder in
// it, the run's scan cache and manifest, and the account as the run would
// have registered it.
class BackupRunFixture : public KorvelServerFixture {
  protected:
    std::vector<std::string> serverArguments() override {
        std::string accounts = accountsFolder_ / "accounts";
        std::ofstream(accounts) << testing::kEmail << " " << shaHashUTF8(testing::kPassword)
                                << "\n";
        return {"--accounts", accounts};
    }

    void SetUp() override {
        KorvelServerFixture::SetUp();
        setenv(DeploymentSettings::kPathVariable,
               (server_->folder() / "deployment.conf").c_str(), 1);
        deployment_ = DeploymentSettings::current();
        Manifest::setStartingHash(deployment_->manifestHashStart());
        std::filesystem::create_directories(root_ / "tmp");
        std::filesystem::create_directories(source_);
        setTemporaryDirectory(root_ / "tmp");
        cache_ = ScanCache::openAtPath(root_ / "cache.db");
        manifest_ = SQLiteManifest::open(root_ / "manifest.db");
        ASSERT_TRUE(cache_ && manifest_);
        // The tests catalogue what a full scan would have found.
        cache_->markFilledByFullScan();
        account_ = accountFor(testing::kMachine);
    }
    void TearDown() override {
        setTemporaryDirectory(std::nullopt);
        unsetenv(DeploymentSettings::kPathVariable);
        KorvelServerFixture::TearDown();
    }

    // For whole runs: the test account, the source folder selected and the generic key's
    // encryption type, stored as the configuration application stores them.
    void storeConfiguration() {
        auto config = Configuration::configuration();
        ASSERT_TRUE(config);
        config->setUsername(testing::kEmail);
        config->setPassword(testing::kPassword);
        config->setIntSetting(0, QVREncryptionTypeKey);
        config->backupFilesystem().setNodeAtPath(source_, 1);
        ASSERT_TRUE(config->save());
    }

    // A whole run, as the service's backup thread runs it.
    std::optional<QVRError> runBackup(std::function<void(Configuration&)> keepDatabases = {}) {
        BackupRun::Service service;
        service.cacheLock = &lock_;
        service.keepDatabases = std::move(keepDatabases);
        return BackupRun(std::move(service)).run();
    }

    // The test account on `machine`, with the generic key's encryption type.
    std::shared_ptr<RunAccount> accountFor(const std::string& machine) {
        auto account = std::make_shared<RunAccount>();
        account->username = testing::kEmail;
        account->password = testing::kPassword;
        account->machineId = machine;
        account->machineName = "test";
        account->veskURL = std::string("https://") + testing::kClientHost + ":443/";
        account->deployment = deployment_;
        return account;
    }

    std::string write(const std::string& relative, const std::string& contents) {
        std::string path = source_ + "/" + relative;
        writeFile(path, contents);
        return path;
    }
    // What the scan-cache updater does with the file-system events.
    void changed(const std::string& path, const char* type = ScanCacheUpdateTypeModified) {
        ScanCacheChange event;
        event.filename = path;
        event.type = type;
        event.filesystem = true;
        lock_.lock();
        EXPECT_TRUE(cache_->addChangeEvents({event}));
        lock_.unlock();
    }

    TemporaryFolder accountsFolder_;
    ScopedTaviRoot root_;
    std::string source_ = root_ / "home/ann";
    std::shared_ptr<const DeploymentSettings> deployment_;
    ScanCacheLock lock_;
    std::unique_ptr<ScanCache> cache_;
    std::unique_ptr<SQLiteManifest> manifest_;
    std::shared_ptr<const RunAccount> account_;
};

}  // namespace tavi::test
