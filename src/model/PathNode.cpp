/*
 * Builds and queries a tree of file nodes that is listed lazily and carries an include/exclude
 * selection that children inherit. A node lists its folder only when children() is first called.
 * The listing is merged with children that were added by hand, sorted by case-folded name, and
 * filtered against the hidden system paths of the node's root or against the fixed list here.
 * Attributes come from one lstat per node and are kept once read. State is resolved by walking up
 * parent pointers, and setState clears the explicit states of loaded children. filenamesToBackup
 * therefore lists a folder only where its effective state is included, and elsewhere it descends
 * only through children already loaded.
 */
#include "model/PathNode.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_set>

#include "foundation/PathPrefix.h"
#include "foundation/QVRLog.h"
#include "foundation/ResourceFork.h"
#include "foundation/StringAdditions.h"

namespace tavi {

namespace {

// The system's own folders and files, which a backup never holds.
const std::set<std::string, std::less<>>& hiddenSystemPaths() {
    // Built once on the first call. The transparent std::less<> comparator lets isHiddenSystemPath
    // look up a string_view without building a std::string.
    static const std::set<std::string, std::less<>> paths = {
        "/dev",
        "/Network",
        "/mach_kernel",
        "/mach",
        "/mach.sym",
        "/mach_kernel.ctfsys",
        "/etc",
        "/var",
        "/tmp",
        "/private",
        "/.Trashes",
        "/.TemporaryItems",
        "/.Spotlight-V100",
        "/.fseventsd",
        "/.hotfiles.btree",
        "/.vol",
        "/proc",
        "/sys",
        "/run",
    };
    return paths;
}

// Shared by every tree. The lock guards both fields, and an empty `names` means the file has not
// been read since start or since the last setHiddenNamesFile().
struct HiddenNames {
    std::mutex lock;
    std::string file = "/.hidden";
    std::optional<std::set<std::string, std::less<>>> names;
};

// The path ends in "." or "..".
bool isDotOrDotDot(std::string_view path) {
    // For "/a/.." the slash is at index 2 and the name is "..". With no slash at all, the whole
    // path is the name.
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name == "." || name == "..";
}

HiddenNames& hiddenNames() {
    static HiddenNames instance;
    return instance;
}

// The set is created before reading, so a missing or unreadable file leaves an empty set that is
// kept and not retried. Each whole line is one name, so trailing spaces count.
bool nameIsHidden(const std::string& name) {
    HiddenNames& hidden = hiddenNames();
    std::lock_guard guard(hidden.lock);
    if (!hidden.names) {
        hidden.names.emplace();
        std::ifstream in(hidden.file);
        std::string line;
        while (std::getline(in, line)) hidden.names->insert(line);
    }
    return hidden.names->contains(name);
}

std::string lastComponent(std::string_view path) {
    auto components = componentsOfPath(path);
    // When componentsOfPath yields nothing, the path itself is returned.
    return components.empty() ? std::string(path) : components.back();
}

// Case-insensitive first, so "A" and "a" sit together before "b"; bytes break ties.
bool filenameLess(const std::string& left, const std::string& right) {
    // For "Zed" and "apple" the folded compare puts "apple" first. "A" and "a" fold equal, so the
    // byte compare (65 < 97) puts "A" first.
    const int folded = strcasecmp(left.c_str(), right.c_str());
    if (folded != 0) return folded < 0;
    return left < right;
}

}  // namespace

PathNode::Ptr PathNode::nodeAtRelativePathWithParent(const std::string& relativePath,
                                                     PathNode* parent) {
    auto node = std::make_shared<PathNode>(relativePath, parent);
    // Appended with replace off and the default sort on, so the parent's children stay in name
    // order.
    if (parent) parent->addChild(node, false);
    return node;
}

PathNode::PathNode(std::string relativePath, PathNode* parent)
    : parent_(parent), relativePath_(std::move(relativePath)) {}

PathNode::~PathNode() = default;

PathNode::List PathNode::nodesAtPath(const std::string& path) {
    List nodes;
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        QVRLog("Could not read directory at path: %s", QVRLogName(path).c_str());
        return nodes;
    }
    // readdir also yields "." and "..". Each entry gets this node as its parent before the check,
    // so its path() is complete and the root lookup reaches this tree's root.
    while (const dirent* entry = readdir(dir)) {
        auto node = std::make_shared<PathNode>(entry->d_name, this);
        if (!node->isHiddenSystemFile()) nodes.push_back(std::move(node));
    }
    closedir(dir);
    return nodes;
}

// For a root "/" with child "usr", no slash is added, giving "/usr". Its child "bin" gets a slash,
// giving "/usr/bin".
std::string PathNode::path() const {
    if (!parent_) return relativePath_;
    std::string parentPath = parent_->path();
    if (!parentPath.ends_with('/')) parentPath += '/';
    return parentPath + relativePath_;
}

