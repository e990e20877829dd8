#pragma once

#include "widgets/Formatter.h"

namespace tavi {

// Paths as their last path component; anything but a text as "".
class FilenameFormatter : public Formatter {
  public:
    std::string stringForObjectValue(const Value& value) const override;
};

}  // namespace tavi
