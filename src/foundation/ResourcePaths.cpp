/*
 * Finds a bundled resource file by searching a fixed share folder, then the share/tavi folders
 * above the running program.
 */
#include "foundation/ResourcePaths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "foundation/AppPaths.h"

namespace tavi {

namespace {

constexpr int kFoldersAboveProgram = 3;

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> resourceFolders() {
    std::vector<std::string> folders{rootedPath("/usr/share/tavi")};
    std::error_code error;
    std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without a readable program path, only the fixed folder is searched.
    if (error) return folders;
    // Levels 0 to 3 add four folders. For /opt/tavi/bin/TaviBackup they are
    // /opt/tavi/bin/share/tavi, /opt/tavi/share/tavi, /opt/share/tavi and /share/tavi.
    for (int level = 0; level <= kFoldersAboveProgram && folder.has_parent_path(); ++level) {
        folder = folder.parent_path();
        folders.push_back((folder / "share" / "tavi").string());
    }
    return folders;
}

}  // namespace

std::optional<std::string> pathForResource(std::string_view name, std::string_view type) {
    const std::string file = std::string(name) + "." + std::string(type);
    for (const std::string& folder : resourceFolders()) {
        const std::string path = folder + "/" + file;
        // The first folder that holds a regular file wins; stat follows links, so a link to a
        // regular file counts.
        if (isRegularFile(path)) return path;
    }
    return std::nullopt;
}

}  // namespace tavi
