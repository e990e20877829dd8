#pragma once

#include "widgets/ValueTransformer.h"

namespace tavi {

// Rates in bytes per second, the unit of the system's own rates (so the factor is 1): a value
// with a floating-point reading (a number, or a text read as one) becomes its rate text
// ("%.1f KB/s" and the like); anything else is kept.
class HumanRateValueTransformer : public ValueTransformer {
  public:
    static constexpr double kFactor = 1.0;
    Value transformedValue(const Value& value) const override;
};

}  // namespace tavi
