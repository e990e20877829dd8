#pragma once

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

namespace tavi {

// An opener for the process's query host (its folders' or its texts' opens) that fails with
// `error` for one path while switched on. The switch is shared with the opener, which the host
// keeps after the test that set it has ended.
class SwitchedOpenFailure {
  public:
    static constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    static constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

    SwitchedOpenFailure(std::string path, int error, int flags, bool on)
        : path_(std::move(path)), error_(error), flags_(flags),
          on_(std::make_shared<std::atomic<bool>>(on)) {}

    void set(bool on) { *on_ = on; }

    std::function<int(const std::string&)> opener() const {
        return [path = path_, error = error_, flags = flags_, on = on_](const std::string& asked) {
            if (*on && asked == path) {
                errno = error;
                return -1;
            }
            return ::open(asked.c_str(), flags);
        };
    }

  private:
    std::string path_;
    int error_;
    int flags_;
    std::shared_ptr<std::atomic<bool>> on_;
};

}  // namespace tavi
