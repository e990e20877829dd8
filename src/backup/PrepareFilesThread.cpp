/*
 * Runs the prepare worker. Records come from a RecordSource one at a time. A deletion gets a
 * deletion version; any other file is opened (a link as a temporary copy of its target), read
 * through a chain of input filters, written through Blowfish into a fragment writer, then pushed
 * on the PreparedFileQueue. Per file, an Attempt carries the first stat, the opened Source, the
 * stream Chain and any PatchHeader through openChain, writePatchHeader, streamData, Chain::close
 * and recordVersion, in that order. A file that moved while read gets one more try; failures are
 * kept and the loop goes on.
 */
#include "backup/PrepareFilesThread.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "backup/PatchHeader.h"
#include "backup/PreparedFileQueue.h"
#include "backup/RunTemporaryFolder.h"
#include "foundation/FileManagerAdditions.h"
#include "foundation/QVRLog.h"
#include "foundation/TestKillPoint.h"
#include "foundation/ThreadUtilities.h"
#include "model/BackupNotifications.h"
#include "transfer/Encrypter.h"
#include "transfer/QVRBlowfishFilterOutputStream.h"
#include "transfer/QVRDataOutputStream.h"
#include "transfer/QVRFileInputStream.h"
#include "transfer/QVRNullOutputStream.h"
#include "transfer/QVRPrepareFilterInputStream.h"
#include "transfer/QVRRDiffFilterInputStream.h"
#include "transfer/QVRRSOutputStream.h"
#include "transfer/RDiffSignature.h"

namespace tavi {

namespace {

// Free space must exceed 1.25 times the bytes to be written plus this fixed reserve in bytes.
constexpr double kFreeSpaceFactor = 1.25;
constexpr double kFreeSpaceReserve = 512000000.0;
// Bytes moved per read in copy; a read never asks for more than what is left below max.
constexpr size_t kCopyPiece = 65536;

std::optional<uint64_t> freeSpaceAt(const std::string& path) {
    auto attributes = fileSystemAttributesAtExistingParentOfPath(path);
    if (!attributes) return std::nullopt;
    return attributes->freeSize;
}

// A link's target of any length, as the raw bytes the link holds.
std::optional<std::string> readLinkTarget(const std::string& path) {
    // readlink adds no terminator and returns at most the buffer's size, so a result that fills
    // the buffer may be cut off: the buffer doubles and the read repeats, e.g. a 300-byte target
    // reads 256 bytes, then 300 into 512 and returns.
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), size_t(n));
        buffer.resize(buffer.size() * 2);
    }
}

bool writeAll(const std::string& path, const std::string& bytes) {
    // Without O_CREAT the file must already exist; O_NOFOLLOW fails the open if the path is itself
    // a link, and O_TRUNC drops earlier contents.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried; a zero-byte or failed write ends the loop, and the
        // short count then makes the result false.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Close is evaluated first, so the descriptor is released even after a short write.
    return close(fd) == 0 && done == bytes.size();
}

bool sameModificationTime(const struct stat& a, const struct stat& b) {
    // Nanoseconds are compared too, so a rewrite within the same second still shows as a change
    // where the file system keeps them.
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A list's records, in its order.
class ListSource : public RecordSource {
  public:
    explicit ListSource(PreparedFileList files) : files_(std::move(files)) {}
    // Each record is handed out once, then nullptr for good; prepareAll stops at the first
    // nullptr.
    PreparedFilePtr next() override { return next_ < files_.size() ? files_[next_++] : nullptr; }

  private:
    PreparedFileList files_;
    size_t next_ = 0;
};

}  // namespace

// What the record's path holds, open for reading.
struct PrepareFilesThread::Source {
    std::shared_ptr<QVRFileInputStream> input;
    // The size the opened descriptor reports, which may differ from what lstat saw before the
    // open.
    uint64_t readLength = 0;
    // Set for a symbolic link; recordVersion then gives the version the link attributes.
    bool link = false;
};

