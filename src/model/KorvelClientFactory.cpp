#include "model/KorvelClientFactory.h"

#include <openssl/crypto.h>

#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "foundation/StringAdditions.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"
#include "transfer/KorvelClient.h"

namespace tavi {

namespace {

constexpr int32_t kPersonalKeyEncryption = 1;

struct HostAndPort {
    std::string host;
    uint16_t port = 443;
};

// The host and port of "https://HOST:PORT/".
HostAndPort hostAndPortOf(const std::string& url) {
    HostAndPort where;
    const size_t start = url.find("://");
    std::string_view rest =
        std::string_view(url).substr(start == std::string::npos ? 0 : start + 3);
    rest = rest.substr(0, rest.find('/'));
    const size_t colon = rest.rfind(':');
    where.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
        where.port = static_cast<uint16_t>(unsignedLongValue(rest.substr(colon + 1), 10));
    }
    return where;
}

}  // namespace

std::unique_ptr<KorvelClient> KorvelClientFactory::clientForConfiguration(
    Configuration& configuration) {
    const std::shared_ptr<const DeploymentSettings> deployment = DeploymentSettings::current();
    const std::string url = configuration.korvelURL();
    std::optional<std::string> username = configuration.username();
    std::optional<std::string> password = configuration.password();
    if (!username || !password) {
        throw QVRException("AccountError", "No backup account is set up on this computer.");
    }
    auto client =
        std::make_unique<KorvelClient>(url, *username, *password, configuration.machineId());
    OPENSSL_cleanse(password->data(), password->size());
    client->setCABundle(deployment->caBundle());
    const HostAndPort server = hostAndPortOf(url);
    for (const DeploymentSettings::ConnectTo& route : deployment->connectTo()) {
        if (route.host == server.host && route.port == server.port) {
            client->setConnectTo(route.address, route.addressPort);
        }
    }
    return client;
}

Bytes KorvelClientFactory::contentKeyForConfiguration(Configuration& configuration) {
    if (configuration.intSettingForKey(QVREncryptionTypeKey, -1) != kPersonalKeyEncryption) {
        const std::string& generic = DeploymentSettings::current()->genericKey();
        return Bytes(generic.begin(), generic.end());
    }
    std::optional<Bytes> key = configuration.privateEncryptionKey();
    if (!key || key->empty()) {
        // Without it the files would come back as the encrypted bytes the server keeps.
        throw QVRException("KeyError",
                           "Your files are encrypted with a personal key, and no personal key is "
                           "stored on this computer.");
    }
    return std::move(*key);
}

}  // namespace tavi
