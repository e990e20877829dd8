/*
 * Gives the numeric readings of a Value. Bool, Int and Double read directly as a double, strings
 * are parsed for a leading decimal number, and any other type has no reading.
 */
#include "widgets/ValueReadings.h"

#include <charconv>

namespace tavi {

bool isNumber(const Value& value) {
    Value::Type type = value.type();
    return type == Value::Type::Bool || type == Value::Type::Int || type == Value::Type::Double;
}

std::optional<double> doubleReading(const Value& value) {
    if (isNumber(value)) return value.asDouble();
    if (value.type() != Value::Type::String) return std::nullopt;
    const std::string& text = value.asString();
    size_t start = text.find_first_not_of(" \t\n");
    // An empty or all-blank string reads as 0 rather than as no reading.
    if (start == std::string::npos) return 0.0;
    // from_chars accepts a leading minus but not a plus, so the plus is skipped: "  +2.5s" reads
    // 2.5.
    if (text[start] == '+') ++start;
    double number = 0;
    // When parsing fails, number keeps its 0, so "abc" reads 0.
    std::from_chars(text.data() + start, text.data() + text.size(), number);
    return number;
}

}  // namespace tavi
