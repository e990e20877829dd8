#include "model/Configuration.h"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <mutex>
#include <tuple>

#include "foundation/AppPaths.h"
#include "foundation/ConfigurationDatabase.h"
#include "foundation/DataAdditions.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/HostNames.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/SQLiteBlob.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"
#include "foundation/StringAdditions.h"
#include "foundation/SystemInformation.h"
#include "foundation/TestKillPoint.h"
#include "foundation/ThreadUtilities.h"
#include "model/BackupFilesystem.h"
#include "model/BackupSet.h"
#include "model/BackupSetFactory.h"
#include "model/ChurnMachine.h"
#include "model/ChurnSet.h"
#include "model/OpenDatabases.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"
#include "model/SettingsKeys.h"
#include "model/SpotlightBackupSet.h"
#include "transfer/Encrypter.h"

namespace tavi {

namespace {

// How often a full scan looks whether the churn machine is done; cancellation is seen at once.
constexpr int kChurnPollMs = 50;
constexpr char kStorageFlavor[] = "data";
constexpr char kAccountFlavor[] = "client";
// The service's program name contains it; the applications' names do not.
constexpr char kServiceNameMark[] = "Backup";

void wipe(Bytes& bytes) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// Blowfish under the deployment's configuration key, with padding; raises "DeploymentError"
// without a valid key and "DecryptError" for a blob that does not decrypt.
Bytes cipherWithConfigurationKey(const Bytes& data, bool decrypt) {
    const std::shared_ptr<const DeploymentSettings> deployment = DeploymentSettings::current();
    const std::string& text = deployment->configurationKey();
    Bytes key(text.begin(), text.end());
    const Encrypter encrypter(key);
    wipe(key);
    std::optional<Bytes> result = encrypter.encryptData(data, true, decrypt);
    if (!result) throw QVRException("DecryptError", "The stored secret could not be processed");
    return std::move(*result);
}

std::optional<std::string> hostName() {
    std::array<char, 256> name{};
    if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name.data());
}

// 128 random bits, with the process and the time so that it stays unique should the random
// source fail.
std::string uniqueString() {
    std::array<uint8_t, 16> bytes{};
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno != EINTR) break;
        if (got > 0) filled += static_cast<size_t>(got);
    }
    return hexShaDigest(Bytes(bytes.begin(), bytes.end())) + std::to_string(getpid()) + ":" +
           std::to_string(currentMs());
}

// False as soon as the run is cancelled or the churn thread has ended by itself.
bool waitForChurn(const ChurnMachine& machine) {
    while (!machine.isChurnFinished()) {
        if (machine.threadFailure() || !QVRSleep(kChurnPollMs)) return false;
    }
    return !globalBackupCancelled;
}

// A catalogue that holds part of the selection at best: recovered empty, made afresh where this
// process still holds the file it opened first (removed or replaced by someone else), or never
// filled by a full scan that completed.
bool needsFilling(ScanCache& cache, bool replaced) {
    if (replaced) {
        QVRLogWarning("The scan cache was removed or replaced while open; a full scan fills it");
        return true;
    }
    if (cache.wasRecreated()) return true;
    try {
        return !cache.filledByFullScan();
    } catch (const SQLiteException& e) {
        QVRLogError("Could not read whether a full scan filled the scan cache: %s", e.what());
        return true;
    }
}

}  // namespace

Configuration::Configuration(std::unique_ptr<ConfigurationDatabase> database)
    : configDatabase_(std::move(database)),
      backupFilesystem_(std::make_unique<BackupFilesystem>()) {}

Configuration::~Configuration() = default;

std::string Configuration::currentProcessName() {
    return program_invocation_short_name;
}

