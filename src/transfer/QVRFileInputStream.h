#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "transfer/QVRInputStream.h"

namespace tavi {

// Reads a file. It is opened read-only and non-blocking without following a
// final symbolic link and, unless locks are ignored, with a shared advisory
// lock that fails at once when someone holds an exclusive one.
class QVRFileInputStream : public QVRInputStream {
  public:
    // nullptr (after logging the reason, with errno kept) when the file
    // cannot be opened.
    static std::shared_ptr<QVRFileInputStream> open(const std::string& path,
                                                    bool ignoringLocks = false);
    ~QVRFileInputStream() override;

    // False when already closed.
    bool close() override;
    // The size at the stored path (a final link not followed), or
    // QVRInvalidOffset.
    uint64_t length() override;
    // The attributes of the open file itself (fstat), which a caller compares
    // with what it saw at the path, so that a file swapped in between is
    // never read in its place; nullopt when closed or unreadable.
    std::optional<struct stat> attributes() const;

  protected:
    QVRFileInputStream(int fd, std::string path);
    // The descriptor, or -1 after logging the reason.
    static int openDescriptor(const std::string& path, bool ignoringLocks);

    uint64_t doReadBytes(void* buffer, uint64_t max) override;
    uint64_t doSeek(uint64_t offset, int whence) override;
    uint64_t doTell() override { return position_; }

  private:
    int readFD_;
    uint64_t position_ = 0;
    std::string path_;
};

}  // namespace tavi
