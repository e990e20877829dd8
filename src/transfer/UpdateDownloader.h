#pragma once

#include <cstdint>
#include <string>

#include "transfer/HttpsTransport.h"

namespace tavi {

// Fetches the update file that the account service announced and keeps it only when it is
// exactly the announced file: https only, redirects too (at most kMaxRedirects of them), no
// more than a size cap, the SHA-256 computed while writing and compared with the announced
// digest ("Update-Hash", 64 hexadecimal digits). A download that fails any of these leaves
// nothing behind. The file is written to a new file beside its final name inside a folder
// that only this process's user may enter, then renamed into place, so the name never holds
// a partial or unverified file. Failures are logged here, once. One thread at a time.
class UpdateDownloader {
  public:
    // Far above any package of the system.
    static constexpr uint64_t kDefaultMaxBytes = uint64_t{512} << 20;
    static constexpr long kMaxRedirects = 5;

    explicit UpdateDownloader(HttpsTransport transport, uint64_t maxBytes = kDefaultMaxBytes);

    // `path`'s folder must be a folder (not a link) owned by this process's effective user
    // and closed to everyone else; `path` itself is replaced. No caches: every byte comes
    // from the server. False on any failure, and then nothing is stored at `path`.
    bool downloadToPath(const std::string& url, const std::string& announcedSha256,
                        const std::string& path) const;

  private:
    struct Transfer;

    bool fetch(const std::string& url, Transfer& transfer) const;

    HttpsTransport transport_;
    uint64_t maxBytes_;
};

}  // namespace tavi
