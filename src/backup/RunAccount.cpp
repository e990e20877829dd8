/*
 * Keeps the run's account values, wipes the password when they go, and builds account-service
 * clients from them.
 */
#include "backup/RunAccount.h"

#include <openssl/crypto.h>

#include "foundation/DeploymentSettings.h"
#include "transfer/VeskClient.h"

namespace tavi {

RunAccount::~RunAccount() {
    // Overwrites the string's buffer through OPENSSL_cleanse, which the compiler cannot drop as a
    // dead store.
    OPENSSL_cleanse(password.data(), password.size());
}

std::unique_ptr<VeskClient> RunAccount::veskClient() const {
    auto client = std::make_unique<VeskClient>(veskURL);
    if (deployment) client->applyDeploymentSettings(*deployment);
    client->setEmail(username);
    client->setPassword(password);
    client->setMachineID(machineId);
    if (machineName) client->setMachineName(*machineName);
    if (machineSIDHash) client->setMachineSID(*machineSIDHash);
    if (machineMACHash) client->setMachineMAC(*machineMACHash);
    client->setEncryptionType(encryptionType);
    return client;
}

}  // namespace tavi
