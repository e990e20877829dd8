#pragma once

#include <utility>

#include "runtime/Bytes.h"
#include "transfer/QVRInputStream.h"

namespace tavi {

// Reads a byte buffer. The call that delivers the last bytes already marks
// the end (status 1), and reading an empty buffer marks it at once.
class QVRDataInputStream : public QVRInputStream {
  public:
    explicit QVRDataInputStream(Bytes data) : data_(std::move(data)) {}

  protected:
    uint64_t doReadBytes(void* buffer, uint64_t max) override;

  private:
    Bytes data_;
    uint64_t pos_ = 0;
};

}  // namespace tavi
