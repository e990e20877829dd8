#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ResourcePaths.h"
#include "foundation/SQLiteValue.h"
#include "runtime/Bytes.h"

namespace tavi {

class BackupFilesystem;
class BackupSet;
class ChurnMachine;
class ConfigurationDatabase;
class SQLiteManifest;
class SQLiteResultSet;
class ScanCache;
class UnreadablePaths;

// What every program shares through state.db: the typed settings (one row per key of
// model/SettingsKeys.h), the account credentials and personal key (stored encrypted under the
// deployment's configuration key), the backup sets and the selection tree; it also opens the
// scan cache and the manifest, builds the servers' base URLs, answers the machine's identity
// and runs the full scan. There is no shared instance: every accessor goes to the database at
// once, so each program sees another's change at its next access. Each thread may use its own
// object or share one (the databases keep a connection per thread); nothing here is locked.
class Configuration {
  public:
    using BackupSets = std::vector<std::shared_ptr<BackupSet>>;

    static constexpr uint32_t kMaxThrottleBitsPerSecond = 1048576;

    // The longest name and scope of a set that are read from state.db, in bytes: group tavi may
    // write the file, and every program reads the sets on every start. The name's bound is above
    // anything the set editor takes (32,767 characters); no path to open is longer than PATH_MAX.
    static constexpr size_t kMaxSetNameLength = 128 * 1024;
    static constexpr size_t kMaxSetScopeLength = 4096;
    // The most sets that are read from state.db, and that save() writes. Far above what a
    // person makes by hand (hundreds), and twice the 500 query sets whose run the benchmark
    // measures: each set costs every run its own query and found list, so the bound keeps what
    // group tavi's rows can make a run cost near what is measured, whatever the table holds.
    static constexpr size_t kMaxBackupSets = 1000;

    // A new object on every call; nullptr (logged) when state.db cannot be opened. Default
    // backup sets are made only in a process whose name lacks "Backup", from the resource file
    // (none: an empty list is saved). Only the first kMaxBackupSets rows of the sets are read,
    // the rest left out (setsLeftOut). No value of a set is read whole past its bound: a set
    // whose name or scope is longer is left out too; one whose query is longer than
    // SpotlightBackupSet::kMaxQueryLength holds only the query's start and refuses to run it.
    static std::unique_ptr<Configuration> configuration(
        std::string_view processName = currentProcessName(),
        const std::optional<std::string>& backupSetsResource = pathForResource("BackupSets",
                                                                               "plist"));
    // The running program's file name.
    static std::string currentProcessName();
    ~Configuration();
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // Writes the selection tree, then every backup set (a set without an id gets one in the
    // table only, above every row there), each in a transaction of its own. The rows that were
    // left out when the sets were loaded stay as they are: only the rows read are replaced. False when either could not be written
    // (logged, that one rolled back); the sets are written even when the tree was not. Raises
    // QVRException "QueryTooLong", writing nothing, when a set's query is longer than
    // SpotlightBackupSet::kMaxQueryLength, and "TooManySets" when there are more than
    // kMaxBackupSets sets.
    bool save();
    BackupSets& backupSets() { return backupSets_; }
    // The rows of the sets that loading left out: past kMaxBackupSets, or with a name or scope
    // longer than it may be.
    struct SetsLeftOut {
        size_t count = 0;
        // Of them, the rows past kMaxBackupSets.
        size_t pastBound = 0;
        // Why, one log line per cause.
        std::vector<std::string> reasons;
        // How many and why, in a sentence: what a run that could not back them up ends with.
        std::string summary() const;
    };
    const SetsLeftOut& setsLeftOut() const { return setsLeftOut_; }
    // Logs setsLeftOut()'s reasons unless the last that this process logged were the same: once
    // per change of what is left out, however often the sets are loaded.
    void logSetsLeftOut() const;
    BackupFilesystem& backupFilesystem() { return *backupFilesystem_; }
    // cache.db, opened on the first call (from any thread): its integrity check reads the
    // whole file, which a configuration made only for settings must not pay. A cache.db
    // recreated on open, removed or replaced since this process opened it, or not filled by a
    // full scan that completed, sets the need-full-scan flag. nullptr when it could not be
    // opened.
    ScanCache* scanCache();
    // cache.db as its path names it now, for a configuration that lives on (the updater's): the
    // file scanCache() answered while the path still names it, else the file there now, opened
    // as scanCache() opens it. What an earlier answer pointed to may be let go: call it only
    // where none is in use, on the one thread that uses this configuration's scan cache.
    ScanCache* currentScanCache();
    // manifest.db, opened on the first call; nullptr when it cannot be opened.
    SQLiteManifest* sqliteManifest();
    // Both files share the open of another object of this process that holds them, and are
    // checked on open only when none does (OpenDatabases).
    struct DatabaseHold {
        std::shared_ptr<ScanCache> scanCache;
        std::shared_ptr<SQLiteManifest> manifest;
    };
    // Opens both files (as scanCache() and sqliteManifest()) and keeps them open for as long
    // as the answer lives, whatever becomes of this object: configurations made meanwhile share
    // them instead of checking the files again. The service holds one from its start.
    DatabaseHold holdDatabases();
    ConfigurationDatabase& configDatabase() { return *configDatabase_; }

