/*
 * Runs one TLS connection to a backup server and the commands sent over it. openSocket connects,
 * retrying with a doubling wait, and handshake asks for the server's version; reads go through
 * receivedData_, filled by receiveAvailable up to a read-ahead, and are drawn out as lines or
 * fixed-length blocks within stall limits. Write and read failures land in connectionError_, which
 * stepCheck and readCheck turn into each command's error. Acknowledgements of uploaded files are
 * matched in order against filesWaitingForAck_ on every receive. backupFiles creates a bandwidth
 * throttle for the length of one KorvelBackupUpload run and then stops and drops it.
 */
#include "transfer/KorvelClient.h"

#include <strings.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/DeploymentSettings.h"
#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "foundation/ThreadUtilities.h"
#include "runtime/RunLoop.h"
#include "transfer/KorvelBackupUpload.h"
#include "transfer/KorvelProtocol.h"
#include "transfer/KorvelRestoreDownload.h"

namespace tavi {

namespace {

// waitBeforeRetry stops doubling once the wait reaches this; with a first wait of 1000 ms the
// waits run 1000, 2000, … 32000, 64000 and then stay at 64000.
constexpr uint32_t kRetryCeilingMs = 60000;
// 61440 is 60 KiB; a send buffer the system reports smaller than this is raised to 64 KiB.
constexpr int kMinimumSendBuffer = 61440;
constexpr int kRaisedSendBuffer = 65536;
// Caps each socket write call at 1 MiB; writeData loops over larger buffers.
constexpr size_t kLargestWrite = 1 << 20;
// The two directions of the connection, as the log names them.
constexpr char kInputStream[] = "input stream";
constexpr char kOutputStream[] = "output stream";

}  // namespace

// Username and password are hashed once here; credentials() only joins the stored hashes.
KorvelClient::KorvelClient(const std::string& url, const std::string& username,
                           const std::string& password, const std::string& machineID)
    : usernameHash_(shaHashUTF8(username)),
      passwordHash_(shaHashUTF8(password)),
      machineID_(machineID),
      receivedData_(kReceiveBufferStorage),
      throttleClock_(QVRBandwidthThrottlingHelper::Clock::system()) {
    millisecondsBeforeRetry_ = timings_.firstRetryMs;
    auto parsed = parseServerURL(url);
    // Anything but "https" leaves https_ false, and openSocket then refuses every connection.
    https_ = parsed.scheme == "https";
    host_ = parsed.host;
    port_ = parsed.port;
    // The socket goes to the URL's host and port until setConnectTo or applyDeploymentSettings
    // sends it elsewhere.
    connectAddress_ = host_;
    connectPort_ = port_;
    // Default options until setBandwidthOptionsSource replaces the source.
    optionsSource_ = [] { return QVRBandwidthThrottlingHelper::Options{}; };
}

KorvelClient::~KorvelClient() {
    disconnectIfConnected();
}

void KorvelClient::setConnectTo(const std::string& address, uint16_t port) {
    connectAddress_ = address;
    connectPort_ = port;
}

// Each route whose host matches case-insensitively and whose port matches exactly redirects the
// connection, so with several matches the last one wins; host_, which connect still receives,
// stays unchanged.
void KorvelClient::applyDeploymentSettings(const DeploymentSettings& settings) {
    setCACertificates(settings.caCertificates());
    for (const auto& route : settings.connectTo()) {
        if (strcasecmp(route.host.c_str(), host_.c_str()) == 0 && route.port == port_)
            setConnectTo(route.address, route.addressPort);
    }
}

void KorvelClient::setCACertificates(std::string pem) {
    caCertificates_ = std::move(pem);
}

// Held under throttleMutex_ with the helper; the clock is used from the next backupFiles, the
// source also by updateConfigOptions.
void KorvelClient::setBandwidthOptionsSource(
    std::function<QVRBandwidthThrottlingHelper::Options()> source,
    QVRBandwidthThrottlingHelper::Clock clock) {
    MutexLock lock(throttleMutex_);
    optionsSource_ = std::move(source);
    throttleClock_ = std::move(clock);
}

// Sent after each command name, as username hash, password hash and machine ID joined by colons.
std::string KorvelClient::credentials() const {
    return usernameHash_ + ":" + passwordHash_ + ":" + machineID_;
}

// Connection

bool KorvelClient::connectIfNecessary() {
    if (connected()) return true;
    // A handshake counts only if it also left no connection error.
    if (connectIfNecessaryCheckingVersion(true) && !connectionError_) return true;
    // A server that could not be reached or verified is not tried again without the handshake.
    if (!connected() && connectionError_ && connectionError_->code() == kUnableToConnect)
        return false;
    // Any other failure, such as an error answer to protocol_version, falls back to no handshake;
    // a socket still open is then kept as it is.
    return connectIfNecessaryCheckingVersion(false);
}

bool KorvelClient::connectIfNecessaryCheckingVersion(bool check) {
    if (connected()) return true;
    if (!openSocket()) return false;
    if (!check) {
        // Clears the version so no stale value from an earlier connection remains.
        korvelVersion_.reset();
        return true;
    }
    return handshake();
}

bool KorvelClient::openSocket() {
    // Per-connection state is reset before anything is tried, so leftovers of an earlier
    // connection never reach this one.
    reconnectOnFailure_ = true;
    connectionError_.reset();
    filesWaitingForAck_.reset();
    ackError_.reset();
    receivedData_.clear();
    // An empty host is refused the same way.
    if (!https_ || host_.empty()) {
        // Credentials never travel unencrypted.
        QVRLogError("Refusing to connect to a server without TLS: %s", host_.c_str());
        connectionError_ = QVRError::errorForCode(kUnableToConnect);
        return false;
    }
    auto isCancelled = [] { return globalBackupCancelled.load(); };
    for (;;) {
        QVRLog("Connecting to %s (%s:%u)", host_.c_str(), connectAddress_.c_str(),
               static_cast<unsigned>(connectPort_));
        auto result = socket_.connect(connectAddress_, connectPort_, host_, caCertificates_,
                                      timings_.connectTimeoutMs, isCancelled);
        if (result == TlsSocket::ConnectResult::Connected) {
            QVRLogDebug("Connected to %s", socket_.peerAddress().c_str());
            QVRLogDebug("%s opened", kInputStream);
            QVRLogDebug("%s opened", kOutputStream);
            adjustSendBuffer();
            return true;
        }
        // A cancelled connect sets no connectionError_; stepCheck reports the cancellation
        // instead.
        if (result == TlsSocket::ConnectResult::Cancelled) return false;
        // Rejected results and attempts with reconnectOnFailure_ cleared end at once; the other
        // results wait and loop.
        if (result == TlsSocket::ConnectResult::Rejected || !reconnectOnFailure_) {
            connectionError_ = QVRError::errorForCode(kUnableToConnect);
            return false;
        }
        if (!waitBeforeRetry()) return false;
    }
}

// Time is counted from the first failure since the last successful read, which receiveAvailable
// resets, so the give-up limit spans all retries of one outage.
bool KorvelClient::waitBeforeRetry() {
    int64_t now = currentMs();
    if (!firstConnectionFailureMs_) firstConnectionFailureMs_ = now;
    double elapsed = static_cast<double>(now - *firstConnectionFailureMs_) / 1000.0;
    if (elapsed > timings_.giveUpSeconds) {
        QVRLogWarning("Could not connect after %d seconds, giving up", static_cast<int>(elapsed));
        connectionError_ = QVRError::errorForCode(kUnableToConnect);
        return false;
    }
    QVRLog("Waiting %f seconds to retry connection", millisecondsBeforeRetry_ / 1000.0);
    int64_t until = currentMs() + millisecondsBeforeRetry_;
    while (currentMs() < until && !globalBackupCancelled) runForInterval(0.1);
    if (millisecondsBeforeRetry_ < kRetryCeilingMs) millisecondsBeforeRetry_ *= 2;
    return !globalBackupCancelled;
}

// Sends the version request and expects two lines: the version, then "OK".
bool KorvelClient::handshake() {
    writeString("protocol_version\n1\n");
    if (connectionError_ || !connected()) return false;
    auto version = readLine();
    if (auto error = errorForKorvelErrorString(version)) {
        connectionError_ = error;
        return false;
    }
    // A missing version line fails without an error, leaving the socket as it is.
    if (!connected() || !version) return false;
    auto ok = readLine();
    // A second line other than "OK" fails with the socket still open, which connectIfNecessary
    // then keeps without a version.
    if (connectionError_ || !connected() || ok != "OK") return false;
    QVRLog("Server version is %s", version->c_str());
    korvelVersion_ = version;
    return true;
}

// A failure to read or set the size is only logged; the connection goes on with the system's
// buffer.
void KorvelClient::adjustSendBuffer() {
    int size = 0;
    socklen_t length = sizeof(size);
    if (getsockopt(socket_.fd(), SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) {
        QVRLogError("Failed getting send buffer size: %s (%i)", strerror(errno), errno);
        return;
    }
    if (size >= kMinimumSendBuffer) return;
    QVRLog("Setting TCP send buffer size to 64KB");
    int raised = kRaisedSendBuffer;
    if (setsockopt(socket_.fd(), SOL_SOCKET, SO_SNDBUF, &raised, sizeof(raised)) != 0)
        QVRLog("Failed setting send buffer size: %s (error %i)", strerror(errno), errno);
}

// Always answers true.
bool KorvelClient::disconnectIfConnected() {
    closeConnection();
    // Also what a connection the server ended left unread: the client gave up on it.
    receivedData_.clear();
    return true;
}

// The socket's buffered bytes are kept; only an error line at their front is turned into
// connectionError_, so a refusal the server sent before closing outlives the socket.
void KorvelClient::closeConnection() {
    if (!connected()) return;
    QVRLog("Disconnecting");
    socket_.close();
    // More than five bytes are needed before the six-byte "error:" prefix can be compared.
    if (receivedData_.size() > 5 && receivedData_.startsWithIgnoringCase("error:")) {
        auto line = receivedData_.takeLine();
        if (line && isValidUTF8(*line)) connectionError_ = errorForKorvelErrorString(line);
    }
}

void KorvelClient::connectionFailed(const char* stream) {
    QVRLog("%s error: %s", stream, socket_.lastError().c_str());
    disconnectIfConnected();
    // An error line the server sent before it went away says more than the failure.
    if (!connectionError_) connectionError_ = QVRError::errorForCode(kUnableToConnect);
}

// Cancellation also closes the connection, so every loop that checks this stops reading and
// writing.
bool KorvelClient::cancelled() {
    if (!globalBackupCancelled) return false;
    disconnectIfConnected();
    return true;
}

// Cancellation wins over a stored error, which wins over a plain lost connection.
KorvelClient::Error KorvelClient::stepCheck() {
    if (globalBackupCancelled) return QVRError::errorForCode(kCancelledByUser);
    if (connectionError_) return connectionError_;
    if (!connected()) return QVRError::errorForCode(kConnectionLost);
    return std::nullopt;
}

// A read that delivered passes even if the connection closed after it, since the data arrived
// before the end.
KorvelClient::Error KorvelClient::readCheck(bool delivered) {
    if (delivered && !globalBackupCancelled && !connectionError_) return std::nullopt;
    return stepCheck();
}

// Reading and writing

bool KorvelClient::receiveAvailable() {
    // Also the cancellation check, which disconnects as a side effect.
    if (!connected() || cancelled()) return false;
    // Reading stops this far ahead of the reader, so a fast or flooding server
    // waits in its socket instead of in our memory.
    bool received = false;
    while (receivedData_.size() < kReadAhead) {
        size_t count = 0;
        // Space is reserved for a full read but only the bytes actually read are committed.
        uint8_t* room = receivedData_.reserve(kSocketReadSize);
        auto io = socket_.read(room, kSocketReadSize, count);
        if (io != TlsSocket::Io::Done) {
            // Acknowledgements already buffered are handled before returning; an ack error
            // disconnects, which the next check sees.
            scanAcknowledgements();
            if (!connected()) return received;
            if (io == TlsSocket::Io::Closed) {
                QVRLog("%s closed", kInputStream);
                // What arrived before the end is still read: a server may answer
                // "DONE" and close at once, and that answer decides the batch.
                closeConnection();
            } else if (io == TlsSocket::Io::Failed) {
                connectionFailed(kInputStream);
            }
            return received;
        }
        // Data arriving proves the connection: no more reconnecting, and the retry wait and outage
        // clock start over.
        reconnectOnFailure_ = false;
        millisecondsBeforeRetry_ = timings_.firstRetryMs;
        firstConnectionFailureMs_.reset();
        receivedData_.commit(count);
        received = true;
    }
    // Also reached when the read-ahead fills, so acknowledgements are matched before a full buffer
    // pauses reading.
    scanAcknowledgements();
    return received;
}

void KorvelClient::pollSocket() {
    receiveAvailable();
    RunLoop::current().runOnce(RunLoop::Clock::now());
}

// Waits at most pauseSeconds for the socket to become readable, then reads what came.
void KorvelClient::waitForData() {
    // What TLS has already taken off the socket would not wake the poll.
    if (receiveAvailable()) return;
    auto deadline =
        RunLoop::Clock::now() + std::chrono::duration_cast<RunLoop::Clock::duration>(
                                    std::chrono::duration<double>(timings_.pauseSeconds));
    // Without a socket the run loop still runs for the pause, so callers keep the same pacing.
    if (!connected()) {
        RunLoop::current().runOnce(deadline);
        return;
    }
    auto& loop = RunLoop::current();
    // The empty callback only wakes runOnce; the read happens afterwards.
    auto source = loop.addFdSource(socket_.fd(), POLLIN, [](short) {});
    loop.runOnce(deadline);
    loop.removeFdSource(source);
    receiveAvailable();
}

// A line that is not UTF-8 is a protocol error and ends the connection.
std::optional<std::string> KorvelClient::readLine() {
    auto line = readLineKeepingBytes();
    if (!line || isValidUTF8(*line)) return line;
    QVRLogError("Received a line that is not UTF-8");
    return refuseLine();
}

std::optional<std::string> KorvelClient::readLineKeepingBytes() {
    // The deadline is fixed at the start: unlike block reads, a line that trickles in slowly still
    // times out.
    int64_t deadline = currentMs() + stallLimitMs();
    for (;;) {
        if (cancelled() || connectionError_) return std::nullopt;
        if (receivedData_.findLineFeed(kMaxLineLength + 1)) return receivedData_.takeLine();
        // A buffer longer than the limit with no line feed within reach is refused rather than
        // held.
        if (receivedData_.size() > kMaxLineLength) {
            QVRLogError("Received a line longer than %zu bytes", kMaxLineLength);
            return refuseLine();
        }
        // After the end of the connection a partial last line is thrown away, and the nullopt
        // carries no error, so stepCheck reports a lost connection.
        if (!connected()) return endOfReceived();
        if (currentMs() >= deadline) break;
        waitForData();
    }
    QVRLogError("Failed to find newline character");
    disconnectIfConnected();
    return std::nullopt;
}

std::nullopt_t KorvelClient::endOfReceived() {
    receivedData_.clear();
    return std::nullopt;
}

// Disconnecting first lets closeConnection set an error from buffered bytes; the protocol error
// set after it replaces that.
std::nullopt_t KorvelClient::refuseLine() {
    disconnectIfConnected();
    connectionError_ = QVRError::errorForCode(kProtocolError);
    return std::nullopt;
}

// Pause count times pause length; with 10 pauses of 3 s the limit is 30000 ms.
int64_t KorvelClient::stallLimitMs() const {
    return static_cast<int64_t>(timings_.pauseLimit * timings_.pauseSeconds * 1000.0);
}

std::optional<Bytes> KorvelClient::readDataOfLength(uint64_t length, int64_t deadlineMs) {
    // A block longer than the read-ahead is gathered a read-ahead at a time.
    Bytes data;
    // A server that falls silent in the middle of a block would hold the
    // reader for good: a block gets as long without progress as a line.
    uint64_t lastProgress = 0;
    int64_t lastProgressMs = currentMs();
    // Progress counts bytes both moved into data and waiting in receivedData_, so the stall timer
    // restarts whenever either grows.
    while (data.size() < length) {
        if (const uint64_t progress = data.size() + receivedData_.size();
            progress != lastProgress) {
            lastProgress = progress;
            lastProgressMs = currentMs();
        } else if (currentMs() - lastProgressMs >= stallLimitMs()) {
            QVRLogError("Failed to receive %llu bytes", static_cast<unsigned long long>(length));
            disconnectIfConnected();
            return std::nullopt;
        }
        const uint64_t missing = length - data.size();
        // Bytes move once the buffer holds all still missing or a full read-ahead, whichever is
        // smaller: with 100 bytes missing and 40 buffered it waits, and blocks larger than the
        // read-ahead move one read-ahead at a time.
        if (receivedData_.size() >= std::min<uint64_t>(missing, kReadAhead)) {
            auto piece = receivedData_.take(static_cast<size_t>(
                std::min<uint64_t>(missing, receivedData_.size())));
            // The first piece is moved in rather than copied.
            if (data.empty()) {
                data = std::move(piece);
            } else {
                data.insert(data.end(), piece.begin(), piece.end());
            }
            continue;
        }
        if (cancelled() || connectionError_) return std::nullopt;
        if (!connected()) return endOfReceived();
        // Reaching deadlineMs returns nothing but neither disconnects nor sets an error.
        if (currentMs() >= deadlineMs) return std::nullopt;
        waitForData();
    }
    return data;
}

std::optional<std::string> KorvelClient::readStringOfLength(uint64_t length) {
    auto data = readDataOfLength(length);
    if (!data) return std::nullopt;
    return stringWithUTF8Data(*data);
}

bool KorvelClient::writeString(std::string_view text) {
    return writeData(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Clears reconnectOnFailure_, which openSocket's retry loop checks.
bool KorvelClient::writeData(const uint8_t* data, size_t length) {
    reconnectOnFailure_ = false;
    size_t offset = 0;
    int pauses = 0;
    while (offset < length) {
        if (cancelled() || !connected() || connectionError_) return false;
        size_t count = 0;
        auto io = socket_.write(data + offset, std::min(length - offset, kLargestWrite), count);
        if (io == TlsSocket::Io::Done) {
            offset += count;
            pauses = 0;
        } else if (io == TlsSocket::Io::WouldBlockRead || io == TlsSocket::Io::WouldBlockWrite) {
            // Each wait lasts up to pauseSeconds; only consecutive waits without progress count,
            // since a completed write resets pauses to zero.
            if (!socket_.waitFor(io, static_cast<int>(timings_.pauseSeconds * 1000)) &&
                ++pauses >= timings_.pauseLimit) {
                QVRLogError("Failed to write data to output stream");
                disconnectIfConnected();
                return false;
            }
        } else {
            // What the server said before it went away (an error line) is kept.
            receiveAvailable();
            if (connected()) connectionFailed(kOutputStream);
            return false;
        }
    }
    return true;
}

KorvelClient::Error KorvelClient::errorForKorvelErrorString(
    const std::optional<std::string>& line) {
    // The "error:" prefix is matched case-insensitively; any other line is not an error. For
    // "ERROR:13:no manifest" the code is 13, the message "no manifest", and the whole line is
    // kept; a missing or non-numeric code becomes 0.
    if (!line || line->size() < 6) return std::nullopt;
    std::string prefix = line->substr(0, 6);
    std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (prefix != "error:") return std::nullopt;
    auto fields = splitFields(*line, ':');
    int64_t code = fields.size() > 1 ? leadingInteger(fields[1]).value_or(0) : 0;
    Dict userInfo{{FullKorvelError, *line}};
    if (fields.size() > 2) userInfo.emplace(KorvelServerMessage, fields[2]);
    return QVRError::errorForCode(static_cast<int32_t>(code), userInfo);
}

// Answers are matched in order to the front of filesWaitingForAck_; four bytes are needed before
// "ack\n" can be told from anything else, and any other text stops the scan and stays buffered for
// the readers.
void KorvelClient::scanAcknowledgements() {
    while (filesWaitingForAck_ && !filesWaitingForAck_->empty()) {
        if (receivedData_.size() < 4) return;
        auto item = filesWaitingForAck_->front();
        if (receivedData_.startsWithIgnoringCase("ack\n")) {
            receivedData_.skip(4);
            item->markSent();
            // Stamps the file with the backup time held at the moment its ack arrives.
            item->setBackupTime(backupTime_);
            filesWaitingForAck_->erase(filesWaitingForAck_->begin());
            QVRLog("Uploaded %s", QVRLogName(item->localPath()).c_str());
            continue;
        }
        if (receivedData_.size() < 6 || !receivedData_.startsWithIgnoringCase("error:")) return;
        auto line = receivedData_.takeLine();
        if (!line) return;
        if (!isValidUTF8(*line)) {
            QVRLogError("Received a line that is not UTF-8");
            refuseLine();
            return;
        }
        auto error = errorForKorvelErrorString(line);
        // The line begins with "error:", so errorForKorvelErrorString returns a value here.
        Dict userInfo = error->userInfo();
        userInfo[KorvelBadPatchFile] = item->record();
        QVRLogError("Received error for file: %s", QVRLogName(item->localPath()).c_str());
        filesWaitingForAck_->erase(filesWaitingForAck_->begin());
        // The server's code is kept, with the failed file's record added, and the connection is
        // closed so the upload stops.
        ackError_ = QVRError::errorForCode(error->code(), userInfo);
        disconnectIfConnected();
        return;
    }
}

// Bandwidth

void KorvelClient::updateConfigOptions() {
    MutexLock lock(throttleMutex_);
    if (bandwidthThrottlingHelper_)
        bandwidthThrottlingHelper_->updateConfigOptions(optionsSource_());
}

// Returns a shared copy, so a caller keeps the helper alive after backupFiles drops it.
std::shared_ptr<QVRBandwidthThrottlingHelper> KorvelClient::throttle() {
    MutexLock lock(throttleMutex_);
    return bandwidthThrottlingHelper_;
}

// Commands

std::optional<std::string> KorvelClient::getManifestHash2(Error& error) {
    return oneLineCommand("manifest_hash2", "Connection error: %s", error, meansNoManifest);
}

// Codes 7 and 13 only silence the log in getManifestHash2; the error still reaches the caller.
bool KorvelClient::meansNoManifest(const QVRError& error) {
    return error.code() == 7 || error.code() == 13;
}

// The answer is in thousands of bytes: "42" gives 42000. Failures also return 0, so only error
// tells them apart.
uint64_t KorvelClient::getMachineUsage(Error& error) {
    auto line = oneLineCommand("user_spaceused", "Got error: %s", error);
    if (!line) return 0;
    auto units = leadingInteger(*line);
    if (!units || *units < 0) {
        QVRLogError("Malformed space-used answer: %s", line->c_str());
        disconnectIfConnected();
        error = QVRError::errorForCode(kProtocolError);
        return 0;
    }
    return static_cast<uint64_t>(*units) * 1000;
}

std::optional<std::string> KorvelClient::oneLineCommand(const char* command,
                                                        const char* errorFormat, Error& error,
                                                        bool (*answer)(const QVRError&)) {
    // The result is not checked here; a failed connection shows up in stepCheck after the write.
    connectIfNecessary();
    if (globalBackupCancelled) return fail(error, QVRError::errorForCode(kCancelledByUser));
    writeString(std::string(command) + "\n" + credentials() + "\n");
    if ((error = stepCheck())) return std::nullopt;
    auto line = readLine();
    if ((error = readCheck(line.has_value()))) return std::nullopt;
    if (!line) return fail(error, QVRError::errorForCode(kConnectionLost));
    if ((error = errorForKorvelErrorString(line))) {
        // answer only decides whether the refusal is logged; the error is returned either way.
        if (!answer || !answer(*error)) QVRLogError(errorFormat, line->c_str());
        return std::nullopt;
    }
    return line;
}

// The manifest arrives in chunks, each a length line and that many bytes, ended by a zero length:
// "5\n" plus five bytes, then "0\n".
std::optional<std::string> KorvelClient::getManifest2(Error& error) {
    connectIfNecessary();
    if (globalBackupCancelled) return fail(error, QVRError::errorForCode(kCancelledByUser));
    writeString("manifest2\n" + credentials() + "\n");
    if ((error = stepCheck())) return std::nullopt;
    Bytes text;
    for (;;) {
        auto line = readLine();
        if ((error = readCheck(line.has_value()))) return std::nullopt;
        // An error line may come before any chunk or between chunks.
        if ((error = errorForKorvelErrorString(line))) {
            QVRLogError("Connection error: %s", line->c_str());
            return std::nullopt;
        }
        auto length = leadingInteger(line.value_or(""));
        if (!length || *length < 0) {
            QVRLogError("Malformed manifest chunk length: %s", line.value_or("").c_str());
            disconnectIfConnected();
            return fail(error, QVRError::errorForCode(kProtocolError));
        }
        if (*length == 0) break;
        auto chunk = readDataOfLength(static_cast<uint64_t>(*length));
        if ((error = readCheck(chunk.has_value()))) return std::nullopt;
        // A chunk shorter than its announced length is reported as a lost connection.
        if (!chunk || chunk->size() != static_cast<uint64_t>(*length))
            return fail(error, QVRError::errorForCode(kConnectionLost));
        text.insert(text.end(), chunk->begin(), chunk->end());
    }
    QVRLog("New manifest size: %zu bytes", text.size());
    // Kept as bytes: a name that an earlier version sent unencoded is not UTF-8, and the
    // manifest's reader keeps it as it is.
    return std::string(text.begin(), text.end());
}

// A fresh throttle is built for each batch from the current options source and clock, and after
// the run it is stopped and dropped whatever the result.
bool KorvelClient::backupFiles(const UploadBatch& files, Error& error) {
    {
        MutexLock lock(throttleMutex_);
        bandwidthThrottlingHelper_ =
            std::make_shared<QVRBandwidthThrottlingHelper>(optionsSource_(), throttleClock_);
    }
    // Started through throttle() after the scoped lock above has been released.
    throttle()->start();
    bool ok = KorvelBackupUpload(*this, files).run(error);
    MutexLock lock(throttleMutex_);
    bandwidthThrottlingHelper_->stop();
    bandwidthThrottlingHelper_.reset();
    return ok;
}

// The whole download is handled by KorvelRestoreDownload over this client's connection.
bool KorvelClient::restoreFiles(KorvelRestoreRequest& files, const std::optional<Bytes>& key,
                                const std::string& root, Error& error) {
    return KorvelRestoreDownload(*this, files, key, root).run(error);
}

}  // namespace tavi
