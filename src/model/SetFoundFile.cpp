/*
 * Holds one found file's path, size and optional scope, and caches two values derived from them,
 * the hidden flag and the relative path, in mutable optionals filled on the first const call. Each
 * setter clears only the caches that depend on what it changes.
 */
#include "model/SetFoundFile.h"

#include <cinttypes>
#include <cstdio>

#include "foundation/QVRLog.h"

namespace tavi {

SetFoundFile::SetFoundFile(std::string path, int64_t size, std::optional<std::string> scope)
    : path_(std::move(path)), size_(size), scope_(std::move(scope)) {}

void SetFoundFile::setPath(std::string path) {
    path_ = std::move(path);
    // Both caches are derived from the path, so both are cleared.
    isHidden_.reset();
    relativePath_.reset();
}

void SetFoundFile::setScope(std::optional<std::string> scope) {
    scope_ = std::move(scope);
    // Only the relative path depends on the scope; the hidden flag stays valid.
    relativePath_.reset();
}

bool SetFoundFile::isHidden() const {
    // For example, "/Users/a/.ssh/key" contains "/." and is hidden, while "/Users/a/b.txt" is not.
    if (!isHidden_) isHidden_ = path_.find("/.") != std::string::npos;
    return *isHidden_;
}

const std::string& SetFoundFile::relativePath() const {
    if (relativePath_) return *relativePath_;
    const std::string scope = scope_.value_or("/");
    // This finds the first occurrence, which need not be a prefix. With scope "/Users/a" and path
    // "/Users/a/doc.txt", at is 0 and the suffix is "/doc.txt". With no scope, "/" matches at 0,
    // so "/a/b" keeps "a/b".
    const size_t at = path_.find(scope);
    if (at == std::string::npos) {
        QVRLogWarning("Search scope '%s' not found in path '%s'", QVRLogName(scope).c_str(),
                      QVRLogName(path_).c_str());
        relativePath_ = path_;
    } else {
        // The fixed marker prefix goes before the part after the scope.
        relativePath_ = "\xE2\x80\xA6" + path_.substr(at + scope.size());
    }
    return *relativePath_;
}

std::string SetFoundFile::description() const {
    char size[32];
    // The int64 is formatted with PRId64, so the width is right on every platform.
    snprintf(size, sizeof size, "%" PRId64, size_);
    return "path=" + (path_.empty() ? std::string("nil") : path_) + ", size=" + size +
           ", scope=" + scope_.value_or("nil");
}

}  // namespace tavi
