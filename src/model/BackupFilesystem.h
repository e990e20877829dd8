#pragma once

#include <memory>
#include <string_view>

#include "model/BackupFilesystemNode.h"
#include "model/PathNode.h"

namespace tavi {

class SQLiteDatabase;

// The selection tree: the explicit include/exclude choices of the user and the folders that lead
// to them, stored in state.db's nodes table. No lock: each configuration has its own tree.
class BackupFilesystem {
  public:
    BackupFilesystem();

    // Replays the nodes rows in table order (parents were written first), so a row whose state
    // its stored ancestors already give is dropped. False (logged) on an SQLite failure.
    bool populateFromDatabase(SQLiteDatabase& stateDb);
    // Replaces the nodes rows with the tree's explicit choices, parents first, in one
    // transaction; false (logged, rolled back) on an SQLite failure.
    bool writeToDatabase(SQLiteDatabase& stateDb);

    // The deepest explicit choice on the absolute path or above it; 0 for a relative path.
    int stateOfNodeAtPath(std::string_view path) const;
    // False, changing nothing, for a relative path, a path of PATH_MAX bytes or more (logged:
    // no file has one), or when the path already inherits `state` and has no node. With `recursive`
    // the choices below the node are dropped.
    bool setNodeAtPath(std::string_view path, int state, bool recursive = true);

    // A new path-node tree rooted at "/" carrying the explicit choices.
    PathNode::Ptr generatePathNodeTree() const;

    const BackupFilesystemNode& root() const { return *root_; }

  private:
    std::unique_ptr<BackupFilesystemNode> root_;
};

}  // namespace tavi
