#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/QVRError.h"
#include "model/UnreadablePaths.h"
#include "runtime/Bytes.h"

namespace tavi {

class Configuration;
class KorvelClient;
class RunTemporaryFolder;
class RunToDoList;
class SQLiteManifest;
class ScanCache;
class ScanCacheLock;
class VeskClient;
struct BuildBackupSetTotals;
struct RunAccount;

// One backup run, from the configuration to the last acknowledged batch: the credentials,
// the hold on sleep and shutdown, the scan-cache lock, the full scan or the cache's tidying, the walk of folders the updater
// found, the key of the encryption type, the machine's registration with the account service
// and its site, the storage-server client and the manifest sync, change detection and its
// totals, the prepare and send workers, and the clean-up that ends every path.
//
// Codes: 0xff000000 (no credentials, no usable key, or an account whose encryption type is
// not the key's), 0xff000003 (sets left out, after a run that backed up the rest), -7 (the
// category map cannot be written), -9 (cancelled), the account service's errors, the storage
// client's error of a failed manifest sync, the send worker's result, and -17 when the
// prepare worker could not read the records back. A run that could not read a folder or file
// backs up what it could and then fails, naming the path and the reason; nothing under the
// path is recorded deleted. Such failures, a search cut short and a damaged catalogue carry
// their message alone, which the service records as -17 with the message kept.
// Exceptions pass through (the frame turns them into -17) after the clean-up.
//
// The records go from change detection into the run's to-do list on disk (RunToDoList),
// from which the prepare worker takes them in the run's order.
//
// Threading: made and run on the backup thread. The scan-cache lock is held from the lock
// step to the end of the records (never across the upload) and released on every path; the
// storage-server client is handed to the service while the run has one, so a settings change
// reaches its throttling helper, and taken back before the run returns.
class BackupRun {
  public:
    // What the run needs of the service.
    struct Service {
        ScanCacheLock* cacheLock = nullptr;
        // Object of the run's local notifications.
        const void* sender = nullptr;
        // Receives the run's storage-server client, then nullptr.
        std::function<void(std::shared_ptr<KorvelClient>)> setKorvel;
        // Asks the service thread to reload the watcher's selection, without waiting.
        std::function<void()> reloadWatcher;
        // Holds off sleep and shutdown while the result lives, and cancels the run when they
        // come anyway; nothing (or no function) when power events cannot be watched.
        std::function<std::shared_ptr<void>()> holdPower;
        // Given the run's configuration once its steps are done, to hold its opens of cache.db
        // and manifest.db (the files their paths named during the run) in place of earlier ones.
        std::function<void(Configuration&)> keepDatabases;
    };

    static constexpr int64_t kNoCredentials = 0xff000000;
    // Everything else was backed up, but sets that state.db holds were left out
    // (Configuration::setsLeftOut); the error's message says how many and why.
    static constexpr int64_t kSetsLeftOut = 0xff000003;
    static constexpr int64_t kCancelled = -9;

    explicit BackupRun(Service service);
    ~BackupRun();
    BackupRun(const BackupRun&) = delete;
    BackupRun& operator=(const BackupRun&) = delete;

    // The run; nothing after a successful one.
    std::optional<QVRError> run();

  private:
    std::optional<QVRError> stepsUnderCacheLock();
    std::optional<QVRError> scanOrTidy();
    std::optional<QVRError> walkNewFolders();
    // The first query set whose search the scan left incomplete, as the run's failure.
    std::optional<QVRError> incompleteSetSearch();
    // After a run failed on SQLite: a catalogue damaged in place goes, and the run's failure
    // says so; nothing when the catalogue is whole.
    std::optional<QVRError> damagedCatalogue();
    // The run's failure when the scan or change detection could not read a path.
    std::optional<QVRError> unreadablePaths();
    // The run's failure when loading left sets out (it backs up the rest).
    std::optional<QVRError> setsLeftOut();
    std::optional<QVRError> chooseKey();
    std::optional<QVRError> registerMachine();
    std::optional<QVRError> loadServerConfiguration(VeskClient& vesk);
    std::optional<QVRError> syncManifest();
    std::optional<QVRError> buildRecords();
    void removeLeftoverFolder();
    BuildBackupSetTotals totals();
    // The run's scan cache; raises when cache.db could not be opened.
    ScanCache& scanCache();
    std::optional<QVRError> sendRecords();
    std::shared_ptr<KorvelClient> makeKorvel();
    void holdPower();
    void unlockCache();
    void cleanUp();
    std::optional<QVRError> cancelled();
    bool cancelRequested() const;

    const Service service_;
    std::unique_ptr<Configuration> config_;
    std::shared_ptr<RunAccount> account_;
    Bytes key_;
    std::shared_ptr<KorvelClient> korvel_;
    std::shared_ptr<RunTemporaryFolder> folder_;
    std::shared_ptr<void> powerHold_;
    // The run's records, from change detection to the prepare worker.
    std::shared_ptr<RunToDoList> toDo_;
    // What the scan and change detection could not read; the run backs up the rest.
    UnreadablePaths unreadable_;
    bool holdsCacheLock_ = false;
};

}  // namespace tavi
