/*
 * Formats a value by passing it through HumanSizeValueTransformer and taking the string form of
 * the result.
 */
#include "widgets/HumanSizeFormatter.h"

#include "widgets/HumanSizeValueTransformer.h"

namespace tavi {

std::string HumanSizeFormatter::stringForObjectValue(const Value& value) const {
    return HumanSizeValueTransformer().transformedValue(value).asString();
}

}  // namespace tavi
