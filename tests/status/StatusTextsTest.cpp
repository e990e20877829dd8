/*
 * Tests the texts the status program shows: the menu's two lines, the time-to-finish, sending,
 * preparing and not-watching lines, and the window's summary built from the history store. Menu
 * and line tests build a BackupStatus by hand, mostly through uploadingStatus, and compare the
 * exact strings. SummaryTest uses StatusAppFixture: addRun writes runs into history.db with end
 * dates relative to kEpoch, and summary() reads the last entry and last success back at the
 * fixture clock's now().
 */
#include <gtest/gtest.h>

#include "status/StatusTestSupport.h"
#include "status/StatusTexts.h"
#include "foundation/StringAdditions.h"
#include "support/HostileNames.h"

namespace tavi {
namespace {

// One row of the menu table: `name` names the generated test, `one` and `two` are the expected
// lines.
struct MenuCase {
    const char* name;
    BackupStatus status;
    const char* one;
    const char* two;
};

class MenuLinesTest : public testing::TestWithParam<MenuCase> {};

TEST_P(MenuLinesTest, ShowsTheUploadWithItsShareAndTimeLeft) {
    // No last-success entry and a zero time, so only the status decides the lines.
    auto lines = StatusTexts::menuLines(GetParam().status, nullptr, 0);
    ASSERT_TRUE(lines);
    EXPECT_EQ(lines->one, GetParam().one);
    EXPECT_EQ(lines->two, GetParam().two);
}

// Overrides only the prepare counts, so they can differ from the send counts uploadingStatus
// copies them from.
BackupStatus withPrepare(BackupStatus status, int64_t files, int64_t bytes) {
    status.totalFilesToPrepare = files;
    status.totalBytesToPrepare = bytes;
    return status;
}

// Thousands: 1000 of 4000 bytes is 25.0%, and 3000 bytes left at 100 B/s is 30 seconds; 4000 bytes
// shows as 3.9 KB. A zero rate drops the time clause. At 1 B/s, 15 days of bytes drops it too,
// while 14 days still shows. CountsBelowZero shows 0 files and 0 B although 10 bytes are to send,
// so the size follows the prepare count.
INSTANTIATE_TEST_SUITE_P(
    Table, MenuLinesTest,
    testing::Values(
        MenuCase{"OneFile", uploadingStatus(1, 2048, 1024, 0), "Uploading 1 file (2.0 KB)",
                 "50.0% complete"},
        MenuCase{"TwoFiles", uploadingStatus(2, 2048, 0, 0), "Uploading 2 files (2.0 KB)",
                 "0.0% complete"},
        MenuCase{"Thousands", uploadingStatus(12345, 4000, 1000, 100),
                 "Uploading 12,345 files (3.9 KB)", "25.0% complete, 30 seconds left"},
        MenuCase{"NothingToSend", uploadingStatus(0, 0, 0, 100), "Uploading 0 files (0 B)",
                 "0.0% complete, 0 seconds left"},
        MenuCase{"FifteenDaysLeft", uploadingStatus(3, 15 * 86400, 0, 1), "Uploading 3 files (1.2 MB)",
                 "0.0% complete"},
        MenuCase{"FourteenDaysLeft", uploadingStatus(3, 14 * 86400, 0, 1),
                 "Uploading 3 files (1.2 MB)", "0.0% complete, 14 days left"},
        MenuCase{"CountsBelowZero", withPrepare(uploadingStatus(0, 10, 0, 0), -2, -5),
                 "Uploading 0 files (0 B)", "0.0% complete"}),
    [](const testing::TestParamInfo<MenuCase>& info) { return info.param.name; });

// Only the backing-up phase gives lines; any other phase returns none, so the menu keeps what it
// had.
TEST(StatusTextsTest, OtherPhasesKeepTheMenuLines) {
    BackupStatus scanning;
    scanning.status = BackupStatus::kScanning;
    EXPECT_FALSE(StatusTexts::menuLines(scanning, nullptr, 0));
}

struct TimeCase {
    double remaining;  // seconds at 1 byte per second; < 0: no rate
    const char* expected;
};

TEST(StatusTextsTest, TimeToFinish) {
    const TimeCase cases[] = {
        {15 * 86400, "Time to finish: unknown"},
        {14 * 86400, "Time to finish: about 14 days"},
        {4, "Time to finish: about 4 seconds"},
        {3, "Time to finish: any second now"},
        {0, "Time to finish: any second now"},
        {-1, ""},
    };
    for (const TimeCase& c : cases) {
        // At rate 1 the byte count equals the seconds left; a negative case gets rate 0 instead.
        BackupStatus status = uploadingStatus(1, c.remaining < 0 ? 10 : static_cast<int64_t>(c.remaining),
                                              0, c.remaining < 0 ? 0 : 1);
        EXPECT_EQ(StatusTexts::timeToFinish(status), c.expected) << c.remaining;
    }
}

TEST(StatusTextsTest, SendingLineBySubState) {
    BackupStatus status;
    // Each send sub-state's line while no file is named; kNothingSent gives an empty line.
    const std::pair<int32_t, const char*> cases[] = {
        {BackupStatus::kNothingSent, ""},
        {BackupStatus::kOfferingBatch, "Communicating with server..."},
        {BackupStatus::kWaitingForAcks, "Verifying..."},
        {BackupStatus::kSendingFiles, "Sending..."},
    };
    for (const auto& [state, text] : cases) {
        status.sendStatus = state;
        EXPECT_EQ(StatusTexts::sending(status), text) << state;
    }
    // With a file set and sendStatus left at kSendingFiles from the loop's last case, the line
    // shows the file's base name.
    status.currentSendFile = "/home/ann/Documents/report.pdf";
    EXPECT_EQ(StatusTexts::sending(status), "Sending report.pdf...");
    EXPECT_EQ(StatusTexts::percent(1, 3), "33.3%");
    // A zero total gives 0.0% rather than dividing by zero.
    EXPECT_EQ(StatusTexts::percent(5, 0), "0.0%");
}

// The first bar's line says what the bar and its rate measure, whether or not a file is
// being prepared at that moment.
TEST(StatusTextsTest, PreparingLineSaysWhatIsPrepared) {
    struct Case {
        const char* what;
        std::optional<std::string> file;
        int64_t prepared;
        const char* line;
    };
    // With no current file, the line depends on whether the prepared count has reached the 3 files
    // to prepare.
    const Case cases[] = {
        {"a file", "/home/ann/big.iso", 1, "Preparing big.iso..."},
        {"between two files", std::nullopt, 1, "Preparing files..."},
        {"none yet", std::nullopt, 0, "Preparing files..."},
        {"every file", std::nullopt, 3, "All files prepared"},
    };
    for (const Case& c : cases) {
        BackupStatus status;
        status.totalFilesToPrepare = 3;
        status.totalFilesPrepared = c.prepared;
        status.currentPrepareFile = c.file;
        EXPECT_EQ(StatusTexts::preparing(status), c.line) << c.what;
    }
}

// A file's name on the sending and preparing lines shows as the windows show names: no name
// breaks or reorders its line, and no two names read alike.
TEST(StatusTextsTest, FileNamesShowEscapedAndApart) {
    auto sending = [](const std::string& name) {
        BackupStatus status;
        status.sendStatus = BackupStatus::kSendingFiles;
        status.currentSendFile = "/home/ann/" + name;
        return StatusTexts::sending(status);
    };
    auto preparing = [](const std::string& name) {
        BackupStatus status;
        status.currentPrepareFile = "/home/ann/" + name;
        return StatusTexts::preparing(status);
    };
    // Each hostile name must appear exactly as stringForShowingName renders it, on both lines.
    for (const HostileName& hostile : hostileNames()) {
        SCOPED_TRACE(hostile.what);
        EXPECT_EQ(sending(hostile.name), "Sending " + stringForShowingName(hostile.name) + "...");
        EXPECT_EQ(preparing(hostile.name),
                  "Preparing " + stringForShowingName(hostile.name) + "...");
    }
    expectEachNameShownApart("sending line", sending);
    expectEachNameShownApart("preparing line", preparing);
}

// The service's reason comes as it gave it, but never breaks the window's line.
TEST(StatusTextsTest, NotWatchingSaysWhatItMeansAndWhy) {
    EXPECT_EQ(StatusTexts::notWatching(""), "");
    // The newline in the reason comes out as a literal backslash and n, keeping the text on one
    // line.
    EXPECT_EQ(StatusTexts::notWatching("Stopped watching: std::bad_alloc\nmore"),
              "Not watching for changes: the backup service cannot watch your files, so each "
              "backup looks at every file. Stopped watching: std::bad_alloc\\nmore");
}

class SummaryTest : public testing::Test, public StatusAppFixture {
  protected:
    // The error format is set through a static setter, so it is cleared again on teardown to keep
    // it out of later tests.
    SummaryTest() { HistoryEntry::setErrorInformationFormat("https://errors.example.invalid/error/%@?os=linux"); }
    ~SummaryTest() override { HistoryEntry::setErrorInformationFormat(""); }