// The streams of one file: reading from the file through the filters,
// writing through Blowfish into the fragment writer.
struct PrepareFilesThread::Chain {
    std::shared_ptr<QVRFileInputStream> input;
    std::shared_ptr<QVRPrepareFilterInputStream> prepareFilter;
    std::shared_ptr<QVRRDiffFilterInputStream> digestFilter;
    std::shared_ptr<QVRDataOutputStream> digestOutput;
    std::shared_ptr<QVRBlowfishFilterOutputStream> cipher;
    std::shared_ptr<QVRRSOutputStream> writer;
    // The top of the input chain, where reads are taken; writePatchHeader moves it back below the
    // digest filter once digests are done.
    std::shared_ptr<QVRInputStream> reading;
    // The cipher for an enciphered file, the writer itself for a stealth file.
    std::shared_ptr<QVROutputStream> writing;

    // In this order: the block-digest filter's close writes the digest of a
    // last partial block, and Blowfish's close writes its closing block into
    // the writer and closes it. True when the writer finished with digests.
    bool close() {
        input->close();
        if (prepareFilter) prepareFilter->close();
        if (digestFilter) digestFilter->close();
        if (digestOutput) digestOutput->close();
        // The cipher closes before the writer so its closing block lands there; its result is kept
        // so the writer still closes when it fails.
        bool cipherClosed = !cipher || cipher->close();
        // An empty hash means the writer produced no digests, which fails the close.
        return writer->close() && cipherClosed && !writer->hash().empty();
    }
};

// One try at preparing one file.
struct PrepareFilesThread::Attempt {
    std::chrono::steady_clock::time_point start;
    bool stealth = false;
    // From lstat, so for a link it describes the link; it is compared after reading and gives the
    // version its time.
    struct stat seen {};  // the path's attributes at the start
    uint64_t fileSize = 0;
    // Stealth files are not padded, so their padded size is their plain size.
    uint64_t paddedSize = 0;
    Source source;
    Chain chain;
    std::optional<PatchHeader> header;  // set when the file goes as a patch
    // Starts true so the patch loop can AND each chunk into it; the full path and writePatchHeader
    // overwrite it.
    bool complete = true;               // every byte expected was read
};

// Free space comes from the real file system unless a test replaces it with setFreeSpaceSource.
PrepareFilesThread::PrepareFilesThread(std::shared_ptr<PreparedFileQueue> queue, Bytes key,
                                       std::shared_ptr<RecordSource> source,
                                       std::shared_ptr<RunTemporaryFolder> folder)
    : queue_(std::move(queue)),
      key_(std::move(key)),
      source_(std::move(source)),
      folder_(std::move(folder)),
      freeSpace_(freeSpaceAt) {}

PrepareFilesThread::PrepareFilesThread(std::shared_ptr<PreparedFileQueue> queue, Bytes key,
                                       PreparedFileList files,
                                       std::shared_ptr<RunTemporaryFolder> folder)
    : PrepareFilesThread(std::move(queue), std::move(key),
                         std::make_shared<ListSource>(std::move(files)), std::move(folder)) {}

PrepareFilesThread::~PrepareFilesThread() {
    // OPENSSL_cleanse overwrites the key in a way the compiler may not drop, so it does not linger
    // in freed memory.
    OPENSSL_cleanse(key_.data(), key_.size());
}

int PrepareFilesThread::doThread() {
    setThreadName("prepare");
    QVRLog("Starting");
    // Starts at the failure code so a thrown exception returns -17.
    int result = kSourceFailed;
    try {
        result = prepareAll();
    } catch (const std::exception& e) {
        QVRLogError("Stopped preparing files: %s", e.what());
        // What was pushed is sent; the files not reached stay dirty for the next run.
        queue_->finish();
    }
    // Closed on this thread on both the normal and the exception path.
    source_->close();
    return result;
}

