#pragma once

#include <memory>
#include <string>

#include "transfer/QVROutputStream.h"

namespace tavi {

// Writes a new file. The file is always created (mode 0600): an existing
// file or link at the path makes the open fail, so a stale longer file can
// never keep its tail and a planted link is never followed.
class QVRFileOutputStream : public QVROutputStream {
  public:
    // nullptr (after logging the reason) when the file cannot be created.
    // When the process ran out of descriptors, its open descriptors are
    // listed into the log as well.
    static std::shared_ptr<QVRFileOutputStream> open(const std::string& path);
    ~QVRFileOutputStream() override;

    // False when already closed, or when the system reports at close that
    // written data was lost (status 2).
    bool close() override;

  protected:
    uint64_t doWriteBytes(const void* buffer, uint64_t length) override;
    uint64_t doSeek(uint64_t offset, int whence) override;
    uint64_t doTell() override { return position_; }

  private:
    explicit QVRFileOutputStream(int fd) : writeFD_(fd) {}

    int writeFD_;
    uint64_t position_ = 0;
};

}  // namespace tavi
