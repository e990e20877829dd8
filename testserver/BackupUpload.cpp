/*
 * Runs one backup upload over a TLS connection. It sends the backup time, then reads and inflates
 * the file list into batch_. For each distinct content, it checks the versions at once if the
 * store has it, or else asks for the missing fragments. It receives fragments in the order asked,
 * rebuilding and checking each content as its last fragment lands. Only then does it stamp the
 * times and commit the whole batch to the machine. Any refusal ends the run with an error line,
 * and named faults let tests bend each step.
 */
#include "BackupUpload.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "Digest.h"
#include "KorvelLines.h"
#include "PatchSplice.h"

namespace tavi {

namespace {

// Caps of 64 MiB on the compressed list and 256 MiB once inflated.
constexpr uint64_t kMaxCompressedList = 64 << 20;
constexpr uint64_t kMaxFileList = 256 << 20;
constexpr char kListStart[] = "USER\n\nFILES\n";
// Blowfish enciphers 8-byte blocks.
constexpr uint64_t kCipherBlock = 8;

// Inflates in 64 KiB rounds until the stream ends. Success comes only from Z_STREAM_END, so
// truncated input (no input left, buffer error) and a list that grows past the cap (the loop stops
// while still Z_OK) both fail. The cap is checked before each round, so output may overrun it by
// up to one buffer.
bool inflateAll(const std::string& compressed, std::string& out) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    char buffer[65536];
    int result = Z_OK;
    while (result == Z_OK && out.size() <= kMaxFileList) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END;
}

}  // namespace

BackupUpload::BackupUpload(TlsConnection& connection, ContentStore& contents, Machine& machine,
                           const Faults& faults, bool digests)
    : connection_(connection),
      contents_(contents),
      machine_(machine),
      faults_(faults),
      digests_(digests) {}

// Logs, sends the error line, and returns false, so callers can end with return fail(...).
bool BackupUpload::fail(int code, const std::string& message) {
    std::cerr << "tavi-testserver: backup refused: " << code << " " << message << "\n";
    connection_.write(errorLine(code, message));
    return false;
}

bool BackupUpload::refuse(const std::string& name, const std::string& hash,
                          const std::string& why) {
    std::cerr << "tavi-testserver: content " << hash << " of " << name << ": " << why << "\n";
    return fail(kBadPatch, name);
}

// Discards every stored fragment of the content, so the next upload asks for all of them again.
bool BackupUpload::refuse(Content& content, const std::string& why, const Version* version) {
    // Fragments kept from a refused upload must not spare the next one any of
    // them: every fragment is asked for again.
    contents_.discard(content.hash);
    return refuse(version ? version->name : content.name, content.hash, why);
}

bool BackupUpload::run(std::optional<uint64_t> room) {
    // clock-ahead shifts the time the machine hands out, and backup-time replaces it outright.
    backupTime_ = machine_.nextBackupTime(faults_.number("clock-ahead", 0));
    if (faults_.has("backup-time")) {
        backupTime_ = static_cast<uint32_t>(faults_.number("backup-time", 0));
    }
    // Ends the exchange after sending an empty time; the result is whatever the write returned.
    if (faults_.has("bad-number")) return connection_.write("backuptime:\n");
    if (!connection_.write("backuptime:" + std::to_string(backupTime_) + "\n")) return false;
    if (!readFileList() || !chooseWanted()) return false;
    uint64_t incoming = 0;
    // Counts each wanted content's whole length, even where some fragments are already kept. A
    // missing room means no limit.
    for (const auto& content : wanted_) incoming += content.length;
    if (room && incoming > *room) return fail(kQuotaExceeded, "quota");
    if (faults_.has("negative-count")) {
        connection_.write("-1\n");
        return false;
    }
    auto list = wantedList();
    if (!connection_.write(std::to_string(list.size()) + "\n" + list)) return false;
    if (!receiveFragments()) return false;
    // Deletions keep their own time; every other version gets this backup's time, set only after
    // all fragments arrived.
    for (auto& version : batch_) {
        if (!version.line.isDeletion()) version.line.btime = backupTime_;
    }
    machine_.commit(batch_);
    return connection_.write("OK\n");
}