int PrepareFilesThread::prepareAll() {
    for (PreparedFilePtr file = source_->next(); file; file = source_->next()) {
        // Checked before each record; returning here leaves the queue unfinished.
        if (backupCancelledOnThisThread()) return kCancelled;
        const bool deletion = file->backupType == PreparedFile::BackupType::Deleted;
        if (deletion) prepareDeletion(*file);
        // A deletion needs no file on disk and is pushed at once; any other record is pushed only
        // when prepareFile succeeded.
        if (deletion || prepareFile(file, true)) {
            // Only a cancel refuses a record.
            if (!queue_->push(file)) return kCancelled;
            TestKillPoint::reach("file-queued");
        } else if (!backupCancelledOnThisThread()) {
            QVRLogWarning("Failed to prepare file, skipping: %s",
                          QVRLogName(file->filename).c_str());
            file->failed = true;
            failures_.push_back(file);
        }
    }
    queue_->finish();
    postBackupNotification(QVRBackupAllFilesPreparedNotification);
    QVRLog("Finishing");
    return 0;
}

void PrepareFilesThread::prepareDeletion(PreparedFile& file) {
    QVRLogDebug("Marking file as deleted: %s", QVRLogName(file.filename).c_str());
    file.hash = std::string(PatchInfo::kDeletionHashString);
    file.patchInfo = PatchInfo::patchInfoForDeletion(file.lastBackupTime);
}

bool PrepareFilesThread::prepareFile(const PreparedFilePtr& filePtr, bool repeatOnModified) {
    PreparedFile& file = *filePtr;
    Attempt attempt;
    attempt.start = std::chrono::steady_clock::now();
    QVRLogDebug("Preparing file: %s (%s)", QVRLogName(file.filename).c_str(),
                PreparedFile::backupTypeName(file.backupType));
    attempt.stealth = file.stealthFilename.has_value();
    // lstat, not stat: a link is judged as itself, and openSource picks how to read it from this
    // mode.
    if (lstat(file.filename.c_str(), &attempt.seen) != 0) {
        file.failedOpenWithError = errno;
        QVRLogError("Couldn't stat file %s", QVRLogName(file.filename).c_str());
        return false;
    }
    attempt.fileSize = static_cast<uint64_t>(attempt.seen.st_size);
    attempt.paddedSize =
        attempt.stealth ? attempt.fileSize
                        : static_cast<uint64_t>(Encrypter::paddedSizeForSize(attempt.seen.st_size));
    // Lets the queue count this file before it is pushed, so a batch it would overflow can leave
    // early.
    queue_->setPendingFileSize(attempt.paddedSize);

    if (!openChain(file, attempt) || !writePatchHeader(file, attempt)) {
        // Closed only when the writer exists, since Chain::close calls into it.
        if (attempt.chain.writer) attempt.chain.close();
        return false;
    }
    if (!attempt.stealth) postRecordNotification(QVRBackupPrepareFileStartedNotification, filePtr);
    const bool streamed = streamData(file, attempt);
    // The chain is closed even after a failed stream so streams and the writer are released; only
    // then is the stream result looked at.
    const bool closed = attempt.chain.close();
    if (!streamed) return false;
    if (!closed) {
        QVRLogError("Error writing to outputStream");
        return false;
    }

    struct stat again {};
    if (lstat(file.filename.c_str(), &again) != 0) {
        file.failedOpenWithError = errno;
        QVRLogError("Failed to stat file %s", QVRLogName(file.filename).c_str());
        return false;
    }
    // A read count short of the expected bytes, or a size or time that moved since the first
    // lstat, means the data may mix two versions of the file.
    if (!attempt.complete || again.st_size != attempt.seen.st_size ||
        !sameModificationTime(again, attempt.seen)) {
        // The record does not make its row clean, whatever the watcher reports: a write
        // through a mapping of the file raises no event.
        file.changedWhileRead = true;
        if (repeatOnModified) {
            QVRLog("File modified during prepare, trying again: %s",
                   QVRLogName(file.filename).c_str());
            // One retry only: it passes false, so a file still changing then fails;
            // changedWhileRead stays set even when the retry succeeds.
            return prepareFile(filePtr, false);
        }
        QVRLog("Failed to back up open file because it is actively being modified: %s",
               QVRLogName(file.filename).c_str());
        return false;
    }

    if (!attempt.stealth) postRecordNotification(QVRBackupPrepareFileFinishedNotification, filePtr);
    return recordVersion(file, attempt);
}