std::unique_ptr<Configuration> Configuration::configuration(
    std::string_view processName, const std::optional<std::string>& backupSetsResource) {
    std::unique_ptr<Configuration> configuration;
    std::string file;
    try {
        const std::string folder = applicationSupportDirectory();
        if (folder.empty()) {
            throw QVRException("DatabaseOpenError", "the application-support folder is missing");
        }
        file = folder + "/" + ConfigurationDatabase::kFileName;
        auto database = std::make_unique<ConfigurationDatabase>();
        database->open(file, QVRDatabase::kFileMode);
        database->setup();
        configuration.reset(new Configuration(std::move(database)));
        if (!configuration->backupFilesystem_->populateFromDatabase(
                *configuration->configDatabase_)) {
            QVRLogError("Could not populate backup filesystem from db");
        }
        configuration->loadBackupSets();
        if (configuration->backupSets_.empty() &&
            processName.find(kServiceNameMark) == std::string_view::npos) {
            configuration->createDefaultBackupSets(backupSetsResource);
        }
    } catch (const QVRException& e) {
        QVRLogError("Failed to open database: %s", e.what());
        if (!file.empty()) QVRDatabase::checkAgainAtNextOpen(file);
        return nullptr;
    }
    return configuration;
}

ScanCache* Configuration::scanCache() {
    std::call_once(scanCacheOpened_, [this] { openScanCache(); });
    return scanCache_.get();
}

ScanCache* Configuration::currentScanCache() {
    // Done once here, so that a later scanCache() keeps what this call found.
    std::call_once(scanCacheOpened_, [] {});
    openScanCache();
    return scanCache_.get();
}

// Shares the file this configuration holds while its path still names it (OpenDatabases), so
// it is opened and checked again only when it was removed or replaced.
void Configuration::openScanCache() {
    const std::optional<std::string> path = ScanCache::defaultPath();
    if (!path) return;
    OpenDatabases::Opened<ScanCache> opened = OpenDatabases::scanCache(*path);
    scanCache_ = std::move(opened.database);
    // The open that checked the file answers for it; a shared one did already.
    if (opened.openedNow && scanCache_ && needsFilling(*scanCache_, opened.replaced)) {
        setNeedFullScan(true);
    }
}

// Reads the sets in one transaction, so that no write between the reads of a row mixes two
// versions of it.
void Configuration::loadBackupSets() {
    SQLiteTransaction snapshot(*configDatabase_);
    // One row past the bound tells whether any is left out, however many the table holds.
    SQLiteResultSet rows = configDatabase_->executeQuery(
        "SELECT rowid, id, active, typeof(name), typeof(query), typeof(scope) FROM sets "
        "ORDER BY rowid LIMIT ?",
        {SQLiteValue(static_cast<int64_t>(kMaxBackupSets) + 1)});
    for (size_t read = 0; rows.nextRow(); ++read) {
        if (read == kMaxBackupSets) {
            leaveOutRowsFrom(rows.longLongForIndex(0));
        } else if (std::shared_ptr<BackupSet> set = loadBackupSet(rows)) {
            backupSets_.push_back(std::move(set));
            setRows_.push_back(rows.longLongForIndex(0));
        }
    }
    rows.finalize();
    snapshot.commit();
}

void Configuration::leaveOutRowsFrom(int64_t firstLeftOut) {
    SQLiteResultSet counted = configDatabase_->executeQuery(
        "SELECT count(*) FROM sets WHERE rowid >= ?", {SQLiteValue(firstLeftOut)});
    if (counted.nextRow()) setsLeftOut_.pastBound = static_cast<size_t>(counted.longLongForIndex(0));
    setsLeftOut_.count += setsLeftOut_.pastBound;
    setsLeftOut_.reasons.insert(
        setsLeftOut_.reasons.begin(),
        "Leaving out the backup sets from row " + std::to_string(firstLeftOut) +
            " on: state.db holds more than the " + std::to_string(kMaxBackupSets) +
            " sets that are read");
}

