/*
 * Keeps a process-wide table of value transformers by name. Controls look a transformer up by
 * name, and registerKitTransformers fills in the three built-in ones under their class names.
 */
#include "widgets/ValueTransformer.h"

#include <map>

#include "widgets/FilenameValueTransformer.h"
#include "widgets/HumanRateValueTransformer.h"
#include "widgets/HumanSizeValueTransformer.h"

namespace tavi {

namespace {

std::map<std::string, std::shared_ptr<ValueTransformer>>& registry() {
    // Allocated once and never freed, so the table stays usable even while other static objects
    // are being destroyed.
    static auto* transformers = new std::map<std::string, std::shared_ptr<ValueTransformer>>();
    return *transformers;
}

}  // namespace

void ValueTransformer::setValueTransformerForName(std::shared_ptr<ValueTransformer> transformer,
                                                  const std::string& name) {
    // Registering under a name that is already taken replaces the earlier transformer; a
    // shared_ptr still held elsewhere stays valid.
    registry()[name] = std::move(transformer);
}

std::shared_ptr<ValueTransformer> ValueTransformer::valueTransformerForName(
    const std::string& name) {
    auto it = registry().find(name);
    // Returns a new reference to the shared transformer, not a copy.
    return it == registry().end() ? nullptr : it->second;
}

void ValueTransformer::registerKitTransformers() {
    // Each call builds a fresh instance, so calling this again replaces the registered ones.
    setValueTransformerForName(std::make_shared<HumanSizeValueTransformer>(),
                               "HumanSizeValueTransformer");
    setValueTransformerForName(std::make_shared<HumanRateValueTransformer>(),
                               "HumanRateValueTransformer");
    setValueTransformerForName(std::make_shared<FilenameValueTransformer>(),
                               "FilenameValueTransformer");
}

}  // namespace tavi
