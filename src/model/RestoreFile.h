#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tavi {

// Names of the restore-file record's entries, for logs and the restore queue.
inline constexpr char KorvelRestoreFileFilenameKey[] = "KorvelRestoreFileFilenameKey";
inline constexpr char KorvelRestoreFileEpochKey[] = "KorvelRestoreFileEpochKey";
inline constexpr char KorvelRestoreFileDestinationFilenameKey[] =
    "KorvelRestoreFileDestinationFilenameKey";
inline constexpr char KorvelRestoreFileFilesizeKey[] = "KorvelRestoreFileFilesizeKey";
inline constexpr char KorvelRestoreFileFiletypeKey[] = "KorvelRestoreFileFiletypeKey";
inline constexpr char KorvelRestoreFileHasResourceForkKey[] = "KorvelRestoreFileHasResourceForkKey";

// One file version that a restore is to bring back.
struct RestoreFile {
    // The path as the manifest names it; also the file's key in a request.
    std::string filename;
    // Backup time of the wanted version.
    int64_t epoch = 0;
    // Local path to write; ending in "/..namedfork/rsrc" it is the resource
    // fork of the file before that suffix.
    std::string destination;
    int64_t filesize = 0;
    // The file type as the platform's file attributes name it.
    std::string filetype;
    bool hasResourceFork = false;

    bool operator==(const RestoreFile&) const = default;
};

// A restore request: manifest path to record. std::string compares as
// unsigned bytes, so the files are ordered by their UTF-8 bytes.
using RestoreRequest = std::map<std::string, RestoreFile>;

}  // namespace tavi
