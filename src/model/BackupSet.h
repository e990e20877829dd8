#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Mutex.h"
#include "model/SetFoundFile.h"

namespace tavi {

// A named, switchable category of files backed up besides the selection tree: its identity,
// name, folders (search scopes), active flag and the files found so far with their count and
// size. The subclasses say which files belong: FilesystemBackupSet by folder; query-defined
// sets by a live metadata query.
//
// Any thread: a set is shared between the window that edits it and the churn thread that
// fills its found list, so everything it holds is read and written under its lock (or is
// atomic). Readers that need the found list, count and size to agree take foundSnapshot();
// writers change the three together (appendFound, replaceFound, clearFound).
class BackupSet {
  public:
    struct FoundSnapshot {
        std::vector<SetFoundFile> files;
        int64_t count = 0;
        int64_t size = 0;
    };

    // `ident` is the id in state.db's sets table, negative for a set not yet stored.
    BackupSet(int32_t ident, std::string name, std::vector<std::string> searchScopes, bool active);
    virtual ~BackupSet();

    // Same class, ident, name, scopes, active flag, found list, count and size; not churning.
    virtual std::unique_ptr<BackupSet> copy() const;
    virtual bool pathBelongsInSet(std::string_view path) const;
    // True while a query-defined set is still gathering its first results; the churn engine
    // waits for it. Folder sets never gather.
    virtual bool isGathering() const { return false; }

    int32_t ident() const { return ident_; }
    void setIdent(int32_t ident) { ident_ = ident; }
    std::string name() const EXCLUDES(lock_);
    void setName(std::string name) EXCLUDES(lock_);
    std::vector<std::string> searchScopes() const EXCLUDES(lock_);
    // The first scope, nothing when there is none.
    std::optional<std::string> firstScope() const EXCLUDES(lock_);
    // A leading "~" ("~" or "~user") is expanded to that home folder.
    void setSearchScopes(const std::vector<std::string>& searchScopes) EXCLUDES(lock_);
    bool isActive() const { return isActive_; }
    void setIsActive(bool active) { isActive_ = active; }
    // Its files are being enumerated.
    bool churning() const { return churning_; }
    void setChurning(bool churning) { churning_ = churning; }

    // The found list, its count and size taken together.
    FoundSnapshot foundSnapshot() const EXCLUDES(lock_);
    // A copy; const so that changing it in place, which would change nothing, does not compile.
    const std::vector<SetFoundFile> allFound() const EXCLUDES(lock_);
    // The found file at `index`, nothing past the end (a replay walks the list this way without
    // copying it while the list may change).
    std::optional<SetFoundFile> foundFileAt(size_t index) const EXCLUDES(lock_);
    int64_t count() const EXCLUDES(lock_);
    int64_t size() const EXCLUDES(lock_);
    void setAllFound(std::vector<SetFoundFile> allFound) EXCLUDES(lock_);
    void setCount(int64_t count) EXCLUDES(lock_);
    void setSize(int64_t size) EXCLUDES(lock_);
    void setCountAndSize(int64_t count, int64_t size) EXCLUDES(lock_);
    // Appends `files` and sets the count and size, in one step.
    void appendFound(std::vector<SetFoundFile> files, int64_t count, int64_t size) EXCLUDES(lock_);
    void replaceFound(std::vector<SetFoundFile> files, int64_t count, int64_t size) EXCLUDES(lock_);
    void clearFound() EXCLUDES(lock_);

  protected:
    BackupSet(const BackupSet& other);

  private:
    mutable Mutex lock_;
    std::string name_ GUARDED_BY(lock_);
    std::vector<std::string> searchScopes_ GUARDED_BY(lock_);
    std::vector<SetFoundFile> allFound_ GUARDED_BY(lock_);
    int64_t count_ GUARDED_BY(lock_) = 0;
    int64_t size_ GUARDED_BY(lock_) = 0;

    ANY_THREAD std::atomic<int32_t> ident_;
    ANY_THREAD std::atomic<bool> isActive_;
    ANY_THREAD std::atomic<bool> churning_{false};
};

}  // namespace tavi
