#pragma once

#include "widgets/Formatter.h"

namespace tavi {

// Seconds as "H:MM:SS"; anything without a floating-point reading as "".
class TimeIntervalFormatter : public Formatter {
  public:
    std::string stringForObjectValue(const Value& value) const override;
};

}  // namespace tavi
