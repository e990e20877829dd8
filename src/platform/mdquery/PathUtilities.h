#pragma once

#include <dirent.h>

#include <string>
#include <string_view>

namespace tavi {

// Path helpers of the query engine.

// `folder` + "/" + `name`, without doubling the slash of "/".
std::string joinPath(std::string_view folder, std::string_view name);

// The next entry of an open folder but "." and ".."; null at its end, or when it could not be
// listed further, with errno then saying why (0 at the end).
const dirent* nextEntry(DIR* directory);

}  // namespace tavi