bool BackupUpload::readFileList() {
    std::string line, compressed, text;
    if (!connection_.readLine(line)) return false;
    auto length = parseDecimal(line);
    // The length is checked before anything is read, so no more than 64 MiB is ever buffered.
    if (!length || *length > kMaxCompressedList) return fail(kServerError, "Bad file list length");
    if (!connection_.readExact(*length, compressed)) return false;
    if (!inflateAll(compressed, text)) return fail(kServerError, "Bad file list");
    return parseFileList(text);
}

bool BackupUpload::parseFileList(const std::string& text) {
    // The text must start with the list header: "USER\n\nFILES\n" followed by "\n" is the empty
    // batch.
    if (text.rfind(kListStart, 0) != 0) return fail(kServerError, "Bad file list");
    // One line per file, each ended by a line feed; an empty batch is one empty line.
    std::string_view lines = std::string_view(text).substr(sizeof kListStart - 1);
    if (lines == "\n") return true;
    if (lines.empty() || lines.back() != '\n') return fail(kServerError, "Bad file list end");
    lines.remove_suffix(1);
    for (const auto& line : splitAt(lines, '\n')) {
        // The last bar splits a line, so a name may itself contain bars: "a|b|<patch>" gives the
        // name "a|b". A bar at 0 would leave an empty name.
        auto bar = line.rfind('|');
        if (bar == std::string::npos || bar == 0) return fail(kServerError, "Bad file list line");
        auto name = line.substr(0, bar);
        auto patch = PatchLine::parse(std::string_view(line).substr(bar + 1));
        if (!patch) return fail(kBadPatch, name);
        batch_.push_back({name, *patch});
    }
    return true;
}

bool BackupUpload::chooseWanted() {
    std::set<std::string> seen;
    for (const auto& version : batch_) {
        const auto& hash = version.line.hash;
        // Deletions send no content, and a hash shared by several versions is handled once.
        if (version.line.isDeletion() || !seen.insert(hash).second) continue;
        auto length = static_cast<uint64_t>(version.line.patchSize);
        // Content already held, or rebuilt from kept fragments, is not asked for; its versions are
        // checked here, and the first mismatch refuses the upload.
        if (!contents_.complete(hash) && !rebuildKept(hash, length)) {
            want(version);
            continue;
        }
        // Nothing is sent for a content the server holds: its versions are checked now.
        std::string why;
        if (const Version* bad = mismatchedVersion(hash, why)) return refuse(bad->name, hash, why);
    }
    return true;
}

bool BackupUpload::rebuildKept(const std::string& hash, uint64_t length) {
    // A rebuild needs at least kDataFragments kept. A failed rebuild drops what was kept, so want
    // then asks for every fragment.
    if (contents_.storedFragments(hash).size() < ContentStore::kDataFragments) return false;
    std::string why;
    if (contents_.rebuild(hash, length, why)) return true;
    std::cerr << "tavi-testserver: kept fragments of " << hash << " dropped: " << why << "\n";
    contents_.discard(hash);
    return false;
}

void BackupUpload::want(const Version& version) {
    const auto& hash = version.line.hash;
    auto stored = contents_.storedFragments(hash);
    // The content's length comes from the first version seen with this hash.
    Content content{hash, version.name, static_cast<uint64_t>(version.line.patchSize), {}, 0};
    // Asks for each index the store lacks, in ascending order.
    for (int i = 0; i < ContentStore::kFragments; ++i) {
        if (std::find(stored.begin(), stored.end(), i) == stored.end()) {
            content.requested.push_back(i);
        }
    }
    wanted_.push_back(std::move(content));
}

