/*
 * Moves a file descriptor's position for the streams built on descriptors, turning the stream
 * whence codes into lseek's and logging each failure.
 */
#include "transfer/QVRStream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/QVRLog.h"

namespace tavi {

uint64_t QVRStream::seekFileDescriptor(int fd, uint64_t offset, int whence,
                                       const char* streamName) {
    // Any whence other than 1 or 2 counts as from the start, so 5 seeks like 0.
    const int systemWhence = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
    const off_t result = ::lseek(fd, static_cast<off_t>(offset), systemWhence);
    if (result < 0) {
        const int error = errno;
        QVRLogError("%s: Could not seek %llu (%i): %s (%d)", streamName,
                    static_cast<unsigned long long>(offset), whence, std::strerror(error), error);
        return QVRInvalidOffset;
    }
    return static_cast<uint64_t>(result);
}

}  // namespace tavi
