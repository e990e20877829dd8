/*
 * Wraps one shared PreparedFile record as an upload item for the storage client. Accessors forward
 * to the record's fields, and the mark and set calls write its status fields, so the outcome
 * reaches every holder of the same record.
 */
#pragma once

#include "model/PreparedFile.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelUploadItem.h"

namespace tavi {

// A prepared-file record offered to the storage server.
class PreparedFileUpload : public KorvelUploadItem {
  public:
    explicit PreparedFileUpload(PreparedFilePtr file) : file_(std::move(file)) {}

    // One new item per record, in list order; each item shares its record rather than copying it.
    static KorvelClient::UploadBatch batchOf(const PreparedFileList& files);

    std::string contentHash() const override { return file_->hash; }
    bool isDeletion() const override;
    bool hasStealthName() const override { return file_->stealthFilename.has_value(); }
    std::string serverName() override;
    std::string patchLine() const override;
    uint64_t patchSize() const override;
    uint32_t backupTime() const override;
    void setBackupTime(uint32_t seconds) override;
    std::string localPath() const override { return file_->filename; }
    std::string segmentBasename() const override { return file_->segmentBasename; }
    std::string fragmentHash(int k) const override;
    void markAlreadyOnServer() override { file_->korvelAlreadyHas = true; }
    void setSendDuration(double seconds) override { file_->sendDuration = seconds; }
    void markSent() override { file_->sent = true; }
    // Builds a Value from the shared record pointer.
    Value record() const override { return Value(file_); }

  private:
    // Every accessor dereferences this pointer without a check, so it must be non-null.
    PreparedFilePtr file_;
};

}  // namespace tavi