const Version* BackupUpload::mismatchedVersion(const std::string& hash, std::string& why) const {
    for (const auto& version : batch_) {
        if (version.line.hash == hash && !version.line.isDeletion() &&
            !checkVersion(version, why)) {
            return &version;
        }
    }
    return nullptr;
}

bool BackupUpload::checkVersion(const Version& version, std::string& why) const {
    const PatchLine& line = version.line;
    const uint64_t length = contents_.size(line.hash);
    // Every version naming a content must agree on its length, and carry attributes of 0 or a
    // link's.
    if (static_cast<uint64_t>(line.patchSize) != length) {
        why = "patch size " + std::to_string(line.patchSize) + " is not the content's length " +
              std::to_string(length);
        return false;
    }
    if (line.attributes != 0 && line.attributes != PatchLine::kSymbolicLink) {
        why = "attributes " + PatchLine::octal(line.attributes) + " are neither 0 nor a link's";
        return false;
    }
    if (line.compressedSize == PatchLine::kWhole) return checkWholeSize(version, length, why);
    if (line.compressedSize == PatchLine::kChunks) return checkPatch(version, why);
    why = "compressed size " + std::to_string(line.compressedSize) + " is neither -1 nor 0";
    return false;
}

bool BackupUpload::checkWholeSize(const Version& version, uint64_t length, std::string& why) const {
    if (static_cast<uint64_t>(version.line.fileSize) != length) {
        why = "file size " + std::to_string(version.line.fileSize) +
              " is not the whole content's length " + std::to_string(length);
        return false;
    }
    // A user's file (a path) is enciphered with its padding, so its size is a
    // positive multiple of the cipher block; the run's own files are sent plain.
    if (version.name.starts_with('/') && (length == 0 || length % kCipherBlock != 0)) {
        why = "file size " + std::to_string(length) + " is not a padded size";
        return false;
    }
    return true;
}

bool BackupUpload::checkPatch(const Version& version, std::string& why) const {
    auto header = readPatchHeader(contents_.dataPath(version.line.hash), why);
    if (!header) return false;
    if (static_cast<uint64_t>(version.line.fileSize) != header->size) {
        why = "file size " + std::to_string(version.line.fileSize) +
              " is not the patch's closing size " + std::to_string(header->size);
        return false;
    }
    // The chunks are laid over the file's newest version when it is restored.
    Version previous;
    // A patch needs an earlier version of the same name to lay its chunks over.
    if (!machine_.findVersion(version.name, UINT32_MAX, previous)) {
        why = "a patch of a file that has no live version";
        return false;
    }
    return true;
}

std::string BackupUpload::wantedList() const {
    std::string list;
    for (const auto& content : wanted_) {
        if (!list.empty()) list += "\n";
        list += content.hash;
        // A content needing every fragment is listed by its hash alone; otherwise the hash is
        // followed by the indices, e.g. "h1\nh2 3 5".
        if (content.requested.size() == ContentStore::kFragments) continue;
        for (int index : content.requested) {
            list += ' ';
            list += std::to_string(index);
        }
    }
    // No line feed after the last line: clients read an empty last line as a
    // request for the empty hash.
    return list;
}

bool BackupUpload::receiveFragments() {
    size_t current = 0;
    std::string line;
    // A dropped connection ends the loop and fails the upload without an error line.
    while (connection_.readLine(line)) {
        if (line == "DONE") {
            // DONE is accepted only when every wanted content has all its fragments.
            if (current == wanted_.size()) return true;
            return refuse(wanted_[current], "\"DONE\" came before " + missingFragment(current));
        }
        if (!receiveFragment(line, current)) return false;
    }
    return false;
}

std::string BackupUpload::missingFragment(size_t current) const {
    const Content& content = wanted_[current];
    return "fragment " + std::to_string(content.requested[content.received]);
}

