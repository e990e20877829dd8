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

// Whether `name` can name only one entry of a folder: not empty, not "." or "..", without "/"
// and without a NUL byte (the kernel ends a name at its first NUL, so "..\0x" would be "..").
bool isSingleFileName(std::string_view name);

// Whether `path` names something inside `folder`, below it on whole components, with every
// component after the folder a single file name, so that it cannot lead out of the folder. The
// folder must be absolute and free of NUL bytes.
bool liesStrictlyBelow(std::string_view path, std::string_view folder);

}  // namespace tavi
