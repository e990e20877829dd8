#pragma once

#include <memory>
#include <string_view>

#include "model/BackupSet.h"

namespace tavi {

// A backup set defined by folders: every file below one of its search scopes belongs to it
// (judged on whole path components). The churn engine walks its first scope only.
class FilesystemBackupSet : public BackupSet {
  public:
    using BackupSet::BackupSet;

    std::unique_ptr<BackupSet> copy() const override;
    bool pathBelongsInSet(std::string_view path) const override;
};

}  // namespace tavi
