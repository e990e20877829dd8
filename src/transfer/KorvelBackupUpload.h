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
