#pragma once

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/PathParent.h"
#include "model/ChurnOperation.h"

namespace tavi {

// While it lives, every walk fails to open the chosen folders with the chosen error, as a
// file system that hiccups (EIO) or a process out of descriptors (EMFILE) would; the other
// folders open as usual.
class FolderOpenFailures {
  public:
    FolderOpenFailures() {
        ChurnOperation::setFolderOpener(
            [shared = shared_](const PathParent& parent, const std::string& path) {
                {
                    std::lock_guard guard(shared->lock);
                    if (auto it = shared->errors.find(path); it != shared->errors.end()) {
                        errno = it->second;
                        return -1;
                    }
                }
                return parent.openFolder();
            });
    }
    ~FolderOpenFailures() { ChurnOperation::setFolderOpener(nullptr); }
    FolderOpenFailures(const FolderOpenFailures&) = delete;
    FolderOpenFailures& operator=(const FolderOpenFailures&) = delete;

    void fail(const std::string& folder, int error) {
        std::lock_guard guard(shared_->lock);
        shared_->errors[folder] = error;
    }

  private:
    struct Shared {
        std::mutex lock;
        std::map<std::string, int> errors;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tavi
