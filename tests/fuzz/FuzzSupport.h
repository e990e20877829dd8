#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/QVRLog.h"

// What the fuzz targets share. Each target is one source file defining LLVMFuzzerTestOneInput,
// linked with FuzzInitialize.cpp; a reader that must refuse an input does so without crashing,
// hanging, leaking or tripping a sanitizer.

namespace tavi::fuzz {

// The fuzz input as text.
inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Readers log what they drop; at thousands of inputs a second that is noise, and writing it
// would be most of the time spent.
inline void silenceLog() {
    QVRLogSetPriority(-1);
}

// A folder of this process's own, for readers that need files: in memory (/dev/shm) where
// there is one, since every database written syncs; removed when the process exits normally.
inline const std::string& scratchFolder() {
    struct Folder {
        std::string path;
        Folder() {
            std::filesystem::path base = "/dev/shm";
            if (access(base.c_str(), W_OK) != 0) base = std::filesystem::temp_directory_path();
            std::string pattern = base / "tavi-fuzz-XXXXXX";
            if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder");
            path = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

}  // namespace tavi::fuzz
