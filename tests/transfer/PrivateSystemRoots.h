#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavi::test {

// A check run in a forked child for which one CA is the system's only trusted root. In a mount
// namespace of the child's own, a tmpfs covers each folder where OpenSSL and libcurl look for
// the system's roots when told nothing else, and holds the CA as each of their default files and
// by its subject hash; SSL_CERT_FILE and SSL_CERT_DIR are unset, so the defaults count. The
// machine's own roots stay untouched and play no part. Root only.
class PrivateSystemRoots {
  public:
    // Exit statuses of the child that are not the check's.
    static constexpr int kNoNamespace = 255;  // no private mount namespace could be made
    static constexpr int kCannotCheck = 254;  // a default place could not be covered, or the
                                              // check threw

    // check's answer (0 to 253) as the child's exit status, or one of the statuses above;
    // nothing when the child did not exit.
    static std::optional<int> run(const std::string& caPem, const std::function<int()>& check);

  private:
    static int runInChild(const std::string& caPem, const std::function<int()>& check);
    static bool putInPlace(const std::string& caPem);
};

}  // namespace tavi::test
