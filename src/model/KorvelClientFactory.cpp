/*
 * Builds the storage and account clients from the configuration, applying the current deployment
 * settings to each. It also picks the content key according to the encryption type.
 */
#include "model/KorvelClientFactory.h"

#include <openssl/crypto.h>

#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"
#include "transfer/KorvelClient.h"
#include "transfer/VeskClient.h"

namespace tavi {

namespace {

// The QVREncryptionTypeKey value that selects a personal key.
constexpr int32_t kPersonalKeyEncryption = 1;

}  // namespace

std::unique_ptr<KorvelClient> KorvelClientFactory::clientForConfiguration(
    Configuration& configuration) {
    std::optional<std::string> username = configuration.username();
    std::optional<std::string> password = configuration.password();
    // Only absence fails here. An empty user name or password is passed on.
    if (!username || !password) {
        throw QVRException("AccountError", "No backup account is set up on this computer.");
    }
    auto client = clientWithCredentials(configuration, *username, *password);
    // Wipes this function's copy of the password once the client has been built.
    OPENSSL_cleanse(password->data(), password->size());
    return client;
}

std::unique_ptr<KorvelClient> KorvelClientFactory::clientWithCredentials(
    Configuration& configuration, const std::string& username, const std::string& password) {
    auto client = std::make_unique<KorvelClient>(configuration.korvelURL(), username, password,
                                                 configuration.machineId());
    client->applyDeploymentSettings(*DeploymentSettings::current());
    return client;
}

std::unique_ptr<VeskClient> KorvelClientFactory::accountClientForURL(const std::string& url) {
    auto client = std::make_unique<VeskClient>(url);
    client->applyDeploymentSettings(*DeploymentSettings::current());
    return client;
}

std::unique_ptr<VeskClient> KorvelClientFactory::accountClientForConfiguration(
    Configuration& configuration) {
    auto client = accountClientForURL(configuration.veskURL());
    client->setMachineID(configuration.machineId());
    // Identity fields the configuration lacks are left unset on the client.
    if (auto name = configuration.machineName()) client->setMachineName(*name);
    if (auto sid = configuration.machineSIDHash()) client->setMachineSID(*sid);
    if (auto mac = configuration.machineMACHash()) client->setMachineMAC(*mac);
    return client;
}

Bytes KorvelClientFactory::contentKeyForConfiguration(Configuration& configuration) {
    // An unset type reads as -1, which is not 1, so it gets the generic key.
    if (configuration.intSettingForKey(QVREncryptionTypeKey, -1) != kPersonalKeyEncryption) {
        const std::string& generic = DeploymentSettings::current()->genericKey();
        return Bytes(generic.begin(), generic.end());
    }
    std::optional<Bytes> key = configuration.privateEncryptionKey();
    // An empty stored key is treated like a missing one.
    if (!key || key->empty()) {
        // Without it the files would come back as the encrypted bytes the server keeps.
        throw QVRException("KeyError",
                           "Your files are encrypted with a personal key, and no personal key is "
                           "stored on this computer.");
    }
    return std::move(*key);
}

}  // namespace tavi
