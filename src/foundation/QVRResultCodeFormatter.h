#pragma once

#include <string>

#include "runtime/Value.h"

namespace tavi {

// Shows a stored result code in the read-only result column of the backup history.
class QVRResultCodeFormatter {
  public:
    // "Success" for 0, the code name for any other number, a text unchanged, "" otherwise.
    std::string stringForObjectValue(const Value& value) const;
    // The column cannot be edited: always false, with "Not Implemented" as the reason.
    bool getObjectValue(Value* value, const std::string& text, std::string* errorDescription) const;
};

}  // namespace tavi
