/*
 * Sends one batch of files to the backup server over a `KorvelClient` connection, in a fixed order
 * of steps. First it offers a compressed file list and reads the backup time. Then it reads the
 * list of content hashes and fragments the server wants, marks every other item as already on the
 * server, and streams the wanted fragment files. Finally it waits for acknowledgements and sends
 * DONE. Each step reads and writes the client's shared state directly: `ackError_`, `backupTime_`,
 * `filesWaitingForAck_` and `receivedData_`. Progress is posted as notifications and taken back as
 * one negative total when sending fails.
 */
#include "transfer/KorvelBackupUpload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/DataAdditions.h"
#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "foundation/ThreadUtilities.h"
#include "runtime/NotificationCenter.h"
#include "transfer/KorvelProtocol.h"
#include "transfer/QVRRSOutputStream.h"

namespace tavi {

namespace {

// The names of the backup notifications this upload posts; each name's text
// is the name itself.
constexpr char kSendPatchListStarted[] = "QVRBackupSendPatchListStartedNotification";
constexpr char kFileAlreadyOnServer[] = "QVRBackupFileAlreadyOnServerNotification";
constexpr char kSendFileStarted[] = "QVRBackupSendFileStartedNotification";
constexpr char kBytesSent[] = "QVRBackupBytesSentNotification";
constexpr char kSendFileFinished[] = "QVRBackupSendFileFinishedNotification";
constexpr char kWaitingForAcks[] = "QVRBackupWaitingForAcksNotification";
constexpr char kPayloadKey[] = "object";

constexpr char kClientVersionField[] = "10.9.2.0";
constexpr char kThreeFieldHeaderVersion[] = "1.0.4.0";
constexpr int kFragments = 12;
constexpr size_t kBlockSize = 16384;
constexpr int64_t kProgressIntervalMs = 200;
constexpr size_t kBackupTimeSkip = 11;

// The user info carries the payload under "object" only when one is given; otherwise it is posted
// empty.
void post(const char* name, const void* sender = nullptr, Value payload = {}) {
    Dict userInfo;
    if (!payload.isNull()) userInfo.emplace(kPayloadKey, std::move(payload));
    NotificationCenter::defaultCenter().post(name, sender, std::move(userInfo));
}

void postForItem(const char* name, const KorvelUploadItem& item) {
    auto record = item.record();
    // The record serves both as the sender, through its object pointer, and as the payload.
    post(name, record.asObject<void>().get(), record);
}

QVRError withBadPatchFile(const QVRError& error, const KorvelUploadItem& item) {
    // Copies the error's user info and adds the failing item's record to it, keeping the error's
    // code.
    Dict userInfo = error.userInfo();
    userInfo[KorvelBadPatchFile] = item.record();
    return QVRError::errorForCode(error.code(), userInfo);
}

}  // namespace

KorvelBackupUpload::KorvelBackupUpload(KorvelClient& client, const KorvelClient::UploadBatch& files)
    : client_(client), files_(files), throttle_(client.throttle()) {}

bool KorvelBackupUpload::cancelled(Error& error) {
    // Only the process-wide cancel flag is consulted; the error is set only when it is raised.
    if (!globalBackupCancelled) return false;
    error = QVRError::errorForCode(kCancelledByUser);
    return true;
}

bool KorvelBackupUpload::check(Error& error) {
    return checkRead(false, error);
}

bool KorvelBackupUpload::checkRead(bool delivered, Error& error) {
    // An acknowledgement error already received takes precedence over the read's own result,
    // unless the user cancelled.
    if (client_.ackError_ && !globalBackupCancelled) {
        error = client_.ackError_;
        return false;
    }
    error = client_.readCheck(delivered);
    return !error;
}

bool KorvelBackupUpload::run(Error& error) {
    error.reset();
    post(kSendPatchListStarted);
    auto list = buildFileList();
    if (cancelled(error)) return false;
    auto compressed = deflate(list);
    if (!compressed) return failed(error, QVRError::errorForCode(kProtocolError));
    client_.connectIfNecessary();
    if (cancelled(error)) return false;
    client_.writeString(std::string("backup\n") + kClientVersionField + ":" +
                        client_.credentials() + "\n");
    // The offer needs the backup-time line read first, and the wanted list can only be read after
    // the offer.
    if (!check(error) || !readBackupTime(error) || !offer(*compressed, error)) return false;
    auto wanted = readWantedList(error);
    if (!wanted) return false;
    markAlreadyOnServer(*wanted);
    // Any acknowledgement error left from the steps above is cleared, so only answers to the
    // fragments about to be sent count.
    client_.ackError_.reset();
    // A list that is empty, or whose only entry has an empty hash, asks for nothing, so the upload
    // goes straight to DONE.
    if (!wanted->empty() && !(wanted->size() == 1 && wanted->front().first.empty())) {
        if (!sendWanted(*wanted, error) || !waitForAcknowledgements(error)) return false;
    }
    return finish(error);
}

Bytes KorvelBackupUpload::buildFileList() {
    std::string text = "USER\n\nFILES\n";
    // `removes` only feeds the log line.
    int removes = 0;
    for (const auto& item : files_) {
        // The empty result is never sent: `run()` checks the same cancel flag next and stops.
        if (globalBackupCancelled) return {};
        if (item->isDeletion()) ++removes;
        // When two items share a content hash, `emplace` keeps the first, and requests for that
        // hash go to it.
        byHash_.emplace(item->contentHash(), item);
        text += item->serverName() + "|" + item->patchLine() + "\n";
    }
    if (files_.empty()) text += "\n";
    QVRLog("Offering %d files (%d are removes)", static_cast<int>(files_.size()), removes);
    return Bytes(text.begin(), text.end());
}

bool KorvelBackupUpload::readBackupTime(Error& error) {
    auto line = client_.readLine();
    // A refusal followed at once by the end of the connection reaches us as
    // the connection's error: it names its file all the same.
    if (!checkRead(line.has_value(), error)) return failedNamingFile(error);
    if ((error = KorvelClient::errorForKorvelErrorString(line))) {
        QVRLogError("Got error: %s", line->c_str());
        return failedNamingFile(error);
    }
    // The first `kBackupTimeSkip` (11) characters are skipped, so lines of 12 or fewer characters
    // are rejected as too short. A 13-character line, for example, leaves 2 characters to parse.
    if (!line || line->size() <= 12) {
        QVRLogError("Malformed backuptime line: %s", line.value_or("").c_str());
        // The server now waits for the file list; the next command would be taken for it.
        client_.disconnectIfConnected();
        return failed(error, QVRError::errorForCode(kProtocolError));
    }
    client_.backupTime_ = unsignedLongValue(std::string_view(*line).substr(kBackupTimeSkip));
    return true;
}

bool KorvelBackupUpload::failedNamingFile(Error& error) {
    const auto& message = lookup(error->userInfo(), KorvelServerMessage);
    // Only code 5 with a server message names a file. The function always returns false, so
    // callers can write `return failedNamingFile(error)`.
    if (error->code() != 5 || message.isNull()) return false;
    for (const auto& item : files_) {
        // The message is matched against each item's server name; the first match is attached and
        // the search stops.
        if (item->serverName() != message.asString()) continue;
        error = withBadPatchFile(*error, *item);
        break;
    }
    return false;
}

bool KorvelBackupUpload::offer(const Bytes& compressed, Error& error) {
    // The byte count line comes first, then the compressed list itself, with the connection
    // checked after each write.
    client_.writeString(std::to_string(compressed.size()) + "\n");
    if (!check(error)) return false;
    client_.writeData(compressed);
    return check(error);
}

std::optional<KorvelBackupUpload::WantedList> KorvelBackupUpload::readWantedList(Error& error) {
    auto line = client_.readLine();
    if (!checkRead(line.has_value(), error)) return std::nullopt;
    if ((error = KorvelClient::errorForKorvelErrorString(line))) {
        QVRLogError("Got error: %s", line->c_str());
        client_.disconnectIfConnected();
        return std::nullopt;
    }
    auto length = leadingInteger(line.value_or(""));
    // An unparsable or negative length leaves the stream at an unknown position, so the connection
    // is dropped.
    if (!length || *length < 0) {
        QVRLogError("Malformed wanted-list length: %s", line.value_or("").c_str());
        client_.disconnectIfConnected();
        return fail(error, QVRError::errorForCode(kProtocolError));
    }
    const uint64_t limit = wantedListLimit(files_.size());
    if (static_cast<uint64_t>(*length) > limit) {
        // Refused before a byte of it is read: the length is the server's to choose.
        QVRLogError("Wanted list of %lld bytes is longer than a batch of %zu files can need",
                    static_cast<long long>(*length), files_.size());
        client_.disconnectIfConnected();
        return fail(error, QVRError::errorForCode(kProtocolError));
    }
    // The exact length is read, so a short read means the connection ended before the whole list
    // arrived.
    auto text = client_.readStringOfLength(static_cast<uint64_t>(*length));
    if (!checkRead(text.has_value(), error)) return std::nullopt;
    if (!text) {
        QVRLogError("Did not receive whole list of patches to send");
        return fail(error, QVRError::errorForCode(kConnectionLost));
    }
    QVRLogDebug("Server request: %s", text->c_str());
    return parseWantedList(*text);
}

uint64_t KorvelBackupUpload::wantedListLimit(size_t files) {
    // A batch of 0 files still allows one file's worth, so the limit is never 0.
    return std::max<uint64_t>(files, 1) * kWantedListBytesPerFile;
}

KorvelBackupUpload::WantedList KorvelBackupUpload::parseWantedList(const std::string& text) {
    WantedList wanted;
    for (const auto& line : splitFields(text, '\n')) {
        // Each line is a content hash followed by fragment ids separated by spaces.
        auto fields = splitFields(line, ' ');
        std::vector<int> fragments;
        for (size_t i = 1; i < fields.size(); ++i) {
            int64_t k = leadingInteger(fields[i]).value_or(0);
            // Only ids 0 to 11 (`kFragments` is 12) are kept. In "h 3 15", 3 is kept and 15 is
            // warned about and dropped.
            if (k >= 0 && k < kFragments) {
                fragments.push_back(static_cast<int>(k));
            } else {
                QVRLogWarning("Received invalid fragment id %lld (line: %s)",
                              static_cast<long long>(k), line.c_str());
            }
        }
        // A line with only a hash asks for every fragment, 0 to 11.
        if (fields.size() == 1)
            for (int k = 0; k < kFragments; ++k) fragments.push_back(k);
        wanted.emplace_back(fields[0], std::move(fragments));
    }
    return wanted;
}

void KorvelBackupUpload::markAlreadyOnServer(const WantedList& wanted) {
    for (const auto& item : files_) {
        // Deletions have no content to send and are never marked.
        if (item->isDeletion()) continue;
        bool isWanted = false;
        // A linear scan of the wanted list for each item, comparing content hashes.
        for (const auto& entry : wanted) isWanted = isWanted || entry.first == item->contentHash();
        if (isWanted) continue;
        item->markAlreadyOnServer();
        item->setBackupTime(client_.backupTime_);
        // What sending its fragments would have counted.
        const uint64_t bytes = QVRRSOutputStream::fragmentBytesForLength(item->patchSize());
        post(kFileAlreadyOnServer, nullptr, Value(bytes));
        // The skipped bytes count toward `progressTotal_`, so a later takeback also undoes them.
        progressTotal_ += static_cast<int64_t>(bytes);
    }
}

bool KorvelBackupUpload::sendWanted(const WantedList& wanted, Error& error) {
    QVRLog("Server requested %i files", static_cast<int>(wanted.size()));
    // Engages the acknowledgement list that `waitForAcknowledgements()` drains and then resets.
    client_.filesWaitingForAck_.emplace();
    if (throttle_) throttle_->startPacing();
    for (const auto& [hash, fragments] : wanted) {
        // A lost connection ends the loop without an error here; `waitForAcknowledgements()` then
        // reports it.
        if (!client_.connected()) break;
        if (cancelled(error)) return false;
        auto found = byHash_.find(hash);
        // A hash not in the offered batch is skipped with a warning; the remaining entries are
        // still sent.
        if (found == byHash_.end()) {
            QVRLogWarning("Server requested a hash we don't have: %s", hash.c_str());
            continue;
        }
        const auto& item = found->second;
        int64_t startMs = currentMs();
        // Items with a stealth name are sent like any other, but post no start or finish
        // notification.
        if (!item->hasStealthName()) postForItem(kSendFileStarted, *item);
        // The item is queued for acknowledgement before its fragments go out, so an
        // acknowledgement arriving mid-file can find it.
        client_.filesWaitingForAck_->push_back(item);
        QVRLogDebug("Sending: %s (%zu fragments)", QVRLogName(item->localPath()).c_str(),
                    fragments.size());
        for (int k : fragments) {
            if (!sendFragment(item, k, error)) return false;
            if (!client_.connected()) break;
        }
        item->setSendDuration(static_cast<double>(currentMs() - startMs) / 1000.0);
        if (!item->hasStealthName()) postForItem(kSendFileFinished, *item);
        QVRLogDebug("sent");
        // After each file the socket is polled so that a rejection ends the batch before the next
        // file starts.
        client_.pollSocket();
        if (client_.ackError_) return failed(error, *client_.ackError_);
        if (cancelled(error)) return false;
    }
    return true;
}

bool KorvelBackupUpload::sendFragment(const ItemPtr& item, int k, Error& error) {
    if (cancelled(error)) return false;
    bool threeFields = client_.korvelVersion_ &&
                       compareVersions(*client_.korvelVersion_, kThreeFieldHeaderVersion) >= 0;
    // The header is the fragment id, then the content hash: fragment 3 of hash H gives "3.H", or
    // "3.H.F" with fragment hash F.
    std::string header = std::to_string(k) + "." + item->contentHash();
    if (threeFields) {
        QVRLogDebug("Sending frag hash: %s", item->fragmentHash(k).c_str());
        header += '.';
        header += item->fragmentHash(k);
    }
    std::string path = item->segmentBasename() + "." + std::to_string(k);
    // `O_NOFOLLOW` refuses a fragment path that is a symbolic link, and the `S_ISREG` check below
    // refuses anything but a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // The server would wait for this fragment forever: end the batch and name the file.
        if (fd >= 0) ::close(fd);
        QVRLogError("Could not open fragment file %s", QVRLogName(path).c_str());
        client_.disconnectIfConnected();
        Dict userInfo{{KorvelBadPatchFile, item->record()}};
        return failed(error, QVRError::errorForCode(5, userInfo));
    }
    std::string size = std::to_string(static_cast<uint64_t>(info.st_size));
    QVRLogDebug("Name: %s (size: %s)", header.c_str(), size.c_str());
    // The header line, then the size line, then the data. The chain stops at the first write or
    // check that fails.
    bool ok = client_.writeString(header + "\n") && checkSending(error) &&
              client_.writeString(size + "\n") && checkSending(error) &&
              sendFragmentData(item, fd, error);
    ::close(fd);
    if (!ok) {
        // When a write itself failed and left no error, the connection is checked to supply one.
        if (!error) checkSending(error);
        return false;
    }
    // Bytes left over from the last interval are reported at the end of each fragment.
    if (unreported_ > 0) reportProgress(item);
    client_.pollSocket();
    QVRLogDebug("Fragment sent");
    return true;
}

