#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavi {

// Whether `path` is `folder` itself or lies below it, judged on whole path components:
// "/a/b" holds "/a/b" and "/a/b/c" but not "/a/bc". A trailing "/" on `folder` is ignored, and
// "/" holds every absolute path. A plain string prefix would let an excluded or selected folder
// claim its siblings ("Pictures" claiming "Pictures Old").
bool pathHasPrefix(std::string_view path, std::string_view folder);

// "/" first for an absolute path, then each name; empty names (from "//" or a trailing "/") are
// skipped.
std::vector<std::string> componentsOfPath(std::string_view path);

}  // namespace tavi
