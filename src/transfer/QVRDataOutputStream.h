#pragma once

#include <memory>
#include <utility>

#include "runtime/Bytes.h"
#include "transfer/QVROutputStream.h"

namespace tavi {

// Appends everything written to a growable buffer that the caller may share
// (for instance the digest table of a block signature).
class QVRDataOutputStream : public QVROutputStream {
  public:
    explicit QVRDataOutputStream(std::shared_ptr<Bytes> data = std::make_shared<Bytes>())
        : data_(std::move(data)) {}

    const std::shared_ptr<Bytes>& data() const { return data_; }

  protected:
    uint64_t doWriteBytes(const void* buffer, uint64_t length) override;

  private:
    std::shared_ptr<Bytes> data_;
};

}  // namespace tavi
