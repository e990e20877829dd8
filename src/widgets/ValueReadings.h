#pragma once

#include <optional>

#include "runtime/Value.h"

namespace tavi {

// How the transformers and formatters read a value. A number (boolean, integer or floating
// point) has every numeric reading; a text has a floating-point reading only (its leading
// decimal number, 0 without one), as texts do for display.
bool isNumber(const Value& value);
std::optional<double> doubleReading(const Value& value);

}  // namespace tavi
