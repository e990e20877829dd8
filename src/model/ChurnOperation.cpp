/*
 * Runs the steps of a churn operation: process() first takes out what new exclusions cover, then
 * either removes what the operation recorded (remove or cancelled type) or walks its folder tree
 * (add type), each call doing at most numOps items and keeping its position in Pass cursors, the
 * toVisit_ queue and one open directory. The three public entry points pick the sink, scan cache
 * or statistics, and wrap the step in a transaction or batch. Found files go through addPath(),
 * which records the entry, probes its resource fork and then counts both. The folder opener is
 * shared by every operation in the process behind its own lock.
 */
#include "model/ChurnOperation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "foundation/Mutex.h"
#include "foundation/PathParent.h"
#include "foundation/QVRLog.h"
#include "foundation/ResourceFork.h"
#include "model/ChurnStats.h"
#include "model/PathNode.h"
#include "foundation/PathPrefix.h"
#include "model/ScanCache.h"
#include "model/ScanCacheBatch.h"

namespace tavi {

namespace {

// A fork entry's key is the file's path plus the suffix, so removePath() can forget it by the
// file's path alone.
std::string forkPath(const std::string& path) {
    return path + kResourceForkPathSuffix;
}

// Held through a shared_ptr so openFolder() copies it under the lock and calls it outside the
// lock; a concurrent setFolderOpener() then cannot destroy a function that is still running.
Mutex folderOpenerLock;
std::shared_ptr<const ChurnOperation::FolderOpener> folderOpener GUARDED_BY(folderOpenerLock);

int openFolder(const PathParent& parent, const std::string& path) {
    std::shared_ptr<const ChurnOperation::FolderOpener> opener;
    {
        MutexLock guard(folderOpenerLock);
        opener = folderOpener;
    }
    return opener ? (*opener)(parent, path) : parent.openFolder();
}

}  // namespace

void ChurnOperation::setFolderOpener(FolderOpener opener) {
    // An empty function stores null, and openFolder() then falls back to PathParent::openFolder().
    auto replacement = opener ? std::make_shared<const FolderOpener>(std::move(opener)) : nullptr;
    MutexLock guard(folderOpenerLock);
    folderOpener = std::move(replacement);
}

// base_ is declared before toVisit_, so toVisit_ starts with the moved-in base. Every type but add
// starts with resetAllFound_ set, so its removal also sweeps the sink's entries under the base,
// not only its own found_.
ChurnOperation::ChurnOperation(std::string base, unsigned type)
    : base_(std::move(base)), type_(type), resetAllFound_(type != kTypeAdd), toVisit_{base_} {}

ChurnOperation::~ChurnOperation() {
    closeDirectory();
}

// Only a plain folder operation counts as the other side here, and the other's base must lie under
// this base.
bool ChurnOperation::isParentNode(const ChurnOperation& other) const {
    return typeid(other) == typeid(ChurnOperation) && pathHasPrefix(other.base_, base_);
}

bool ChurnOperation::isSameNode(const ChurnOperation& other) const {
    return typeid(*this) == typeid(ChurnOperation) && other.base_ == base_;
}

// Clearing the Pass makes the next statistics-mode recheck snapshot found_ afresh, including the
// files recorded since the last exclusion.
void ChurnOperation::addExclusion(const ChurnOperation& other) {
    exclusions_.insert(other.base_);
    pendingExclusions_.push_back(other.base_);
    newExclusions_ = true;
    checkForExclusions_ = Pass{};
}

// process() now goes to removeRecorded(); with exclusions cleared, included() accepts every path
// under the base during the sweep.
void ChurnOperation::cancel() {
    type_ = kTypeCancelled;
    resetAllFound_ = true;
    removeExclusions();
}

void ChurnOperation::removeExclusions() {
    exclusions_.clear();
    pendingExclusions_.clear();
    newExclusions_ = false;
    checkForExclusions_ = Pass{};
}

// found_ is kept, so in statistics mode a restarted walk skips files it already holds (see
// addPath()).
void ChurnOperation::reset() {
    closeDirectory();
    toVisit_ = {base_};
    resetAllFound_ = true;
}

void ChurnOperation::resetBase(const ChurnOperation& other) {
    base_ = other.base_;
    type_ = other.type_;
    reset();
}

int ChurnOperation::processWithScanCache(ScanCache& scanCache, int numOps) {
    toScanCache_ = &scanCache;
    toChurnStats_ = nullptr;
    return doProcess(numOps);
}

// A kStepWaiting or other result also commits, but only kStepDone asks for a durable commit.
int ChurnOperation::processInScanCacheBatch(ScanCacheBatch& batch, int numOps) {
    toScanCache_ = &batch.cache();
    toChurnStats_ = nullptr;
    batch.begin();
    int result = kStepMoreWork;
    try {
        result = process(numOps);
    } catch (...) {
        batch.rollback();
        throw;
    }
    if (result == kStepMoreWork) {
        batch.stepped(numOps);
    } else {
        // As for a lone step: what a finished operation recorded must survive a power loss.
        batch.commit(result == kStepDone);
    }
    return result;
}

int ChurnOperation::processWithChurnStats(ChurnStats& stats, int numOps) {
    toChurnStats_ = &stats;
    toScanCache_ = nullptr;
    return doProcess(numOps);
}

int ChurnOperation::doProcess(int numOps) {
    if (!toScanCache_) return process(numOps);
    int result = kStepMoreWork;
    {
        // An exception leaves this scope without commit(), so the transaction does not keep the
        // step's partial work.
        SQLiteTransaction step = toScanCache_->transaction();
        result = process(numOps);
        step.commit();
    }
    // Steps commit without waiting for the disk; what a finished operation recorded must
    // survive a power loss, since its owner trusts the catalogue from then on.
    if (result == kStepDone) toScanCache_->syncCommitted();
    return result;
}

// Pending exclusions are handled before anything else, whatever the type.
int ChurnOperation::process(int numOps) {
    if (newExclusions_) return recheckExclusions(numOps);
    if (type_ != kTypeAdd) return removeRecorded(numOps);
    return walk(numOps);
}

// With base "/a" and exclusion "/a/b", "/a/b/c" is left out while "/a/c" is included.
bool ChurnOperation::included(const std::string& path) const {
    if (!pathHasPrefix(path, base_)) return false;
    for (const auto& exclusion : exclusions_) {
        if (pathHasPrefix(path, exclusion)) return false;
    }
    return true;
}

int ChurnOperation::recheckExclusions(int numOps) {
    if (scanCacheMode()) {
        // The catalogue holds far more than this operation's own entries, so each new exclusion
        // is taken out of it by folder in one go.
        for (const auto& exclusion : pendingExclusions_) {
            if (!toScanCache_->removeFoundFilesUnderPath(exclusion, backupSet())) ++failures_;
        }
        pendingExclusions_.clear();
        newExclusions_ = false;
        return kStepMoreWork;
    }
    // Snapshot of found_ keys taken on the first call only; removePath() erases from found_, so
    // iterating it directly would be invalidated.
    if (checkForExclusions_.items.empty() && checkForExclusions_.position == 0) {
        checkForExclusions_.items.reserve(found_.size());
        for (const auto& entry : found_) checkForExclusions_.items.push_back(entry.first);
    }
    int taken = 0;
    while (taken < numOps && !checkForExclusions_.usedUp()) {
        const std::string& path = checkForExclusions_.items[checkForExclusions_.position++];
        ++taken;
        if (!included(path)) removePath(path);
    }
    // The recheck ends on a call that takes nothing: with 130 found paths and numOps 65, calls
    // take 65, 65, then 0, and the third clears the state.
    if (taken == 0) {
        checkForExclusions_ = Pass{};
        pendingExclusions_.clear();
        newExclusions_ = false;
    }
    return kStepMoreWork;
}

int ChurnOperation::removeRecorded(int numOps) {
    int taken = 0;
    // Rebuilt whenever used up; in statistics mode removePath() has erased the earlier paths, so a
    // later rebuild holds only what remains, and in scan-cache mode found_ stays empty.
    if (foundPass_.usedUp()) {
        foundPass_ = Pass{};
        for (const auto& entry : found_) foundPass_.items.push_back(entry.first);
    }
    while (taken < numOps && !foundPass_.usedUp()) {
        removePath(foundPass_.items[foundPass_.position++]);
        ++taken;
    }
    // The sink-wide sweep is built once, after this operation's own paths are through, and catches
    // entries under the base that found_ lacks.
    if (taken < numOps && resetAllFound_) {
        allFoundPass_ = Pass{};
        allFoundPass_.items = scanCacheMode() ? toScanCache_->enumeratorForFilesUnderPath(base_)
                                              : toChurnStats_->allFoundKeys();
        resetAllFound_ = false;
    }
    while (taken < numOps && !allFoundPass_.usedUp()) {
        const std::string& path = allFoundPass_.items[allFoundPass_.position++];
        ++taken;
        if (included(path)) removePath(path);
    }
    // Done only on a call that removes nothing: with 100 own paths and numOps 65, the first call
    // takes 65, the second 35 plus up to 30 of the sweep, and so on.
    return taken == 0 ? kStepDone : kStepMoreWork;
}

int ChurnOperation::walk(int numOps) {
    // An open directory is drained before the next queued path; the walk is done only when none is
    // open and the queue is empty.
    if (currentDirectory_) return readCurrentDirectory(numOps);
    if (toVisit_.empty()) return kStepDone;
    return visitNext(numOps);
}

int ChurnOperation::readCurrentDirectory(int numOps) {
    int used = 0;
    const int fd = dirfd(currentDirectory_);
    while (used < numOps && !currentDirectoryAtEnd_) {
        errno = 0;
        const dirent* entry = readdir(currentDirectory_);
        if (!entry) {
            // A listing cut short lacks entries that are still there.
            if (errno != 0) lookFailed(currentDirectoryPath_, errno);
            currentDirectoryAtEnd_ = true;
            break;
        }
        // Dot entries and hidden system paths cost no budget; excluded and visited entries each
        // cost one.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        // One buffer for every entry's path rather than a new string per file.
        entryPath_.resize(currentDirectoryPrefixLength_);
        entryPath_ += entry->d_name;
        if (included(entryPath_)) {
            if (PathNode::isHiddenSystemPath(entryPath_)) continue;
            visitEntry(fd, *entry);
        }
        ++used;
    }
    // Reaching the end does not close at once: a folder of 10 entries read with numOps 65 takes 10
    // on one call and closes on the next, which uses nothing.
    if (used == 0 && currentDirectoryAtEnd_) closeDirectory();
    return kStepMoreWork;
}

// The directory read already tells a folder (never a link) from the rest; only the rest needs
// its size, and an entry of unknown kind is looked at.
void ChurnOperation::visitEntry(int directoryFd, const dirent& entry) {
    // Folders go to the back of the queue, so the tree is walked level by level; links and unknown
    // kinds are looked at without following, so a link is recorded with its own size.
    if (entry.d_type == DT_DIR) {
        toVisit_.push_back(entryPath_);
        return;
    }
    struct stat info;
    if (fstatat(directoryFd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        lookFailed(entryPath_, errno);
        return;
    }
    if (S_ISDIR(info.st_mode)) {
        toVisit_.push_back(entryPath_);
    } else {
        addPathOnDevice(entryPath_, static_cast<int64_t>(info.st_size), info.st_dev);
    }
}

// A folder is looked at and opened relative to its parent, so that a tree deeper than the
// kernel takes a path is walked too.
int ChurnOperation::visitNext(int numOps) {
    int used = 0;
    while (used < numOps && !toVisit_.empty()) {
        const std::string path = std::move(toVisit_.front());
        toVisit_.pop_front();
        ++used;
        // Checked again here because an exclusion may have arrived after the path was queued; a
        // skipped path still costs one unit of budget.
        if (PathNode::isHiddenSystemPath(path) || !included(path)) continue;
        const PathParent parent(path);
        struct stat info;
        if (parent.lstat(info) != 0) {
            lookFailed(path, errno);
            continue;
        }
        // A base that is not a folder is recorded as a single file.
        if (!S_ISDIR(info.st_mode)) {
            addPathOnDevice(path, static_cast<int64_t>(info.st_size), info.st_dev);
            continue;
        }
        // Stops at the first folder opened so the next step starts reading it.
        if (openDirectory(parent, path)) break;
    }
    return kStepMoreWork;
}

bool ChurnOperation::openDirectory(const PathParent& parent, const std::string& path) {
    const int fd = openFolder(parent, path);
    // On success fdopendir() takes over the descriptor; on failure it is closed here, with errno
    // saved first since close() may change it.
    currentDirectory_ = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!currentDirectory_) {
        const int error = errno;
        if (fd >= 0) close(fd);
        lookFailed(path, error);
        return false;
    }
    currentDirectoryPath_ = path;
    currentDirectoryAtEnd_ = false;
    entryPath_ = path;
    // A base of "/" stays "/" rather than becoming "//".
    if (entryPath_.empty() || entryPath_.back() != '/') entryPath_ += '/';
    currentDirectoryPrefixLength_ = entryPath_.size();
    return true;
}

void ChurnOperation::closeDirectory() {
    if (currentDirectory_) closedir(currentDirectory_);
    currentDirectory_ = nullptr;
    currentDirectoryAtEnd_ = false;
    currentDirectoryPath_.clear();
}

bool ChurnOperation::addPath(const std::string& path, int64_t size) {
    if (path.empty()) {
        QVRLogError("Invalid path: %s", "empty");
        return false;
    }
    // A restarted walk meets its own files again; they are held once.
    if (!scanCacheMode() && found_.contains(path)) return true;
    if (!recordEntry(path, size)) {
        QVRLogError("Failed to add path %s", QVRLogName(path).c_str());
        ++failures_;
        return false;
    }
    if (readsResourceForks()) {
        // The fork is counted before the file itself.
        const int64_t forkSize = forkProbe_.sizeAt(path, entryDevice_);
        if (forkSize >= 0) {
            if (!recordEntry(forkPath(path), forkSize)) {
                QVRLogError("Failed to add resource fork path %s", QVRLogName(path).c_str());
                ++failures_;
                return false;
            }
            countEntry(forkPath(path), forkSize);
        }
    }
    countEntry(path, size);
    return true;
}

void ChurnOperation::addPathOnDevice(const std::string& path, int64_t size, dev_t device) {
    // The walk's device is offered to the fork probe only for this call; a direct addPath() from
    // elsewhere sees none.
    entryDevice_ = device;
    addPath(path, size);
    entryDevice_.reset();
}

bool ChurnOperation::recordEntry(const std::string& path, int64_t size) {
    if (scanCacheMode()) return toScanCache_->addFoundFileFromChurn(path, size, backupSet());
    found_[path] = size;
    return true;
}

void ChurnOperation::countEntry(const std::string& path, int64_t size) {
    ++count_;
    size_ += size;
    // A set that takes no part in backups is counted in its own total only; removals still
    // reach the statistics, which may hold its files from when it was active.
    if (toChurnStats_ && addToStats()) toChurnStats_->addFile(path, size, source_);
}

void ChurnOperation::removePath(const std::string& path) {
    if (scanCacheMode()) {
        int64_t removedSize = -1;
        if (!toScanCache_->removeFoundFileFromChurn(path, backupSet(), &removedSize)) {
            ++failures_;
        } else if (removedSize >= 0) {
            --count_;
            size_ -= removedSize;
        }
        return;
    }
    // The fork entry goes by what was recorded, not by the disk: the file may be gone already.
    forgetEntry(forkPath(path));
    forgetEntry(path);
}

void ChurnOperation::forgetEntry(const std::string& path) {
    std::optional<int64_t> removedSize;
    // The size comes from found_ when this operation recorded the path, otherwise from the
    // statistics' recorded size, read before removeFile() and used only when the removal
    // succeeded.
    if (auto it = found_.find(path); it != found_.end()) {
        removedSize = it->second;
        found_.erase(it);
    }
    if (toChurnStats_) {
        const std::optional<int64_t> recordedSize = toChurnStats_->recordedSize(path);
        if (toChurnStats_->removeFile(path, source_) && !removedSize) removedSize = recordedSize;
    }
    if (!removedSize) return;
    --count_;
    size_ -= *removedSize;
}

void ChurnOperation::lookFailed(const std::string& path, int error) {
    if (!UnreadablePaths::meansGone(error)) unreadable_.add(path, error);
}

UnreadablePaths ChurnOperation::takeUnreadable() {
    // Returns the accumulated paths and leaves an empty set, so each is handed to the machine
    // once.
    return std::exchange(unreadable_, UnreadablePaths{});
}

int64_t ChurnOperation::takeFailures() {
    const int64_t failures = failures_;
    failures_ = 0;
    return failures;
}

}  // namespace tavi
