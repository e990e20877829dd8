/*
 * Checks that BackupTimeMenu::items puts "All Files" first, then a header per day followed by its
 * backup times indented one level, newest first. It covers no backups, two backups on one day and
 * one on the next, and a time after 2038.
 */
#include <gtest/gtest.h>

#include "restore/BackupTimeMenu.h"
#include "restore/RestoreTestSupport.h"

namespace tavi {

// Lets GoogleTest print items in failure messages; a header is marked only when set.
void PrintTo(const BackupTimeMenu::Item& item, std::ostream* out) {
    *out << "{" << item.title << ", " << item.tag << (item.header ? ", header" : "") << ", "
         << item.indentation << "}";
}

namespace {

using Item = BackupTimeMenu::Item;

TEST(BackupTimeMenuTest, DaysHeadTheirBackupTimesNewestFirst) {
    struct Case {
        const char* what;
        std::vector<int64_t> epochs;
        std::vector<Item> items;
    };
    const Item allFiles{"All Files", -1, false, 0};
    // Expected items carry tag 0 on day headers and the backup's epoch on each time entry.
    const Case cases[] = {
        {"no backup", {}, {allFiles}},
        {"23:53 and 00:10 on consecutive days",
         {kThirdBackup, kSecondBackup, kFirstBackup},
         {allFiles,
          {"11/15/23", 0, true, 0},
          {"12:10 AM", kThirdBackup, false, 1},
          {"11/14/23", 0, true, 0},
          {"11:53 PM", kSecondBackup, false, 1},
          {"10:13 PM", kFirstBackup, false, 1}}},
        // Backup times past 2038 keep their 64 bits.
        {"after 2038",
         {4102444800},
         {allFiles, {"1/1/00", 0, true, 0}, {"12:00 AM", 4102444800, false, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(BackupTimeMenu::items(c.epochs), c.items);
    }
}

}  // namespace
}  // namespace tavi