std::string Configuration::SetsLeftOut::summary() const {
    if (count == 0) return "";
    std::vector<std::string> causes;
    if (pastBound != 0) {
        causes.push_back("state.db holds " + std::to_string(pastBound) + " more than the " +
                         std::to_string(kMaxBackupSets) + " sets that are read");
    }
    if (const size_t tooLong = count - pastBound; tooLong != 0) {
        causes.push_back(std::to_string(tooLong) + (tooLong == 1 ? " set has" : " sets have") +
                         " a name or scope longer than a set may hold");
    }
    std::string text = std::to_string(count) + (count == 1 ? " backup set was" : " backup sets were") +
                       " left out: " + causes.front();
    if (causes.size() > 1) text += ", and " + causes.back();
    return text;
}

void Configuration::logSetsLeftOut() const {
    // Every call and every run loads the sets: what is left out is told of once per change.
    static std::mutex mutex;
    static std::vector<std::string> logged;
    std::lock_guard lock(mutex);
    if (logged == setsLeftOut_.reasons) return;
    logged = setsLeftOut_.reasons;
    for (const std::string& reason : logged) QVRLogError("%s", reason.c_str());
}

std::shared_ptr<BackupSet> Configuration::loadBackupSet(const SQLiteResultSet& row) {
    const int64_t rowid = row.longLongForIndex(0);
    const int32_t ident = row.intForIndex(1);
    const StoredText name =
        readSetText(rowid, "name", row.stringForIndex(3).value_or(""), kMaxSetNameLength);
    const StoredText scope =
        readSetText(rowid, "scope", row.stringForIndex(5).value_or(""), kMaxSetScopeLength);
    for (const auto& [text, what, limit] : {std::tuple{&name, "name", kMaxSetNameLength},
                                            std::tuple{&scope, "scope", kMaxSetScopeLength}}) {
        if (text->length > limit) {
            ++setsLeftOut_.count;
            setsLeftOut_.reasons.push_back(
                "Leaving out backup set " + std::to_string(ident) + ": its " + what + " is " +
                std::to_string(text->length) + " bytes long, more than the " +
                std::to_string(limit) + " bytes it may hold");
            return nullptr;
        }
    }
    StoredText query = readSetText(rowid, "query", row.stringForIndex(4).value_or(""),
                                   SpotlightBackupSet::kMaxQueryLength);
    std::vector<std::string> scopes;
    if (scope.text) scopes.push_back(*scope.text);
    std::shared_ptr<BackupSet> set = makeBackupSet(ident, name.text.value_or(""), query.text,
                                                   std::move(scopes), row.boolForIndex(2));
    if (query.length > SpotlightBackupSet::kMaxQueryLength) {
        static_cast<SpotlightBackupSet&>(*set).setQueryHead(std::move(*query.text), query.length);
    }
    return set;
}

// Text and blobs are measured in place first; a value over the limit is read only up to it.
Configuration::StoredText Configuration::readSetText(int64_t rowid, const std::string& column,
                                                     const std::string& type, size_t limit) {
    if (type == "null") return {};
    if (type == "text" || type == "blob") {
        const SQLiteBlob blob(*configDatabase_, "sets", column, rowid);
        if (blob.size() > limit) return {blob.head(limit + 1), blob.size()};
    }
    SQLiteResultSet value = configDatabase_->executeQuery(
        "SELECT " + column + " FROM sets WHERE rowid = ?", {SQLiteValue(rowid)});
    if (!value.nextRow()) return {};
    std::optional<std::string> text = value.stringForIndex(0);
    return {text, text ? text->size() : 0};
}

void Configuration::createDefaultBackupSets(const std::optional<std::string>& resource) {
    if (resource) {
        QVRLog("Creating default backup sets");
        if (auto sets = backupSetsFromResourceFile(*resource)) backupSets_ = std::move(*sets);
    }
    save();
}

