/*
 * Keeps the selection tree in step with state.db's nodes table and answers state lookups by path.
 * Loading replays each stored row through setNodeAtPath. That method walks the path's components
 * from the root and creates missing nodes only when the requested state differs from what the path
 * already inherits. Saving deletes every row and reinserts each node with an explicit state in
 * depth-first preorder, so a parent's row always precedes its children's. stateOfNodeAtPath walks
 * the same components and keeps the deepest explicit state, and generatePathNodeTree copies the
 * tree into a new PathNode tree.
 */
#include "model/BackupFilesystem.h"

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "foundation/PathPrefix.h"
#include "foundation/QVRLog.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteException.h"
#include "foundation/SQLiteTransaction.h"

namespace tavi {

namespace {

// Avoids a doubled slash at the root: ("/", "Users") gives "/Users", and ("/Users", "a") gives
// "/Users/a".
std::string childPath(const std::string& parentPath, const std::string& name) {
    if (parentPath == "/") return "/" + name;
    return parentPath + "/" + name;
}

// Parents before children, as loading needs them. The walks keep stacks of their own rather
// than recursing, since the tree's depth comes from state.db.
void writeNodes(const BackupFilesystemNode& root, SQLiteStatement& insert) {
    // Children are pushed in reverse, so popping yields them in the order they were added. For
    // children a and b, b is pushed first, so a and all of a's subtree are written before b, which
    // keeps the preorder loading needs.
    std::vector<std::pair<const BackupFilesystemNode*, std::string>> pending{{&root, "/"}};
    while (!pending.empty()) {
        auto [node, path] = std::move(pending.back());
        pending.pop_back();
        // Only explicit choices become rows. Nodes that merely lead to a deeper choice are rebuilt
        // on load, when that deeper row is replayed.
        if (node->state() != kSelectionStateInherit) {
            insert.bindString(path, 1);
            insert.bindInt(node->state(), 2);
            insert.executeUpdate();
        }
        const auto& children = node->children();
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            pending.emplace_back(child->get(), childPath(path, (*child)->name()));
        }
    }
}

void addPathNodes(const BackupFilesystemNode& root, PathNode* rootPathNode) {
    // Each stack entry pairs a selection node with the PathNode made for it, so children are
    // attached to the right parent without recursion.
    std::vector<std::pair<const BackupFilesystemNode*, PathNode*>> pending{{&root, rootPathNode}};
    while (!pending.empty()) {
        auto [node, pathNode] = pending.back();
        pending.pop_back();
        // Sorted once, when all are in: sorting at every addition made a wide folder quadratic.
        for (const auto& child : node->children()) {
            auto childNode = std::make_shared<PathNode>(child->name(), pathNode);
            pathNode->addChild(childNode, false, false);
            // Only explicit choices are copied; an inherit node leaves its PathNode's state
            // untouched.
            if (child->state() != kSelectionStateInherit) childNode->setState(child->state());
            pending.emplace_back(child.get(), childNode.get());
        }
        pathNode->sortChildren();
    }
}

}  // namespace

BackupFilesystem::BackupFilesystem()
    : root_(std::make_unique<BackupFilesystemNode>("/", nullptr)) {}

bool BackupFilesystem::populateFromDatabase(SQLiteDatabase& stateDb) {
    // Held in an optional so the catch block can finalize the result set when the failure comes
    // after the query has produced it.
    std::optional<SQLiteResultSet> rows;
    try {
        rows.emplace(stateDb.executeQuery("SELECT path,state FROM nodes"));
        while (rows->nextRow()) {
            // Non-recursive, so a row never drops nodes already loaded below it. A row its
            // ancestors already imply makes setNodeAtPath return false, and the row is then simply
            // skipped. A NULL path is read as "" and is left to setNodeAtPath's relative-path
            // check.
            setNodeAtPath(rows->stringForIndex(0).value_or(""), rows->intForIndex(1), false);
        }
        return true;
    } catch (const SQLiteException& e) {
        QVRLog("Could not populate BackupFilesystem from database: %s", e.reason().c_str());
        if (rows) rows->finalize();
        return false;
    }
}

bool BackupFilesystem::writeToDatabase(SQLiteDatabase& stateDb) {
    try {
        // Any exception before commit() leaves the transaction uncommitted, so the DELETE and the
        // inserts take effect together or not at all.
        SQLiteTransaction transaction(stateDb);
        // Every row goes first, so afterwards the table holds exactly the current tree's explicit
        // choices.
        stateDb.executeUpdate("DELETE FROM nodes");
        SQLiteStatement insert =
            stateDb.prepareStatement("INSERT INTO nodes (path, state) VALUES (?, ?)");
        writeNodes(*root_, insert);
        insert.finalize();
        transaction.commit();
        return true;
    } catch (const SQLiteException& e) {
        QVRLog("Could not save BackupFilesystem to db: %s", e.reason().c_str());
        return false;
    }
}

int BackupFilesystem::stateOfNodeAtPath(std::string_view path) const {
    const auto components = componentsOfPath(path);
    if (components.empty() || components.front() != "/") {
        QVRLogWarning("Cannot check state of node at a relative path: %.*s",
                      static_cast<int>(path.size()), path.data());
        return kSelectionStateInherit;
    }
    // Starts from the root's own state and walks downward, letting each deeper explicit state
    // override. With X on /Users and Y on /Users/a, /Users/a/b gives Y and /Users/c gives X.
    int state = root_->state();
    const BackupFilesystemNode* node = root_.get();
    for (size_t i = 1; i < components.size(); ++i) {
        node = node->childNamed(components[i]);
        // The first missing component ends the walk, since nothing is stored below it.
        if (!node) break;
        if (node->state() != kSelectionStateInherit) state = node->state();
    }
    return state;
}

bool BackupFilesystem::setNodeAtPath(std::string_view path, int state, bool recursive) {
    if (path.size() >= PATH_MAX) {
        QVRLogWarning("Selection path of %zu bytes refused: longer than the system's limit of %d",
                      path.size(), PATH_MAX);
        return false;
    }
    const auto components = componentsOfPath(path);
    if (components.empty() || components.front() != "/") {
        QVRLog("[BackupFilesystem setNodeAtPath:toState:] called with a relative path: %.*s",
               static_cast<int>(path.size()), path.data());
        return false;
    }
    BackupFilesystemNode* node = root_.get();
    // Tracks the deepest explicit state met so far, which is what the path would inherit without a
    // new choice.
    int inherited = root_->state();
    for (size_t i = 1; i < components.size(); ++i) {
        if (BackupFilesystemNode* child = node->childNamed(components[i])) {
            node = child;
            if (child->state() != kSelectionStateInherit) inherited = child->state();
        } else if (inherited == state) {
            return false;
        } else {
            // Once one component is created, the rest are missing too and are created as inherit
            // nodes, so only the last node gets `state`.
            node = node->addChild(std::make_unique<BackupFilesystemNode>(components[i], node));
        }
    }
    node->setState(state, recursive);
    return true;
}

PathNode::Ptr BackupFilesystem::generatePathNodeTree() const {
    auto root = PathNode::nodeAtRelativePathWithParent("/", nullptr);
    addPathNodes(*root_, root.get());
    return root;
}

}  // namespace tavi
