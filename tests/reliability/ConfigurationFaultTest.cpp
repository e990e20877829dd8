#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/AppPaths.h"
#include "foundation/ConfigurationDatabase.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/FilesystemBackupSet.h"
#include "model/SelectionState.h"
#include "reliability/FaultSweep.h"

namespace tavi {
namespace {

std::shared_ptr<BackupSet> folderSet(int32_t ident, const std::string& name,
                                     const std::string& scope) {
    return std::make_shared<FilesystemBackupSet>(ident, name, std::vector<std::string>{scope},
                                                 true);
}

// Saving the selection: the tree's nodes, then the backup sets, each table in a transaction of
// its own, so each table is old or new on its own.
class SelectionSave : public FaultSweep::Scenario {
  public:
    std::string fileName() const override { return "state.db"; }
    std::string databasePath(const std::string&) const override {
        // The sweep runs each case under its own TAVI_ROOT.
        return applicationSupportPath() + "/" + fileName();
    }
    std::vector<std::string> contentQueries() const override {
        return {"SELECT path, state FROM nodes", "SELECT id, name, query, scope, active FROM sets"};
    }
    Atomicity atomicity() const override { return Atomicity::EachQuery; }
    void makeOldState(const std::string& root) override {
        open(root);
        config_->backupFilesystem().setNodeAtPath("/home/ann", kSelectionStateIncluded, false);
        config_->backupFilesystem().setNodeAtPath("/home/ann/cache", kSelectionStateExcluded,
                                                  false);
        config_->backupSets() = {folderSet(1, "documents", "/home/ann/docs"),
                                 folderSet(2, "music", "/home/ann/music")};
        ASSERT_TRUE(config_->save());
        close();
    }
    void open(const std::string&) override {
        config_ = Configuration::configuration("TaviBackup", std::nullopt);
        ASSERT_NE(config_, nullptr);
    }
    bool run() override {
        config_->backupFilesystem().setNodeAtPath("/home/ann/cache", kSelectionStateInherit, false);
        config_->backupFilesystem().setNodeAtPath("/srv/shared", kSelectionStateIncluded, false);
        config_->backupSets() = {folderSet(1, "papers", "/home/ann/docs"),
                                 folderSet(-1, "photos", "/home/ann/photos")};
        return config_->save();
    }
    void close() override { config_.reset(); }

  private:
    std::unique_ptr<Configuration> config_;
};

// Opening a state.db of the earlier release, whose settings keys carry the product's name: the
// renaming is one transaction, and a disk error must never pass for a damaged file (which would
// be rebuilt from the dump, or refused without one).
class Upgrade : public FaultSweep::UpgradeScenario {
  public:
    Upgrade()
        : UpgradeScenario(
              "state.db",
              {"CREATE TABLE nodes (path TEXT NOT NULL PRIMARY KEY, state INTEGER)",
               "CREATE TABLE sets (id INTEGER PRIMARY KEY, name TEXT, query TEXT, scope TEXT, "
               "active INTEGER)",
               "CREATE TABLE settings (key TEXT NOT NULL PRIMARY KEY, value TEXT)",
               "CREATE TABLE schema_version (version INTEGER)",
               "INSERT INTO schema_version VALUES (1)",
               "INSERT INTO settings VALUES ('TaviUsernameKey', 'ann')",
               "INSERT INTO settings VALUES ('TaviEncryptionTypeKey', '1')"}) {}
    std::vector<std::string> contentQueries() const override {
        return {"SELECT version FROM schema_version", "SELECT key, value FROM settings"};
    }

  protected:
    bool openAndUpgrade(const std::string& path) override {
        ConfigurationDatabase database;
        database.open(path, QVRDatabase::kFileMode);
        database.setup();
        return true;
    }
};

TEST(ConfigurationFaultTest, WritePathsKeepEachTableOldOrNew) {
    SelectionSave save;
    Upgrade upgrade;
    FaultSweep::sweep("state.db selection save", save);
    FaultSweep::sweep("state.db upgrade", upgrade);
}

}  // namespace
}  // namespace tavi
