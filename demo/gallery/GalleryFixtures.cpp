/*
 * Builds the gallery's sample history and settings, each only when absent. addRun replays one
 * backup the way its threads would report it: it starts a HistoryEntry observing, posts the
 * set-built and per-file notifications, then stops it with the run's result into the store. It
 * then rewrites the dates of the newest row so each run appears the given hours in the past.
 * writeHistory and writeSettings each check for their own earlier output, so writeIfMissing can
 * run on every start.
 */
#include "GalleryFixtures.h"

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/AppPaths.h"
#include "foundation/QVRError.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "model/SettingsKeys.h"

namespace tavi {

namespace {

constexpr char kHash[] = "00112233445566778899aabbccddeeff01234567";

// One file of a sample run: its path, size in bytes, prepare and send durations, and outcome
// flags. sendFailed defaults to false, so most initializers give only five values.
struct SampleFile {
    const char* path;
    int64_t size;
    double prepare, send;
    bool alreadyOnServer;
    bool sendFailed = false;
};

// One run as its threads report it, then moved to the given hours before now.
void addRun(HistoryStore& store, double hoursAgo, double minutes, int result,
            std::initializer_list<SampleFile> files) {
    // The entry observes from here until stopObservingCurrentBackupWithError, so every
    // notification posted in between belongs to this run.
    HistoryEntry entry;
    entry.startObservingCurrentBackup();
    int64_t total = 0;
    for (const SampleFile& file : files) total += file.size;
    // The first two counts are offsets plus this run's own file count and bytes; the later fields
    // all carry the run's summed size.
    postBuildBackupSetFinished({static_cast<int64_t>(12480 + files.size()), 7340032000 + total,
                                static_cast<uint64_t>(total), files.size(),
                                static_cast<uint64_t>(total)});
    for (const SampleFile& file : files) {
        auto record = std::make_shared<PreparedFile>();
        record->filename = file.path;
        record->patchInfo = PatchInfo::patchInfoWithHashString(0, 1700000000, 0, file.size, -1,
                                                               file.size, 0, kHash);
        // The record's durations and outcome are set after the post, on the same shared record.
        postRecordNotification(QVRBackupPrepareFileStartedNotification, record);
        record->prepareDuration = file.prepare;
        // Outcomes are checked in order: a failed send wins over already-on-server, and a file
        // with neither and a send of 0 gets no send duration.
        if (file.sendFailed) {
            record->sendFileFailed = true;
        } else if (file.alreadyOnServer) {
            record->korvelAlreadyHas = true;
        } else if (file.send > 0) {
            record->sendDuration = file.send;
        }
    }
    QVRError error = QVRError::errorForCode(result);
    // A zero result stores the run with no error; any other code is passed as an error.
    entry.stopObservingCurrentBackupWithError(result ? &error : nullptr, &store);
    auto now = std::chrono::system_clock::now();
    // End time in epoch seconds, hoursAgo hours before now; the start is minutes earlier, so 6.5
    // minutes puts the start 390 seconds before the end.
    int64_t end = std::chrono::duration_cast<std::chrono::seconds>(
                      (now - std::chrono::duration<double, std::ratio<3600>>(hoursAgo))
                          .time_since_epoch())
                      .count();
    // Targets the row just written, which is the highest id.
    store.db().executeUpdate(
        "UPDATE backups SET start_date = ?, end_date = ? WHERE id = (SELECT max(id) FROM backups)",
        {end - static_cast<int64_t>(minutes * 60), end});
}

void writeHistory() {
    auto store = HistoryStore::open();
    // An existing history, even a single run, leaves the store untouched, so runs are never added
    // twice.
    if (!store || store->count() > 0) return;
    addRun(*store, 170, 42, 0,
           {{"/home/ann/Pictures/2026/harbour.jpg", 4812331, 0.8, 31.2, false},
            {"/home/ann/Pictures/2026/lighthouse.jpg", 5230112, 0.9, 33.9, false}});
    addRun(*store, 98, 3, 0, {{"/home/ann/Documents/budget.ods", 48211, 0.1, 0.6, false}});
    // The only run with a nonzero result, and its one file's send fails.
    addRun(*store, 50, 0.5, 10,
           {{"/home/ann/Videos/holiday-2026.mkv", 1811939328, 41.0, 0, false, true}});
    addRun(*store, 26, 12, 0,
           {{"/home/ann/Documents/thesis/chapter-3.odt", 912004, 0.4, 6.2, false},
            {"/home/ann/Documents/thesis/figures.zip", 23011844, 3.1, 151.0, false}});
    addRun(*store, 2, 6.5, 0,
           {{"/home/ann/Documents/letters/landlord.txt", 3120, 0.02, 0.1, false},
            {"/home/ann/Music/live/encore.flac", 31455210, 4.6, 0, true},
            {"/home/ann/Documents/notes.md", 18022, 0.03, 0.4, false},
            {"/home/ann/Desktop/itinerary.pdf", 402114, 0.2, 2.9, false}});
}

void writeSettings() {
    auto config = Configuration::configuration("tavi-gallery");
    // The daily/weekly key, which this function itself sets, marks the settings as written; once
    // it holds any value nothing here runs again.
    if (!config || config->settingForKey(QVRSchedulingDailyWeeklyKey)) return;
    config->setBoolSetting(true, QVRShowHiddenFilesKey);
    config->setBoolSetting(true, QVRSchedulingAutomaticKey);
    config->setBoolSetting(true, QVRSchedulingDailyWeeklyKey);
    config->setIntSetting(5, QVRSchedulingDailyWeekdayKey);
    config->setIntSetting(2, QVRSchedulingDailyIntervalKey);
    config->setDateSetting(SQLiteDate(std::chrono::seconds(946695600)), QVRSchedulingDailyTimeKey);
    // 256000 bits per second is 32000 bytes per second.
    config->setThrottleBitsPerSecond(256000);
    config->setIntSetting(0, QVRBandwidthThrottleAlwaysKey);
}

}  // namespace

void GalleryFixtures::writeIfMissing() {
    writeHistory();
    writeSettings();
}

}  // namespace tavi
