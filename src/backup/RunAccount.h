#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavi {

class DeploymentSettings;
class VeskClient;

// The account and machine one backup run works for, fixed when the run
// starts: the credentials, the machine's identity, the account service's
// address and the run's encryption type (the one whose key prepares the
// files). Whatever the run asks of the account service, from the machine's
// registration to a repeated request to set the encryption type, uses these
// values, never settings read again in the middle of the run.
//
// Holds the password: it is wiped when the object goes and never logged.
// Read-only once made, so the run's threads may share it.
struct RunAccount {
    std::string username;
    std::string password;
    std::string machineId;
    std::optional<std::string> machineName;
    std::optional<std::string> machineSIDHash;
    std::optional<std::string> machineMACHash;
    std::string veskURL;
    // 0 the generic key, 1 the personal key.
    int32_t encryptionType = 0;
    // CA bundle and routes to the servers; none: the system's trusted roots
    // and the servers' real addresses.
    std::shared_ptr<const DeploymentSettings> deployment;

    RunAccount() = default;
    RunAccount(const RunAccount&) = default;
    RunAccount& operator=(const RunAccount&) = default;
    ~RunAccount();

    // A client of the account service signed in as this account and machine,
    // with the run's encryption type. Raises the deployment's "DeploymentError"
    // when its settings are unusable.
    std::unique_ptr<VeskClient> veskClient() const;
};

}  // namespace tavi
