/*
 * Joins child paths and reads folder entries without the self and parent entries.
 */
#include "platform/mdquery/PathUtilities.h"

#include <cerrno>

namespace tavi {

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.ends_with('/')) path += '/';
    path += name;
    return path;
}

const dirent* nextEntry(DIR* directory) {
    while (true) {
        // Cleared before each read so that errno stays 0 at the end of the listing.
        errno = 0;
        const dirent* entry = readdir(directory);
        if (!entry) return nullptr;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") return entry;
    }
}

}  // namespace tavi
