/*
 * Reduces path text to its last component, ignoring trailing slashes; values that are not text
 * pass through unchanged.
 */
#include "widgets/FilenameValueTransformer.h"

namespace tavi {

std::string FilenameValueTransformer::lastPathComponent(const std::string& path) {
    // For "/a/b/", end is 3 (the "b") and start is 2, so one character from index 3 gives "b".
    size_t end = path.find_last_not_of('/');
    // No non-slash character means the text is empty or made only of slashes.
    if (end == std::string::npos) return path.empty() ? "" : "/";
    size_t start = path.rfind('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

Value FilenameValueTransformer::transformedValue(const Value& value) const {
    if (value.type() != Value::Type::String) return value;
    return lastPathComponent(value.asString());
}

}  // namespace tavi
