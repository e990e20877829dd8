#pragma once

#include "model/RestoreFile.h"
#include "transfer/KorvelRestoreRequest.h"

namespace tavi {

// The file types of restore-file records: a symbolic link, and a regular file.
inline constexpr char kRestoreFileTypeSymbolicLink[] = "NSFileTypeSymbolicLink";
inline constexpr char kRestoreFileTypeRegular[] = "NSFileTypeRegular";

// A restore request as the storage-server client takes it: files are removed
// from the request as the server starts sending them, so what is left at the
// end was not received. The delegate receives each record as a
// std::shared_ptr<RestoreFile>.
class RestoreRequestFiles : public KorvelRestoreRequest {
  public:
    explicit RestoreRequestFiles(RestoreRequest& request) : request_(request) {}

    std::vector<std::pair<std::string, int64_t>> wantedFiles() const override;
    std::optional<Target> take(const std::string& manifestPath) override;

  private:
    RestoreRequest& request_;
};

}  // namespace tavi
