#pragma once

#include <memory>
#include <string>

#include "runtime/Value.h"

namespace tavi {

// Turns a value into display text for a bound control. Each application registers the kit's
// transformers by their class names (registerKitTransformers) before it shows any window, and
// controls find them by name. The registry is used on the main thread only.
class ValueTransformer {
  public:
    virtual ~ValueTransformer() = default;

    // The kind of value it makes.
    virtual std::string transformedValueClass() const { return "string"; }
    virtual bool allowsReverseTransformation() const { return false; }
    virtual Value transformedValue(const Value& value) const = 0;

    static void setValueTransformerForName(std::shared_ptr<ValueTransformer> transformer,
                                           const std::string& name);
    // nullptr for a name nothing was registered under.
    static std::shared_ptr<ValueTransformer> valueTransformerForName(const std::string& name);
    // "HumanSizeValueTransformer", "HumanRateValueTransformer", "FilenameValueTransformer".
    static void registerKitTransformers();
};

}  // namespace tavi
