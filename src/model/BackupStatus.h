#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavi {

// The progress of a running backup as clients see it: a plain value, copied
// for every request, so a copy never changes under its reader. The fields are
// in the order in which they are sent.
struct BackupStatus {
    // Phase codes (`status`). Nothing produces 1 and 7; they keep their texts.
    static constexpr int32_t kStarted = 0;
    static constexpr int32_t kLoadingConfiguration = 1;
    static constexpr int32_t kScanning = 2;
    static constexpr int32_t kGettingManifestHash = 3;
    static constexpr int32_t kGettingManifest = 4;
    static constexpr int32_t kBuildingBackupSet = 5;
    static constexpr int32_t kBackingUp = 6;
    static constexpr int32_t kWaitingForVerification = 7;
    static constexpr int32_t kFinishing = 8;

    // Upload sub-states (`sendStatus`).
    static constexpr int32_t kNothingSent = 0;
    static constexpr int32_t kOfferingBatch = 1;
    static constexpr int32_t kSendingFiles = 2;
    static constexpr int32_t kWaitingForAcks = 3;

    int32_t status = kStarted;
    int32_t sendStatus = kNothingSent;
    std::optional<std::string> currentPrepareFile;  // path of the file being prepared
    int64_t totalFilesToPrepare = 0;
    int64_t totalFilesPrepared = 0;
    int64_t totalBytesToPrepare = 0;
    int64_t totalBytesPrepared = 0;
    float prepareBytesPerSecond = 0;             // over the last 5 s
    std::optional<std::string> currentSendFile;  // path of the file being uploaded
    int64_t totalFilesToSend = 0;
    int64_t totalFilesSent = 0;
    int64_t totalBytesToSend = 0;
    int64_t totalBytesSent = 0;
    float sendBytesPerSecond = 0;   // over the last 20 s
    float totalBytesPerSecond = 0;  // over the last 60 s

    // Each adds a (possibly negative) amount to its total.
    void filesPrepared(int64_t count) { totalFilesPrepared += count; }
    void bytesPrepared(int64_t count) { totalBytesPrepared += count; }
    void filesSent(int64_t count) { totalFilesSent += count; }
    void bytesSent(int64_t count) { totalBytesSent += count; }

    // The phase's text, such as "Scanning for files..."; "" for an unknown code.
    std::string statusString() const;

    bool operator==(const BackupStatus&) const = default;
};

}  // namespace tavi
