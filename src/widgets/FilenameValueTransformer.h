#pragma once

#include "widgets/ValueTransformer.h"

namespace tavi {

// Paths: a text becomes its last path component; anything else is kept.
class FilenameValueTransformer : public ValueTransformer {
  public:
    // "/a/b/" gives "b", "/" gives "/", "" gives "".
    static std::string lastPathComponent(const std::string& path);
    Value transformedValue(const Value& value) const override;
};

}  // namespace tavi
