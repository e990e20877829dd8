#pragma once

#include "widgets/Formatter.h"

namespace tavi {

// Sizes in bytes as human size texts; a text is shown as it is, anything else as "".
class HumanSizeFormatter : public Formatter {
  public:
    std::string stringForObjectValue(const Value& value) const override;
};

}  // namespace tavi