    // Passes the last entry, the last success and the fixture's now(); `setsLeftOut` is the
    // configuration's explanation, empty when it has none.
    StatusTexts::Summary summary(const std::string& setsLeftOut = "") {
        auto store = HistoryStore::open();
        return StatusTexts::summary(store->lastEntry().get(), store->lastSuccessEntry().get(), now(),
                                    setsLeftOut);
    }
};

TEST_F(SummaryTest, NoBackupsYet) {
    StatusTexts::Summary s = summary();
    EXPECT_EQ(s.header, "No backups yet.");
    EXPECT_EQ(s.first, "No backups have been performed yet.");
    EXPECT_EQ(s.second, "Click 'Start Backup' to start one.");
}

TEST_F(SummaryTest, ALastSuccessWithItsCountsAndSize) {
    // One file of 1000 bytes, ended 2 days before kEpoch; the clock has not moved, so now() is
    // kEpoch.
    addRun(2, 0, 1);
    StatusTexts::Summary s = summary();
    EXPECT_EQ(s.header, "Your files are backed up.");
    EXPECT_EQ(s.first, "Last successful backup ended 2 days ago.");
    EXPECT_EQ(s.second, "");
    EXPECT_EQ(s.third, "1 out of 1 file is up to date\n0 files updated during last backup\n"
                       "1000 B of storage space used");
    EXPECT_FALSE(s.thirdLink);
}

// A run that has just ended did not end "1 minute" ago, in the window nor in the menu.
TEST_F(SummaryTest, ARunEndedLessThanAMinuteAgoUntilAWholeMinuteHasPassed) {
    addRun(0, 0);
    const std::pair<double, const char*> cases[] = {
        {0, "less than a minute"}, {59.9, "less than a minute"}, {60, "1 minute"},
        {119, "1 minute"},         {120, "2 minutes"},
    };
    auto store = HistoryStore::open();
    for (const auto& [elapsed, ago] : cases) {
        SCOPED_TRACE(elapsed);
        // Moves the clock to exactly `elapsed` seconds after the run's end, whatever the previous
        // case left. 119 seconds still reads 1 minute, so minutes are counted whole.
        calls.advance(elapsed - calls.time);
        EXPECT_EQ(summary().first, std::string("Last successful backup ended ") + ago + " ago.");
        // With no status the menu's first line falls back to the last success's age.
        auto lines = StatusTexts::menuLines(std::nullopt, store->lastSuccessEntry().get(), now());
        ASSERT_TRUE(lines);
        EXPECT_EQ(lines->one, std::string("Last backup: ") + ago + " ago");
    }
}

TEST_F(SummaryTest, MoreFailuresThanFilesDoNotWrap) {
    // Five failures against 2 files must give 0 up to date, not a wrapped count; only the line's
    // start is compared.
    addRun(1, 0, 2, 5);
    EXPECT_EQ(summary().third.substr(0, 24), "0 out of 2 files are up ");
}

TEST_F(SummaryTest, AFailedRunAfterASuccessLinksItsError) {
    // The first line comes from the older success, the second and third from the failed run with
    // code 10. The link fills the error code name into the fixture's format.
    addRun(3, 0, 2);
    addRun(1, 10);
    StatusTexts::Summary s = summary();
    EXPECT_EQ(s.first, "Last successful backup ended 3 days ago.");
    EXPECT_EQ(s.second, "Last backup ended 1 day ago.");
    EXPECT_EQ(s.third, "Backup size exceeds quota");
    EXPECT_EQ(s.thirdLink, "https://errors.example.invalid/error/AccountError3?os=linux");
}

// A run that left sets out says how many and why where the configuration tells it, its code's
// message otherwise; another result keeps its own message.
TEST_F(SummaryTest, ARunThatLeftSetsOutSaysHowMany) {
    const std::string leftOut =
        "3 backup sets were left out: state.db holds 3 more than the 1000 sets that are read";
    // The configuration's explanation replaces the code's generic message only while the last run
    // is the one that left sets out.
    addRun(1, StatusTexts::kSetsLeftOutResult);
    EXPECT_EQ(summary(leftOut).third, leftOut);
    EXPECT_EQ(summary().third, "Backup sets were left out");
    // A later run with code 10 keeps its own message even when an explanation is passed.
    addRun(0, 10);
    EXPECT_EQ(summary(leftOut).third, "Backup size exceeds quota");
}

TEST_F(SummaryTest, ACancelledRunWithoutAnySuccess) {
    // With no success anywhere the header changes, and the first line tells of the cancelled run.
    addRun(1, StatusTexts::kCancelledResult);
    StatusTexts::Summary s = summary();
    EXPECT_EQ(s.header, "No successful backups yet.");
    EXPECT_EQ(s.first, "Last backup was cancelled 1 day ago.");
    EXPECT_EQ(s.third, "Cancelled by user");
}

// The error's text, never its code name alone or beside it.
TEST_F(SummaryTest, ARunThatFoundNoConfigurationSaysSo) {
    // Only the message text is expected, never the code's name.
    addRun(1, static_cast<int32_t>(0xff000000));
    StatusTexts::Summary s = summary();
    EXPECT_EQ(s.third, "Tavi has not been configured");
}

}  // namespace
}  // namespace tavi
