/*
 * Holds an in-memory manifest as two maps: file name to its list of versions, and user key to
 * value. parseString fills them through ManifestReader callbacks, and addFiles and import add to
 * them or replace them. The per-file queries each pick one version per name with currentVersion.
 * The starting hash is process-wide state behind a mutex, and hash() falls back to it when no
 * "_hash" user value is stored.
 */
#include "model/Manifest.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <typeinfo>

#include "foundation/QVRLog.h"
#include "model/ManifestReader.h"

namespace tavi {

namespace {

// Guards startingHashValue, which is written at start-up and read by every manifest's hash(),
// possibly on other threads.
std::mutex startingHashMutex;
std::string startingHashValue;

}  // namespace

// __builtin_add_overflow can only overflow upward when b is positive and downward otherwise, so
// the sign of b picks the limit; for example, max - 10 plus 20 gives max.
int64_t addSizes(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::unique_ptr<Manifest> Manifest::manifestWithString(std::string_view text) {
    auto manifest = std::make_unique<Manifest>();
    if (!manifest->parseString(text)) {
        QVRLog("Manifest parse failed");
        return nullptr;
    }
    return manifest;
}

// Reads the whole file as raw bytes; an empty file gives empty text, which is then parsed like any
// other text.
std::unique_ptr<Manifest> Manifest::manifestWithFilename(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        QVRLog("Manifest parse failed");
        return nullptr;
    }
    // The extra parentheses around the first iterator keep this a variable definition rather than
    // a function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return manifestWithString(text);
}

void Manifest::setStartingHash(std::string hash) {
    std::lock_guard<std::mutex> lock(startingHashMutex);
    startingHashValue = std::move(hash);
}

std::string Manifest::startingHash() {
    std::lock_guard<std::mutex> lock(startingHashMutex);
    return startingHashValue;
}

// The exact dynamic type must be Manifest, so subclasses are refused. Both maps are replaced, not
// merged, and the PatchInfo pointers are shared, so a later setBTime is seen through both
// manifests.
bool Manifest::import(const Manifest& other) {
    if (typeid(other) != typeid(Manifest)) {
        QVRLog("Manifest can only import Manifest");
        return false;
    }
    files_ = other.files_;
    user_ = other.user_;
    return true;
}

void Manifest::clear() {
    files_.clear();
    user_.clear();
}

bool Manifest::saveToFile(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << toString();
    return static_cast<bool>(out);
}

std::string Manifest::toString() const {
    return "Not Implemented";
}

// Because the default passed is always a string, the result is the stored "_hash" value or else
// the starting hash.
std::string Manifest::hash() {
    return userValueForKey(kHashKey, startingHash()).value_or("");
}

void Manifest::setHash(const std::string& hash) {
    setUserValue(hash, kHashKey);
}

void Manifest::updateRunningHash(const PreparedFileList&) {
    QVRLog("[Manifest updateRunningHash:] not implemented");
}

// Files without patchInfo are skipped. Others append the same shared PatchInfo to any versions the
// name already has; the result is always true.
bool Manifest::addFiles(const PreparedFileList& files) {
    for (const PreparedFilePtr& file : files) {
        if (file->patchInfo) {
            files_[file->manifestName()].push_back(file->patchInfo);
        }
    }
    return true;
}

// Deletions (size -1) and empty files (size 0) are not counted, because only a current version
// with a positive size adds one.
int64_t Manifest::fileCount(int64_t epoch) {
    if (epoch != kEpochNow) {
        QVRLog("[Manifest fileCount:] only support EPOCH_NOW");
        return -1;
    }
    int64_t count = 0;
    for (const auto& [name, versions] : files_) {
        const PatchInfo* current = currentVersion(name);
        count += current && current->fileSize() > 0 ? 1 : 0;
    }
    return count;
}

int64_t Manifest::totalSize(int64_t epoch) {
    if (epoch != kEpochNow) {
        QVRLog("[Manifest totalSize:] only supports EPOCH_NOW");
        return -1;
    }
    int64_t total = 0;
    for (const auto& [name, versions] : files_) {
        const PatchInfo* current = currentVersion(name);
        // The total saturates through addSizes instead of wrapping.
        if (current && current->fileSize() > 0) total = addSizes(total, current->fileSize());
    }
    return total;
}

// Only the map key is checked, so a name whose current version is a deletion still counts as
// present.
bool Manifest::hasFile(const std::string& name, int64_t epoch) {
    if (epoch != kEpochNow) {
        QVRLog("[Manifest hasFile:] only supports EPOCH_NOW");
        return false;
    }
    return files_.count(name) != 0;
}

uint32_t Manifest::modifiedTime(const std::string& name) {
    const PatchInfo* current = currentVersion(name);
    return current ? current->mTime() : 0;
}

// An unknown name gives -1, which is also the size a deletion carries.
int64_t Manifest::fileSize(const std::string& name) {
    const PatchInfo* current = currentVersion(name);
    return current ? current->fileSize() : -1;
}

std::shared_ptr<PatchInfo> Manifest::patchInfo(const std::string&, int64_t) {
    return nullptr;
}

void Manifest::setUserValue(const std::string& value, const std::string& key) {
    user_[key] = value;
}

std::optional<std::string> Manifest::userValueForKey(const std::string& key) {
    return userValueForKey(key, std::nullopt);
}

std::optional<std::string> Manifest::userValueForKey(const std::string& key,
                                                     std::optional<std::string> defaultValue) {
    auto found = user_.find(key);
    return found != user_.end() ? std::optional<std::string>(found->second) : defaultValue;
}

// The file handler replaces the name's list rather than appending to it. Each version is copied
// into a new shared_ptr because the reader reuses its vector between calls.
bool Manifest::parseString(std::string_view text) {
    ManifestReader reader(
        [this](const std::string& name, const std::vector<PatchInfo>& versions) {
            VersionList& list = files_[name];
            list.clear();
            for (const PatchInfo& version : versions) {
                list.push_back(std::make_shared<PatchInfo>(version));
            }
        },
        [this](std::string_view key, std::string_view value) {
            user_[std::string(key)] = std::string(value);
        });
    reader.read(text);
    return true;
}

// Later-listed versions win ties. For example, backup times 5, 0, 5 pick the third version: 0 does
// not supersede 5, but the second 5 does.
const PatchInfo* Manifest::currentVersion(const std::string& name) const {
    auto found = files_.find(name);
    if (found == files_.end()) return nullptr;
    const PatchInfo* current = nullptr;
    for (const auto& version : found->second) {
        if (!current || version->supersedes(*current)) current = version.get();
    }
    return current;
}

}  // namespace tavi
