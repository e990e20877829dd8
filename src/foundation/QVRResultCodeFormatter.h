#pragma once

#include <string>

#include "runtime/Value.h"

namespace tavi {

// Shows a stored result code in the read-only result column of the backup history, as words:
// the code name stays in the link of the history's status line, for whoever looks it up.
class QVRResultCodeFormatter {
  public:
    // "Success" for 0, the message of any other number, a text unchanged, "" otherwise.
    std::string stringForObjectValue(const Value& value) const;
    // The column cannot be edited: always false, with "Not Implemented" as the reason.
    bool getObjectValue(Value* value, const std::string& text, std::string* errorDescription) const;
};

}  // namespace tavi
