#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backup/RecordSource.h"
#include "foundation/ThreadWorker.h"
#include "model/PreparedFile.h"
#include "runtime/Bytes.h"

namespace tavi {

class PreparedFileQueue;
class QVRInputStream;
class QVROutputStream;
class RunTemporaryFolder;

// The "prepare" worker of a backup run: takes the run's records one at a
// time from its source (the run's to-do list), turns each into 12 fragment
// files and pushes it on the run's queue, in the source's order.
//
// - Full: the file is read once through the prepare filter (progress, cancel,
//   priority) and, above 4 MiB, the block-digest filter (the new block
//   signature), then Blowfish under the run's key into the fragment writer.
// - Patch (the record carries the stored signature and the file is above
//   4 MiB): the file is digested once, and only the 4096-byte chunks of the
//   changed 256 KiB blocks follow a plain patch header (PatchHeader).
// - Deleted: the deletion version, no data.
// - Stealth (the category map): neither padded, enciphered nor announced.
// - A symbolic link is sent as a file holding its target's bytes.
//
// Each pushed record carries its fragment files' base name, the upload's
// SHA-0, the fragments' SHA-1 digests, its version and the time it took. A
// file whose size or modification time changed while it was read is read once
// more and marked changedWhileRead, so that its commit leaves it dirty. A
// record that cannot be prepared (unreadable, not a regular file or link,
// too little free space, still changing on the second try) is marked failed
// and kept in failures(); the run goes on. Only regular files are read: the
// descriptor opened must be the file seen at the path. A failure that raises
// (a source that cannot be read) ends the worker (logged) with -17 after it
// finishes the queue, so what was pushed is still sent.
//
// Threading: built on the backup thread, which reads failures() after
// wait(); the source is read on the worker's thread and closed there before
// the worker ends; the records belong to this worker until they are pushed. stop()
// ends it at the next record (and fails a file being read) without touching
// the process-wide cancel flag; the flag stops it as well. Notifications are
// posted on the worker's thread.
class PrepareFilesThread : public ThreadWorker {
  public:
    static constexpr uint64_t kSignatureThreshold = 4194304;
    static constexpr uint32_t kSignatureBlockSize = 262144;
    static constexpr int kCancelled = -9;
    static constexpr int kSourceFailed = ThreadWorker::kResultFailed;

    // Free bytes of the file system holding a path; nullopt when unknown.
    using FreeSpaceSource = std::function<std::optional<uint64_t>(const std::string&)>;

    // Temporary files (fragment files, link copies) are made in `folder`.
    PrepareFilesThread(std::shared_ptr<PreparedFileQueue> queue, Bytes key,
                       std::shared_ptr<RecordSource> source,
                       std::shared_ptr<RunTemporaryFolder> folder);
    // A list made in memory, taken in its order (tests, benchmarks).
    PrepareFilesThread(std::shared_ptr<PreparedFileQueue> queue, Bytes key, PreparedFileList files,
                       std::shared_ptr<RunTemporaryFolder> folder);
    // Wipes its copy of the key. Only after wait().
    ~PrepareFilesThread() override;

    // Tests give the disk a size.
    void setFreeSpaceSource(FreeSpaceSource source) { freeSpace_ = std::move(source); }
    // Ends the worker at the next record: its result is then -9.
    void stop() { cancel(); }
    // The records that could not be prepared, in list order; read after wait().
    const PreparedFileList& failures() const { return failures_; }

    // Prepares one file that is not a deletion; true when the record is
    // ready to be pushed. With repeatOnModified, a file that changed while it
    // was read is prepared once more.
    bool prepareFile(const PreparedFilePtr& file, bool repeatOnModified);

  protected:
    // 0 when every record was handled, -9 when cancelled (the queue is then
    // not finished), -17 when the source failed.
    int doThread() override;

  private:
    struct Source;
    struct Chain;
    struct Attempt;

    int prepareAll();
    void prepareDeletion(PreparedFile& file);
    // The reading chain (with the digest filter for a new block signature)
    // and the writing chain into new fragment files.
    bool openChain(PreparedFile& file, Attempt& attempt);
    // For a patch: digests the whole file and writes the header. A file
    // whose blocks cannot be compared is left to go in full.
    bool writePatchHeader(PreparedFile& file, Attempt& attempt);
    bool streamData(PreparedFile& file, Attempt& attempt);
    bool recordVersion(PreparedFile& file, Attempt& attempt);
    // Opens what the record's path holds: a regular file, or a copy of a
    // link's target. Fails (logged) for anything else.
    std::optional<Source> openSource(PreparedFile& file, const struct stat& seen);
    bool enoughFreeSpace(const std::string& path, uint64_t bytes);
    // Copies up to `max` bytes; false (logged) when either side failed.
    static bool copy(QVRInputStream& from, QVROutputStream& to, uint64_t max, uint64_t& copied);
    // The totals to prepare and to send, and what was prepared when it was counted, move to the
    // patch `written` in place of the whole file.
    void postByteChanges(int64_t written, uint64_t paddedSize, bool counted);

    std::shared_ptr<PreparedFileQueue> queue_;
    Bytes key_;
    std::shared_ptr<RecordSource> source_;
    std::shared_ptr<RunTemporaryFolder> folder_;
    FreeSpaceSource freeSpace_;
    PreparedFileList failures_;
};

}  // namespace tavi
