/*
 * Checks for, downloads and installs client updates. checkForUpdateRequired builds a VeskClient
 * from the stored configuration and keeps it in vesk_, and its last answer feeds URLToUpdate,
 * latestVersion and announcedDigest. downloadUpdateToPath refuses a URL without an announced hash
 * and hands both to an UpdateDownloader over transport_, which makeClient configured from the
 * deployment. installUpdateAtPath checks the stored package's name, architecture, version and
 * SHA-256 again, runs dpkg through the launcher, then waits for the stop request that the restart
 * should bring. Refused or failed installations store the announced digest and the time, and
 * announcedUpdateFailedRecently reads them back.
 */
#include "backup/AutoUpdateService.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include "foundation/DeploymentSettings.h"
#include "foundation/QVRLog.h"
#include "foundation/ThreadUtilities.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"
#include "transfer/Sha256.h"
#include "transfer/VeskClient.h"

namespace tavi {

namespace {

// The installer's whole environment: nothing of the service's reaches it.
const std::vector<std::string> kInstallerEnvironment = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
    "DEBIAN_FRONTEND=noninteractive"};

}  // namespace

AutoUpdateService::AutoUpdateService(Options options) : options_(std::move(options)) {}

AutoUpdateService::~AutoUpdateService() = default;

// The check

int32_t AutoUpdateService::checkForUpdateRequired() {
    // The new client replaces the earlier one even when this check fails, so the accessors never
    // report an older answer; a null client makes them return nothing.
    vesk_ = makeClient();
    if (!vesk_) {
        QVRLogError("Could not create connection to update server");
        return kCheckFailed;
    }
    if (auto error = vesk_->getConfig()) {
        QVRLog("Could not load version info from server: %s (%x)", error->message().c_str(),
               static_cast<unsigned>(error->code()));
        return kCheckFailed;
    }
    // A required update wins over an offered one, and an offer is recognised only by the presence
    // of an update URL.
    if (vesk_->updateRequired()) return kUpdateRequired;
    if (vesk_->updateURL()) return kUpdateAvailable;
    return kUpToDate;
}

std::unique_ptr<VeskClient> AutoUpdateService::makeClient() {
    // Any exception while reading the configuration or deployment is logged and yields null, which
    // the check reports as kCheckFailed.
    try {
        auto config = Configuration::configuration();
        if (!config) return nullptr;
        auto deployment = DeploymentSettings::current();
        auto client = std::make_unique<VeskClient>(config->veskURL());
        client->applyDeploymentSettings(*deployment);
        // The download uses transport_ rather than the client, so transport_ needs the same
        // deployment settings.
        transport_.applyDeploymentSettings(*deployment);
        if (auto username = config->username()) client->setEmail(*username);
        if (auto password = config->password()) client->setPassword(*password);
        client->setMachineID(config->machineId());
        if (auto name = config->machineName()) client->setMachineName(*name);
        return client;
    } catch (const std::exception& e) {
        QVRLogError("%s", e.what());
        return nullptr;
    }
}

std::optional<std::string> AutoUpdateService::URLToUpdate() const {
    return vesk_ ? vesk_->updateURL() : std::nullopt;
}

std::optional<std::string> AutoUpdateService::latestVersion() const {
    return vesk_ ? vesk_->latestVersion() : std::nullopt;
}

std::optional<std::string> AutoUpdateService::announcedDigest() const {
    auto announced = vesk_ ? vesk_->updateHash() : std::nullopt;
    // Normalized so that it compares equal both to the file's computed digest and to the digest
    // stored after a failure.
    return announced ? Sha256::normalizedHexDigest(*announced) : std::nullopt;
}

bool AutoUpdateService::announcedUpdateFailedRecently(Configuration& config) const {
    auto digest = announcedDigest();
    // Only a failure of this same file counts; an announcement with another digest is tried at
    // once.
    if (!digest || config.settingForKey(QVRFailedUpdateDigestKey) != digest) return false;
    auto failed = config.dateSettingForKey(QVRFailedUpdateDateKey);
    auto now = std::chrono::system_clock::now();
    // A failure dated after now does not count. With the 24 h interval, a failure 23 h ago blocks
    // the file and one 25 h ago does not.
    return failed && *failed <= now && now - *failed < options_.failedRetryInterval;
}

