/*
 * Builds the certificate authority, the account and content stores and two TLS listeners. When a
 * deployment file is requested, it also writes one that points the client's host names at the
 * loopback ports. Each korvel connection runs its own KorvelSession against both stores, and every
 * vesk connection goes through the one VeskService, which shares the account store. start() and
 * stop() only drive the two listeners.
 */
#include "TestServer.h"

#include "DeploymentFile.h"
#include "KorvelSession.h"

namespace tavi {

TestServer::TestServer(ServerOptions options) : options_(std::move(options)) {
    // The certificate names every data and client host plus localhost, so the one server context
    // serves both listeners under any of those names.
    auto hosts = options_.hostsFor("data");
    auto clientHosts = options_.hostsFor("client");
    hosts.insert(hosts.end(), clientHosts.begin(), clientHosts.end());
    hosts.push_back("localhost");
    authority_ = std::make_unique<CertificateAuthority>(options_.certs, hosts);

    DeploymentFile deployment;
    deployment.manifestHashStart = options_.manifestHashStart;
    if (!options_.deploymentFile.empty()) deployment.takeSecrets(options_.deploymentFile);
    // The store takes deployment.manifestHashStart as it stands after takeSecrets, not the option
    // itself.
    accounts_ = std::make_unique<AccountStore>(options_.store, options_.accounts,
                                               deployment.manifestHashStart);
    contents_ = std::make_unique<ContentStore>(options_.store);
    veskService_ = std::make_unique<VeskService>(*accounts_, options_.settings);
    korvel_ = std::make_unique<TlsListener>(
        authority_->serverContext(), options_.korvelPort, [this](TlsConnection& connection) {
            KorvelSession(connection, *accounts_, *contents_, options_.settings).run();
        });
    vesk_ = std::make_unique<TlsListener>(
        authority_->serverContext(), options_.veskPort,
        [this](TlsConnection& connection) { veskService_->serve(connection); });
    // Filled in only after both listeners exist, because a port option of 0 is settled at bind and
    // korvelPort() and veskPort() return the real numbers.
    if (!options_.deploymentFile.empty()) {
        deployment.rootAdminNumber = options_.settings.rootAdminId;
        deployment.productCodeName = options_.codeName;
        deployment.domain = options_.settings.domain;
        deployment.downloadBaseUrl = "https://" + clientHosts[0] + "/";
        deployment.errorLinkFormat = options_.errorLinkFormat;
        // The service's web pages live on its domain; nothing serves them.
        const std::string website = "www." + options_.settings.domain;
        deployment.supportEmail = "support@" + options_.settings.domain;
        deployment.websiteUrl = "https://" + website + "/";
        deployment.websiteName = website;
        deployment.registrationUrl = "https://" + website + "/registration";
        deployment.registrationSource = "linux";
        deployment.caBundle = std::filesystem::absolute(authority_->caPath());
        for (const auto& host : options_.hostsFor("data")) {
            deployment.connectTo.push_back(host + ":443:127.0.0.1:" + std::to_string(korvelPort()));
        }
        for (const auto& host : clientHosts) {
            deployment.connectTo.push_back(host + ":443:127.0.0.1:" + std::to_string(veskPort()));
        }
        deployment.write(options_.deploymentFile);
    }
}

void TestServer::start() {
    korvel_->start();
    vesk_->start();
}

void TestServer::stop() {
    korvel_->stop();
    vesk_->stop();
}

}  // namespace tavi
