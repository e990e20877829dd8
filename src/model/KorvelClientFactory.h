#pragma once

#include <memory>

#include "runtime/Bytes.h"

namespace tavi {

class Configuration;
class KorvelClient;
class VeskClient;

// The one place that builds the clients of the two servers from the configuration and the
// deployment file, and the content key: the storage server's and the account service's
// addresses from the deployment (host names, CA bundle, loopback routes for tests), the user
// name, password and machine identity, and the Blowfish key the account's files are stored
// under.
//
// Failures raise QVRException, whose reason is meant for the user: "DeploymentError" when the
// deployment file cannot name the server or the key, "DecryptError" when a stored secret does
// not decrypt, "AccountError" when no account is stored, and "KeyError" when the account uses a
// personal key that this computer does not have. No secret appears in a reason.
class KorvelClientFactory {
  public:
    // A new client, not connected yet; its caller drives it (KorvelClient's threading rule).
    static std::unique_ptr<KorvelClient> clientForConfiguration(Configuration& configuration);
    // The same with the credentials given (an account not stored yet).
    static std::unique_ptr<KorvelClient> clientWithCredentials(Configuration& configuration,
                                                               const std::string& username,
                                                               const std::string& password);

    // An account-service client for `url` with the deployment's settings; no credentials.
    static std::unique_ptr<VeskClient> accountClientForURL(const std::string& url);
    // The configuration's account-service address and machine identity (id, name, serial and
    // MAC digests when known); the caller sets the e-mail address and password.
    static std::unique_ptr<VeskClient> accountClientForConfiguration(Configuration& configuration);

    // The key for encryption type 1 (QVREncryptionTypeKey) is the stored personal key; for
    // every other value it is the deployment's generic key. The caller wipes it after use.
    static Bytes contentKeyForConfiguration(Configuration& configuration);
};

}  // namespace tavi
