#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/SetFoundFile.h"

namespace tavi {

// A named, switchable category of files backed up besides the selection tree: its identity,
// name, folders (search scopes), active flag and the files found so far with their count and
// size. The subclasses say which files belong: FilesystemBackupSet by folder; query-defined
// sets by a live metadata query. No lock: a set is used by one thread at a time.
class BackupSet {
  public:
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
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }
    const std::vector<std::string>& searchScopes() const { return searchScopes_; }
    // A leading "~" ("~" or "~user") is expanded to that home folder.
    void setSearchScopes(const std::vector<std::string>& searchScopes);
    bool isActive() const { return isActive_; }
    void setIsActive(bool active) { isActive_ = active; }
    int64_t count() const { return count_; }
    void setCount(int64_t count) { count_ = count; }
    int64_t size() const { return size_; }
    void setSize(int64_t size) { size_ = size; }
    const std::vector<SetFoundFile>& allFound() const { return allFound_; }
    // The churn engine appends what it finds.
    std::vector<SetFoundFile>& allFound() { return allFound_; }
    void setAllFound(std::vector<SetFoundFile> allFound) { allFound_ = std::move(allFound); }
    // Its files are being enumerated.
    bool churning() const { return churning_; }
    void setChurning(bool churning) { churning_ = churning; }

  protected:
    BackupSet(const BackupSet& other);

  private:
    int32_t ident_;
    std::string name_;
    std::vector<std::string> searchScopes_;
    bool isActive_;
    bool churning_ = false;
    std::vector<SetFoundFile> allFound_;
    int64_t count_ = 0;
    int64_t size_ = 0;
};

}  // namespace tavi
