#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tavi {

// Keeps the service's scan from writing cache.db: the scan's first write waits on SQLite's
// busy handler until the lock goes, so a run stays in its scan for as long as a test needs.
class CacheWriteLock {
  public:
    explicit CacheWriteLock(const std::string& root) {
        std::string path = root + "/var/lib/tavi/cache.db";
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        // The service may be writing cache.db itself at this moment (its start-up, the updater).
        sqlite3_busy_timeout(db_, 30000);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~CacheWriteLock() { release(); }
    CacheWriteLock(const CacheWriteLock&) = delete;
    CacheWriteLock& operator=(const CacheWriteLock&) = delete;

    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace tavi
