#pragma once

#include <string>
#include <string_view>

namespace tavi {

// Path text helpers of the query engine.

// `folder` + "/" + `name`, without doubling the slash of "/".
std::string joinPath(std::string_view folder, std::string_view name);

}  // namespace tavi