bool PrepareFilesThread::openChain(PreparedFile& file, Attempt& attempt) {
    std::optional<Source> source = openSource(file, attempt.seen);
    if (!source) return false;
    attempt.source = *source;
    Chain& chain = attempt.chain;
    // Input chain from the bottom: the file, the prepare filter for a non-stealth file, the digest
    // filter above the signature threshold; reading always points at the top.
    chain.input = source->input;
    chain.reading = chain.input;
    if (!attempt.stealth) {
        chain.prepareFilter = std::make_shared<QVRPrepareFilterInputStream>(chain.input);
        chain.reading = chain.prepareFilter;
    }
    // Cleared so a file at or under 4194304 bytes carries no stale signature, which
    // writePatchHeader then treats as a full copy.
    file.newRDiffSignature = nullptr;
    if (source->readLength > kSignatureThreshold) {
        QVRLogDebug("Creating signature for file: %s (%llu)", QVRLogName(file.filename).c_str(),
                    static_cast<unsigned long long>(source->readLength));
        auto signature = std::make_shared<RDiffSignature>(file.filename, kSignatureBlockSize);
        auto digests = std::make_shared<Bytes>();
        // One digest per whole block plus two spare: 10,000,000 bytes hold 38 whole 262144-byte
        // blocks, so 40 digests are reserved.
        digests->reserve((source->readLength / kSignatureBlockSize + 2) *
                         RDiffSignature::kHashLength);
        signature->setHashes(digests);
        chain.digestOutput = std::make_shared<QVRDataOutputStream>(digests);
        chain.digestFilter = std::make_shared<QVRRDiffFilterInputStream>(
            chain.reading, kSignatureBlockSize, chain.digestOutput);
        chain.reading = chain.digestFilter;
        file.newRDiffSignature = signature;
    }
    file.segmentBasename = folder_->reserveName("qvr_");
    // An empty name leaves the writer null, which the check below reports as a failure.
    if (!file.segmentBasename.empty()) {
        chain.writer = std::make_shared<QVRRSOutputStream>(file.segmentBasename);
    }
    if (!chain.writer || !chain.writer->isOK()) {
        QVRLogError("Failed to create file encoder: %s", QVRLogName(file.segmentBasename).c_str());
        return false;
    }
    chain.writing = chain.writer;
    // Stealth files are written plain: writing stays on the writer.
    if (!attempt.stealth) {
        chain.cipher = std::make_shared<QVRBlowfishFilterOutputStream>(chain.writer, key_);
        chain.writing = chain.cipher;
    }
    return true;
}

bool PrepareFilesThread::writePatchHeader(PreparedFile& file, Attempt& attempt) {
    // Any other record, or a patch lacking either signature, streams in full with no header.
    if (file.backupType != PreparedFile::BackupType::Patch || !file.oldRDiffSignature ||
        !file.newRDiffSignature) {
        return true;
    }
    Chain& chain = attempt.chain;
    QVRNullOutputStream discard;
    uint64_t digested = 0;
    // The whole file is read into a null sink only so the digest filter sees every block and fills
    // the new signature.
    if (!copy(*chain.reading, discard, UINT64_MAX, digested)) return false;
    attempt.complete = digested == attempt.fileSize;
    // The digests are complete; from here on only the chunks are read, below
    // the block-digest filter.
    chain.digestFilter->close();
    chain.reading = chain.digestFilter->parentStream();
    // This pass already reported progress for the file; turning reports off keeps the second read
    // from counting it again.
    if (chain.prepareFilter) chain.prepareFilter->setReportsProgress(false);
    // Rewound before the comparison so that, if the file goes in full, streamData copies from the
    // start.
    if (chain.reading->seek(0, 0) != 0) {
        QVRLogError("Error reading from inputStream");
        return false;
    }
    // Blocks of another size cannot be compared: the file goes in full.
    auto blocks =
        file.newRDiffSignature->changedBlocksFromBaselineSignature(*file.oldRDiffSignature);
    if (!blocks) return true;
    attempt.header.emplace(*blocks, attempt.paddedSize, attempt.source.readLength);
    // Plain text, straight into the writer: the data that follows is enciphered.
    const std::string text = attempt.header->text();
    // Written to the writer rather than to writing, so the header bypasses the cipher.
    chain.writer->writeBytes(text.data(), text.size());
    if (!chain.writer->isOK()) {
        QVRLogError("Failed to write patch header for file %s", QVRLogName(file.filename).c_str());
        return false;
    }
    TestKillPoint::reach("patch-header-written");
    return true;
}