std::vector<std::string> PathNode::components() const {
    std::vector<std::string> all = parent_ ? parent_->components() : std::vector<std::string>{};
    auto own = componentsOfPath(relativePath_);
    all.insert(all.end(), own.begin(), own.end());
    return all;
}

std::string PathNode::filename() const {
    return lastComponent(relativePath_);
}

// Only the last extension is removed: "a.tar.gz" becomes "a.tar". A leading dot, as in ".profile",
// is not treated as an extension. Attributes may be read from disk here.
std::string PathNode::displayFilename() {
    std::string name = filename();
    const auto& attrs = attributes();
    if (!attrs || !attrs->extensionHidden) return name;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

int PathNode::state() const {
    // An explicit state wins. Otherwise the first explicit state found up the parents is used.
    if (state_ != kSelectionStateInherit) return state_;
    return parent_ ? parent_->state() : kSelectionStateInherit;
}

void PathNode::setState(int state, bool force) {
    if (force) {
        state_ = state;
    } else {
        // If the parent is effectively Included, setting Included stores Inherit. Under a root
        // with nothing set, setting Excluded also stores Inherit, since nothing is selected there
        // anyway.
        const int inherited = parent_ ? parent_->state() : kSelectionStateInherit;
        const bool redundant = state == inherited || (state == kSelectionStateExcluded &&
                                                      inherited == kSelectionStateInherit);
        state_ = redundant ? kSelectionStateInherit : state;
    }
    // Forced to Inherit, so each loaded descendant follows the new state. The recursion clears the
    // whole loaded subtree, but children never loaded keep nothing to clear.
    for (const auto& child : children_) child->setState(kSelectionStateInherit, true);
}

bool PathNode::hasIncludedChild() const {
    return std::any_of(children_.begin(), children_.end(), [](const Ptr& child) {
        // Uses rawState, so a child that only inherits Included does not count. Only loaded
        // children are visited.
        return child->rawState() == kSelectionStateIncluded || child->hasIncludedChild();
    });
}

const std::optional<PathNode::Attributes>& PathNode::attributes() {
    // A failed read assigns nullopt again, so the next call retries. A successful read is kept
    // until replaced.
    if (!attributes_) attributes_ = readAttributes();
    return attributes_;
}

std::optional<PathNode::Attributes> PathNode::readAttributes() const {
    const std::string nodePath = path();
    struct stat info;
    // lstat describes a symbolic link itself, so a link's size is that of the link, not its
    // target.
    if (lstat(nodePath.c_str(), &info) != 0) {
        const int error = errno;
        QVRLog("Error statting %s: %s (%d)", QVRLogName(nodePath).c_str(), strerror(error), error);
        return std::nullopt;
    }
    Attributes attrs;
    attrs.size = static_cast<uint64_t>(info.st_size);
    if (S_ISDIR(info.st_mode)) {
        attrs.type = FileType::Directory;
    } else if (S_ISLNK(info.st_mode)) {
        attrs.type = FileType::SymbolicLink;
    } else {
        // The fork is probed only for entries that are neither folders nor links, so those keep
        // -1.
        attrs.resourceForkSize = resourceForkSizeAtPath(nodePath);
    }
    return attrs;
}

uint64_t PathNode::size() {
    const auto& attrs = attributes();
    return attrs ? attrs->size : 0;
}

int64_t PathNode::forkSize() {
    const auto& attrs = attributes();
    // -1 also when the attributes cannot be read at all.
    return attrs ? attrs->resourceForkSize : -1;
}

bool PathNode::hasResourceFork() {
    return forkSize() >= 0;
}

bool PathNode::isDirectory() {
    const auto& attrs = attributes();
    return attrs && attrs->type == FileType::Directory;
}

bool PathNode::isSymLink() {
    const auto& attrs = attributes();
    return attrs && attrs->type == FileType::SymbolicLink;
}

bool PathNode::isBundle() {
    const auto& attrs = attributes();
    return attrs && attrs->isBundle;
}

bool PathNode::exists() {
    return attributes().has_value();
}

bool PathNode::isLeaf() {
    // A path that cannot be examined counts as a leaf, since isDirectory() is then false.
    return !isDirectory() || isBundle();
}

const PathNode::List& PathNode::childrenLoadIfNecessary(bool load) {
    // After the first listing the flag is set even when the folder could not be read, so later
    // calls do not retry until reloadChildren().
    if (!load || childrenLoadedFromDisk_) return children_;
    List listed = nodesAtPath(path());
    // Each view points into a child, which outlives the loop.
    std::unordered_set<std::string_view> known;
    known.reserve(children_.size());
    // Growing children_ moves only the shared pointers, not the nodes whose strings these views
    // point into.
    for (const auto& child : children_) known.insert(child->relativePath());
    for (auto& node : listed) {
        // A listed entry with the relative path of a known child is dropped, so a hand-added child
        // keeps its state and subtree.
        if (!known.contains(node->relativePath()) && !node->isHiddenSystemFile()) {
            // Appended unsorted, so the list is sorted once after the loop instead of once per
            // entry.
            addChild(std::move(node), false, false);
        }
    }
    sortChildren();
    childrenLoadedFromDisk_ = true;
    return children_;
}

const PathNode::List& PathNode::reloadChildren() {
    // Only the flag is cleared. Entries gone from disk stay as children, and only new names are
    // added.
    childrenLoadedFromDisk_ = false;
    return children();
}

PathNode::List PathNode::nonHiddenChildren() {
    List visible;
    for (const auto& child : children()) {
        if (!child->isHiddenFile()) visible.push_back(child);
    }
    return visible;
}

void PathNode::addChild(Ptr child, bool replace, bool sort) {
    // The first child with the same file name is replaced without sorting, and the old node goes
    // with its subtree and state.
    if (replace) {
        const std::string name = child->filename();
        for (auto& existing : children_) {
            if (existing->filename() == name) {
                existing = std::move(child);
                return;
            }
        }
    }
    children_.push_back(std::move(child));
    if (sort) sortChildren();
}

void PathNode::sortChildren() {
    // Each name made once rather than at every comparison.
    std::vector<std::pair<std::string, Ptr>> named;
    named.reserve(children_.size());
    // Moving the pointers out leaves children_ holding nulls until the loop below puts them back.
    // stable_sort keeps byte-identical names in insertion order.
    for (auto& child : children_) named.emplace_back(child->filename(), std::move(child));
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& b) { return filenameLess(a.first, b.first); });
    for (size_t i = 0; i < named.size(); ++i) children_[i] = std::move(named[i].second);
}

