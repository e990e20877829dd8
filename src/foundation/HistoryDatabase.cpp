/*
 * Defines the backup-history database for the QVRDatabase base: the schema version it wants (2),
 * the SQL that brings an older file up to it, and what happens to a corrupt file. Each upgrade
 * list ends by replacing the single schema_version row with 2.
 */
#include "foundation/HistoryDatabase.h"

namespace tavi {

HistoryDatabase::HistoryDatabase() : QVRDatabase("HistoryDatabase") {}

int HistoryDatabase::currentSchemaVersion() const {
    return 2;
}

std::vector<std::string> HistoryDatabase::commandsToUpgradeFromVersion(int version) const {
    switch (version) {
        // A fresh database gets every table directly in its version 2 form, so it never runs the
        // version 1 step.
        case 0:
            return {
                "CREATE TABLE backups (id INTEGER PRIMARY KEY,start_date INTEGER NOT "
                "NULL,end_date INTEGER,result INTEGER,files INTEGER,size INTEGER,failures "
                "INTEGER)",
                "CREATE TABLE files (id INTEGER PRIMARY KEY,filename TEXT NOT NULL UNIQUE)",
                "CREATE INDEX files_filename_idx ON files(filename)",
                "CREATE TABLE backup_files (id INTEGER PRIMARY KEY,backup_id INTEGER NOT "
                "NULL,file_id INTEGER NOT NULL,flags INTEGER NOT NULL,patch_size INTEGER NOT "
                "NULL,file_size INTEGER NOT NULL,prepare_time INTEGER NOT NULL,send_time INTEGER "
                "NOT NULL,mtime INTEGER NOT NULL)",
                "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER)",
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (2)",
            };
        // A version 1 file lacks only the failures column of backups.
        case 1:
            return {
                "ALTER TABLE backups ADD failures INTEGER",
                "DELETE FROM schema_version",
                "INSERT INTO schema_version (version) VALUES (2)",
            };
        // Version 2, or any other number, needs no commands.
        default:
            return {};
    }
}

void HistoryDatabase::recoverCorruptDatabase() {
    // The file is dropped and started empty, so all history is lost.
    deleteAndReopen();
}

}  // namespace tavi
