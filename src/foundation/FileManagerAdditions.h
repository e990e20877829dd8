#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavi {

// Scratch names: `format` holds one integer placeholder ("%i" or "%d", e.g.
// "qvr_%i", "qvr_link_%i") filled from one process-wide counter. The name is
// reserved by creating an empty file there; names already taken (a planted
// symbolic link included) are skipped, never followed.
// In the temporary folder (see setTemporaryDirectory).
std::string nameForTempFileWithFormat(const std::string& format);
// In `folder`; "" when `folder` is "" or the format has no placeholder.
std::string nameForTempFileWithFormat(const std::string& format, const std::string& folder);

// std::nullopt goes back to the system's temporary folder; a path is taken
// only when it is absolute and an existing folder, anything else is ignored.
void setTemporaryDirectory(const std::optional<std::string>& path);
// The folder set above, or the system's temporary folder ($TMPDIR or "/tmp").
std::string temporaryDirectory();
// A new private folder (0700) inside the temporary folder for the files of
// one run, so clean-up removes only what the run made; "" on failure.
// `beforeCreating` hears each path before a folder is made there, so that a
// caller that records it never leaves a folder it does not know of.
std::string makePrivateTemporaryFolder(
    const std::function<void(const std::string&)>& beforeCreating = {});

// Creates the folder at the absolute `path` with `mode`; when `recursive`,
// also every missing folder above it. False when a folder cannot be made
// (for example because a regular file stands in the chain).
bool createDirectoryAtPath(const std::string& path, mode_t mode, bool recursive);

struct FileSystemAttributes {
    uint64_t size = 0;
    uint64_t freeSize = 0;  // bytes available to an ordinary user
};
// The attributes of the volume holding `path`, or its nearest existing
// parent when `path` does not exist yet; std::nullopt when even "/" fails.
std::optional<FileSystemAttributes> fileSystemAttributesAtExistingParentOfPath(
    const std::string& path);

// Sum of the sizes of everything but folders in `folder`, descending into
// subfolders (never through symbolic links) only when `recursive`.
uint64_t sizeOfFilesInDirectory(const std::string& folder, bool recursive);

// Attaches the image read-only on a loop device and mounts it through udisksctl;
// returns the mount point, or "" on any failure (nothing is left attached).
std::string mountDiskImage(const std::string& imagePath);
// Unmounts what is mounted at `mountPoint` and detaches its loop device.
// Failures are not reported.
void unmountDiskImageAtPath(const std::string& mountPoint);

// A field of a mount table (/proc/self/mounts, mountinfo) as text: the tables write space, tab,
// newline and backslash as a backslash and three octal digits.
std::string unescapeMountField(const std::string& field);

// Where the disk-image functions find udisksctl and the mount table; tests
// point them at stand-ins.
struct DiskImageTools {
    std::string udisksctl = "/usr/bin/udisksctl";
    std::string mountTable = "/proc/self/mounts";
};
void setDiskImageTools(const DiskImageTools& tools);

}  // namespace tavi
