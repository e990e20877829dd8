#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transfer/KorvelClient.h"

namespace tavi {

// One batch of the "backup" command: offers the file list, sends the fragment
// files the server asks for, paced, and collects the acknowledgements.
class KorvelBackupUpload {
  public:
    using Error = KorvelClient::Error;

    KorvelBackupUpload(KorvelClient& client, const KorvelClient::UploadBatch& files);
    bool run(Error& error);

    // Content hash and the fragment numbers wanted of it.
    using WantedList = std::vector<std::pair<std::string, std::vector<int>>>;
    static WantedList parseWantedList(const std::string& text);

    // The server announces the wanted list's length before sending it, so a
    // hostile one could make the client wait for, and hold, any amount. A file
    // of the batch needs one line at most: its 40-digit hash and the 12
    // fragment numbers, up to two digits each, with their blanks and the line
    // feed, 77 bytes. 256 bytes per file leave room for a server that writes
    // its numbers otherwise (leading zeros, a fragment twice) and still keep
    // the list of the largest batch (500 files) within 128 KiB.
    static constexpr uint64_t kWantedListBytesPerFile = 256;
    // The longest wanted list accepted for a batch of `files` (an empty batch
    // counts as one file). A longer one fails the batch with a protocol
    // error, unread, and ends the connection.
    static uint64_t wantedListLimit(size_t files);

  private:
    using ItemPtr = std::shared_ptr<KorvelUploadItem>;

    Bytes buildFileList();
    bool offer(const Bytes& compressed, Error& error);
    bool readBackupTime(Error& error);
    // A refusal of code 5 whose message is a file name of the batch names
    // that file's record too. Answers false.
    bool failedNamingFile(Error& error);
    std::optional<WantedList> readWantedList(Error& error);
    void markAlreadyOnServer(const WantedList& wanted);
    bool sendWanted(const WantedList& wanted, Error& error);
    bool sendFragment(const ItemPtr& item, int k, Error& error);
    bool sendFragmentData(const ItemPtr& item, int fd, Error& error);
    bool waitForAcknowledgements(Error& error);
    bool finish(Error& error);
    // The step check; a rejection already received says more than the lost connection.
    bool check(Error& error);
    // The step check after a read that `delivered` (KorvelClient::readCheck).
    bool checkRead(bool delivered, Error& error);
    bool checkSending(Error& error);
    void reportProgress(const ItemPtr& item);
    void takeBackProgress();
    bool cancelled(Error& error);

    KorvelClient& client_;
    const KorvelClient::UploadBatch& files_;
    std::map<std::string, ItemPtr> byHash_;
    std::shared_ptr<QVRBandwidthThrottlingHelper> throttle_;
    uint64_t unreported_ = 0;
    int64_t lastReportMs_ = 0;
    int64_t progressTotal_ = 0;
};

}  // namespace tavi
