/*
 * Syncs the local manifest database with the server. It fetches the server's manifest hash and
 * compares it with the local one. Only when they differ does it download the text and import it.
 * Notifications are posted before and after each stage on request, and any failure comes back as a
 * QVRError.
 */
#include "model/ManifestSync.h"

#include "foundation/QVRLog.h"
#include "foundation/SQLiteException.h"
#include "foundation/TestKillPoint.h"
#include "model/BackupNotifications.h"

namespace tavi {

namespace {

// An answer the client could not use: the server's manifest did not import.
constexpr int64_t kUnusableManifest = -253;
constexpr char kNoManifest[] = "The manifest database cannot be opened.";

void postIf(bool post, const char* name) {
    if (post) postBackupNotification(name);
}

// Logs the code's low 32 bits in hex and returns the error, so callers can return this call
// directly.
std::optional<QVRError> logFailure(const char* what, const QVRError& error) {
    QVRLog("%s: %s (%llx)", what, error.message().c_str(),
           static_cast<unsigned long long>(static_cast<uint32_t>(error.code())));
    return error;
}

// The import rolls back and raises on a database error; for the sync that is a
// failed download like any other, so the next run fetches it again.
bool importManifest(SQLiteManifest& manifest, const std::string& text) {
    try {
        return manifest.import(text);
    } catch (const SQLiteException& e) {
        QVRLogError("Manifest import: %s (%d)", e.what(), e.code());
        return false;
    }
}

}  // namespace

bool ManifestSync::syncSqliteManifest(KorvelClient& client, SQLiteManifest* manifest,
                                      bool postNotifications) {
    // sync reports success as nullopt, so the result is negated into a boolean.
    return !sync(client, manifest, postNotifications);
}

std::optional<QVRError> ManifestSync::sync(KorvelClient& client, SQLiteManifest* manifestOrNull,
                                           bool postNotifications) {
    if (!manifestOrNull) {
        QVRLogError("The manifest was not synced: %s", kNoManifest);
        return QVRError::errorWithMessage(kNoManifest);
    }
    SQLiteManifest& manifest = *manifestOrNull;
    QVRLog("Fetching the manifest hash from the server");
    postIf(postNotifications, QVRBackupGetManifestHashStartedNotification);
    KorvelClient::Error error;
    auto serverHash = client.getManifestHash2(error);
    bool serverHasManifest = true;
    if (error) {
        // A "no manifest" answer is not a failure: the local manifest is cleared and the sync
        // succeeds.
        if (!KorvelClient::meansNoManifest(*error))
            return logFailure("Load manifest hash failed", *error);
        QVRLog("No manifest on server");
        manifest.clear();
        serverHasManifest = false;
    }
    postIf(postNotifications, QVRBackupGetManifestHashFinishedNotification);
    // The local hash falls back to the starting hash, so a manifest that never stored "_hash"
    // matches a server still at that value.
    if (!serverHasManifest || manifest.hash() == serverHash) return std::nullopt;
    QVRLog("Downloading new manifest (local hash: %s, server hash: %s)", manifest.hash().c_str(),
           serverHash->c_str());
    postIf(postNotifications, QVRBackupGetManifestStartedNotification);
    auto text = client.getManifest2(error);
    if (!text)
        return logFailure("Fetch manifest failed",
                          error.value_or(QVRError::errorForCode(0x80000002)));
    TestKillPoint::reach("manifest-downloaded");
    QVRLog("Importing manifest");
    // The finished notification is posted only after a successful import.
    if (!importManifest(manifest, *text)) return QVRError::errorForCode(kUnusableManifest);
    postIf(postNotifications, QVRBackupGetManifestFinishedNotification);
    return std::nullopt;
}

}  // namespace tavi
