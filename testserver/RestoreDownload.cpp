/*
 * Serves the file part of a restore. run reads a length-prefixed request, and readRequest checks
 * all of it and fills wanted_ before any version is sent. Each version then passes through
 * sendVersion, materialize and sendFile. materialize rebuilds a patched version over its previous
 * one into temporary files, which the destructor removes when the restore ends. Faults add delays,
 * stalls, trickled sends and malformed headers between or inside these steps.
 */
#include "RestoreDownload.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <thread>

#include "KorvelLines.h"
#include "PatchSplice.h"

namespace tavi {

namespace {

// Requests longer than 64 MiB are refused before the body is read.
constexpr uint64_t kMaxRequest = 64 << 20;
constexpr int64_t kSendSize = 65536;

}  // namespace

RestoreDownload::RestoreDownload(TlsConnection& connection, ContentStore& contents,
                                 const Machine& machine, const Faults& faults)
    : connection_(connection), contents_(contents), machine_(machine), faults_(faults) {}

RestoreDownload::~RestoreDownload() {
    for (const auto& path : temporaries_) std::filesystem::remove(path);
}

bool RestoreDownload::run() {
    std::string line, body;
    if (!connection_.readLine(line)) return false;
    auto length = parseDecimal(line);
    if (!length || *length > kMaxRequest) {
        connection_.write(errorLine(kServerError, "Bad request length"));
        return false;
    }
    if (!connection_.readExact(*length, body)) return false;
    if (auto refusal = readRequest(body); !refusal.empty()) {
        std::cerr << "tavi-testserver: restore refused: " << refusal;
        // The whole request was read: the connection stays in step.
        return connection_.write(refusal);
    }
    bool first = true;
    // Names with no live version at their time get no reply and do not clear `first`, so no delay
    // comes before the first file actually sent.
    for (const Wanted& wanted : wanted_) {
        Version version;
        if (!machine_.findVersion(wanted.name, wanted.btime, version)) continue;
        if (!first && !pause(faults_.number("restore-delay", 0))) return false;
        // Keep-alives only, then the connection closes: a server that holds a restore.
        if (!first && faults_.has("restore-stall")) {
            pause(faults_.number("restore-stall", 0));
            return false;
        }
        // A version that cannot be rebuilt gets an error line in place of its data. sendVersion
        // then returns the write's result, so the restore goes on to the next name.
        if (!sendVersion(version)) return false;
        first = false;
    }
    return connection_.write("DONE\n");
}

std::string RestoreDownload::readRequest(const std::string& body) {
    if (body.empty()) return {};
    if (body.back() != '\n') {
        return errorLine(kServerError, "Restore request not ended by a line feed");
    }
    // The final line feed is cut before splitting, so "100\nfoo\n" gives "100" and "foo". An empty
    // body returned earlier leaves wanted_ empty, and run answers only DONE.
    const auto lines = splitAt(std::string_view(body).substr(0, body.size() - 1), '\n');
    if (lines.size() % 2 != 0) return errorLine(kServerError, "Restore request with a time alone");
    std::string previous;
    for (size_t i = 0; i < lines.size(); i += 2) {
        const std::string& time = lines[i];
        const std::string& name = lines[i + 1];
        const auto btime = parseSignedDecimal(time);
        if (!btime) return errorLine(kServerError, "Restore time is not a number");
        if (name.empty()) return errorLine(kServerError, "Restore request with an empty name");
        std::string plain = unescapeName(name);
        // Order is checked on the unescaped names, and <= also refuses a name given twice; the
        // escaped name is what is kept for lookup.
        if (i > 0 && plain <= previous) {
            return errorLine(kServerError, "Restore names repeated or out of order");
        }
        // Only the time of a backup names a state of the files; 0 and -1 name none.
        if (*btime < 0 || *btime > UINT32_MAX ||
            !machine_.isBackupTime(static_cast<uint32_t>(*btime))) {
            return errorLine(kNotFound, "No backup at " + time);
        }
        wanted_.push_back({name, static_cast<uint32_t>(*btime)});
        previous = std::move(plain);
    }
    return {};
}

bool RestoreDownload::pause(int64_t milliseconds) {
    // A keepalive each second keeps the client waiting and shows a closed connection.
    for (int64_t left = milliseconds; left > 0; left -= 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 1000)));
        if (!connection_.write("keepalive\n")) return false;
    }
    return true;
}

bool RestoreDownload::sendVersion(const Version& version) {
    std::filesystem::path path;
    std::string why;
    if (!materialize(version, path, why)) {
        std::cerr << "tavi-testserver: restore of " << version.name << ": " << why << "\n";
        return connection_.write(errorLine(kInvalidPatch, why));
    }
    std::string header = version.name;
    if (!faults_.has("header-without-bar")) header += "|" + std::to_string(version.line.mtime);
    if (!connection_.write("keepalive\n" + header + "\n")) return false;
    if (faults_.has("negative-count")) {
        connection_.write("-1\n");
        return false;
    }
    auto size = std::filesystem::file_size(path);
    return connection_.write(std::to_string(size) + "\n") && sendFile(path);
}

bool RestoreDownload::materialize(const Version& version, std::filesystem::path& path,
                                  std::string& why) {
    // The version's own content must be complete even for a patch, since it holds the chunks to
    // lay over the previous version.
    if (!contents_.complete(version.line.hash)) {
        why = "content missing";
        return false;
    }
    if (!version.line.isPatch()) {
        path = contents_.dataPath(version.line.hash);
        return true;
    }
    Version previous;
    std::filesystem::path base;
    // The previous version is looked up before this version's btime and may itself be a patch, so
    // the recursion walks back to a whole version.
    if (!machine_.previousVersion(version.name, version.line.btime, previous)) {
        why = "patch without a previous version";
        return false;
    }
    if (!materialize(previous, base, why)) return false;
    path = contents_.temporaryPath();
    // Recorded before splicing, so the destructor removes the file even when the splice fails.
    temporaries_.push_back(path);
    return splicePatch(base, contents_.dataPath(version.line.hash), path, why);
}

bool RestoreDownload::sendFile(const std::filesystem::path& path) {
    // A trickling server sends a few bytes at a time with a pause after each.
    const int64_t pauseMs = faults_.number("restore-trickle", 0);
    const int64_t step =
        pauseMs > 0 ? std::clamp<int64_t>(faults_.number("restore-trickle-bytes", 1), 1, kSendSize)
                    : kSendSize;
    std::ifstream in(path, std::ios::binary);
    // Without trickling, a 100000-byte file goes out as 65536 and 34464 bytes. The last read hits
    // end of file with a partial count, which is still sent, and ends the loop.
    std::string buffer(static_cast<size_t>(step), '\0');
    while (in) {
        in.read(buffer.data(), step);
        if (in.gcount() > 0 && !connection_.write(std::string_view(buffer.data(), in.gcount()))) {
            return false;
        }
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    return true;
}

}  // namespace tavi
