#pragma once

#include <memory>

#include "transfer/QVROutputStream.h"

namespace tavi {

// A writing stream over another writing stream (the parent), which it keeps
// alive. Closing the filter closes the parent, so closing the top of a chain
// finishes the whole chain.
class QVRFilterOutputStream : public QVROutputStream {
  public:
    explicit QVRFilterOutputStream(std::shared_ptr<QVROutputStream> parent);

    // Closes the parent and answers its result.
    bool close() override;
    const std::shared_ptr<QVROutputStream>& parentStream() const { return parentOutputStream_; }

  private:
    std::shared_ptr<QVROutputStream> parentOutputStream_;
};

}  // namespace tavi
