/*
 * Exposes a shared PreparedFile record to the storage client. Getters read the record's fields and
 * setters write the send outcome back into it, where the other pipeline stages see it. Without
 * patch info, the patch values read as empty or zero.
 */
#include "model/PreparedFileUpload.h"

namespace tavi {

KorvelClient::UploadBatch PreparedFileUpload::batchOf(const PreparedFileList& files) {
    KorvelClient::UploadBatch batch;
    for (const auto& file : files) batch.push_back(std::make_shared<PreparedFileUpload>(file));
    return batch;
}

bool PreparedFileUpload::isDeletion() const {
    return file_->backupType == PreparedFile::BackupType::Deleted;
}

std::string PreparedFileUpload::serverName() {
    // Without a stealth name, the escaped filtered name is sent; computing it also caches it on
    // the record.
    return file_->stealthFilename ? *file_->stealthFilename : file_->filteredFilename();
}

std::string PreparedFileUpload::patchLine() const {
    return file_->patchInfo ? file_->patchInfo->patchLine() : std::string();
}

uint64_t PreparedFileUpload::patchSize() const {
    // A negative patch size is clamped to 0 before conversion to unsigned, so -1 gives 0 rather
    // than a huge value.
    return file_->patchInfo
               ? static_cast<uint64_t>(std::max<int64_t>(0, file_->patchInfo->patchSize()))
               : 0;
}

uint32_t PreparedFileUpload::backupTime() const {
    return file_->patchInfo ? file_->patchInfo->bTime() : 0;
}

void PreparedFileUpload::setBackupTime(uint32_t seconds) {
    // Without patch info the time is dropped.
    if (file_->patchInfo) file_->patchInfo->setBTime(seconds);
}

std::string PreparedFileUpload::fragmentHash(int k) const {
    // Any index outside the list, including a negative one, gives an empty hash.
    if (k < 0 || static_cast<size_t>(k) >= file_->fragHashes.size()) return "";
    return file_->fragHashes[static_cast<size_t>(k)];
}

}  // namespace tavi
