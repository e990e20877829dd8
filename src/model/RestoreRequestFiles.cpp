/*
 * Adapts a RestoreRequest map to the storage-server client: wantedFiles lists each manifest path
 * with its epoch in map order, and take removes a path's record and returns its destination,
 * whether it is a symbolic link, and the record itself.
 */
#include "model/RestoreRequestFiles.h"

#include <memory>

namespace tavi {

std::vector<std::pair<std::string, int64_t>> RestoreRequestFiles::wantedFiles() const {
    std::vector<std::pair<std::string, int64_t>> wanted;
    for (const auto& [path, file] : request_) wanted.emplace_back(path, file.epoch);
    return wanted;
}

std::optional<KorvelRestoreRequest::Target> RestoreRequestFiles::take(
    const std::string& manifestPath) {
    auto found = request_.find(manifestPath);
    if (found == request_.end()) return std::nullopt;
    auto record = std::make_shared<RestoreFile>(std::move(found->second));
    request_.erase(found);
    return Target{record->destination, record->filetype == kRestoreFileTypeSymbolicLink,
                  Value(record)};
}

}  // namespace tavi