// The download

bool AutoUpdateService::downloadUpdateToPath(const std::string& path) {
    auto url = URLToUpdate();
    if (!url) return false;
    // The hash is required so that the downloader can check the bytes against it.
    auto announced = vesk_->updateHash();
    if (!announced) {
        QVRLog("Update refused: no digest was announced for it");
        return false;
    }
    UpdateDownloader downloader(transport_, options_.maxDownloadBytes);
    return downloader.downloadToPath(*url, *announced, path);
}

// The installation

void AutoUpdateService::runInstallUpdateThreadAtPath(const std::string& path,
                                                     std::stop_token stop) {
    setThreadName("upgrade");
    try {
        installUpdateAtPath(path, stop);
    } catch (const std::exception& e) {
        QVRLogError("Update installation ended: %s", e.what());
    }
}

void AutoUpdateService::installUpdateAtPath(const std::string& path, std::stop_token stop) {
    if (!isUpdatePackage(path)) {
        QVRLog("Could not find installer at %s", QVRLogName(path).c_str());
        rememberFailedInstallation();
        return;
    }
    // The file is hashed again right before dpkg runs, so a file changed since the download is
    // refused.
    if (!matchesAnnouncedDigest(path)) {
        rememberFailedInstallation();
        return;
    }
    // The "--" keeps a path that begins with a dash from being read as a dpkg option, and the
    // fixed environment replaces the service's own.
    auto status =
        options_.launcher->runAndWait({options_.tools.dpkg, "-i", "--", path}, kInstallerEnvironment, stop);
    // A stop during dpkg means the service is going away, so the outcome is neither judged nor
    // remembered.
    if (stop.stop_requested()) return;
    // A missing exit status, logged as -1, is treated as a failure just like a non-zero one.
    if (!status || *status != 0) {
        QVRLog("Installer exited with status %d", status.value_or(-1));
        rememberFailedInstallation();
        return;
    }
    QVRLog("Installer exited with status 0");
    // The installed package restarts the service, which ends this thread through `stop`.
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate never holds, so the wait ends only on a stop request or after restartWait.
    never.wait_for(lock, stop, options_.restartWait, [] { return false; });
    if (stop.stop_requested()) return;
    QVRLog("Install failed! Backup process was not installed/restarted in 60 seconds.");
    rememberFailedInstallation();
}

bool AutoUpdateService::isUpdatePackage(const std::string& path) const {
    auto package = DebianPackageInfo::read(path, options_.tools);
    if (!package) return false;
    if (package->name != options_.packageName || package->architecture != options_.architecture) {
        QVRLog("The update is the package %s for %s, not %s for %s", package->name.c_str(),
               package->architecture.c_str(), options_.packageName.c_str(),
               options_.architecture.c_str());
        return false;
    }
    // Version ordering is left to DebianPackageInfo with the configured tools; an equal version is
    // refused as well as an older one.
    if (!DebianPackageInfo::isNewerVersion(package->version, options_.runningVersion,
                                           options_.tools)) {
        QVRLog("The update's version %s is not newer than %s", package->version.c_str(),
               options_.runningVersion.c_str());
        return false;
    }
    return true;
}

bool AutoUpdateService::matchesAnnouncedDigest(const std::string& path) const {
    auto digest = Sha256::hexDigestOfFile(path);
    // A file that cannot be hashed gives no digest and is refused like a mismatch.
    if (digest && digest == announcedDigest()) return true;
    QVRLog("Update refused: %s is no longer the announced file", QVRLogName(path).c_str());
    return false;
}

void AutoUpdateService::rememberFailedInstallation() const {
    auto digest = announcedDigest();
    auto config = Configuration::configuration();
    // Without an announced digest or a configuration nothing is recorded, and
    // announcedUpdateFailedRecently will not hold the file back.
    if (!digest || !config) return;
    config->setSetting(SQLiteValue(*digest), QVRFailedUpdateDigestKey);
    config->setDateSetting(std::chrono::system_clock::now(), QVRFailedUpdateDateKey);
}

}  // namespace tavi
