/*
 * Turns names and paths into QStrings through the escaping helpers, and builds a path's tool tip
 * from the escaped name.
 */
#include "widgets/ShownNames.h"

#include "foundation/StringAdditions.h"

namespace tavi {

QString ShownNames::name(std::string_view name) {
    return QString::fromStdString(stringForShowingName(name));
}

QString ShownNames::lastPathComponent(std::string_view path) {
    return QString::fromStdString(stringForShowingLastPathComponent(path));
}

QString ShownNames::toolTip(std::string_view path) {
    if (path.empty()) return {};
    // The paragraph makes Qt read the tip as markup, and pre keeps runs of spaces; an empty path
    // gives an empty tip.
    return "<p style=\"white-space:pre\">" + name(path).toHtmlEscaped() + "</p>";
}

}  // namespace tavi
