/*
 * Wraps posting and reading of backup notifications around the process-wide NotificationCenter.
 * Every payload travels under the single key kBackupNotificationPayloadKey: posters wrap records,
 * totals, failure lists or errors into a Value, and readers take them back out with lookup and the
 * Value accessors. Dictionary payloads use the key constants from the header.
 */
#include "model/BackupNotifications.h"

#include <array>

namespace tavi {

bool isClientNotification(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kClientNames = {
        QVRBackupStartedNotification, QVRBackupCheckingForUpdateNotification,
        QVRBackupInstallingUpdateNotification, QVRUpdateAvailableNotification,
        QVRBackupFinishedNotification};
    for (std::string_view clientName : kClientNames) {
        // Names are compared by text rather than by pointer, since a name that arrives from
        // another program is a different string with the same characters.
        if (name == clientName) {
            return true;
        }
    }
    return false;
}

void postBackupNotification(const char* name, const void* sender, Value payload) {
    Dict userInfo;
    // A null payload leaves userInfo empty rather than storing a null entry.
    if (!payload.isNull()) {
        userInfo.emplace(kBackupNotificationPayloadKey, std::move(payload));
    }
    NotificationCenter::defaultCenter().post(name, sender, std::move(userInfo));
}

void postRecordNotification(const char* name, const PreparedFilePtr& record) {
    // The record is both sender and payload, so observers can match on object identity or read the
    // record itself.
    postBackupNotification(name, record.get(), Value(record));
}

void postBuildBackupSetFinished(const BuildBackupSetTotals& totals) {
    postBackupNotification(QVRBackupBuildBackupSetFinishedNotification, nullptr,
                           Dict{{kBuildBackupSetFilesKey, totals.files},
                                {kBuildBackupSetSizeKey, totals.size},
                                {kBuildBackupSetBytesToPrepareKey, totals.bytesToPrepare},
                                {kBuildBackupSetFilesToPrepareKey, totals.filesToPrepare},
                                {kBuildBackupSetBytesToSendKey, totals.bytesToSend}});
}

void postPrepareSendThreadsFinished(const PreparedFileList& failures) {
    List list;
    list.reserve(failures.size());
    for (const PreparedFilePtr& record : failures) {
        // Each record is wrapped into a Value, so the list survives the trip through userInfo.
        list.emplace_back(record);
    }
    postBackupNotification(QVRBackupPrepareSendThreadsFinishedNotification, nullptr,
                           Dict{{kThreadsFinishedFailuresKey, std::move(list)}});
}

void postBackupFinished(const void* service, const QVRError* error) {
    postBackupNotification(QVRBackupFinishedNotification, service,
                           error ? Value(std::make_shared<QVRError>(*error)) : Value());
}

const Value& notificationPayload(const Notification& notification) {
    return lookup(notification.userInfo, kBackupNotificationPayloadKey);
}

PreparedFilePtr recordFromNotification(const Notification& notification) {
    return notificationPayload(notification).asObject<PreparedFile>();
}

BuildBackupSetTotals totalsFromNotification(const Notification& notification) {
    const Dict& dict = notificationPayload(notification).asDict();
    BuildBackupSetTotals totals;
    totals.files = lookup(dict, kBuildBackupSetFilesKey).asInt();
    totals.size = lookup(dict, kBuildBackupSetSizeKey).asInt();
    // The unsigned totals are read through asInt and converted back with static_cast.
    totals.bytesToPrepare =
        static_cast<uint64_t>(lookup(dict, kBuildBackupSetBytesToPrepareKey).asInt());
    totals.filesToPrepare =
        static_cast<uint64_t>(lookup(dict, kBuildBackupSetFilesToPrepareKey).asInt());
    totals.bytesToSend = static_cast<uint64_t>(lookup(dict, kBuildBackupSetBytesToSendKey).asInt());
    return totals;
}

PreparedFileList failuresFromNotification(const Notification& notification) {
    const Dict& dict = notificationPayload(notification).asDict();
    PreparedFileList failures;
    for (const Value& value : lookup(dict, kThreadsFinishedFailuresKey).asList()) {
        // Entries that are not PreparedFile records are skipped rather than added as null.
        if (PreparedFilePtr record = value.asObject<PreparedFile>()) {
            failures.push_back(std::move(record));
        }
    }
    return failures;
}

std::shared_ptr<const QVRError> errorFromNotification(const Notification& notification) {
    return notificationPayload(notification).asObject<QVRError>();
}

}  // namespace tavi