bool Configuration::save() {
    if (backupSets_.size() > kMaxBackupSets) {
        throw QVRException("TooManySets", "there are " + std::to_string(backupSets_.size()) +
                                              " backup sets, more than the " +
                                              std::to_string(kMaxBackupSets) + " Tavi keeps");
    }
    for (const auto& set : backupSets_) {
        const auto* querySet = dynamic_cast<const SpotlightBackupSet*>(set.get());
        const std::string problem =
            querySet ? SpotlightBackupSet::queryLengthProblem(querySet->queryLength()) : "";
        if (!problem.empty()) {
            throw QVRException("QueryTooLong", "the query of the set \"" + set->name() +
                                                   "\" cannot be saved: " + problem);
        }
    }
    // The tree logs its own failure; the sets are written all the same, but the save has failed.
    const bool treeWritten = backupFilesystem_->writeToDatabase(*configDatabase_);
    try {
        SQLiteTransaction transaction(*configDatabase_);
        std::vector<int64_t> written = writeBackupSets();
        transaction.commit();
        setRows_ = std::move(written);
        return treeWritten;
    } catch (const SQLiteException& e) {
        QVRLogError("Error writing sets to database: %s", e.what());
        return false;
    }
}

// A set made since the list was loaded (negative ident) is written under the next free id; the
// object keeps its ident, so saving the same list again gives it the same id. Only the rows the
// list was read from (or last written to) are replaced: a row left out was never shown, and no
// save may take it away. Answers the rows written.
std::vector<int64_t> Configuration::writeBackupSets() {
    SQLiteStatement remove = configDatabase_->prepareStatement("DELETE FROM sets WHERE rowid = ?");
    for (const int64_t row : setRows_) {
        remove.bindObjects({row});
        remove.executeUpdate();
    }
    remove.finalize();
    SQLiteStatement insert = configDatabase_->prepareStatement(
        "INSERT OR REPLACE INTO sets (id, name, query, scope, active) VALUES (?, ?, ?, ?, ?)");
    int64_t nextId = nextFreeSetId();
    std::vector<int64_t> written;
    for (const auto& set : backupSets_) {
        const int64_t id = set->ident() >= 0 ? set->ident() : nextId++;
        const std::optional<std::string> query = queryOfBackupSet(*set);
        const std::vector<std::string>& scopes = set->searchScopes();
        insert.bindObjects({id, set->name(), query ? SQLiteValue(*query) : SQLiteValue(),
                            scopes.empty() ? SQLiteValue() : SQLiteValue(scopes.front()),
                            set->isActive()});
        insert.executeUpdate();
        written.push_back(id);
    }
    insert.finalize();
    return written;
}

// Ids stay within a set's 32-bit ident: a row left out above that range is not counted.
int64_t Configuration::nextFreeSetId() {
    constexpr int64_t kLargestIdent = std::numeric_limits<int32_t>::max();
    int64_t nextId = 1;
    for (const auto& set : backupSets_) {
        if (set->ident() >= 0) nextId = std::max<int64_t>(nextId, int64_t{set->ident()} + 1);
    }
    SQLiteResultSet kept = configDatabase_->executeQuery(
        "SELECT max(id) FROM sets WHERE id < ?", {SQLiteValue(kLargestIdent)});
    if (kept.nextRow() && !kept.indexIsNull(0)) {
        nextId = std::max(nextId, kept.longLongForIndex(0) + 1);
    }
    return nextId;
}

SQLiteManifest* Configuration::sqliteManifest() {
    if (!sqliteManifest_) {
        if (const std::optional<std::string> path = SQLiteManifest::defaultPath()) {
            sqliteManifest_ = OpenDatabases::manifest(*path).database;
        }
    }
    return sqliteManifest_.get();
}

Configuration::DatabaseHold Configuration::holdDatabases() {
    scanCache();
    sqliteManifest();
    return {scanCache_, sqliteManifest_};
}

SQLiteResultSet Configuration::selectSetting(std::string_view key) {
    return configDatabase_->executeQuery("SELECT value FROM settings WHERE key = ?",
                                         {SQLiteValue(key)});
}

