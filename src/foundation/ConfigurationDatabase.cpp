#include "foundation/ConfigurationDatabase.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/SQLiteDump.h"
#include "foundation/SQLiteException.h"

namespace tavi {

namespace {

// Keys of an earlier release began with the product word; only these exact names change.
const char* const kRenamedKeys[] = {
    "UsernameKey",
    "PasswordKey",
    "MachineIdKey",
    "CachedQuotaKey",
    "NeedFullScanKey",
    "DontShowStatusInMenuBarKey",
    "EncryptionTypeKey",
    "PrivateKeyKey",
    "SetupRunAssistantOnNextLaunchKey",
    "StatusWindowOpenOnStatusLaunchKey",
    "ReloadWatcherConfigKey",
    "NeedToSetEncryptionOnMarovinKey",
    "AlreadyDidFirstScanKey",
    "OtherMachineUsageKey",
    "StatusNeedsToRestartForUpdateKey",
    "SilentyInstallUpdatesKey",
    "OfferedToInstallVersionKey",
    "CachedFilesConfiguredKey",
    "CachedBytesConfiguredKey",
    "SchedulingAutomaticKey",
    "SchedulingAutomaticIdleTimeKey",
    "SchedulingDailyKey",
    "SchedulingDailyTimeKey",
};

// A new file counts as warned just now. The time is written as text with six decimals, by
// to_chars, so neither the locale nor SQLite's 15-digit number-to-text conversion (which a bare
// numeric literal in this TEXT column would go through) changes it.
std::string insertAlertDateNow() {
    using Seconds = std::chrono::duration<double>;
    const double now = Seconds(std::chrono::system_clock::now().time_since_epoch()).count();
    char number[64];
    const auto result =
        std::to_chars(number, number + sizeof number, now, std::chars_format::fixed, 6);
    return "INSERT INTO settings VALUES ('QVRSchedulingAlertDateKey', '" +
           std::string(number, result.ptr) + "')";
}

[[noreturn]] void raiseCorruption(const std::string& reason) {
    throw QVRException("DatabaseCorruption", reason);
}

const std::set<std::string, std::less<>> kDumpTables = {"nodes", "sets", "settings",
                                                        "schema_version"};

}  // namespace

// Opened several times for every call a member makes, and it may be large: checked once.
ConfigurationDatabase::ConfigurationDatabase()
    : QVRDatabase("ConfigurationDatabase", IntegrityCheck::OncePerProcess) {}

std::string ConfigurationDatabase::dumpPath() const {
    const std::string file = path();
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash);
    return folder + "/" + kDumpFileName;
}

int ConfigurationDatabase::currentSchemaVersion() const {
    return 2;
}

std::vector<std::string> ConfigurationDatabase::commandsToUpgradeFromVersion(int version) const {
    const char* const kSetVersion2[] = {"DELETE FROM schema_version",
                                        "INSERT INTO schema_version (version) VALUES (2)"};
    std::vector<std::string> commands;
    switch (version) {
        case 0:
            commands = {
                "CREATE TABLE IF NOT EXISTS nodes (path TEXT NOT NULL PRIMARY KEY, state INTEGER)",
                "CREATE TABLE IF NOT EXISTS sets (id INTEGER PRIMARY KEY, name TEXT, query TEXT, "
                "scope TEXT, active INTEGER)",
                "CREATE TABLE IF NOT EXISTS settings (key TEXT NOT NULL PRIMARY KEY, value TEXT)",
                "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER)",
                insertAlertDateNow(),
            };
            break;
        case 1:
            for (const char* key : kRenamedKeys) {
                commands.push_back(std::string("UPDATE settings SET key='QVR") + key +
                                   "' where key='Tavi" + key + "'");
            }
            break;
        default:
            return {};
    }
    commands.insert(commands.end(), std::begin(kSetVersion2), std::end(kSetVersion2));
    return commands;
}

// The damaged file is touched only once a rebuilt one is ready, so a missing or refused dump
// leaves it in place for a later attempt.
void ConfigurationDatabase::recoverCorruptDatabase() {
    const std::string file = path();
    QVRLog("Checking for configuration backup");
    const std::string restored = file + ".restore";
    try {
        const std::optional<std::string> dump = readDumpFile(dumpPath());
        if (!dump) raiseCorruption("Configuration back up file does not exist");
        QVRLog("Restoring configuration from backup");
        restoreDatabaseFromDump(*dump, restored, kDumpTables);
    } catch (const SQLiteException& e) {
        raiseCorruption(std::string("Failed to restore configuration -->\n") + e.what());
    }
    QVRLogInfo("Removing corrupt configuration file");
    close();
    if (std::rename(file.c_str(), (file + ".corrupt").c_str()) != 0 && errno != ENOENT) {
        removeIfPresent(restored);
        raiseCorruption("Could not remove corrupt configuration file");
    }
    removeIfPresent(file + "-journal");
    if (std::rename(restored.c_str(), file.c_str()) != 0) {
        raiseCorruption(std::string("Failed to restore configuration -->\n") + strerror(errno));
    }
    open(file, kFileMode);
}

}  // namespace tavi