    // Typed settings. A default applies only when the key has no row; SQLite failures raise.
    // Any value, read back as text; nothing when the stored value is NULL.
    std::optional<std::string> settingForKey(std::string_view key,
                                             std::optional<std::string> defaultValue = {});
    // A default-constructed value stores NULL.
    void setSetting(const SQLiteValue& value, std::string_view key);
    // True when the integer value is not 0; NULL reads false.
    bool boolSettingForKey(std::string_view key, bool defaultValue = false);
    void setBoolSetting(bool value, std::string_view key);
    // NULL also gives the default.
    int32_t intSettingForKey(std::string_view key, int32_t defaultValue = 0);
    void setIntSetting(int32_t value, std::string_view key);
    int64_t longLongSettingForKey(std::string_view key, int64_t defaultValue = 0);
    void setLongLongSetting(int64_t value, std::string_view key);
    // Seconds since 1970; nothing when NULL.
    std::optional<SQLiteDate> dateSettingForKey(std::string_view key,
                                                std::optional<SQLiteDate> defaultValue = {});
    void setDateSetting(SQLiteDate value, std::string_view key);

    std::optional<std::string> username();
    void setUsername(const std::string& username);
    // The secrets need the deployment's configuration key: without a valid one they raise
    // QVRException "DeploymentError" and nothing is stored. A stored blob that does not decrypt
    // raises "DecryptError". A password that is not UTF-8 reads as nothing.
    std::optional<std::string> password();
    void setPassword(const std::string& password);
    std::optional<Bytes> privateEncryptionKey();
    void setPrivateEncryptionKey(const Bytes& key);

    // The upload limit in bits per second: 1048576 when unset, never above it.
    uint32_t throttleBitsPerSecond();
    void setThrottleBitsPerSecond(uint64_t bitsPerSecond);

    // The site label of the server host names. Only DNS labels are stored or answered: another
    // value is refused (logged, false) and an invalid stored one reads as no site.
    std::optional<std::string> site();
    // Nothing stores NULL (no site).
    bool setSite(const std::optional<std::string>& site);

    bool offeredToUpdateVersion(const std::string& version);
    void setOfferedToUpdateVersion(const std::string& version, bool value);
    int64_t cachedQuota();
    void setCachedQuota(int64_t quota);
    // Opens the scan cache first, so that a recreated one is seen.
    bool needFullScan();
    void setNeedFullScan(bool needed);

    // "https://HOST:443/" of the storage server ("data") and the account service ("client").
    // Raise "DeploymentError" when the deployment settings they need are missing or invalid.
    std::string korvelURL();
    std::string veskURL();
    std::string buildSiteURLWithFlavor(const std::string& flavor);
    std::string rootAdminId();
    std::string codeName();

    // Stored on first use (the first program to store it wins), then the same everywhere.
    std::string machineId();
    std::optional<std::string> machineName();
    // SHA-1 of the machine's serial number / of its MAC address; nothing when unavailable.
    std::optional<std::string> machineSIDHash();
    std::optional<std::string> machineMACHash();

    // Empties the scan cache and fills it from the selection tree and the active sets, marking
    // it filled when the scan completes (ScanCache::filledByFullScan). The
    // need-full-scan flag is cleared as the scan starts and set again when it is cancelled or
    // fails (true only without either), so a loss of events reported during the scan keeps it
    // set. The query sets' queries end with the scan; their found lists stay. Raises
    // QVRException "ScanFailed" with the reason when the scan's thread ended by an exception.
    // A path the scan could not read leaves the scan incomplete; `unreadable`, when given,
    // receives such paths.
    bool performFullScanAndSaveToScanCache(UnreadablePaths* unreadable = nullptr);

  private:
    explicit Configuration(std::unique_ptr<ConfigurationDatabase> database);

    // A text value of a set: at most the limit and one byte of it, and its stored length.
    struct StoredText {
        std::optional<std::string> text;
        size_t length = 0;
    };

    void loadBackupSets();
    // Counts the rows from `firstLeftOut` on, all past kMaxBackupSets, as left out.
    void leaveOutRowsFrom(int64_t firstLeftOut);
    // The set of one row of loadBackupSets()'s query; nullptr when it is left out.
    std::shared_ptr<BackupSet> loadBackupSet(const SQLiteResultSet& row);
    // `type` is SQLite's type name of the value.
    StoredText readSetText(int64_t rowid, const std::string& column, const std::string& type,
                           size_t limit);
    void createDefaultBackupSets(const std::optional<std::string>& resource);
    std::vector<int64_t> writeBackupSets();
    // The id above every row that stays and every set's id.
    int64_t nextFreeSetId();
    SQLiteResultSet selectSetting(std::string_view key);
    std::optional<Bytes> decryptedSetting(std::string_view key);
    void setEncryptedSetting(const Bytes& plain, std::string_view key);
    std::string newMachineIdCandidate(const char*& source);
    bool scanWithMachine(ChurnMachine& machine);
    void openScanCache();
    // False (logged) when the scan cache could not keep the mark.
    static bool markFilled(ScanCache& cache);
    void stopSetQueries();

    std::unique_ptr<ConfigurationDatabase> configDatabase_;
    std::once_flag scanCacheOpened_;
    std::shared_ptr<ScanCache> scanCache_;
    std::unique_ptr<BackupFilesystem> backupFilesystem_;
    BackupSets backupSets_;
    SetsLeftOut setsLeftOut_;
    // The rows the sets were read from, or last written to: those a save replaces.
    std::vector<int64_t> setRows_;
    std::shared_ptr<SQLiteManifest> sqliteManifest_;
};

}  // namespace tavi