std::optional<std::string> Configuration::settingForKey(std::string_view key,
                                                        std::optional<std::string> defaultValue) {
    SQLiteResultSet row = selectSetting(key);
    if (!row.nextRow()) return defaultValue;
    return row.stringForIndex(0);
}

void Configuration::setSetting(const SQLiteValue& value, std::string_view key) {
    configDatabase_->executeUpdate("INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
                                   {SQLiteValue(key), value});
}

bool Configuration::boolSettingForKey(std::string_view key, bool defaultValue) {
    SQLiteResultSet row = selectSetting(key);
    if (!row.nextRow()) return defaultValue;
    return row.boolForIndex(0);
}

void Configuration::setBoolSetting(bool value, std::string_view key) {
    setSetting(SQLiteValue(value), key);
}

int32_t Configuration::intSettingForKey(std::string_view key, int32_t defaultValue) {
    SQLiteResultSet row = selectSetting(key);
    if (!row.nextRow()) return defaultValue;
    return row.intForIndex(0, defaultValue);
}

void Configuration::setIntSetting(int32_t value, std::string_view key) {
    setSetting(SQLiteValue(value), key);
}

int64_t Configuration::longLongSettingForKey(std::string_view key, int64_t defaultValue) {
    SQLiteResultSet row = selectSetting(key);
    if (!row.nextRow()) return defaultValue;
    return row.longLongForIndex(0, defaultValue);
}

void Configuration::setLongLongSetting(int64_t value, std::string_view key) {
    setSetting(SQLiteValue(value), key);
}

std::optional<SQLiteDate> Configuration::dateSettingForKey(std::string_view key,
                                                           std::optional<SQLiteDate> defaultValue) {
    SQLiteResultSet row = selectSetting(key);
    if (!row.nextRow()) return defaultValue;
    return row.dateForIndex(0);
}

void Configuration::setDateSetting(SQLiteDate value, std::string_view key) {
    setSetting(SQLiteValue(value), key);
}

std::optional<std::string> Configuration::username() {
    return settingForKey(QVRUsernameKey);
}

void Configuration::setUsername(const std::string& username) {
    setSetting(SQLiteValue(username), QVRUsernameKey);
}

std::optional<Bytes> Configuration::decryptedSetting(std::string_view key) {
    std::optional<Bytes> blob;
    {
        SQLiteResultSet row = selectSetting(key);
        if (row.nextRow()) blob = row.dataForIndex(0);
    }
    if (!blob) return std::nullopt;
    return cipherWithConfigurationKey(*blob, true);
}

void Configuration::setEncryptedSetting(const Bytes& plain, std::string_view key) {
    setSetting(SQLiteValue(cipherWithConfigurationKey(plain, false)), key);
}

std::optional<std::string> Configuration::password() {
    std::optional<Bytes> plain = decryptedSetting(QVRPasswordKey);
    if (!plain) return std::nullopt;
    std::optional<std::string> password = stringWithUTF8Data(*plain);
    wipe(*plain);
    return password;
}

void Configuration::setPassword(const std::string& password) {
    Bytes plain(password.begin(), password.end());
    try {
        setEncryptedSetting(plain, QVRPasswordKey);
    } catch (...) {
        wipe(plain);
        throw;
    }
    wipe(plain);
}

std::optional<Bytes> Configuration::privateEncryptionKey() {
    return decryptedSetting(QVRPrivateKeyKey);
}

void Configuration::setPrivateEncryptionKey(const Bytes& key) {
    setEncryptedSetting(key, QVRPrivateKeyKey);
}

// A row holding NULL reads as 0, as any text without digits does.
uint32_t Configuration::throttleBitsPerSecond() {
    const std::optional<std::string> text =
        settingForKey(QVRBandwidthThrottlebpsKey, std::to_string(kMaxThrottleBitsPerSecond));
    if (!text) return 0;
    return std::min(unsignedLongValue(*text), kMaxThrottleBitsPerSecond);
}

