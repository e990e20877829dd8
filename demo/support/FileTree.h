#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "foundation/DataAdditions.h"

namespace tavi {

// Every regular file and symbolic link below folder by relative path: "link to" and the target
// for a link, the size and the SHA-1 of the bytes for a file. A restored tree equals its source
// when the names, bytes and links came back. A missing folder has none.
inline std::map<std::string, std::string> fileTree(const std::string& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    std::error_code missing;  // a folder that is not there has no entries
    for (const auto& entry : fs::recursive_directory_iterator(folder, missing)) {
        const std::string relative = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink()) {
            tree[relative] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), {}};
            tree[relative] = std::to_string(bytes.size()) + " bytes, SHA-1 " + hexShaDigest(bytes);
        }
    }
    return tree;
}

}  // namespace tavi
