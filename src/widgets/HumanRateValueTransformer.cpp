/*
 * Turns a value with a floating-point reading into a bytes-per-second rate text, multiplying by
 * kFactor first; any other value is returned unchanged.
 */
#include "widgets/HumanRateValueTransformer.h"

#include "foundation/StringAdditions.h"
#include "widgets/ValueReadings.h"

namespace tavi {

Value HumanRateValueTransformer::transformedValue(const Value& value) const {
    std::optional<double> number = doubleReading(value);
    if (!number) return value;
    return stringForBytesPerSecondRate(*number * kFactor);
}

}  // namespace tavi