void Configuration::setThrottleBitsPerSecond(uint64_t bitsPerSecond) {
    setLongLongSetting(
        static_cast<int64_t>(std::min<uint64_t>(bitsPerSecond, kMaxThrottleBitsPerSecond)),
        QVRBandwidthThrottlebpsKey);
}

std::optional<std::string> Configuration::site() {
    std::optional<std::string> site = settingForKey(QVRSiteNameKey);
    if (site && !isDnsLabel(*site)) {
        QVRLogError("Ignoring the stored site name: it is not a DNS label");
        return std::nullopt;
    }
    return site;
}

bool Configuration::setSite(const std::optional<std::string>& site) {
    if (site && !isDnsLabel(*site)) {
        QVRLogError("Refusing a site name that is not a DNS label");
        return false;
    }
    setSetting(site ? SQLiteValue(*site) : SQLiteValue(), QVRSiteNameKey);
    return true;
}

bool Configuration::offeredToUpdateVersion(const std::string& version) {
    return boolSettingForKey(QVROfferedToInstallVersionKey + version, false);
}

void Configuration::setOfferedToUpdateVersion(const std::string& version, bool value) {
    setBoolSetting(value, QVROfferedToInstallVersionKey + version);
}

int64_t Configuration::cachedQuota() {
    return longLongValue(settingForKey(QVRCachedQuotaKey).value_or(""));
}

void Configuration::setCachedQuota(int64_t quota) {
    QVRLog("Account quota: %lld KB", static_cast<long long>(quota >> 10));
    setSetting(SQLiteValue(std::to_string(quota)), QVRCachedQuotaKey);
}

// Other programs store the flag as the integer 1; both forms read the same.
bool Configuration::needFullScan() {
    scanCache();
    const std::optional<std::string> text = settingForKey(QVRNeedFullScanKey, "1");
    return text && longLongValue(*text) == 1;
}

void Configuration::setNeedFullScan(bool needed) {
    setSetting(SQLiteValue(needed ? "1" : "0"), QVRNeedFullScanKey);
}

std::string Configuration::korvelURL() {
    return buildSiteURLWithFlavor(kStorageFlavor);
}

std::string Configuration::veskURL() {
    return buildSiteURLWithFlavor(kAccountFlavor);
}

std::string Configuration::rootAdminId() {
    return DeploymentSettings::current()->rootAdminNumber();
}

std::string Configuration::codeName() {
    return DeploymentSettings::current()->productCodeName();
}

std::string Configuration::buildSiteURLWithFlavor(const std::string& flavor) {
    const std::shared_ptr<const DeploymentSettings> deployment = DeploymentSettings::current();
    std::string host =
        "r" + deployment->rootAdminNumber() + "." + deployment->productCodeName() + "." + flavor;
    if (std::optional<std::string> label = site()) host += "." + *label;
    return "https://" + host + "." + deployment->domain() + ":443/";
}

std::string Configuration::machineId() {
    std::optional<std::string> stored = settingForKey(QVRMachineIdKey);
    if (stored && !stored->empty()) return *stored;
    QVRLog("Creating new machine ID");
    const char* source = nullptr;
    const std::string candidate = newMachineIdCandidate(source);
    // Programs started together may all get here: the first id stored wins and every program
    // reads that one back.
    const int insertedRows = configDatabase_->executeUpdate(
        "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value WHERE value IS NULL OR value = ''",
        {SQLiteValue(QVRMachineIdKey), SQLiteValue(candidate)});
    if (insertedRows > 0) QVRLog("Used %s to create machine ID: %s", source, candidate.c_str());
    return settingForKey(QVRMachineIdKey).value_or(candidate);
}

std::string Configuration::newMachineIdCandidate(const char*& source) {
    if (std::optional<std::string> hash = machineSIDHash()) {
        source = "serial number";
        return *hash;
    }
    if (std::optional<std::string> hash = machineMACHash()) {
        source = "MAC address";
        return *hash;
    }
    if (std::optional<std::string> name = hostName()) {
        source = "hostname";
        return shaHashUTF8(*name);
    }
    source = "random number";
    return shaHashUTF8(uniqueString());
}

