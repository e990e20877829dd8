#pragma once

#include <string>

#include "runtime/Value.h"

namespace tavi {

// Turns a table cell's value into its text. The kit's formatters are one-way: turning text back
// into a value always fails with "Not Implemented". Main thread only.
class Formatter {
  public:
    virtual ~Formatter() = default;

    virtual std::string stringForObjectValue(const Value& value) const = 0;
    // Always false, with "Not Implemented" as the reason.
    bool getObjectValue(Value* value, const std::string& text, std::string* errorDescription) const;
};

}  // namespace tavi
