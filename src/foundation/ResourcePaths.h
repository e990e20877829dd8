#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavi {

// The file "NAME.TYPE" among the shared resources (share/tavi): first under TAVI_ROOT's
// /usr/share/tavi, then in share/tavi beside the running program or up to three folders above
// it (an install prefix, or the source tree of a build folder). Nothing when it is nowhere.
std::optional<std::string> pathForResource(std::string_view name, std::string_view type);

}  // namespace tavi
