#pragma once

#include <string>
#include <string_view>

namespace tavi {

// Path text helpers of the query engine.

// `path` is `folder` or lies below it, on whole path components.
bool pathIsInside(std::string_view path, std::string_view folder);
// `folder` + "/" + `name`, without doubling the slash of "/".
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace tavi
