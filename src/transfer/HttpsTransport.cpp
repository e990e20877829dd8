/*
 * Builds libcurl easy handles that all carry one shared set of options. The transport gathers its
 * state beforehand: the proxy environment at construction, and the CA bundle and connect-to routes
 * from the deployment settings or the setters. `open()` copies the routes into a list the `Handle`
 * owns, and points libcurl's error buffer into the `Handle`, since libcurl keeps using both during
 * the transfer. The `Handle` frees them when destroyed. libcurl's global initialization runs once
 * per process, before the first handle is made.
 */
#include "transfer/HttpsTransport.h"

#include <cstdlib>
#include <mutex>

namespace tavi {

namespace {

std::optional<std::string> environmentValue(const char* lower, const char* upper) {
    // The lower-case name is looked up first. A variable that is set but empty counts as unset.
    const char* value = getenv(lower);
    if (!value) value = getenv(upper);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

void initializeCurlOnce() {
    static std::once_flag once;
    // Only the first transport constructed runs the global initialization, even when several are
    // built at once on different threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpsTransport::Handle::~Handle() {
    if (curl_) curl_easy_cleanup(curl_);
    // `routes_` may be null when no route was set, and `curl_slist_free_all` accepts null.
    curl_slist_free_all(routes_);
}

std::string HttpsTransport::Handle::errorText(CURLcode result) const {
    // `errorText_` starts empty and only holds text when libcurl wrote a message for this
    // transfer.
    return errorText_[0] ? errorText_ : curl_easy_strerror(result);
}

HttpsTransport::HttpsTransport()
    : proxy_(environmentValue("https_proxy", "HTTPS_PROXY")),
      noProxy_(environmentValue("no_proxy", "NO_PROXY")) {
    initializeCurlOnce();
}

void HttpsTransport::applyDeploymentSettings(const DeploymentSettings& settings) {
    caCertificates_ = settings.caCertificates();
    // Routes are rebuilt from scratch each time. For example, host h, port 443, address a and
    // addressPort 8443 give "h:443:a:8443".
    connectTo_.clear();
    for (const auto& route : settings.connectTo()) {
        connectTo_.push_back(route.host + ":" + std::to_string(route.port) + ":" + route.address +
                             ":" + std::to_string(route.addressPort));
    }
}

std::unique_ptr<HttpsTransport::Handle> HttpsTransport::open(const std::string& url) const {
    std::unique_ptr<Handle> handle(new Handle);
    handle->curl_ = curl_easy_init();
    // Returning here lets the `unique_ptr` destroy the partly built handle.
    if (!handle->curl_) return nullptr;
    for (const auto& route : connectTo_) {
        curl_slist* longer = curl_slist_append(handle->routes_, route.c_str());
        // The list built so far is still owned by the handle and is freed with it.
        if (!longer) return nullptr;
        handle->routes_ = longer;
    }
    CURL* c = handle->curl_;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caCertificates_.empty()) {
        curl_blob certificates{const_cast<char*>(caCertificates_.data()), caCertificates_.size(),
                               CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &certificates);
        // libcurl would otherwise trust its built-in file and folder of roots as well.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    if (handle->routes_) curl_easy_setopt(c, CURLOPT_CONNECT_TO, handle->routes_);
    // An empty string turns the proxy off explicitly, so libcurl never falls back to picking a
    // proxy from the environment on its own.
    curl_easy_setopt(c, CURLOPT_PROXY, proxy_ ? proxy_->c_str() : "");
    if (noProxy_) curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy_->c_str());
    // Request headers (an Authorization header above all) go to the server only, never to
    // the proxy.
    curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    // Keeps libcurl from using signals for its timeouts, since handles may be opened and run on
    // any thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kNetworkTimeoutSeconds);
    // A transfer that moves less than one byte per second for the whole timeout is aborted.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kNetworkTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle->errorText_);
    return handle;
}

}  // namespace tavi
