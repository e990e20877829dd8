/*
 * Serves one connection. run reads a command-name line, reloads the faults, sets the connection's
 * drop limits and dispatches to a handler, which reads its own argument lines and writes the
 * answer. Each handler returns whether the connection can take another command, and false ends the
 * loop. After the loop a dropped connection may be counted, then the connection is drained and
 * closed. Most handlers begin with authenticate, which writes any refusal itself; backup and
 * restore hand the connection to BackupUpload and RestoreDownload.
 */
#include "KorvelSession.h"

#include <set>

#include "BackupUpload.h"
#include "KorvelLines.h"
#include "RestoreDownload.h"

namespace tavi {

namespace {

// Manifest text goes out as chunks of at most 64 KiB, each after a line with its byte count, ended
// by a "0" line.
constexpr size_t kManifestChunk = 65536;
// The one protocol version clients ask for, and the fixed text before a backup's credentials.
constexpr char kProtocolVersion[] = "1";
constexpr char kBackupPrefix[] = "10.9.2.0";
// The oldest server version whose clients send each fragment's digest in its header.
constexpr char kDigestVersion[] = "1.0.4.0";

}  // namespace

KorvelSession::KorvelSession(TlsConnection& connection, AccountStore& accounts,
                             ContentStore& contents, const ServerSettings& settings)
    : connection_(connection), accounts_(accounts), contents_(contents), settings_(settings) {}

void KorvelSession::run() {
    std::string name;
    while (connection_.readLine(name)) {
        // Faults are reloaded before each command, so a control-file change takes effect at the
        // next command.
        faults_ = settings_.faults();
        applyDropFaults();
        if (!command(name)) break;
    }
    // The drop counter lives in the settings and is shared by every connection, and it is advanced
    // only when "drop-times" was in force at the last command.
    if (connection_.wasDropped() && countsDrops_) ++*settings_.droppedConnections;
    connection_.closeAfterDraining();
}

// "drop-times=N" lets the drop faults close N connections, counted from the first command
// that sees it; without it they close every connection and the count starts again.
void KorvelSession::applyDropFaults() {
    const int64_t times = faults_.number("drop-times", -1);
    countsDrops_ = times >= 0;
    if (!countsDrops_) settings_.droppedConnections->store(0);
    // With drop-times=2 the limits stay armed while fewer than two drops are counted. Without it
    // the counter is reset and the limits always apply; −1 is passed for an absent or disarmed
    // limit.
    const bool armed = times < 0 || settings_.droppedConnections->load() < times;
    connection_.setDropLimits(armed ? faults_.number("drop-after-received", -1) : -1,
                              armed ? faults_.number("drop-after-sent", -1) : -1);
}

bool KorvelSession::command(const std::string& name) {
    if (name == "protocol_version") return handshake();
    if (name == "manifest_hash2") return manifestHash();
    if (name == "manifest2") return manifest();
    if (name == "user_spaceused") return spaceUsed();
    if (name == "backup") return backup();
    if (name == "restore") return restore();
    // The arguments of an unknown command cannot be skipped: end the connection.
    connection_.write(errorLine(kBackendError, "Unknown command"));
    return false;
}

bool KorvelSession::refuse(int code, const std::string& message) {
    // An empty message takes the code's standard text. Returning the write's result keeps the
    // connection after a refusal that was sent.
    return connection_.write(errorLine(code, message.empty() ? messageFor(code) : message));
}

bool KorvelSession::handshake() {
    std::string version;
    // The version line is read before the faults act, so the garbage and error faults answer after
    // consuming it.
    if (!connection_.readLine(version)) return false;
    if (faults_.has("handshake-garbage")) {
        connection_.write("hello\n");
        return false;
    }
    if (faults_.has("handshake-error")) {
        // The fault's value picks the code, and a bare "handshake-error" gives kBackendError.
        return refuse(static_cast<int>(faults_.number("handshake-error", kBackendError)));
    }
    if (version != kProtocolVersion) return refuse(kServerError, "Unknown protocol version");
    // The "server-version" fault overrides the configured version, and the stored text later
    // decides whether backup expects digests.
    announcedVersion_ = faults_.text("server-version", settings_.serverVersion);
    return connection_.write(*announcedVersion_ + "\nOK\n");
}

std::optional<KorvelSession::Login> KorvelSession::authenticate(const std::string& prefix) {
    std::string line;
    if (!connection_.readLine(line)) return std::nullopt;
    auto fields = splitAt(line, ':');
    const size_t prefixFields = prefix.empty() ? 0 : 1;
    if (fields.size() != prefixFields + 3) {
        refuse(kServerError, "Malformed credentials");
        return std::nullopt;
    }
    if (prefixFields == 1 && fields[0] != prefix) {
        refuse(kServerError, "Unknown client version " + fields[0]);
        return std::nullopt;
    }
    const auto& user = fields[prefixFields];
    const auto& password = fields[prefixFields + 1];
    const auto& machineId = fields[prefixFields + 2];
    int refusal = 0;
    // Checks run in order and the first match sets the code: login-refused or bad credentials,
    // then upgrade-required, then unknown-machine.
    if (faults_.has("login-refused") ||
        accounts_.check(user, password) != AccountStore::Login::ok) {
        refusal = kInvalidLogin;
    } else if (faults_.has("upgrade-required")) {
        refusal = kUpgradeRequired;
    } else if (faults_.has("unknown-machine")) {
        refusal = kMachineNotRecognized;
    }
    Login login{user, nullptr};
    if (refusal == 0) {
        // The machine is looked up only after the login passed, and a missing machine is refused
        // as unrecognized.
        login.machine = accounts_.machine(user, machineId);
        if (!login.machine) refusal = kMachineNotRecognized;
    }
    if (refusal != 0) {
        refuse(refusal);
        return std::nullopt;
    }
    return login;
}

uint64_t KorvelSession::usedBytes(const std::string& user) {
    // The set counts content shared between versions or machines only once.
    std::set<std::string> hashes;
    for (const auto& machine : accounts_.machinesOf(user)) {
        for (auto& hash : machine->contentHashes()) hashes.insert(std::move(hash));
    }
    uint64_t bytes = 0;
    for (const auto& hash : hashes) bytes += contents_.size(hash);
    return bytes;
}

bool KorvelSession::manifestHash() {
    auto login = authenticate();
    // After a refusal the session goes on while the connection is still open.
    if (!login) return connection_.isOpen();
    if (!login->machine->hasVersions()) return refuse(kNotFound);
    return connection_.write(login->machine->runningHash() + "\n");
}

bool KorvelSession::manifest() {
    auto login = authenticate();
    if (!login) return connection_.isOpen();
    if (faults_.has("negative-count")) {
        connection_.write("-1\n");
        return false;
    }
    if (faults_.has("bad-number")) return connection_.write("abc\n");
    auto text = login->machine->manifestText(faults_.has("manifest-descending"));
    if (faults_.has("manifest-not-utf8")) text += "note|\xff\xfe\n";
    for (size_t pos = 0; pos < text.size(); pos += kManifestChunk) {
        auto chunk = text.substr(pos, kManifestChunk);
        if (!connection_.write(std::to_string(chunk.size()) + "\n" + chunk)) return false;
    }
    return connection_.write("0\n");
}

bool KorvelSession::spaceUsed() {
    auto login = authenticate();
    if (!login) return connection_.isOpen();
    if (faults_.has("bad-number")) return connection_.write("unknown\n");
    // Bytes are rounded up to thousands: 1 gives 1, 1000 gives 1 and 1001 gives 2.
    return connection_.write(std::to_string((usedBytes(login->user) + 999) / 1000) + "\n");
}

bool KorvelSession::backup() {
    // The backup line carries a fixed version text before the credentials.
    auto login = authenticate(kBackupPrefix);
    if (!login) return connection_.isOpen();
    if (faults_.has("quota-exceeded")) return refuse(kQuotaExceeded, "quota");
    if (faults_.has("encryption-not-set") || login->machine->encryption() < 0) {
        return refuse(kEncryptionNotSet);
    }
    std::optional<uint64_t> room;
    // A negative quota leaves room empty. Otherwise room is the limit minus usage, floored at
    // zero: a 1 KiB quota (1024 bytes) with 2000 bytes used gives 0.
    if (int64_t quota = accounts_.quotaKib(login->user); quota >= 0) {
        uint64_t limit = static_cast<uint64_t>(quota) * 1024;
        room = limit - std::min(limit, usedBytes(login->user));
    }
    // Fragment headers carry their digest when the handshake announced a server that reads it.
    const bool digests = announcedVersion_ && versionAtLeast(*announcedVersion_, kDigestVersion);
    BackupUpload upload(connection_, contents_, *login->machine, faults_, digests);
    return upload.run(room);
}

bool KorvelSession::restore() {
    // The request's body follows the credentials unasked: after a refusal the
    // connection cannot be kept in step.
    auto login = authenticate();
    // Unlike the other handlers, a refusal here always ends the connection.
    if (!login) return false;
    RestoreDownload download(connection_, contents_, *login->machine, faults_);
    return download.run();
}

}  // namespace tavi
