#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/QVRError.h"
#include "model/RestoreFile.h"
#include "runtime/Bytes.h"
#include "transfer/KorvelRestoreRequest.h"

namespace tavi {

class RestoreQueue;

// One restore, run on the calling thread (the restore window's "restore" thread): a client for
// the stored account from a fresh configuration, the destination root made with its missing
// parents, and the download of the records with this object as the client's delegate. Each file
// that arrives leaves the user's restore queue; the records the server never started stay in
// `records`.
//
// Every failure comes back as the run's error, never as an exception: the client's own error, a
// refused account or secret, a file that does not decrypt, a full disk ("Not enough space on
// target disk."). cancel() may be called from any thread; the download then stops with the
// cancelled code (-9) at its next step, also while it waits for the server.
class RestoreRun : public KorvelRestoreDelegate {
  public:
    // Called on the running thread; they must not wait for the main thread.
    struct Listener {
        std::function<void(uint64_t bytes)> progress;
        std::function<void(const std::string& destination)> startedFile;
    };

    // key: the key the files were stored under (wiped when the run goes). queue: the user's
    // restore queue, which outlives the run; nullptr when none could be kept.
    RestoreRun(RestoreRequest records, Bytes key, std::string root, RestoreQueue* queue,
               Listener listener);
    ~RestoreRun() override;
    RestoreRun(const RestoreRun&) = delete;
    RestoreRun& operator=(const RestoreRun&) = delete;

    // Nothing when every record arrived, or the error the run ended with.
    std::optional<QVRError> run();
    void cancel();
    // The records the server did not start sending.
    const RestoreRequest& records() const { return records_; }

    bool korvelShouldContinueRestore(KorvelClient& client, uint64_t totalBytesRestored) override;
    void korvelStartedNewFile(KorvelClient& client, const Value& record) override;
    void korvelCompletedRestoringFile(KorvelClient& client, const Value& record) override;

  private:
    std::optional<QVRError> download();

    RestoreRequest records_;
    Bytes key_;
    const std::string root_;
    RestoreQueue* const queue_;
    const Listener listener_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace tavi