bool PrepareFilesThread::streamData(PreparedFile& file, Attempt& attempt) {
    Chain& chain = attempt.chain;
    if (!attempt.header) {
        QVRLogDebug("Preparing full file: %s", QVRLogName(file.filename).c_str());
        uint64_t copied = 0;
        // Free space is checked against the plain length here; a patch checks the header's chunk
        // total, which counts a full kChunkSize per chunk.
        if (!enoughFreeSpace(file.segmentBasename, attempt.source.readLength) ||
            !copy(*chain.reading, *chain.writing, UINT64_MAX, copied)) {
            return false;
        }
        // Every byte read is counted against the size seen at the start, so a
        // file that changed length on the way is never sent cut off or
        // padded to the wrong size.
        attempt.complete = copied == attempt.fileSize;
        return true;
    }
    QVRLogDebug("Preparing file patch: %s", QVRLogName(file.filename).c_str());
    if (!enoughFreeSpace(file.segmentBasename, attempt.header->chunkBytes())) return false;
    for (uint64_t offset : attempt.header->chunkOffsets()) {
        // The seek must land exactly on the offset, or the chunk data would not match its header
        // line.
        if (chain.reading->seek(offset, 0) != offset) {
            QVRLogError("Error reading from inputStream");
            return false;
        }
        // Plain bytes are read, not the enciphered chunk length; a chunk at the file's end, e.g.
        // offset 8192 for an 8192-byte file, wants 0 and reads nothing, its block coming from the
        // cipher's close.
        const uint64_t wanted = attempt.header->plainLength(offset);
        uint64_t copied = 0;
        if (!copy(*chain.reading, *chain.writing, wanted, copied)) return false;
        // Any short chunk clears complete for good.
        attempt.complete = attempt.complete && copied == wanted;
    }
    return true;
}

bool PrepareFilesThread::recordVersion(PreparedFile& file, Attempt& attempt) {
    const bool patch = attempt.header.has_value();
    const auto written = static_cast<int64_t>(attempt.chain.writer->length());
    // Only a patch moves the run's totals; prepared bytes move only when the prepare filter
    // reported progress, which a stealth file lacks.
    if (patch) postByteChanges(written, attempt.paddedSize, attempt.chain.prepareFilter != nullptr);
    file.hash = attempt.chain.writer->hash();
    file.fragHashes = attempt.chain.writer->fragHashes();
    // A patch gets 0 where a full version gets -1; the time is the first lstat's modification
    // time.
    file.patchInfo = PatchInfo::patchInfoWithHashString(
        0, PatchInfo::clampedTime(attempt.seen.st_mtim.tv_sec), PatchInfo::kUnknownCTime,
        static_cast<int64_t>(attempt.paddedSize), patch ? 0 : -1, written,
        attempt.source.link ? PatchInfo::kSymbolicLinkAttributes : 0, file.hash);
    file.readIdentity = ReadIdentity::of(attempt.seen);
    file.prepareDuration = secondsSince(attempt.start);
    // A version that could not be built fails the record.
    return file.patchInfo != nullptr;
}

