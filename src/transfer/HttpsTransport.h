#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/DeploymentSettings.h"

namespace tavi {

// What every HTTPS request of the system shares, whoever makes it (the account-service client,
// the update download): libcurl with https only, HTTP/1.1, TLS 1.2 or newer with the peer and
// its host name verified against the system's trusted roots or the deployment's CA bundle (from
// memory, never the system's as well), the
// deployment's routes, the https_proxy and no_proxy of the environment, and the network
// timeouts. An object is configured by one thread and may then open handles from any thread.
class HttpsTransport {
  public:
    // What the platform's network layer gave: no connection or no progress for a minute fails.
    static constexpr long kNetworkTimeoutSeconds = 60;

    // One transfer: the libcurl handle with the shared options set, and what they point at.
    // The error text describes a failed curl_easy_perform. Not movable: libcurl keeps
    // pointers into it.
    class Handle {
      public:
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle();

        CURL* get() const { return curl_; }
        // libcurl's message for `result`, or its more precise one for this transfer.
        std::string errorText(CURLcode result) const;

      private:
        friend class HttpsTransport;
        Handle() = default;

        CURL* curl_ = nullptr;
        curl_slist* routes_ = nullptr;
        char errorText_[CURL_ERROR_SIZE] = "";
    };

    // Reads https_proxy and no_proxy (or their upper-case forms) from the environment once, now.
    HttpsTransport();

    // Takes the CA certificates and the routes of the deployment; raises its "DeploymentError"
    // when either is invalid or the bundle refused.
    void applyDeploymentSettings(const DeploymentSettings& settings);
    // CA certificates (PEM) in place of the system's trusted roots; "" for the system's.
    void setCACertificates(std::string pem) { caCertificates_ = std::move(pem); }
    // "HOST:PORT:ADDRESS:PORT2" routes that reach a host at another address while TLS still
    // checks the host's name.
    void setConnectTo(std::vector<std::string> routes) { connectTo_ = std::move(routes); }
    const std::vector<std::string>& connectTo() const { return connectTo_; }

    // A handle for `url` with the shared options set; nullptr when libcurl cannot make one.
    // Request headers, the method and where the answer goes are the caller's to set. The
    // proxy is the one read at creation, or explicitly none.
    std::unique_ptr<Handle> open(const std::string& url) const;

  private:
    std::optional<std::string> proxy_;
    std::optional<std::string> noProxy_;
    std::string caCertificates_;
    std::vector<std::string> connectTo_;
};

}  // namespace tavi
