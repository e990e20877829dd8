/*
 * Reads a file through one read-only descriptor that openDescriptor opens, locks unless told not
 * to, and logs on failure. doReadBytes pulls at most 1 GiB per system call and turns the end of
 * file into QVRStreamEnd and a failed read into QVRStreamReadError. position_ follows reads and
 * successful seeks, so doTell needs no system call.
 */
#include "transfer/QVRFileInputStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/QVRLog.h"

namespace tavi {

namespace {
// One system call moves at most this much; readBytes asks again for the rest.
constexpr uint64_t kMaxSystemCount = uint64_t{1} << 30;
}  // namespace

std::shared_ptr<QVRFileInputStream> QVRFileInputStream::open(const std::string& path,
                                                             bool ignoringLocks) {
    int fd = openDescriptor(path, ignoringLocks);
    if (fd < 0) return nullptr;
    return std::shared_ptr<QVRFileInputStream>(new QVRFileInputStream(fd, path));
}

int QVRFileInputStream::openDescriptor(const std::string& path, bool ignoringLocks) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOFOLLOW makes it
    // fail when the final component is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !ignoringLocks && ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        // close may overwrite errno, so the lock failure's code is saved and put back for the log
        // and the caller.
        int lockError = errno;
        ::close(fd);
        errno = lockError;
        fd = -1;
    }
    if (fd < 0) {
        int error = errno;
        QVRLogError("QVRFileInputStream: Could not open '%s' for reading: %s (%d)",
                    QVRLogName(path).c_str(), std::strerror(error), error);
        errno = error;  // for the caller, who reports the number
    }
    return fd;
}

QVRFileInputStream::QVRFileInputStream(int fd, std::string path)
    : readFD_(fd), path_(std::move(path)) {}

QVRFileInputStream::~QVRFileInputStream() {
    close();
}

bool QVRFileInputStream::close() {
    if (readFD_ < 0) return false;
    ::close(readFD_);
    readFD_ = -1;
    return true;
}

uint64_t QVRFileInputStream::length() {
    struct stat attributes;
    // This uses lstat of the stored path, not the descriptor, so if the path now names something
    // else this size is not the open file's.
    if (::lstat(path_.c_str(), &attributes) != 0) return QVRInvalidOffset;
    return static_cast<uint64_t>(attributes.st_size);
}

std::optional<struct stat> QVRFileInputStream::attributes() const {
    struct stat info {};
    if (readFD_ < 0 || ::fstat(readFD_, &info) != 0) return std::nullopt;
    return info;
}

uint64_t QVRFileInputStream::doReadBytes(void* buffer, uint64_t max) {
    ssize_t n;
    do {
        // Each call is capped at 1 GiB, and a call interrupted by a signal is simply repeated.
        n = ::read(readFD_, buffer, std::min(max, kMaxSystemCount));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int error = errno;
        setStreamError(QVRStreamReadError);
        QVRLogError("QVRFileInputStream: Could not read file: %s (%d)", std::strerror(error),
                    error);
        return 0;
    }
    // A zero-byte read is the end of file, and the base readBytes then stops asking.
    if (n == 0) {
        setStreamError(QVRStreamEnd);
        return 0;
    }
    position_ += static_cast<uint64_t>(n);
    return static_cast<uint64_t>(n);
}

uint64_t QVRFileInputStream::doSeek(uint64_t offset, int whence) {
    const uint64_t position = seekFileDescriptor(readFD_, offset, whence, "QVRFileInputStream");
    // A failed seek leaves position_ as it was.
    if (position != QVRInvalidOffset) position_ = position;
    return position;
}

}  // namespace tavi
