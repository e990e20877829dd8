#pragma once

namespace tavi {

// A file's resource fork is catalogued, backed up and restored as an entry of its own: the
// file's path followed by this suffix. On disk the fork is this extended attribute of the file.
inline constexpr char kResourceForkPathSuffix[] = "/..namedfork/rsrc";
inline constexpr char kResourceForkAttribute[] = "user.com.apple.ResourceFork";

}  // namespace tavi
