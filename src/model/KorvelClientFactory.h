#pragma once

#include <memory>

#include "runtime/Bytes.h"

namespace tavi {

class Configuration;
class KorvelClient;

// The one place that turns the stored account into a storage-server client and a content key:
// the storage server's address from the deployment (host names, CA bundle, loopback routes for
// tests), the stored user name, password and machine id, and the Blowfish key the account's
// files are stored under.
//
// Failures raise QVRException, whose reason is meant for the user: "DeploymentError" when the
// deployment file cannot name the server or the key, "DecryptError" when a stored secret does
// not decrypt, "AccountError" when no account is stored, and "KeyError" when the account uses a
// personal key that this computer does not have. No secret appears in a reason.
class KorvelClientFactory {
  public:
    // A new client, not connected yet; its caller drives it (KorvelClient's threading rule).
    static std::unique_ptr<KorvelClient> clientForConfiguration(Configuration& configuration);

    // The key for encryption type 1 (QVREncryptionTypeKey) is the stored personal key; for
    // every other value it is the deployment's generic key. The caller wipes it after use.
    static Bytes contentKeyForConfiguration(Configuration& configuration);
};

}  // namespace tavi
