/*
 * Turns a stored result value into words through QVRError's message table.
 */
#include "foundation/QVRResultCodeFormatter.h"

#include "foundation/QVRError.h"

namespace tavi {

std::string QVRResultCodeFormatter::stringForObjectValue(const Value& value) const {
    switch (value.type()) {
        case Value::Type::Bool:
        case Value::Type::Int:
        case Value::Type::Double: {
            // Bool and Double pass through asInt. The cast makes -17 and 0xffffffef one code, and
            // 0 is caught here so it reads "Success" rather than the table's "No error".
            auto code = static_cast<uint32_t>(value.asInt());
            return code == 0 ? "Success" : QVRError::messageForCode(code);
        }
        case Value::Type::String:
            return value.asString();
        default:
            return "";
    }
}

bool QVRResultCodeFormatter::getObjectValue(Value* /*value*/, const std::string& /*text*/,
                                            std::string* errorDescription) const {
    if (errorDescription) *errorDescription = "Not Implemented";
    return false;
}

}  // namespace tavi
