/*
 * Turns a number into a human size text, using its integer reading as the byte count; a value that
 * is not a number is returned unchanged.
 */
#include "widgets/HumanSizeValueTransformer.h"

#include "foundation/StringAdditions.h"
#include "widgets/ValueReadings.h"

namespace tavi {

Value HumanSizeValueTransformer::transformedValue(const Value& value) const {
    if (!isNumber(value)) return value;
    return stringForHumanSizeWithBytes(static_cast<uint64_t>(value.asInt()));
}

}  // namespace tavi
