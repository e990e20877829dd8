#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Mutex.h"
#include "foundation/QVRError.h"
#include "foundation/ThreadSafety.h"
#include "runtime/Bytes.h"
#include "transfer/KorvelClientReceiveBuffer.h"
#include "transfer/KorvelRestoreRequest.h"
#include "transfer/KorvelUploadItem.h"
#include "transfer/QVRBandwidthThrottlingHelper.h"
#include "transfer/TlsSocket.h"

namespace tavi {

class DeploymentSettings;

// User-information keys of errors made from the server's error lines.
inline constexpr char FullKorvelError[] = "FullKorvelError";
inline constexpr char KorvelServerMessage[] = "KorvelServerMessage";
inline constexpr char KorvelBadPatchFile[] = "KorvelBadPatchFile";

// How long the client waits; tests shrink these.
struct KorvelClientTimings {
    double pauseSeconds = 1.0;  // one polling pause
    int pauseLimit = 600;       // pauses a line, a block, free space or an acknowledgement may take
    double giveUpSeconds = 3600;   // length of a reconnect series
    uint32_t firstRetryMs = 100;   // first wait of a reconnect series
    int connectTimeoutMs = 30000;  // one TCP connect and TLS handshake
};

// Client of the storage server's line protocol over one verified TLS
// connection. Commands are synchronous. One thread drives a client at a
// time: socket events are handled only while that thread waits inside the
// client, so a client may pass to another thread between commands, with
// nothing to re-register, as long as the previous one no longer touches it.
// Everything but updateConfigOptions (any thread) belongs to the driving
// thread, set-up included; the members below are grouped by that rule.
class KorvelClient {
  public:
    using Error = std::optional<QVRError>;
    using UploadBatch = std::vector<std::shared_ptr<KorvelUploadItem>>;

    // Bytes read from the socket ahead of what a command has asked for. A
    // restore decrypts from this much at most, and a server that sends faster
    // than the client consumes (or floods it) is held back by TCP instead.
    static constexpr size_t kReadAhead = 256 * 1024;
    // One socket read.
    static constexpr size_t kSocketReadSize = 4096;
    // Storage of the receive buffer: the read-ahead and one read, with as
    // much room again to consume by offset.
    static constexpr size_t kReceiveBufferStorage = 2 * (kReadAhead + kSocketReadSize);
    // The longest line accepted. The longest the server sends is a restore
    // header or an error line naming a file: an escaped path (PATH_MAX bytes,
    // each line feed escaped to 9), a fork suffix and a time, under 40 KiB.
    // A longer line is a protocol error and ends the connection.
    static constexpr size_t kMaxLineLength = 64 * 1024;

    // url: "https://host:port". Only the SHA-1 digests of name and password are kept.
    KorvelClient(const std::string& url, const std::string& username, const std::string& password,
                 const std::string& machineID);
    ~KorvelClient();
    KorvelClient(const KorvelClient&) = delete;
    KorvelClient& operator=(const KorvelClient&) = delete;

    // Connect to address:port instead of the URL's host (TLS still checks the host name).
    void setConnectTo(const std::string& address, uint16_t port);
    // The trusted roots' certificates in PEM form; "" uses the system's store.
    void setCACertificates(std::string pem);
    // The deployment's trusted roots and its route to this client's host and port, if any.
    void applyDeploymentSettings(const DeploymentSettings& settings);
    void setTimings(const KorvelClientTimings& timings) { timings_ = timings; }
    // Where each batch reads the bandwidth settings from, and the clock its pacing uses.
    void setBandwidthOptionsSource(
        std::function<QVRBandwidthThrottlingHelper::Options()> source,
        QVRBandwidthThrottlingHelper::Clock clock = QVRBandwidthThrottlingHelper::Clock::system())
        EXCLUDES(throttleMutex_);

    bool connected() const { return socket_.isOpen(); }
    bool connectIfNecessary();
    bool connectIfNecessaryCheckingVersion(bool check);
    // Closes the connection and drops whatever it left unread.
    bool disconnectIfConnected();

    bool writeData(const uint8_t* data, size_t length);
    bool writeData(const Bytes& data) { return writeData(data.data(), data.size()); }
    bool writeString(std::string_view text);
    // Lines that arrived before the server closed the connection are still
    // delivered; nothing once none is left. A line that is not UTF-8 is a
    // protocol error.
    std::optional<std::string> readLine();
    // The same for a line that may name a file the server holds: its bytes as
    // they came, UTF-8 or not.
    std::optional<std::string> readLineKeepingBytes();
    // Nothing when the connection ends or fails before the block is whole, the
    // backup is cancelled, or no byte arrives for stallLimitMs (the client then
    // disconnects). Nothing either, the connection left to the caller, once
    // currentMs() reaches `deadlineMs`, however steadily single bytes arrive.
    std::optional<Bytes> readDataOfLength(uint64_t length,
                                          int64_t deadlineMs = std::numeric_limits<int64_t>::max());
    std::optional<std::string> readStringOfLength(uint64_t length);
    // One polling pause: handles what arrives within it (no pause when bytes
    // are ready at once).
    void waitForData();
    // Handles whatever has arrived, without waiting.
    void pollSocket();
    // Disconnects and answers true when the backup is being cancelled.
    bool cancelled();
    // The failure a command must stop with now, if any (cancel, connection error, not connected).
    Error stepCheck();
    // The step check after a read that `delivered` its line or block: an answer
    // that arrived whole before the server closed is still the answer, and the
    // end of the connection shows at the next step.
    Error readCheck(bool delivered);

