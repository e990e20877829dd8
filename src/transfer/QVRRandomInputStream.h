#pragma once

#include <memory>

#include "transfer/QVRFileInputStream.h"

namespace tavi {

// A file input stream on "/dev/random" (shared lock requested).
class QVRRandomInputStream : public QVRFileInputStream {
  public:
    // nullptr (after logging the reason) when the device cannot be opened.
    static std::shared_ptr<QVRRandomInputStream> open();

  private:
    using QVRFileInputStream::QVRFileInputStream;
};

}  // namespace tavi
