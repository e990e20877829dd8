#pragma once

#include <string>

#include "model/ChurnOperation.h"

namespace tavi {

// A churn operation about one file: records it (add) or takes it out again (remove, cancelled)
// in a single step. It takes no part in the folder relations and has no walk to adjust.
class ChurnFile : public ChurnOperation {
  public:
    using ChurnOperation::ChurnOperation;

    bool isParentNode(const ChurnOperation& other) const override;
    bool isSameNode(const ChurnOperation& other) const override;
    void addExclusion(const ChurnOperation& other) override;
    void cancel() override;
    void removeExclusions() override;
    void reset() override;
    void resetBase(const ChurnOperation& other) override;

  protected:
    int process(int numOps) override;
};

}  // namespace tavi
