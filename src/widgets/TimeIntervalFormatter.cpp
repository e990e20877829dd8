/*
 * Formats a value as a time interval when it has a floating-point reading; otherwise falls back to
 * its string.
 */
#include "widgets/TimeIntervalFormatter.h"

#include "foundation/StringAdditions.h"
#include "widgets/ValueReadings.h"

namespace tavi {

std::string TimeIntervalFormatter::stringForObjectValue(const Value& value) const {
    std::optional<double> seconds = doubleReading(value);
    return seconds ? stringForTimeInterval(*seconds) : value.asString();
}

}  // namespace tavi