std::optional<std::string> Configuration::machineName() {
    return hostName();
}

std::optional<std::string> Configuration::machineSIDHash() {
    std::string serial;
    const int result = GetHardwareSerialNumber(serial);
    if (result != 0) {
        QVRLogWarning("Failed to get hardware serial number: %d", result);
        return std::nullopt;
    }
    return shaHashUTF8(serial);
}

std::optional<std::string> Configuration::machineMACHash() {
    std::array<uint8_t, 6> address{};
    const int result = GetPrimaryMACAddress(address);
    if (result != 0) {
        QVRLogWarning("Failed to get primary MAC address: %d", result);
        return std::nullopt;
    }
    return hexShaDigest(Bytes(address.begin(), address.end()));
}

// The flag is cleared before the scan, not after it: a loss of events reported while the scan
// runs (the scan-cache updater sets the flag) may concern what the scan has already passed, and
// must still ask for the next one.
bool Configuration::performFullScanAndSaveToScanCache(UnreadablePaths* unreadable) {
    // Opened before the flag is cleared: a cache recreated on open sets it.
    ScanCache* cache = scanCache();
    setNeedFullScan(false);
    // A cache that could not be opened or emptied has said so itself.
    if (!cache || !cache->clear()) {
        setNeedFullScan(true);
        return false;
    }
    TestKillPoint::reach("scan-cache-cleared");
    ChurnMachine machine;
    machine.addInclusionsToScanCache(cache);
    const bool finished = scanWithMachine(machine);
    machine.stop();
    stopSetQueries();
    if (const std::optional<std::string> failure = machine.threadFailure()) {
        setNeedFullScan(true);
        throw QVRException("ScanFailed", "the full scan's thread ended: " + *failure);
    }
    if (finished && machine.failureCount() > 0) {
        QVRLogError("Full scan incomplete: %lld failures while scanning",
                    static_cast<long long>(machine.failureCount()));
    }
    // What could not be read is no deletion: without the mark no run records one, and the next
    // run scans again.
    const UnreadablePaths couldNotRead = machine.unreadable();
    if (unreadable) unreadable->add(couldNotRead);
    if (!finished || machine.failureCount() > 0 || !couldNotRead.empty() || !markFilled(*cache)) {
        setNeedFullScan(true);
        return false;
    }
    return true;
}

bool Configuration::markFilled(ScanCache& cache) {
    try {
        cache.markFilledByFullScan();
        return true;
    } catch (const SQLiteException& e) {
        QVRLogError("Could not record that the full scan filled the scan cache: %s", e.what());
        return false;
    }
}

// The queries were started on the churn thread, which is gone: their live updates would pile up
// undelivered, and their crawlers and watches would run for nothing.
void Configuration::stopSetQueries() {
    for (const auto& set : backupSets_) {
        if (auto* querySet = dynamic_cast<SpotlightBackupSet*>(set.get())) querySet->stopQuery();
    }
}

bool Configuration::scanWithMachine(ChurnMachine& machine) {
    QVRLog("Starting filesystem churn");
    const PathNode::Ptr tree = backupFilesystem_->generatePathNodeTree();
    machine.churnForNode(*tree);
    QVRLog("Waiting for filesystem churn to end");
    if (!waitForChurn(machine)) return false;
    QVRLog("Starting backup set churn");
    for (const auto& set : backupSets_) {
        if (!set->isActive()) continue;
        auto operation = std::make_shared<ChurnSet>(ChurnOperation::kTypeAdd, set);
        set->setChurning(true);
        machine.addProcessOperation(operation);
    }
    if (globalBackupCancelled) return false;
    QVRLog("Waiting for backup set churn to end");
    return waitForChurn(machine);
}

}  // namespace tavi
