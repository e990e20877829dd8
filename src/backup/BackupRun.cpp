#include "backup/BackupRun.h"

#include "backup/BandwidthSettings.h"
#include "backup/ChangeDetection.h"
#include "backup/PrepareFilesThread.h"
#include "backup/PreparedFileQueue.h"
#include "backup/RunAccount.h"
#include "backup/RunTemporaryFolder.h"
#include "backup/RunToDoList.h"
#include "backup/ScanCacheLock.h"
#include "backup/SendFilesThread.h"
#include "backup/TemporaryFolderCheck.h"
#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"
#include "foundation/StringAdditions.h"
#include "foundation/TestKillPoint.h"
#include "foundation/ThreadUtilities.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/ManifestSync.h"
#include "model/PreparedFile.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"
#include "model/SettingsKeys.h"
#include "model/SpotlightBackupSet.h"
#include "transfer/KorvelClient.h"
#include "transfer/RDiffSignature.h"
#include "transfer/VeskClient.h"

namespace tavi {

namespace {

constexpr int32_t kGenericKeyType = 0;
constexpr int32_t kPersonalKeyType = 1;
constexpr int32_t kTypeNotSet = -1;

std::optional<QVRError> errorFor(int64_t code) {
    return QVRError::errorForCode(code);
}

void logAccountError(const char* what, const QVRError& error) {
    QVRLog("%s: %s (%x)", what, error.message().c_str(), static_cast<uint32_t>(error.code()));
}

}  // namespace

BackupRun::BackupRun(Service service) : service_(std::move(service)) {}

BackupRun::~BackupRun() = default;

bool BackupRun::cancelRequested() const {
    return globalBackupCancelled;
}

std::optional<QVRError> BackupRun::cancelled() {
    QVRLog("Cancelled");
    return errorFor(kCancelled);
}

std::optional<QVRError> BackupRun::run() {
    postBackupNotification(QVRBackupLoadConfigurationStartedNotification, service_.sender);
    config_ = Configuration::configuration();
    if (!config_) throw QVRException("ConfigurationError", "The configuration cannot be opened");
    if (cancelRequested()) {
        auto error = cancelled();
        QVRLog("Cleaning up, finishing");
        return error;
    }
    auto username = config_->username();
    auto password = config_->password();
    if (!username || !password) return errorFor(kNoCredentials);
    QVRLog("User ID is %s", username->c_str());
    config_->logSetsLeftOut();
    account_ = std::make_shared<RunAccount>();
    account_->username = *username;
    account_->password = *password;

    std::optional<QVRError> error;
    try {
        holdPower();
        error = stepsUnderCacheLock();
        if (!error) error = setsLeftOut();
        if (service_.keepDatabases) service_.keepDatabases(*config_);
    } catch (const SQLiteException&) {
        // Looked at under the cache lock, which the clean-up lets go.
        error = damagedCatalogue();
        cleanUp();
        if (!error) throw;
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
    return error;
}

ScanCache& BackupRun::scanCache() {
    ScanCache* cache = config_->scanCache();
    // The configuration has logged why cache.db could not be opened.
    if (!cache) throw QVRException("ScanCacheError", "The scan cache cannot be opened");
    return *cache;
}

std::optional<QVRError> BackupRun::stepsUnderCacheLock() {
    QVRLog("Locking cache...");
    if (!service_.cacheLock->lockUnlessStopped([this] { return !cancelRequested(); }))
        return cancelled();
    holdsCacheLock_ = true;
    QVRLog("Locked cache");
    applyTemporaryFolderSetting(*config_);
    for (auto step : {&BackupRun::scanOrTidy, &BackupRun::walkNewFolders, &BackupRun::chooseKey,
                      &BackupRun::registerMachine, &BackupRun::syncManifest,
                      &BackupRun::buildRecords, &BackupRun::sendRecords}) {
        if (auto error = (this->*step)()) return error;
    }
    return unreadablePaths();
}

std::optional<QVRError> BackupRun::scanOrTidy() {
    if (config_->needFullScan()) {
        QVRLog("Starting full scan");
        postBackupNotification(QVRBackupScanStartedNotification, service_.sender);
        bool completed = config_->performFullScanAndSaveToScanCache(&unreadable_);
        postBackupNotification(QVRBackupScanFinishedNotification, service_.sender);
        QVRLog("Full scan was %s", completed ? "completed" : "not completed");
    } else if (ScanCache* cache = config_->scanCache()) {
        cache->cleanup();
    }
    if (cancelRequested()) return cancelled();
    return incompleteSetSearch();
}

// Folders the updater catalogued (a folder made or moved into the selection) are walked by
// a scan of the selection, which keeps its exclusions and gives each file to the set that
// claims it; a scan that does not complete leaves the full-scan flag for the next run.
std::optional<QVRError> BackupRun::walkNewFolders() {
    QVRLog("Checking for folders in the scan cache");
    ScanCache* cache = config_->scanCache();
    if (!cache || cache->folders(1).empty()) return std::nullopt;
    QVRLog("Starting full scan");
    bool completed = config_->performFullScanAndSaveToScanCache(&unreadable_);
    QVRLog("Full scan was %s", completed ? "completed" : "not completed");
    if (cancelRequested()) return cancelled();
    return incompleteSetSearch();
}

// Such a set would have only part of its files backed up while the run said it succeeded. The
// next run scans again, and succeeds once the descriptors or memory are there.
std::optional<QVRError> BackupRun::incompleteSetSearch() {
    for (const auto& set : config_->backupSets()) {
        const auto* querySet = dynamic_cast<const SpotlightBackupSet*>(set.get());
        const std::string reason = querySet ? querySet->failureReason() : "";
        if (reason.empty()) continue;
        config_->setNeedFullScan(true);
        const std::string message = "The search of backup set " +
                                    stringByEscapingControlCharacters(set->name()) +
                                    " is incomplete: " + reason;
        QVRLogError("%s", message.c_str());
        return QVRError::errorWithMessage(message);
    }
    return std::nullopt;
}

// A catalogue damaged where it lies (truncated, overwritten) is the same file to this process,
// which would meet the damage at every run until a restart: it goes as a removed one does, and
// the next run makes it afresh and fills it by a full scan.
std::optional<QVRError> BackupRun::damagedCatalogue() {
    ScanCache* cache = config_->scanCache();
    std::optional<std::string> damage;
    try {
        if (cache) damage = cache->damage();
    } catch (const SQLiteException& e) {
        QVRLogWarning("Could not check the scan cache: %s", e.what());
    }
    if (!damage) return std::nullopt;
    const bool removed = cache->removeFile();
    config_->setNeedFullScan(true);
    const std::string message =
        "The scan cache " + stringByEscapingControlCharacters(cache->dbPath()) + " is damaged (" +
        *damage + (removed ? "); it is made afresh and filled by a full scan at the next run"
                           : ") and could not be removed");
    QVRLogError("%s", message.c_str());
    return QVRError::errorWithMessage(message);
}

// The scan left the full-scan flag set; change detection left the rows dirty: the next run
// looks again.
std::optional<QVRError> BackupRun::unreadablePaths() {
    if (unreadable_.empty()) return std::nullopt;
    const std::string message = unreadable_.message();
    QVRLogError("%s", message.c_str());
    return QVRError::errorWithMessage(message);
}

// The sets that loading left out are not backed up, though the rest are: the run says how many.
std::optional<QVRError> BackupRun::setsLeftOut() {
    const std::string message = config_->setsLeftOut().summary();
    if (message.empty()) return std::nullopt;
    QVRLogError("%s", message.c_str());
    return QVRError::errorForCode(
        kSetsLeftOut, {{QVRErrorMessageKey, message}, {QVRLocalizedDescriptionKey, message}});
}

std::optional<QVRError> BackupRun::chooseKey() {
    if (config_->boolSettingForKey(QVRReloadWatcherConfigKey, false)) {
        QVRLog("Reloading filesystem watcher");
        if (service_.reloadWatcher) service_.reloadWatcher();
    }
    if (cancelRequested()) return cancelled();
    int32_t type = config_->intSettingForKey(QVREncryptionTypeKey, kTypeNotSet);
    QVRLog("Loading encryption key");
    if (type == kGenericKeyType) {
        const std::string& generic = DeploymentSettings::current()->genericKey();
        key_.assign(generic.begin(), generic.end());
    } else if (type == kPersonalKeyType) {
        auto personal = config_->privateEncryptionKey();
        // An empty key would encrypt with no secret at all, and no restore accepts it.
        if (!personal || personal->empty()) {
            QVRLog("Private key encryption set, but could not find/decrypt key, aborting backup");
            return errorFor(kNoCredentials);
        }
        key_ = std::move(*personal);
    } else if (type == kTypeNotSet) {
        QVRLog("Encryption type not set - aborting backup");
        return errorFor(kNoCredentials);
    } else {
        QVRLog("Unknown encryption type set: %d", type);
        return errorFor(kNoCredentials);
    }
    account_->encryptionType = type;
    if (cancelRequested()) return cancelled();
    return std::nullopt;
}

std::optional<QVRError> BackupRun::registerMachine() {
    account_->machineId = config_->machineId();
    account_->machineName = config_->machineName();
    account_->machineSIDHash = config_->machineSIDHash();
    account_->machineMACHash = config_->machineMACHash();
    account_->veskURL = config_->veskURL();
    account_->deployment = DeploymentSettings::current();
    auto vesk = account_->veskClient();
    QVRLog("Loading machine information (registering if necessary)");
    if (auto error = vesk->machineGetInfo()) {
        logAccountError("Error registering machine on account", *error);
        return error;
    }
    if (vesk->encryptionType() == kTypeNotSet) {
        QVRLog("Setting encryption setting %d", account_->encryptionType);
        vesk->setEncryptionType(account_->encryptionType);
        if (auto error = vesk->machineSetEncryption()) {
            logAccountError("Error setting encryption type", *error);
            return error;
        }
    } else if (vesk->encryptionType() != account_->encryptionType) {
        // Files sent under the other key could never be restored with the account's.
        QVRLogError("The account's encryption type is %d, this machine's is %d; aborting backup",
                    vesk->encryptionType(), account_->encryptionType);
        return errorFor(kNoCredentials);
    }
    config_->setBoolSetting(false, QVRNeedToSetEncryptionOnMarovinKey);
    if (cancelRequested()) return cancelled();
    return loadServerConfiguration(*vesk);
}

std::optional<QVRError> BackupRun::loadServerConfiguration(VeskClient& vesk) {
    QVRLog("Loading configuration from the server");
    vesk.getConfig();
    auto site = vesk.site();
    if (site && site != config_->site()) config_->setSite(site);
    if (cancelRequested()) return cancelled();
    return std::nullopt;
}

std::shared_ptr<KorvelClient> BackupRun::makeKorvel() {
    auto korvel = std::make_shared<KorvelClient>(config_->korvelURL(), account_->username,
                                                 account_->password, account_->machineId);
    korvel->applyDeploymentSettings(*account_->deployment);
    // Each batch reads the settings in force when it starts; a change during the batch
    // reaches it through the service (configDidChange).
    korvel->setBandwidthOptionsSource([] {
        auto config = Configuration::configuration();
        if (!config) return QVRBandwidthThrottlingHelper::Options{};
        return bandwidthOptionsWithConfig(*config);
    });
    return korvel;
}

std::optional<QVRError> BackupRun::syncManifest() {
    korvel_ = makeKorvel();
    if (service_.setKorvel) service_.setKorvel(korvel_);
    SQLiteManifest* manifest = config_->sqliteManifest();
    if (!manifest) throw QVRException("ManifestError", "The manifest cannot be opened");
    if (config_->boolSettingForKey(QVRResetManifestKey, false)) {
        QVRLogWarning("As requested, clearing manifest to force download");
        manifest->clear();
        TestKillPoint::reach("manifest-cleared");
        config_->setBoolSetting(false, QVRResetManifestKey);
    }
    if (auto error = ManifestSync::sync(*korvel_, manifest, true)) return error;
    if (cancelRequested()) return cancelled();
    return std::nullopt;
}

std::optional<QVRError> BackupRun::buildRecords() {
    QVRLog("Building backup set");
    postBackupNotification(QVRBackupBuildBackupSetStartedNotification);
    removeLeftoverFolder();
    RDiffSignature::removeLeftoverTemporaryFiles();
    // Recorded before it exists: a run killed at any instant leaves no folder unknown to the next.
    folder_ = RunTemporaryFolder::make([this](const std::string& path) {
        config_->setSetting(SQLiteValue(path), QVRRunTemporaryFolderKey);
    });
    if (!folder_) return errorFor(ChangeDetection::kCategoryMapNotWritten);
    // The records go to disk as they are found and come back in the run's order.
    toDo_ = std::make_shared<RunToDoList>(*folder_);
    ChangeDetection detection(scanCache(), *config_->sqliteManifest(), config_->backupSets(),
                              *folder_, ChangeDetection::Selection::FromBookkeeping,
                              [this](PreparedFilePtr record) { toDo_->add(*record); });
    const int result = detection.run();
    unreadable_.add(detection.unreadable());
    if (result != 0) return errorFor(result);
    BuildBackupSetTotals counted = totals();
    QVRLog("Preparing %llu files (%llu bytes)",
           static_cast<unsigned long long>(counted.filesToPrepare),
           static_cast<unsigned long long>(counted.bytesToPrepare));
    postBuildBackupSetFinished(counted);
    toDo_->add(*detection.categoryMapRecord());
    toDo_->finish();
    if (cancelRequested()) return cancelled();
    unlockCache();
    return std::nullopt;
}

// The folder of the last run that began: still there when that run never got to its clean-up.
void BackupRun::removeLeftoverFolder() {
    if (auto left = config_->settingForKey(QVRRunTemporaryFolderKey))
        RunTemporaryFolder::removeLeftover(*left);
}

BuildBackupSetTotals BackupRun::totals() {
    BuildBackupSetTotals totals;
    ScanCache& cache = scanCache();
    totals.files = cache.countFiles();
    totals.size = cache.size();
    totals.bytesToPrepare = toDo_->bytesToPrepare();
    totals.filesToPrepare = toDo_->filesToPrepare();
    const uint64_t removals = toDo_->removals();
    totals.bytesToSend = toDo_->bytesToSend();
    if (removals != 0) QVRLog("Removing %llu files", static_cast<unsigned long long>(removals));
    return totals;
}

std::optional<QVRError> BackupRun::sendRecords() {
    auto queue = std::make_shared<PreparedFileQueue>();
    PrepareFilesThread preparer(queue, key_, toDo_, folder_);
    SendFilesThread sender({queue, korvel_, config_->sqliteManifest(), &scanCache(),
                            service_.cacheLock, folder_, account_});
    preparer.start();
    sender.start();
    postBackupNotification(QVRBackupPrepareSendThreadsStartedNotification);
    int result = sender.wait();
    // The send worker stopped first: the prepare worker has nobody to prepare for.
    if (!preparer.finished()) preparer.stop();
    const int prepareResult = preparer.wait();
    toDo_.reset();
    if (service_.setKorvel) service_.setKorvel(nullptr);
    korvel_.reset();
    PreparedFileList failures = preparer.failures();
    failures.insert(failures.end(), sender.failures().begin(), sender.failures().end());
    postPrepareSendThreadsFinished(failures);
    if (cancelRequested()) return cancelled();
    if (result != 0 && result != kCancelled) return errorFor(result);
    // Records the worker never reached stay dirty; the run says it did not finish.
    if (prepareResult == PrepareFilesThread::kSourceFailed) return errorFor(prepareResult);
    return std::nullopt;
}

void BackupRun::holdPower() {
    QVRLogDebug("Registering for power change notifications");
    if (service_.holdPower) powerHold_ = service_.holdPower();
    if (!powerHold_) QVRLogWarning("Failed to register for power change notifications");
}

void BackupRun::unlockCache() {
    if (!holdsCacheLock_) return;
    QVRLog("Unlocking cache...");
    service_.cacheLock->unlock();
    holdsCacheLock_ = false;
    QVRLog("Unlocked cache");
}

void BackupRun::cleanUp() {
    unlockCache();
    if (korvel_) {
        if (service_.setKorvel) service_.setKorvel(nullptr);
        korvel_.reset();
    }
    if (powerHold_) {
        QVRLogDebug("Unregistering for power change notifications");
        powerHold_.reset();
    }
    QVRLog("Cleaning up, finishing");
    toDo_.reset();
    if (folder_) folder_->remove();
    folder_.reset();
}

}  // namespace tavi