PathNode::Ptr PathNode::nodeAtRelativePath(std::string_view path) {
    if (firstPathComponent(path) != filename()) {
        QVRLog("must call nodeAtRelativePath: with this node's name first");
        return nullptr;
    }
    const auto rest = stringByDeletingFirstPathComponent(path);
    // An absent or empty remainder means the path ends at this node.
    if (!rest || rest->empty()) return shared_from_this();
    const auto next = firstPathComponent(*rest);
    // Each step hands the matching child the remainder, whose first component is that child's
    // name. children() lists folders on the way down.
    for (const auto& child : children()) {
        if (child->filename() == next) return child->nodeAtRelativePath(*rest);
    }
    return nullptr;
}

bool PathNode::isHiddenFile() {
    const std::string name = filename();
    return name.starts_with('.') || nameIsHidden(name);
}

bool PathNode::isHiddenSystemFile() const {
    const PathNode* root = this;
    while (root->parent_) root = root->parent_;
    // Without a root set, the static list applies. With one, that set replaces the static list,
    // but "." and ".." stay hidden.
    if (!root->hiddenSystemPaths_) return isHiddenSystemPath(path());
    const std::string own = path();
    return isDotOrDotDot(own) || root->hiddenSystemPaths_->contains(own);
}

void PathNode::setHiddenSystemPaths(std::set<std::string, std::less<>> paths) {
    // Replaces any earlier set. Only a root's set is ever consulted, so setting it on an inner
    // node has no effect.
    hiddenSystemPaths_ =
        std::make_unique<const std::set<std::string, std::less<>>>(std::move(paths));
}

std::vector<std::string> PathNode::filenamesToBackup() {
    std::vector<std::string> paths;
    filenamesToBackup(paths);
    return paths;
}

void PathNode::filenamesToBackup(std::vector<std::string>& paths) {
    // A folder is listed only when its effective state is Included. Otherwise only already-loaded
    // children are walked, where an explicitly Included descendant may sit. A non-included file
    // recurses over its empty child list and adds nothing.
    for (const auto& child : childrenLoadIfNecessary(state() == kSelectionStateIncluded)) {
        if (!child->isDirectory() && child->state() == kSelectionStateIncluded) {
            paths.push_back(child->path());
        } else {
            child->filenamesToBackup(paths);
        }
    }
}

std::string PathNode::debugDescription() const {
    char address[32];
    snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::ostringstream text;
    text << "PathNode <" << address << ">: " << QVRLogName(path()) << "; state: " << state()
         << (state_ == kSelectionStateInherit ? "*" : "");
    return text.str();
}

bool PathNode::isHiddenSystemPath(std::string_view path) {
    return isDotOrDotDot(path) || hiddenSystemPaths().contains(path);
}

int64_t PathNode::resourceForkSizeAtPath(const std::string& path) {
    // A null buffer of length 0 asks only for the size. A size of 0 means an empty fork exists,
    // while any failure, including no attribute, gives -1.
    const ssize_t size = lgetxattr(path.c_str(), kResourceForkAttribute, nullptr, 0);
    return size < 0 ? -1 : static_cast<int64_t>(size);
}

void PathNode::setHiddenNamesFile(const std::string& path) {
    HiddenNames& hidden = hiddenNames();
    std::lock_guard guard(hidden.lock);
    hidden.file = path;
    // Cleared under the same lock, so the next nameIsHidden() rereads the new file.
    hidden.names.reset();
}

}  // namespace tavi
