/*
 * Keeps one machine's backup history in its folder: "hash", "encryption", "alias" and an
 * append-only "versions" file of name|patch lines, read by load in the constructor. Every method
 * other than the constructor and its private helpers takes mutex_, so sessions can share one
 * Machine. commit appends a batch, extends the running SHA-1 chain and rewrites the hash file.
 * Manifest text, content hashes and version lookups by backup time scan versions_ in memory.
 */
#include "Machine.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "Digest.h"

namespace tavi {

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // A missing file reads as empty text, which the checks in load reject, leaving the defaults.
    text << in.rdbuf();
    return text.str();
}

std::string versionLine(const Version& v) {
    return v.name + "|" + v.line.format() + "\n";
}

}  // namespace

Machine::Machine(std::filesystem::path folder, std::string hashStart)
    : folder_(std::move(folder)), hash_(std::move(hashStart)) {
    std::filesystem::create_directories(folder_);
    load();
}

void Machine::load() {
    // Only exactly 40 lower-case hex characters replace the constructor's hashStart, so a trailing
    // newline in the file is rejected.
    if (auto hash = readFile(folder_ / "hash"); isLowerHex(hash, 40)) hash_ = hash;
    if (auto type = readFile(folder_ / "encryption"); type == "0" || type == "1") {
        encryption_ = type == "1" ? 1 : 0;
    }
    std::istringstream lines(readFile(folder_ / "versions"));
    std::string line;
    while (std::getline(lines, line)) {
        // The last '|' splits the line, so a name may itself contain '|'.
        auto bar = line.rfind('|');
        if (bar == std::string::npos) continue;
        auto patch = PatchLine::parse(std::string_view(line).substr(bar + 1));
        if (!patch) continue;
        versions_.push_back({line.substr(0, bar), *patch});
        // Tracking the largest btime lets nextBackupTime stay ahead of every stored version.
        lastBackupTime_ = std::max(lastBackupTime_, patch->btime);
    }
}

void Machine::writeFile(const char* name, const std::string& text) const {
    auto temporary = folder_ / (std::string(name) + ".new");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Writing to a ".new" file and renaming it replaces the file whole, so it is never seen
    // half-written.
    std::filesystem::rename(temporary, folder_ / name);
}

int Machine::encryption() const {
    std::lock_guard lock(mutex_);
    return encryption_;
}

bool Machine::setEncryption(int type) {
    std::lock_guard lock(mutex_);
    // The type can be set only once; setting the same type again succeeds and rewrites the file.
    if (encryption_ != -1 && encryption_ != type) return false;
    encryption_ = type;
    writeFile("encryption", std::to_string(type));
    return true;
}

void Machine::setAlias(const std::string& alias) {
    std::lock_guard lock(mutex_);
    writeFile("alias", alias);
}

bool Machine::hasVersions() const {
    std::lock_guard lock(mutex_);
    return !versions_.empty();
}

std::string Machine::runningHash() const {
    std::lock_guard lock(mutex_);
    return hash_;
}

uint32_t Machine::nextBackupTime(int64_t aheadSeconds) {
    std::lock_guard lock(mutex_);
    auto now = static_cast<uint32_t>(std::time(nullptr) + aheadSeconds);
    // If the last time was 1000 and the clock gives 990, the result is 1001, so times strictly
    // increase.
    lastBackupTime_ = std::max(now, lastBackupTime_ + 1);
    return lastBackupTime_;
}

void Machine::commit(const std::vector<Version>& batch) {
    std::lock_guard lock(mutex_);
    // The chain feeds the old hash's first 40 characters plus each name and content hash, in batch
    // order, to SHA-1.
    std::string fed = hash_.substr(0, 40);
    for (const auto& v : batch) fed += v.name + v.line.hash;
    hash_ = sha1Hex(fed);
    std::ofstream out(folder_ / "versions", std::ios::binary | std::ios::app);
    for (const auto& v : batch) {
        versions_.push_back(v);
        lastBackupTime_ = std::max(lastBackupTime_, v.line.btime);
        out << versionLine(v);
    }
    out.close();
    writeFile("hash", hash_);
}

std::string Machine::manifestText(bool descending) const {
    std::lock_guard lock(mutex_);
    // The map groups versions by name in sorted name order, keeping each name's versions in stored
    // order.
    std::map<std::string, std::vector<const PatchLine*>> files;
    for (const auto& v : versions_) files[v.name].push_back(&v.line);
    std::string text = "FILES\n";
    auto listFile = [&text](const auto& file) {
        text += file.first + "\n";
        for (const auto* line : file.second) text += line->format() + "\n";
        // The end line and the line after it close the record; clients read neither.
        text += "END\n\n";
    };
    if (descending) {
        std::for_each(files.rbegin(), files.rend(), listFile);
    } else {
        std::for_each(files.begin(), files.end(), listFile);
    }
    text += "\nUSER\n_hash|" + hash_ + "\n";
    return text;
}

std::vector<std::string> Machine::contentHashes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> hashes;
    for (const auto& v : versions_) {
        // Deletions carry no content, so they add no hash.
        if (!v.line.isDeletion()) hashes.push_back(v.line.hash);
    }
    return hashes;
}

bool Machine::isBackupTime(uint32_t btime) const {
    std::lock_guard lock(mutex_);
    // A deletion keeps the time its client gave it; every other version has its batch's.
    return std::any_of(versions_.begin(), versions_.end(), [&](const Version& v) {
        return v.line.btime == btime && !v.line.isDeletion();
    });
}

bool Machine::findVersion(const std::string& name, uint32_t btime, Version& out) const {
    std::lock_guard lock(mutex_);
    const Version* newest = nullptr;
    for (const auto& v : versions_) {
        // This picks the newest version at or before btime; >= lets the later-stored one win a
        // tie.
        if (v.name != name || v.line.btime > btime) continue;
        if (!newest || v.line.btime >= newest->line.btime) newest = &v;
    }
    // A deletion as the newest version means the file did not exist at that time.
    if (!newest || newest->line.isDeletion()) return false;
    out = *newest;
    return true;
}

bool Machine::previousVersion(const std::string& name, uint32_t btime, Version& out) const {
    std::lock_guard lock(mutex_);
    const Version* best = nullptr;
    for (const auto& v : versions_) {
        // Only strictly earlier versions count, and deletions are skipped instead of hiding older
        // versions.
        if (v.name != name || v.line.btime >= btime || v.line.isDeletion()) continue;
        if (!best || v.line.btime >= best->line.btime) best = &v;
    }
    if (!best) return false;
    out = *best;
    return true;
}

}  // namespace tavi
