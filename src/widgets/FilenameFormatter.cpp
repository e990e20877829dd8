/*
 * Shows a cell's value as the last component of a path, through FilenameValueTransformer.
 */
#include "widgets/FilenameFormatter.h"

#include "widgets/FilenameValueTransformer.h"

namespace tavi {

std::string FilenameFormatter::stringForObjectValue(const Value& value) const {
    return FilenameValueTransformer().transformedValue(value).asString();
}

}  // namespace tavi