bool KorvelBackupUpload::sendFragmentData(const ItemPtr& item, int fd, Error& error) {
    uint8_t block[kBlockSize];
    for (;;) {
        if (cancelled(error)) return false;
        // A connection closed mid-fragment is not an error here; callers notice it through
        // `connected()`.
        if (!client_.connected()) return true;
        ssize_t count = ::read(fd, block, sizeof(block));
        if (count < 0) {
            QVRLogError("Could not read fragment of %s", QVRLogName(item->localPath()).c_str());
            client_.disconnectIfConnected();
            Dict userInfo{{KorvelBadPatchFile, item->record()}};
            return failed(error, QVRError::errorForCode(5, userInfo));
        }
        // A read of 0 is end of file, so the fragment is complete.
        if (count == 0) return true;
        client_.writeData(block, static_cast<size_t>(count));
        if (!checkSending(error)) return false;
        unreported_ += static_cast<uint64_t>(count);
        // Progress is posted at most once per 200 ms, plus once at the end of each fragment.
        if (currentMs() - lastReportMs_ > kProgressIntervalMs) reportProgress(item);
        // `paceBlock()` returning false ends the upload as a user cancellation.
        if (throttle_ && !throttle_->paceBlock(static_cast<uint64_t>(count)))
            return failed(error, QVRError::errorForCode(kCancelledByUser));
        // The pacing step ends with a look at the socket, so an acknowledgement
        // or a rejection is noticed within a block, not at the fragment's end.
        client_.pollSocket();
        if (!checkSending(error)) return false;
    }
}

