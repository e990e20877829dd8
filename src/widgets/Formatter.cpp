/*
 * Gives every formatter the same refusal to parse text back into a value.
 */
#include "widgets/Formatter.h"

namespace tavi {

bool Formatter::getObjectValue(Value*, const std::string&, std::string* errorDescription) const {
    if (errorDescription) *errorDescription = "Not Implemented";
    return false;
}

}  // namespace tavi
