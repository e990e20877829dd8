#pragma once

#include "widgets/ValueTransformer.h"

namespace tavi {

// Sizes in bytes: a number becomes its human size text; anything else is kept.
class HumanSizeValueTransformer : public ValueTransformer {
  public:
    Value transformedValue(const Value& value) const override;
};

}  // namespace tavi
