#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tavi {

// Holds every descriptor the process may still open, under a soft limit lowered to `limit`
// (the hard limit stays), until release() or the end of the object; the limit is restored
// with them. The process must not need a descriptor of its own meanwhile.
//
// With Table::ThisThread the calling thread first takes a table of its own (a copy of the
// process's), so that a descriptor another thread closes meanwhile frees no slot in it: the
// exhaustion then holds for this thread whatever the others do. The thread keeps that table
// until it ends, so descriptors it opens later are its alone: use it on a thread whose work
// ends with the test's, such as a run's.
class DescriptorsUsedUp {
  public:
    enum class Table { Shared, ThisThread };

    explicit DescriptorsUsedUp(rlim_t limit = 64, Table table = Table::Shared) {
        if (table == Table::ThisThread && ::unshare(CLONE_FILES) != 0) {
            throw std::system_error(errno, std::system_category(), "unshare(CLONE_FILES)");
        }
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    }
    ~DescriptorsUsedUp() { release(); }

    // The sanitizers' runtime checks an object's type through a pipe of its own: with every
    // descriptor held, it reports sound objects as of no type. Tests that hold them all run in
    // the plain build only.
    static bool hindersTheSanitizers() {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
        return true;
#endif
#endif
        return false;
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    void release() {
        if (released_) return;
        released_ = true;
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    bool released_ = false;
    std::vector<int> held_;
};

}  // namespace tavi