    // Nothing unless the line begins with "error:" (any case).
    static Error errorForKorvelErrorString(const std::optional<std::string>& line);

    // Server commands. Each returns its answer, or nothing with `error` set.
    std::optional<std::string> getManifestHash2(Error& error);
    // Whether an error of getManifestHash2 is the server's answer that it holds no manifest
    // for the machine (nothing stored yet, or a machine it does not know): expected before a
    // first backup, so not logged as an error.
    static bool meansNoManifest(const QVRError& error);
    std::optional<std::string> getManifest2(Error& error);
    uint64_t getMachineUsage(Error& error);
    bool backupFiles(const UploadBatch& files, Error& error) EXCLUDES(throttleMutex_);
    // key: the Blowfish key the files were stored under; nothing writes them as received.
    // root: the folder that every destination must lie in.
    bool restoreFiles(KorvelRestoreRequest& files, const std::optional<Bytes>& key,
                      const std::string& root, Error& error);

    // Re-reads the bandwidth settings of the batch in progress; any thread may call it.
    void updateConfigOptions() EXCLUDES(throttleMutex_);
    void setDelegate(KorvelRestoreDelegate* delegate) { delegate_ = delegate; }
    KorvelRestoreDelegate* delegate() const { return delegate_; }

    const std::optional<std::string>& korvelVersion() const { return korvelVersion_; }
    const Error& connectionError() const { return connectionError_; }
    std::string credentials() const;
    const KorvelClientTimings& timings() const { return timings_; }
    // How long a line, a counted block or an acknowledgement may go without
    // a byte arriving before the connection is given up.
    int64_t stallLimitMs() const;
    // Whether received bytes wait to be read, the connection ended or not.
    bool hasUnreadData() const { return !receivedData_.empty(); }
    // Bytes of storage held for received data (what the read-ahead bounds).
    size_t receiveBufferCapacity() const { return receivedData_.capacity(); }

  private:
    friend class KorvelBackupUpload;
    friend class KorvelRestoreDownload;

    // An error line is logged by errorFormat unless `answer` says it is an expected answer,
    // which the caller logs as what it is.
    std::optional<std::string> oneLineCommand(const char* command, const char* errorFormat,
                                              Error& error,
                                              bool (*answer)(const QVRError&) = nullptr);
    bool openSocket();
    // Closes the socket and keeps what was received, but for an error line
    // at its head, which becomes the connection error.
    void closeConnection();
    bool handshake();
    void adjustSendBuffer();
    // `stream` names the direction that failed, for the log.
    void connectionFailed(const char* stream);
    bool waitBeforeRetry();
    // Reads what is available until the read-ahead is buffered, then looks
    // for acknowledgements. True when bytes arrived.
    bool receiveAvailable();
    // After a line that breaks the protocol: disconnects and keeps a protocol
    // error as the connection error.
    std::nullopt_t refuseLine();
    // A read that the closed connection cannot complete: what it left can
    // never become a line or a block, so it is dropped.
    std::nullopt_t endOfReceived();
    void scanAcknowledgements();
    void setConnectionError(QVRError error) { connectionError_ = std::move(error); }
    std::shared_ptr<QVRBandwidthThrottlingHelper> throttle() EXCLUDES(throttleMutex_);

    // Fixed at construction.
    ANY_THREAD
    std::string host_;
    uint16_t port_ = 0;
    bool https_ = false;
    std::string usernameHash_;
    std::string passwordHash_;
    std::string machineID_;

    // The connection, what it received, and the set-up that precedes the commands.
    OWNING_THREAD_ONLY
    std::string connectAddress_;
    uint16_t connectPort_ = 0;
    std::string caCertificates_;
    std::optional<std::string> korvelVersion_;
    TlsSocket socket_;
    uint32_t millisecondsBeforeRetry_;
    std::optional<int64_t> firstConnectionFailureMs_;
    Error connectionError_;
    bool reconnectOnFailure_ = false;
    KorvelClientReceiveBuffer receivedData_;
    KorvelClientTimings timings_;
    KorvelRestoreDelegate* delegate_ = nullptr;

    // Upload state, filled by the acknowledgement scan (driving thread too).
    std::optional<std::vector<std::shared_ptr<KorvelUploadItem>>> filesWaitingForAck_;
    Error ackError_;
    uint32_t backupTime_ = 0;

    // The throttle of the batch in progress. updateConfigOptions hands it new
    // settings from another thread while the driving thread paces blocks with
    // it; the upload holds a reference of its own, so clearing this one at the
    // end of a batch frees nothing still in use.
    Mutex throttleMutex_;
    std::shared_ptr<QVRBandwidthThrottlingHelper> bandwidthThrottlingHelper_
        GUARDED_BY(throttleMutex_);
    std::function<QVRBandwidthThrottlingHelper::Options()> optionsSource_
        GUARDED_BY(throttleMutex_);
    QVRBandwidthThrottlingHelper::Clock throttleClock_ GUARDED_BY(throttleMutex_);
};

}  // namespace tavi