bool BackupUpload::receiveFragment(const std::string& header, size_t& current) {
    // "index.hash.fragmentDigest" after a handshake with a server that reads digests,
    // "index.hash" otherwise.
    auto fields = splitAt(header, '.');
    auto index = parseDecimal(fields[0]);
    // The header must have two fields, or three when digests are read, and an index below
    // kFragments.
    if (fields.size() != (digests_ ? 3u : 2u) || !index || *index >= ContentStore::kFragments) {
        return fail(kServerError, "Malformed fragment header");
    }
    // Searching from current means a hash whose fragments are all in is no longer found, and a
    // repeat counts as not asked for.
    auto later = std::find_if(wanted_.begin() + static_cast<ptrdiff_t>(current), wanted_.end(),
                              [&](const Content& c) { return c.hash == fields[1]; });
    if (later == wanted_.end()) return fail(kServerError, "Fragment of a content not asked for");
    // Fragments come in the order asked for, content by content: one that
    // arrives out of turn means the client skipped what was due.
    Content& content = wanted_[current];
    if (&*later != &content) {
        return refuse(content, "fragment " + header + " came before " + missingFragment(current));
    }
    // Within a content the indices must follow the order of requested.
    if (static_cast<int>(*index) != content.requested[content.received]) {
        return refuse(content,
                      "fragment " + header + " came in place of " + missingFragment(current));
    }
    std::string sizeLine;
    if (!connection_.readLine(sizeLine)) return false;
    auto size = parseDecimal(sizeLine);
    // Every fragment of a content has the one length fragmentLength derives from the content's
    // length.
    if (!size || *size != ContentStore::fragmentLength(content.length)) {
        return refuse(content, "fragment " + header + " is " + sizeLine + " bytes long");
    }
    if (!storeFragment(content, static_cast<int>(*index), *size,
                       digests_ ? fields[2] : std::string())) {
        return false;
    }
    // The last fragment advances current and rebuilds the content.
    if (++content.received < content.requested.size()) return true;
    ++current;
    return finish(content);
}

bool BackupUpload::storeFragment(Content& content, int index, uint64_t size,
                                 const std::string& digest) {
    auto path = contents_.temporaryPath();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    Sha1Stream sha1;
    // Hashes the bytes while writing them to a temporary file, so the digest is checked without
    // reading the file back.
    bool received = connection_.readInto(size, [&](const char* data, size_t n) {
        sha1.update(data, n);
        return static_cast<bool>(out.write(data, n));
    });
    out.close();
    if (!received) {
        std::filesystem::remove(path);
        return false;
    }
    // The 1-based place of the content in wanted_, so reject-fragment with its default of 1
    // refuses the first content.
    size_t ordinal = static_cast<size_t>(&content - wanted_.data()) + 1;
    if (faults_.has("reject-fragment") &&
        faults_.number("reject-fragment", 1) == static_cast<int64_t>(ordinal)) {
        std::filesystem::remove(path);
        return refuse(content, "refused by the reject-fragment fault");
    }
    if (digests_ && sha1.finalHex() != digest) {
        std::filesystem::remove(path);
        return refuse(content, "fragment " + std::to_string(index) + " does not have its digest");
    }
    // The temporary file is handed to the store as fragment index of the content.
    contents_.keepFragment(content.hash, index, path);
    return true;
}

bool BackupUpload::finish(Content& content) {
    std::string why;
    // A content that cannot be rebuilt, or whose versions disagree with it, is refused and its
    // fragments are discarded.
    if (!contents_.rebuild(content.hash, content.length, why)) return refuse(content, why);
    if (const Version* bad = mismatchedVersion(content.hash, why)) {
        return refuse(content, why, bad);
    }
    // no-acks skips the acknowledgement but keeps the upload going; ack-delay holds it back by the
    // given milliseconds.
    if (faults_.has("no-acks")) return true;
    if (auto delay = faults_.number("ack-delay", 0); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    return connection_.write("ack\n");
}

}  // namespace tavi
