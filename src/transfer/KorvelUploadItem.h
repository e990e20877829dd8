#pragma once

#include <cstdint>
#include <string>

#include "runtime/Value.h"

namespace tavi {

// One prepared file of an upload batch as the storage-server client sees it.
// The backup model's prepared-file record implements it, so the client stays
// free of the model.
class KorvelUploadItem {
  public:
    virtual ~KorvelUploadItem() = default;

    // 40 lower-case hexadecimal digits.
    virtual std::string contentHash() const = 0;
    virtual bool isDeletion() const = 0;
    // An internal file with a server-side name of its own: no progress is posted for it.
    virtual bool hasStealthName() const = 0;
    // The name the server knows the file by.
    virtual std::string serverName() = 0;
    virtual std::string patchLine() const = 0;
    virtual uint64_t patchSize() const = 0;
    virtual uint32_t backupTime() const = 0;
    virtual void setBackupTime(uint32_t seconds) = 0;
    // Local path, for log lines.
    virtual std::string localPath() const = 0;
    // Fragment k lives in "<segmentBasename>.k".
    virtual std::string segmentBasename() const = 0;
    // SHA-1 of fragment file k; "" when unknown.
    virtual std::string fragmentHash(int k) const = 0;

    virtual void markAlreadyOnServer() = 0;
    virtual void setSendDuration(double seconds) = 0;
    virtual void markSent() = 0;
    // The record itself, as notifications and rejections carry it.
    virtual Value record() const = 0;
};

}  // namespace tavi
