/*
 * Path tests made on the text alone, component by component, without touching the file system.
 * liesStrictlyBelow first applies pathHasPrefix, then checks each name after the folder with
 * isSingleFileName.
 */
#include "foundation/PathPrefix.h"

namespace tavi {

bool pathHasPrefix(std::string_view path, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    if (folder == "/") return path.starts_with('/');
    if (!path.starts_with(folder)) return false;
    // Example: folder "/a/b" and path "/a/bc" share the prefix, but path[4] is 'c', not '/', so
    // the answer is false.
    return path.size() == folder.size() || path[folder.size()] == '/';
}

std::vector<std::string> componentsOfPath(std::string_view path) {
    std::vector<std::string> components;
    if (path.starts_with('/')) components.emplace_back("/");
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        // An empty run between two slashes adds nothing.
        if (end > start) components.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return components;
}

bool isSingleFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool liesStrictlyBelow(std::string_view path, std::string_view folder) {
    if (!folder.starts_with('/') || folder.find('\0') != std::string_view::npos ||
        !pathHasPrefix(path, folder)) {
        return false;
    }
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    // The index where the part below the folder begins: 3 for "/a", 1 for "/".
    const size_t first = folder == "/" ? 1 : folder.size() + 1;
    // The folder itself, or the folder with one trailing slash, is not strictly below it.
    if (path.size() <= first) return false;
    const std::string_view below = path.substr(first);
    size_t start = 0;
    // With <=, an empty last part is checked too and refused. Example: folder "/a" and path
    // "/a/b/" give parts "b" and "", so the answer is false; a NUL inside a name is refused the
    // same way.
    while (start <= below.size()) {
        size_t end = below.find('/', start);
        if (end == std::string_view::npos) end = below.size();
        if (!isSingleFileName(below.substr(start, end - start))) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace tavi
