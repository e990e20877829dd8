/*
 * Creates and writes a new file through one descriptor. open refuses any existing file or link at
 * the path; when the process is out of descriptors, it also logs every open one. doWriteBytes
 * loops in pieces of at most 1 GiB until all is written or a write fails. close turns a failure
 * that the system reports only then into QVRStreamWriteError.
 */
#include "transfer/QVRFileOutputStream.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/QVRLog.h"

namespace tavi {

namespace {

constexpr uint64_t kMaxSystemCount = uint64_t{1} << 30;

// Lists every open descriptor and what it refers to. Reading the
// /proc/self/fd folder itself would need a free descriptor, which is exactly
// what is missing here, so each possible number is asked for by its link.
void logOpenDescriptors() {
    struct rlimit limit;
    // Without a known finite soft limit, 1024 numbers are probed, and the cap of 1,048,576 keeps
    // the scan bounded.
    rlim_t top = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        top = limit.rlim_cur;
    }
    top = std::min<rlim_t>(top, rlim_t{1} << 20);
    QVRLogError("QVRFileOutputStream: open files of process %d:", static_cast<int>(::getpid()));
    for (rlim_t fd = 0; fd < top; ++fd) {
        // F_GETFD only asks about the number and needs no free descriptor; it fails for numbers
        // that are not open.
        if (::fcntl(static_cast<int>(fd), F_GETFD) < 0) continue;
        std::string link = "/proc/self/fd/" + std::to_string(fd);
        char target[PATH_MAX];
        // readlink does not terminate the text, hence the one byte kept free, and a failed
        // readlink logs an empty target.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        QVRLogError("QVRFileOutputStream:   %d -> %s", static_cast<int>(fd), target);
    }
}

}  // namespace

std::shared_ptr<QVRFileOutputStream> QVRFileOutputStream::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
    if (fd < 0) {
        int error = errno;
        QVRLogError("QVRFileOutputStream: Could not open '%s' for writing: %s (%d)",
                    QVRLogName(path).c_str(), std::strerror(error), error);
        // EMFILE means this process hit its own descriptor limit, which is the case the listing
        // explains.
        if (error == EMFILE) logOpenDescriptors();
        return nullptr;
    }
    return std::shared_ptr<QVRFileOutputStream>(new QVRFileOutputStream(fd));
}

QVRFileOutputStream::~QVRFileOutputStream() {
    close();
}

bool QVRFileOutputStream::close() {
    if (writeFD_ < 0) return false;
    int result = ::close(writeFD_);
    writeFD_ = -1;
    // Some file systems report a failed write only here; the data is lost.
    if (result != 0 && errno != EINTR) {
        int error = errno;
        setStreamError(QVRStreamWriteError);
        QVRLogError("QVRFileOutputStream: Error writing to file: %s (%d)", std::strerror(error),
                    error);
        return false;
    }
    return true;
}

uint64_t QVRFileOutputStream::doWriteBytes(const void* buffer, uint64_t length) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint64_t written = 0;
    while (written < length) {
        // write may accept fewer bytes than asked, and the loop resumes after them; for example, 3
        // GiB take at least three calls.
        ssize_t n = ::write(writeFD_, bytes + written, std::min(length - written, kMaxSystemCount));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            setStreamError(QVRStreamWriteError);
            QVRLogError("QVRFileOutputStream: Error writing to file: %s (%d)", std::strerror(error),
                        error);
            // The bytes written so far are answered, so lastWrite shows the short write.
            break;
        }
        written += static_cast<uint64_t>(n);
        position_ += static_cast<uint64_t>(n);
    }
    return written;
}

uint64_t QVRFileOutputStream::doSeek(uint64_t offset, int whence) {
    const uint64_t position = seekFileDescriptor(writeFD_, offset, whence, "QVRFileOutputStream");
    if (position != QVRInvalidOffset) position_ = position;
    return position;
}

}  // namespace tavi
