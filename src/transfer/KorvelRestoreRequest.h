#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/Value.h"

namespace tavi {

class KorvelClient;

// The files a restore asks for, as the storage-server client sees them. The
// model's restore request implements it.
class KorvelRestoreRequest {
  public:
    struct Target {
        std::string destination;
        bool symbolicLink = false;
        // The record, handed to the delegate.
        Value record;
    };

    virtual ~KorvelRestoreRequest() = default;
    // Manifest path and backup time of every wanted file, ordered by the path's bytes.
    virtual std::vector<std::pair<std::string, int64_t>> wantedFiles() const = 0;
    // Removes the file from the request as the server starts sending it;
    // nothing when it was not asked for.
    virtual std::optional<Target> take(const std::string& manifestPath) = 0;
};

// Follows a restore; every call comes on the restoring thread.
class KorvelRestoreDelegate {
  public:
    virtual ~KorvelRestoreDelegate() = default;
    virtual bool korvelShouldContinueRestore(KorvelClient&, uint64_t /*totalBytesRestored*/) {
        return true;
    }
    virtual void korvelStartedNewFile(KorvelClient&, const Value& /*record*/) {}
    virtual void korvelCompletedRestoringFile(KorvelClient&, const Value& /*record*/) {}
};

}  // namespace tavi
