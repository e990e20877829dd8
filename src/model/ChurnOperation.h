#pragma once

#include <dirent.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/ResourceForkProbe.h"
#include "model/UnreadablePaths.h"

namespace tavi {

class BackupSet;
class ChurnStats;
class PathParent;
class ScanCache;
class ScanCacheBatch;

// One unit of churning: the resumable walk of a folder (type add), or taking its files out again
// (type remove, or cancelled). The churn machine calls a step again and again with a small
// budget of items; the operation does at most that much, keeps its position and answers whether
// it is done. Found files go to a scan cache (scan-cache mode) or to churn statistics
// (statistics mode); a file's resource fork is recorded as an entry of its own.
//
// A path the walk cannot look at or list for any reason but ENOENT or ENOTDIR (an I/O error,
// descriptors or memory running out, a refusal) is kept among the unreadable paths with its
// reason rather than passed over as gone; the owner of a full scan then knows the catalogue
// lacks what is under it.
//
// Subclasses: ChurnFile (one file) and ChurnSet (one backup set). Used on the churn thread only.
class ChurnOperation {
  public:
    enum Type : unsigned { kTypeAdd = 0, kTypeRemove = 1, kTypeCancelled = 2 };
    enum StepResult : int { kStepMoreWork = 0, kStepDone = 1, kStepWaiting = 2 };
    // Opens the folder at the path, found relative to its parent: a descriptor for listing, or
    // -1 with errno set.
    using FolderOpener = std::function<int(const PathParent& parent, const std::string& path)>;

    // Replaces how every walk opens its folders (tests inject failures); nothing restores
    // PathParent::openFolder().
    static void setFolderOpener(FolderOpener opener);

    ChurnOperation(std::string base, unsigned type);
    virtual ~ChurnOperation();
    ChurnOperation(const ChurnOperation&) = delete;
    ChurnOperation& operator=(const ChurnOperation&) = delete;

    unsigned type() const { return type_; }
    void setType(unsigned type) { type_ = type; }
    const std::string& base() const { return base_; }
    void setBase(std::string base) { base_ = std::move(base); }
    virtual bool addToStats() const { return addToStats_; }
    void setAddToStats(bool addToStats) { addToStats_ = addToStats; }
    int source() const { return source_; }
    void setSource(int source) { source_ = source; }
    // Entries recorded minus entries removed by this operation, and their bytes.
    int64_t count() const { return count_; }
    int64_t size() const { return size_; }

    // This is a folder operation whose area holds the other folder operation's base.
    virtual bool isParentNode(const ChurnOperation& other) const;
    virtual bool isSameNode(const ChurnOperation& other) const;
    // The other operation's area is left alone from now on; what was recorded there goes again.
    virtual void addExclusion(const ChurnOperation& other);
    // Turns an add into a cancelled operation, which takes out what it recorded.
    virtual void cancel();
    virtual void removeExclusions();
    // Restarts the walk from the base.
    virtual void reset();
    // Takes the other operation's base and type, then restarts.
    virtual void resetBase(const ChurnOperation& other);

    // One step into the scan cache, as one transaction: a step that raises is rolled back and
    // the exception passed on.
    int processWithScanCache(ScanCache& scanCache, int numOps);
    // One step into the batch's transaction (begun when none is open), which is committed when
    // due and whenever the step answers other than "more work" (durably when done). A step that
    // raises rolls back the uncommitted batch and passes the exception on.
    int processInScanCacheBatch(ScanCacheBatch& batch, int numOps);
    int processWithChurnStats(ChurnStats& stats, int numOps);

    // False when the path could not be recorded.
    virtual bool addPath(const std::string& path, int64_t size);
    virtual void removePath(const std::string& path);
    // Inside the base and outside every exclusion, on whole path components.
    bool included(const std::string& path) const;

    // Paths the scan cache refused since the last call; the machine adds them to its failures.
    int64_t takeFailures();
    // Paths that could not be read since the last call.
    UnreadablePaths takeUnreadable();

  protected:
    int doProcess(int numOps);
    virtual int process(int numOps);
    // The set whose files these are, for the scan cache; none for the selection tree.
    virtual const BackupSet* backupSet() const { return nullptr; }
    // A replay of already catalogued rows records no fork entries of its own.
    virtual bool readsResourceForks() const { return true; }
    bool scanCacheMode() const { return toScanCache_ != nullptr; }
    // A look at the path failed with `error`: unreadable, unless the error says it is gone.
    void lookFailed(const std::string& path, int error);

  private:
    struct Pass {
        std::vector<std::string> items;
        size_t position = 0;
        bool usedUp() const { return position >= items.size(); }
    };

    int recheckExclusions(int numOps);
    // The folder walk of an add operation: positions in `toVisit` and the open folder.
    int walk(int numOps);
    int removeRecorded(int numOps);
    int readCurrentDirectory(int numOps);
    int visitNext(int numOps);
    // Opens the folder for reading its entries; false when it could not.
    bool openDirectory(const PathParent& parent, const std::string& path);
    void visitEntry(int directoryFd, const dirent& entry);
    void closeDirectory();
    // addPath() for an entry the walk found on `device`.
    void addPathOnDevice(const std::string& path, int64_t size, dev_t device);
    bool recordEntry(const std::string& path, int64_t size);
    void countEntry(const std::string& path, int64_t size);
    void forgetEntry(const std::string& path);

    std::string base_;
    unsigned type_;
    bool addToStats_ = true;
    ChurnStats* toChurnStats_ = nullptr;
    ScanCache* toScanCache_ = nullptr;
    std::unordered_map<std::string, int64_t> found_;
    std::set<std::string> exclusions_;
    // Exclusions whose already-recorded files have not been taken out yet.
    std::vector<std::string> pendingExclusions_;
    bool newExclusions_ = false;
    bool resetAllFound_;
    Pass checkForExclusions_;
    Pass foundPass_;
    Pass allFoundPass_;
    std::deque<std::string> toVisit_;
    DIR* currentDirectory_ = nullptr;
    bool currentDirectoryAtEnd_ = false;
    std::string currentDirectoryPath_;
    // The open folder's path with its "/", then the entry being looked at.
    std::string entryPath_;
    size_t currentDirectoryPrefixLength_ = 0;
    int source_ = 1;
    int64_t count_ = 0;
    int64_t size_ = 0;
    int64_t failures_ = 0;
    UnreadablePaths unreadable_;
    ResourceForkProbe forkProbe_;
    // The device of the entry being recorded by the walk, which looked at it already.
    std::optional<dev_t> entryDevice_;
};

}  // namespace tavi