bool KorvelBackupUpload::checkSending(Error& error) {
    if (check(error)) return true;
    // After a cancel nothing is taken back. Any other failure posts the negative of everything
    // counted so far.
    if (!globalBackupCancelled) takeBackProgress();
    return false;
}

void KorvelBackupUpload::reportProgress(const ItemPtr& item) {
    if (!item->hasStealthName())
        post(kBytesSent, nullptr, Value(static_cast<uint32_t>(unreported_)));
    progressTotal_ += static_cast<int64_t>(unreported_);
    unreported_ = 0;
    lastReportMs_ = currentMs();
}

void KorvelBackupUpload::takeBackProgress() {
    // The total is posted as a negative `int32_t`, undoing every bytes-sent and already-on-server
    // count posted before.
    post(kBytesSent, nullptr, Value(-static_cast<int32_t>(progressTotal_)));
}

bool KorvelBackupUpload::waitForAcknowledgements(Error& error) {
    if (cancelled(error)) return false;
    post(kWaitingForAcks);
    auto& waiting = client_.filesWaitingForAck_;
    const int64_t limitMs = client_.stallLimitMs();
    int64_t lastProgressMs = currentMs();
    size_t lastWaiting = waiting ? waiting->size() : 0;
    // Progress means a change either in the number of files still waiting or in the buffered
    // received bytes.
    size_t lastBuffered = client_.receivedData_.size();
    // A missing list counts as nothing waiting, so the loop does not run.
    while (waiting && !waiting->empty()) {
        if (!client_.connected()) {
            if (client_.ackError_) return failed(error, *client_.ackError_);
            QVRLog("Did not receive acks for %d files before connection closed",
                   static_cast<int>(waiting->size()));
            // The unacknowledged files are dropped with the list before failing.
            waiting.reset();
            return failed(error, QVRError::errorForCode(kProtocolError));
        }
        client_.waitForData();
        if (cancelled(error)) return false;
        if ((error = client_.connectionError_)) return false;
        if (client_.ackError_) return failed(error, *client_.ackError_);
        if (!client_.connected()) return failed(error, QVRError::errorForCode(kConnectionLost));
        // Any change resets the stall clock. With a 60 s limit, an acknowledgement after 30 s
        // allows another full 60 s.
        if (waiting->size() != lastWaiting || client_.receivedData_.size() != lastBuffered) {
            lastWaiting = waiting->size();
            lastBuffered = client_.receivedData_.size();
            lastProgressMs = currentMs();
        } else if (currentMs() - lastProgressMs >= limitMs) {
            QVRLogError("No acknowledgement arrived in time; giving up");
            client_.disconnectIfConnected();
            return failed(error, QVRError::errorForCode(kProtocolError));
        }
    }
    waiting.reset();
    return true;
}

bool KorvelBackupUpload::finish(Error& error) {
    // An acknowledgement error that arrived late still prevents DONE from being sent.
    if (client_.ackError_) return failed(error, *client_.ackError_);
    client_.writeString("DONE\n");
    if (!check(error)) return false;
    // The answer decides the batch even when the server closes right behind it:
    // taken for a lost connection, the batch would be sent and recorded again.
    auto line = client_.readLine();
    if (!checkRead(line.has_value(), error)) return false;
    // The server's answer line may be an error string, which ends the batch without setting backup
    // times.
    if ((error = KorvelClient::errorForKorvelErrorString(line))) {
        QVRLog("Got error: %s", line->c_str());
        return false;
    }
    // A second record of an already sent content was neither sent nor found on the
    // server, yet the server has recorded it with this batch.
    for (const auto& item : files_)
        if (!item->isDeletion() && item->backupTime() == 0)
            item->setBackupTime(client_.backupTime_);
    return true;
}

}  // namespace tavi
