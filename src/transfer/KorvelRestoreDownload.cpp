#include "transfer/KorvelRestoreDownload.h"

#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "foundation/DateAdditions.h"
#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "foundation/ThreadUtilities.h"
#include "transfer/KorvelProtocol.h"

namespace tavi {

namespace {

constexpr int64_t kPieceSize = 4096;
constexpr size_t kWriteSize = 65536;
// The most padding a key adds to what it encrypts.
constexpr int64_t kMaxPadding = 8;
// The largest value an extended attribute can hold, padded.
constexpr int64_t kMaxForkData = XATTR_SIZE_MAX + kMaxPadding;
// The longest target a symbolic link can have, padded.
constexpr int64_t kMaxLinkData = PATH_MAX + kMaxPadding;

constexpr char kFileNotCreated[] = "Could not create file at destination.";
constexpr char kLinkNotCreated[] = "Could not create link at destination.";
constexpr char kForkTooLarge[] =
    "Could not restore resource fork: it is too large for an extended attribute.";
constexpr char kForkUnsupported[] =
    "Could not restore resource fork: the destination does not support extended attributes.";
constexpr char kForkNotWritten[] = "Could not restore resource fork at destination.";
constexpr char kServerStalled[] =
    "The server sent no file data for too long; the restore was stopped.";

std::atomic<std::chrono::milliseconds> gDataWait{KorvelRestoreDownload::kDefaultDataWait};

// 0, or the errno of the write that failed.
int writeAll(int fd, const Bytes& data) {
    size_t offset = 0;
    while (offset < data.size()) {
        ssize_t n = ::write(fd, data.data() + offset, data.size() - offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        offset += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

KorvelRestoreDownload::KorvelRestoreDownload(KorvelClient& client, KorvelRestoreRequest& files,
                                             const std::optional<Bytes>& key,
                                             const std::string& root, int decipherWorkers)
    : client_(client), files_(files), decipherWorkers_(decipherWorkers), destination_(root) {
    if (key && !key->empty()) encrypter_ = std::make_unique<Encrypter>(*key);
}

void KorvelRestoreDownload::setDataWait(std::chrono::milliseconds wait) {
    gDataWait = wait;
}

KorvelRestoreDownload::~KorvelRestoreDownload() {
    closeFile();
}

int KorvelRestoreDownload::defaultDecipherWorkers() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(cores - 1, 0, 4);
}

void KorvelRestoreDownload::closeFile() {
    if (fd_ < 0) return;
    // After a failure the file keeps what arrived before it.
    keepDeciphered();
    writeAll(fd_, unwritten_);
    unwritten_.clear();
    ::close(fd_);
    fd_ = -1;
}

bool KorvelRestoreDownload::run(Error& error) {
    bool ok = false;
    // The rest of an answer left unread would be taken for the next command's answer.
    try {
        ok = download(error);
    } catch (...) {
        client_.disconnectIfConnected();
        throw;
    }
    if (!ok) client_.disconnectIfConnected();
    return ok;
}

bool KorvelRestoreDownload::download(Error& error) {
    error.reset();
    if (!sendRequest(error)) return false;
    bool done = false;
    while (!done) {
        if (!cycleCheck(error)) return false;
        if (remaining_ > 0 && state_ != State::WaitingForLine) {
            auto piece = readPiece();
            if (!piece) continue;
            if (!takePiece(std::move(*piece), error)) return false;
        }
        if (remaining_ == 0 && state_ != State::WaitingForLine && !finishEntry(error)) return false;
        if (state_ != State::WaitingForLine) continue;
        if (!handleLine(error, done)) return false;
    }
    return !error;
}

bool KorvelRestoreDownload::sendRequest(Error& error) {
    std::string body;
    for (const auto& [path, epoch] : files_.wantedFiles()) {
        if (askedKeepingBytes_ && isValidUTF8(path)) continue;
        const std::string name =
            askedKeepingBytes_ ? qvrEscapeFilenameKeepingBytes(path) : qvrEscapeFilename(path);
        body += std::to_string(epoch) + "\n" + name + "\n";
    }
    client_.connectIfNecessary();
    if ((error = client_.stepCheck())) return false;
    client_.writeString("restore\n" + client_.credentials() + "\n" + std::to_string(body.size()) +
                        "\n");
    if ((error = client_.stepCheck())) return false;
    client_.writeString(body);
    lastProgressMs_ = currentMs();
    return true;
}

bool KorvelRestoreDownload::cycleCheck(Error& error) {
    // The rest of the answer, "DONE" included, may arrive together with the end
    // of the connection: it is read before the end counts.
    if ((error = client_.readCheck(client_.hasUnreadData()))) return false;
    auto* delegate = client_.delegate();
    if (delegate && !delegate->korvelShouldContinueRestore(client_, received_))
        return failed(error, QVRError::errorForCode(kCancelledByUser));
    return !keptWaitingTooLong(error);
}

std::optional<Bytes> KorvelRestoreDownload::readPiece() {
    // A server that sends a byte now and then keeps each read alive: the piece as a whole
    // must come within the data wait.
    const int64_t deadline = lastProgressMs_ + gDataWait.load().count();
    auto data =
        client_.readDataOfLength(static_cast<uint64_t>(std::min(remaining_, kPieceSize)), deadline);
    if (!data) return std::nullopt;
    remaining_ -= static_cast<int64_t>(data->size());
    received_ += data->size();
    lastProgressMs_ = currentMs();
    return data;
}

bool KorvelRestoreDownload::takePiece(Bytes piece, Error& error) {
    if (pipelined_) return queueForDecipher(std::move(piece), error);
    if (encrypter_) {
        // Throws "DecryptError" for data the key cannot have made; the restore's caller
        // handles it.
        auto plain = encrypter_->encryptData(piece, remaining_ == 0, true);
        if (!plain) return failed(error, QVRError::errorWithMessage("Could not decrypt file."));
        piece = std::move(*plain);
    }
    auto& into = state_ == State::WritingFile ? unwritten_ : collected_;
    into.insert(into.end(), piece.begin(), piece.end());
    return unwritten_.size() < kWriteSize || writeUnwritten(error);
}

bool KorvelRestoreDownload::queueForDecipher(Bytes piece, Error& error) {
    const bool last = remaining_ == 0;
    cipherPending_.insert(cipherPending_.end(), piece.begin(), piece.end());
    if (cipherPending_.size() < DecipherPipeline::kChunkSize && !last) return true;
    if (decipher_->full() && !writeChunk(decipher_->pop(), error)) return false;
    decipher_->push(std::move(cipherPending_), last ? piece.size() : 0);
    cipherPending_ = Bytes();
    return true;
}

bool KorvelRestoreDownload::writeChunk(DecipherPipeline::Chunk chunk, Error& error) {
    unwritten_ = std::move(chunk.plain);
    if (!writeUnwritten(error)) return false;
    if (chunk.failure) std::rethrow_exception(chunk.failure);
    return true;
}

bool KorvelRestoreDownload::writeDeciphered(Error& error) {
    while (pipelined_ && !decipher_->empty()) {
        if (!writeChunk(decipher_->pop(), error)) return false;
    }
    return true;
}

void KorvelRestoreDownload::keepDeciphered() {
    if (!pipelined_) return;
    pipelined_ = false;
    while (!decipher_->empty()) {
        Bytes plain = decipher_->pop().plain;
        unwritten_.insert(unwritten_.end(), plain.begin(), plain.end());
    }
    // Pieces not yet a chunk are whole blocks: only a file's last piece may not be, and it
    // completes a chunk.
    cipherPending_.resize(cipherPending_.size() - cipherPending_.size() % 8);
    Bytes plain = DecipherPipeline::decipher(*encrypter_, std::move(cipherPending_), 0).plain;
    cipherPending_ = Bytes();
    unwritten_.insert(unwritten_.end(), plain.begin(), plain.end());
}

bool KorvelRestoreDownload::writeUnwritten(Error& error) {
    int failure = writeAll(fd_, unwritten_);
    unwritten_.clear();
    if (failure == 0) return true;
    QVRLogError("Could not write %s: %s", QVRLogName(target_.destination).c_str(),
                std::strerror(failure));
    return failed(error, writeError(failure));
}

QVRError KorvelRestoreDownload::writeError(int failure) {
    const bool full = failure == ENOSPC || failure == EDQUOT;
    return QVRError::errorWithMessage(full ? "Not enough space on target disk."
                                           : "Could not write file at destination.");
}

bool KorvelRestoreDownload::finishEntry(Error& error) {
    if (state_ == State::WritingFile) {
        if (!writeDeciphered(error) || !writeUnwritten(error)) return false;
        pipelined_ = false;
        // The modification time is set last, so that writing the data does not change it.
        timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(modificationTime_), 0}};
        futimens(fd_, times);
        closeFile();
    } else if (state_ == State::CollectingFork) {
        if (!finishFork(error)) return false;
    } else {
        RestoreDestination::Failure failure;
        std::string target(collected_.begin(), collected_.end());
        if (!destination_.createLink(target_.destination, target, failure))
            return failed(error, QVRError::errorWithMessage(kLinkNotCreated));
    }
    state_ = State::WaitingForLine;
    remaining_ = -1;
    lastProgressMs_ = currentMs();
    if (auto* delegate = client_.delegate())
        delegate->korvelCompletedRestoringFile(client_, target_.record);
    return true;
}

bool KorvelRestoreDownload::finishFork(Error& error) {
    int failure = RestoreDestination::writeResourceFork(fd_, collected_);
    closeFile();
    if (failure == 0) return true;
    QVRLogError("Could not restore resource fork %s: %s", QVRLogName(target_.destination).c_str(),
                std::strerror(failure));
    return failed(
        error, QVRError::errorWithMessage(failure == ENOTSUP ? kForkUnsupported : kForkNotWritten));
}

bool KorvelRestoreDownload::keptWaitingTooLong(Error& error) const {
    if (currentMs() - lastProgressMs_ <= gDataWait.load().count()) return false;
    QVRLogError("Restore stopped: no file data from the server for %lld seconds",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(gDataWait.load()).count()));
    failed(error, QVRError::errorWithMessage(kServerStalled));
    return true;
}

bool KorvelRestoreDownload::handleLine(Error& error, bool& done) {
    // A header names a file as the server holds it, which may be in bytes that are not UTF-8.
    auto line = client_.readLineKeepingBytes();
    if (!line) return true;  // the next cycle's check says why
    if (*line == "keepalive") return true;
    if (auto lineError = KorvelClient::errorForKorvelErrorString(line)) {
        if (!isValidUTF8(*line)) return protocolError("Error line not UTF-8", *line, error);
        client_.setConnectionError(*lineError);
        return true;
    }
    if (*line == "DONE") {
        if (askedKeepingBytes_ || !wantsNameThatIsNotUTF8()) {
            done = true;
            return true;
        }
        // Earlier versions sent such names as raw bytes, and the server keeps what it got:
        // the files it did not know by their encoded names are asked for once more so.
        askedKeepingBytes_ = true;
        QVRLog("Asking for the files whose names are not UTF-8 by their bytes");
        return sendRequest(error);
    }
    return startEntry(*line, error);
}

bool KorvelRestoreDownload::wantsNameThatIsNotUTF8() const {
    for (const auto& [path, epoch] : files_.wantedFiles()) {
        if (!isValidUTF8(path)) return true;
    }
    return false;
}

bool KorvelRestoreDownload::protocolError(const char* what, const std::string& line, Error& error) {
    QVRLogError("%s: %s", what, line.c_str());
    client_.disconnectIfConnected();
    return failed(error, QVRError::errorForCode(kProtocolError));
}

bool KorvelRestoreDownload::startEntry(const std::string& header, Error& error) {
    // A file name may itself hold "|"; the time is what follows the last one.
    auto bar = header.rfind('|');
    if (bar == std::string::npos) return protocolError("Malformed file header", header, error);
    std::string path = qvrUnescapeFilename(std::string_view(header).substr(0, bar));
    modificationTime_ = longLongValue(std::string_view(header).substr(bar + 1));
    auto sizeLine = client_.readLine();
    if ((error = client_.readCheck(sizeLine.has_value()))) return false;
    auto size = leadingInteger(sizeLine.value_or(""));
    if (!size || *size < 0)
        return protocolError("Malformed size line", sizeLine.value_or(""), error);
    auto target = files_.take(path);
    if (!target) {
        if ((error = client_.stepCheck())) return false;
        return failed(error, QVRError::errorForCode(kUnknownBackendError));
    }
    target_ = std::move(*target);
    remaining_ = *size;
    if (auto* delegate = client_.delegate())
        delegate->korvelStartedNewFile(client_, target_.record);
    collected_.clear();
    // A fork goes into its file's attribute, whatever type its record names.
    const bool fork = RestoreDestination::isResourceFork(target_.destination);
    if (target_.symbolicLink && !fork) {
        // Held in memory until complete: a size no link can have is refused before reading.
        if (remaining_ > kMaxLinkData)
            return failed(error, QVRError::errorWithMessage(kLinkNotCreated));
        state_ = State::CollectingLink;
        return true;
    }
    if (!fork && exceedsDisk(remaining_)) {
        // No disk could take it: refused before the file is made, not after filling the disk.
        QVRLogError("Refusing %s: %lld bytes announced", QVRLogName(path).c_str(),
                    static_cast<long long>(remaining_));
        return failed(error, writeError(ENOSPC));
    }
    if (!(fork ? openForkOwner(error) : openFile(error))) return false;
    QVRLog("Restoring file %s: %s", QVRLogName(path).c_str(),
           logDateForTime(modificationTime_).c_str());
    state_ = fork ? State::CollectingFork : State::WritingFile;
    pipelined_ = startsPipeline();
    return true;
}

bool KorvelRestoreDownload::startsPipeline() {
    if (state_ != State::WritingFile || !encrypter_ || decipherWorkers_ < 1 ||
        remaining_ <= static_cast<int64_t>(DecipherPipeline::kChunkSize)) {
        return false;
    }
    if (!decipher_) decipher_ = std::make_unique<DecipherPipeline>(*encrypter_, decipherWorkers_);
    return true;
}

bool KorvelRestoreDownload::exceedsDisk(int64_t size) const {
    const uint64_t capacity = destination_.capacity();
    return capacity > 0 && static_cast<uint64_t>(size) > capacity + kMaxPadding;
}

bool KorvelRestoreDownload::openFile(Error& error) {
    RestoreDestination::Failure failure;
    fd_ = destination_.createFile(target_.destination, failure);
    if (fd_ >= 0) return true;
    return failed(error, QVRError::errorWithMessage(failure == RestoreDestination::Failure::Folder
                                                        ? "Could not create destination directory."
                                                        : kFileNotCreated));
}

bool KorvelRestoreDownload::openForkOwner(Error& error) {
    // Refused before its data is read: the whole fork is held in memory until it is set.
    if (remaining_ > kMaxForkData) return failed(error, QVRError::errorWithMessage(kForkTooLarge));
    // The file comes before its fork in the request; no folder is made for a fork.
    fd_ = destination_.openResourceForkOwner(target_.destination);
    if (fd_ >= 0) return true;
    return failed(error, QVRError::errorWithMessage(kFileNotCreated));
}

}  // namespace tavi
