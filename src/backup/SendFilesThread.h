#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/QVRError.h"
#include "foundation/ThreadWorker.h"
#include "model/PreparedFile.h"

namespace tavi {

class KorvelClient;
class PreparedFileQueue;
class RunTemporaryFolder;
class SQLiteManifest;
class ScanCache;
class ScanCacheLock;
struct RunAccount;

// The "send" worker of a backup run: pops batches from the run's queue,
// uploads each through the run's storage-server client and commits every
// batch the server accepted: the running manifest hash and the versions (one
// transaction; when that fails, the next run downloads the manifest again),
// the scan cache's dirty marks (under the scan-cache lock; a file changed after
// it was read stays dirty, ScanCache::markFilesSent), the new block
// signatures (taken from the versions the server dated) and the fragment
// files, deleted.
//
// Retries, by the refused attempt's code:
// - 10 (quota), 15 (client upgrade), 0x80000001 (cannot connect): the run stops.
// - 18 (encryption type not set): the account's type is set to the run's own
//   and the batch goes again at once; past the fourth failure of a streak, or
//   when setting the type fails, the run stops.
// - 5 naming a record of the batch: that record fails, the rest goes again at
//   once. 5 without one (or naming a record that is not in the batch): every
//   record of the batch but the deletions fails, and the next batch follows.
// - anything else: the same batch again after 2.5 s, 2.5 s, 7.5 s, 10 s, ...
//   22.5 s (n x 2.5 s from the third failure on; a first failure with a lost
//   connection or a bad answer goes again at once); the tenth failure in a
//   row stops the run.
// A streak ends with each accepted batch.
//
// Threading: built on the backup thread, which reads failures() after
// wait(). Once started, this worker alone drives the storage-server client
// and writes the manifest and the block signatures; the scan cache is written
// under the scan-cache lock, which the updater takes too. Notifications are
// posted on the worker's thread. The process-wide cancel flag (or the
// worker's own cancel) stops it before its next attempt and ends its waits.
class SendFilesThread : public ThreadWorker {
  public:
    static constexpr int kCancelled = -9;
    // Code 18 is answered by setting the type while a streak has at most this many failures.
    static constexpr int kMaxEncryptionTypeAttempts = 4;
    // The tenth failed attempt in a row stops the run.
    static constexpr int kMaxFailures = 9;
    static constexpr int kBackOffStepMs = 2500;
    static constexpr int kFragments = 12;

    // What the run hands over; every part is required.
    struct Info {
        std::shared_ptr<PreparedFileQueue> queue;
        std::shared_ptr<KorvelClient> korvel;
        // The run's (its configuration's); they outlive the worker.
        SQLiteManifest* manifest = nullptr;
        ScanCache* scanCache = nullptr;
        // The service's scan-cache lock.
        ScanCacheLock* cacheLock = nullptr;
        // Where the prepare worker made the fragment files.
        std::shared_ptr<RunTemporaryFolder> folder;
        // The account as the run registered it, for code 18.
        std::shared_ptr<const RunAccount> account;
    };
    // Waits that many milliseconds; false when cancelled meanwhile.
    using Sleep = std::function<bool(int ms)>;
    // One attempt at a batch; false with the error set when it was refused.
    using Upload =
        std::function<bool(const PreparedFileList& batch, std::optional<QVRError>& error)>;

    explicit SendFilesThread(Info info);

    // Tests take the back-off's time away. The default is QVRSleep.
    void setSleep(Sleep sleep) { sleep_ = std::move(sleep); }
    // Tests stand between the worker and the storage-server client. The
    // default is the client's backupFiles.
    void setUpload(Upload upload) { upload_ = std::move(upload); }
    // The records the server refused, in the order refused; read after wait().
    const PreparedFileList& failures() const { return failures_; }

  protected:
    // 0 when the queue is drained (or its wait was cancelled), -9 when the
    // cancel is seen before an attempt, otherwise the code that stopped it.
    int doThread() override;

  private:
    // What to do after a refused attempt.
    struct Verdict {
        enum Kind { Retry, NextBatch, Stop } kind;
        int result = 0;  // for Stop
    };

    Verdict judge(const QVRError& error, PreparedFileList& batch);
    Verdict setEncryptionTypeAndRetry();
    Verdict dropBadPatch(const QVRError& error, PreparedFileList& batch);
    Verdict failWholeBatch(const PreparedFileList& batch);
    Verdict backOff(const QVRError& error);

    void commit(const PreparedFileList& batch);
    void markClean(const PreparedFileList& batch, const std::string& hashBefore,
                   const std::optional<std::string>& manifestHash);
    void saveSignature(const PreparedFile& file);
    void deleteFragments(const PreparedFile& file);
    void fail(const PreparedFilePtr& file);

    const Info info_;
    Sleep sleep_;
    Upload upload_;
    PreparedFileList failures_;
    // Failed attempts of the current streak.
    int failureCount_ = 0;
};

}  // namespace tavi
