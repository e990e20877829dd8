#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/BackupNotifications.h"
#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "reliability/FaultSweep.h"

namespace tavi {
namespace {

const std::string kHash = "00112233445566778899aabbccddeeff01234567";

PreparedFilePtr record(const std::string& name, int64_t size) {
    auto r = std::make_shared<PreparedFile>();
    r->filename = name;
    r->patchInfo = PatchInfo::patchInfoWithHashString(0, 77, 0, size, -1, size, 0, kHash);
    r->prepareDuration = 0.5;
    return r;
}

// Recording a finished run: its row and a row per file it handled, in one transaction.
class RunRecord : public FaultSweep::Scenario {
  public:
    std::string fileName() const override { return "history.db"; }
    std::vector<std::string> contentQueries() const override {
        return {"SELECT result, files, size, failures FROM backups",
                "SELECT filename, flags, patch_size, file_size, prepare_time, send_time, mtime "
                "FROM backup_files JOIN files ON files.id = backup_files.file_id",
                "SELECT filename FROM files"};
    }
    void makeOldState(const std::string& root) override {
        open(root);
        recordRun({record("/home/ann/a.txt", 10)}, {});
        close();
    }
    void open(const std::string& root) override {
        store_ = HistoryStore::open(databasePath(root));
        ASSERT_NE(store_, nullptr);
    }
    // A file handled before, a new one, and one that failed to send.
    bool run() override {
        PreparedFilePtr rejected = record("/home/ann/c.txt", 30);
        rejected->sendFileFailed = true;
        recordRun({record("/home/ann/a.txt", 11), record("/home/ann/b.txt", 20), rejected},
                  {rejected});
        return true;
    }
    void close() override { store_.reset(); }

  private:
    // A run as its threads report it; storing it raises on a database error.
    void recordRun(const PreparedFileList& files, const PreparedFileList& failures) {
        HistoryEntry entry;
        entry.startObservingCurrentBackup();
        postBuildBackupSetFinished({static_cast<int64_t>(files.size()), 100, 0, 0, 0});
        for (const PreparedFilePtr& file : files) {
            postRecordNotification(QVRBackupPrepareFileStartedNotification, file);
        }
        postPrepareSendThreadsFinished(failures);
        entry.stopObservingCurrentBackupWithError(nullptr, store_.get());
    }

    std::unique_ptr<HistoryStore> store_;
};

// Opening a history.db of the earlier release, which lacks the failure counts: the upgrade is
// one transaction, and a disk error must never pass for a damaged file (which would be deleted).
class Upgrade : public FaultSweep::UpgradeScenario {
  public:
    Upgrade()
        : UpgradeScenario(
              "history.db",
              {"CREATE TABLE backups (id INTEGER PRIMARY KEY,start_date INTEGER NOT NULL,end_date "
               "INTEGER,result INTEGER,files INTEGER,size INTEGER)",
               "CREATE TABLE files (id INTEGER PRIMARY KEY,filename TEXT NOT NULL UNIQUE)",
               "CREATE TABLE backup_files (id INTEGER PRIMARY KEY,backup_id INTEGER NOT NULL,"
               "file_id INTEGER NOT NULL,flags INTEGER NOT NULL,patch_size INTEGER NOT NULL,"
               "file_size INTEGER NOT NULL,prepare_time INTEGER NOT NULL,send_time INTEGER NOT "
               "NULL,mtime INTEGER NOT NULL)",
               "CREATE TABLE schema_version (version INTEGER)",
               "INSERT INTO schema_version VALUES (1)",
               "INSERT INTO backups VALUES (1, 1000, 1100, 0, 3, 300)"}) {}
    std::vector<std::string> contentQueries() const override {
        return {"SELECT version FROM schema_version",
                "SELECT name FROM pragma_table_info('backups')",
                "SELECT start_date, result, files FROM backups"};
    }

  protected:
    bool openAndUpgrade(const std::string& path) override {
        return HistoryStore::open(path) != nullptr;
    }
};

TEST(HistoryFaultTest, WritePathsAreAllOrNothing) {
    RunRecord record;
    Upgrade upgrade;
    FaultSweep::sweep("history.db run record", record);
    FaultSweep::sweep("history.db upgrade", upgrade);
}

}  // namespace
}  // namespace tavi
