#pragma once

#include <optional>
#include <string_view>

#include "runtime/Value.h"

namespace tavi {

// Reads an XML property list of the kinds the resources use: dict, array, string, integer,
// true and false (real and date are not needed and are refused). Nothing for text that is not
// such a list, for nesting deeper than 32 levels and for a dict key without a value.
std::optional<Value> propertyListFromXML(std::string_view text);

}  // namespace tavi
