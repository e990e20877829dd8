#pragma once

#include <optional>

#include "foundation/QVRError.h"
#include "model/SQLiteManifest.h"
#include "transfer/KorvelClient.h"

namespace tavi {

// Brings the local manifest database up to the storage server's state.
class ManifestSync {
  public:
    // True when the local manifest is now in step with the server (or the
    // server has none). A failure is logged, not handed back. `manifest` is null when
    // manifest.db could not be opened: a failure too.
    static bool syncSqliteManifest(KorvelClient& client, SQLiteManifest* manifest,
                                   bool postNotifications);
    // The same, handing back why it failed: the storage client's error, -253 when the
    // server's manifest could not be imported, or a message when there is no manifest.
    static std::optional<QVRError> sync(KorvelClient& client, SQLiteManifest* manifest,
                                        bool postNotifications);
};

}  // namespace tavi