std::optional<PrepareFilesThread::Source> PrepareFilesThread::openSource(PreparedFile& file,
                                                                         const struct stat& seen) {
    const std::string& path = file.filename;
    Source source;
    std::string readPath = path;
    // A link's target bytes go into a temporary file, and that file is what is read and sent.
    if (S_ISLNK(seen.st_mode)) {
        std::optional<std::string> target = readLinkTarget(path);
        if (!target) {
            int error = errno;
            QVRLogError("Failed to read symlink at %s: %s (%d)", QVRLogName(path).c_str(),
                        std::strerror(error), error);
            return std::nullopt;
        }
        readPath = folder_->reserveName("qvr_link_");
        if (readPath.empty() || !writeAll(readPath, *target)) {
            QVRLogError("Failed to copy the target of symlink %s", QVRLogName(path).c_str());
            return std::nullopt;
        }
        source.link = true;
    } else if (!S_ISREG(seen.st_mode)) {
        QVRLogError("Not a regular file or a symlink: %s", QVRLogName(path).c_str());
        return std::nullopt;
    }
    source.input = QVRFileInputStream::open(readPath, true);
    if (!source.input) {
        int error = errno;
        file.failedOpenWithError = error;
        QVRLogError("Failed to open file %s: %s (%d)", QVRLogName(path).c_str(),
                    std::strerror(error), error);
        return std::nullopt;
    }
    std::optional<struct stat> opened = source.input->attributes();
    // The open follows the path again, so this catches a path swapped after lstat: the descriptor
    // must be a regular file and, unless it is a link copy, the same device and inode as seen; a
    // link copy is another file, so only its type is checked.
    if (!opened || !S_ISREG(opened->st_mode) ||
        (!source.link && (opened->st_dev != seen.st_dev || opened->st_ino != seen.st_ino))) {
        QVRLogError("Failed to open file %s: another file took its place",
                    QVRLogName(path).c_str());
        return std::nullopt;
    }
    source.readLength = static_cast<uint64_t>(opened->st_size);
    return source;
}

bool PrepareFilesThread::enoughFreeSpace(const std::string& path, uint64_t bytes) {
    std::optional<uint64_t> free = freeSpace_(path);
    // Example: for 1,000,000 bytes, 1.25 times that plus 512,000,000 is 513,250,000 bytes needed.
    double needed = kFreeSpaceFactor * static_cast<double>(bytes) + kFreeSpaceReserve;
    // Unknown free space fails the check, as does free space equal to the need.
    if (free && needed < static_cast<double>(*free)) return true;
    QVRLogError("Not enough free space to prepare file");
    return false;
}

bool PrepareFilesThread::copy(QVRInputStream& from, QVROutputStream& to, uint64_t max,
                              uint64_t& copied) {
    std::vector<uint8_t> buffer(kCopyPiece);
    copied = 0;
    // Example: max 5000 reads 5000 at most in one piece; max UINT64_MAX reads 65536 at a time
    // until a read returns 0.
    while (copied < max) {
        uint64_t n = from.readBytes(buffer.data(), std::min<uint64_t>(kCopyPiece, max - copied))
                         .lastRead();
        if (n == 0) break;
        // A short write ends the loop without counting its bytes, so copied falls short of what
        // the caller expects.
        if (to.writeBytes(buffer.data(), n).lastWrite() != n) break;
        copied += n;
    }
    // End of file is not an error: a file shorter than max returns true with the smaller count.
    if (!from.isOK() && !from.eof()) {
        QVRLogError("Error reading from inputStream");
        return false;
    }
    if (!to.isOK()) {
        QVRLogError("Error writing to outputStream");
        return false;
    }
    return true;
}

void PrepareFilesThread::postByteChanges(int64_t written, uint64_t paddedSize, bool counted) {
    // Example: a patch of 70,000 bytes for a file padded to 10,000,008 gives a change of
    // -9,930,008.
    int64_t change = written - static_cast<int64_t>(paddedSize);
    postBackupNotification(QVRBackupChangeBytesToPrepareNotification, nullptr, Value(change));
    // The whole file was read and counted once; the patch stands for it, so what was prepared
    // moves with the total and never passes it.
    if (counted) {
        postBackupNotification(QVRBackupBytesPreparedNotification, nullptr, Value(change));
    }
    // The run's total counted the whole file's fragments; the patch's are sent instead.
    const auto fragments = [](uint64_t length) {
        return static_cast<int64_t>(QVRRSOutputStream::fragmentBytesForLength(length));
    };
    // The same swap for bytes to send, measured in fragment bytes on both sides.
    const int64_t toSend = fragments(static_cast<uint64_t>(written)) - fragments(paddedSize);
    postBackupNotification(QVRBackupChangeBytesToSendNotification, nullptr, Value(toSend));
}

}  // namespace tavi
