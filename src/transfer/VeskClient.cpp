/*
 * Talks to the account service. Each remote method sends "client/<method>?" with its parameters up
 * to the first unset one, resolved against veskURL_. callRemoteMethod() makes up to three
 * attempts, GET when the answer is in the body and HEAD when it is in headers, with an
 * Authorization header from the email hash and password when both are set. Bodies are parsed line
 * by line into veskValues_ and encryptionType_, get_config headers are copied into veskValues_,
 * and an "ERROR: " answer becomes a QVRError through kErrorWords. The accessors at the end read
 * veskValues_, so they show what the last parse or get_config stored. When a cancel flag is set,
 * it stops further attempts and aborts running transfers.
 */
#include "transfer/VeskClient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include "foundation/DataAdditions.h"
#include "foundation/QVRLog.h"
#include "foundation/StringAdditions.h"
#include "foundation/Version.h"

namespace tavi {

namespace {

// A request is tried at most this often, and only attempts that end with an error are repeated.
constexpr int kAttempts = 3;
// Answers are a few short lines; anything far larger is not an answer of the service.
constexpr size_t kMaxAnswerBytes = 1 << 20;
constexpr char kErrorPrefix[] = "ERROR: ";

struct ErrorWord {
    const char* text;
    int64_t code;
};

// Maps the word after "ERROR: ", upper-cased and compared whole, to an error code; several words
// share one code. parseResponse() scans every entry and keeps the last match; a word not listed
// gets kUnknownErrorWord.
const ErrorWord kErrorWords[] = {
    {"PRO USER MACHINE CREATION INVALID", 0x8000000f},
    {"MACHINE CREATION FAILED", 0x8000000f},
    {"INVALID EMAIL ADDRESS", -14},
    {"MACHINE TRANSFER FAILED", 0x80000012},
    {"USER CREATION FAILED", 2},
    {"INVALID TREE POSITION", 0x80000013},
    {"ADMIN IS PARTNERLESS", 0x80000011},
    {"USER QUOTA INITIALIZATION FAILED", 0x80000011},
    {"DB ERROR", 0x80000011},
    {"INVALID PASSWORD", 4},
    {"COULD NOT FIND USER", 4},
    {"TOO MANY MACHINES", 0x8000000e},
    {"COULD NOT FIND MACHINE", 13},
    {"ENCRYPTION ALREADY SET", -6},
    {"REFERRAL DUPLICATE MACHINE ID", -18},
    {"NO USER SENT", 6},
    {"NO MACHINE SENT", 6},
    {"NO PASSWORD SENT", 6},
    {"NO EMAIL ADDRESS SENT", 6},
    {"UNRECOGNIZED DOMAIN", 0x80000014},
    {"CLIENT UPGRADE REQUIRED", 15},
    {"PASSWORD NOT COMPLEX ENOUGH", 0x80000019},
    {"PASSWORD CHANGE REQUIRED", 0x8000001a},
};
constexpr int64_t kUnknownErrorWord = -253;
constexpr int64_t kMalformedAnswer = 0x80000003;
constexpr int64_t kTreePositionInvalid = 0x80000013;
constexpr int64_t kUnableToConnect = 0x80000001;
constexpr int64_t kConnectionLost = 0x80000003;
constexpr int64_t kUnknownServiceError = -252;
constexpr int64_t kCancelled = -9;

// Response header → value key, as "get_config" announces them.
const std::pair<const char*, const char*> kConfigHeaders[] = {
    {"Site", "site"},
    {"Update-Url", "update_url"},
    {"Update-Required", "update_required"},
    {"Update-Hash", "update_hash"},
    {"Latest-Client-Version", "latest_client_version"},
    {"Root-Admin-ID", "root_admin_id"},
    {"Params-Checksum", "params_checksum"},
    {"Last-Modified", "last_modified"},
    {"VESK-Response", "vesk_response"},
    {"X-Rebase-Files-Patched-Before", "rebase_files_patched_before"},
};

// Answer line key → value key.
const std::pair<const char*, const char*> kAnswerKeys[] = {
    {"quota", "quota"},
    {"partner_name", "partner_name"},
    {"machine_alias", "machine_alias"},
    {"partner_id", "root_admin_id"},
    {"key_admin_name", "root_admin_name"},
    {"key_admin_email", "root_admin_email"},
};

// substr clips at the end, so a text shorter than the prefix compares unequal instead of throwing.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Only ASCII letters change; other bytes, UTF-8 included, pass through as they are.
std::string upperCased(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The site goes into the servers' host names, so only host-name labels pass.
bool isValidDNSLabels(std::string_view name) {
    // The whole name may be at most 253 characters. Each dot-separated label must be 1–63 letters,
    // digits or hyphens, not starting or ending with a hyphen. An empty label rejects leading,
    // trailing or doubled dots: "a..b", ".a" and "a." all fail, while "eu-1.a" passes.
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    while (true) {
        size_t dot = name.find('.', start);
        auto label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-';
            if (!fits) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The parameters in order up to the first one without a value.
VeskClient::Parameters parametersUntilUnset(
    const std::vector<std::pair<const char*, std::optional<std::string>>>& candidates) {
    // For example, with machineid set, alias unset and sid set, only machineid is sent; everything
    // after the first unset value is dropped, even if set.
    VeskClient::Parameters parameters;
    for (const auto& [name, value] : candidates) {
        if (!value) break;
        parameters.emplace_back(name, *value);
    }
    return parameters;
}

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Copies the string libcurl allocated and frees it with curl_free; any libcurl error gives
// nothing.
std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string result(text);
    curl_free(text);
    return result;
}

struct ResolvedURL {
    std::string url;
    std::string host;
    std::string port;
};

std::optional<ResolvedURL> resolveAgainst(const std::string& base, const std::string& relative) {
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, relative.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    auto full = urlPart(url.get(), CURLUPART_URL);
    auto host = urlPart(url.get(), CURLUPART_HOST);
    auto port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!full || !host || !port) return std::nullopt;
    return ResolvedURL{*full, *host, *port};
}

// Past kMaxAnswerBytes, returning 0 makes libcurl fail with CURLE_WRITE_ERROR, which
// performAttempt() reports as kUnknownErrorWord.
size_t appendBody(char* data, size_t size, size_t count, void* target) {
    auto& body = *static_cast<Bytes*>(target);
    size_t length = size * count;
    if (body.size() + length > kMaxAnswerBytes) return 0;
    body.insert(body.end(), data, data + length);
    return length;
}

// Non-zero aborts the transfer.
int stopWhenCancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // flag is the cancel atomic passed as XFERINFODATA; the transfer counters are not used.
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// Every header line goes to readHeaderLine(). Returning the full length lets the transfer go on
// whatever the line holds.
size_t appendHeader(char* data, size_t size, size_t count, void* target) {
    size_t length = size * count;
    VeskClient::readHeaderLine(*static_cast<VeskClient::HeaderMap*>(target), {data, length});
    return length;
}

// A missing header yields an empty string rather than nothing.
std::string headerValue(const VeskClient::HeaderMap& headers, const std::string& name) {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

}  // namespace

// The outcome of one request: no error means the transfer finished and the answer counts. status
// stays 0 when no HTTP response arrived.
struct VeskClient::Attempt {
    std::optional<QVRError> error;
    long status = 0;
    HeaderMap headers;
    Bytes body;
};

// Trailing CR and LF are removed and the name is split at the first colon; lines without a colon,
// such as the blank end line, are ignored. A repeated name replaces the earlier value. For
// example, "Site:  eu \r\n" stores "Site" as "eu".
void VeskClient::readHeaderLine(HeaderMap& headers, std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new response (after a proxy's CONNECT answer, for one).
    if (startsWith(line, "HTTP/")) {
        // Clearing on every status line leaves only the headers of the last response.
        headers.clear();
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    // For an all-blank value, find_last_not_of returns npos, and npos + 1 wraps to 0, giving an
    // empty value.
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    headers.insert_or_assign(std::string(line.substr(0, colon)), std::string(value));
}

// A 2xx status counts, and so does any body starting with "ERROR: ". For example, a 500 carrying
// "ERROR: DB ERROR" is a service answer, not a transport failure.
bool VeskClient::answerCounts(long status, std::string_view answer) {
    return (status >= 200 && status < 300) || startsWith(answer, kErrorPrefix);
}

// Orders names by strcasecmp, so names differing only in ASCII case compare equal.
bool VeskClient::CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

VeskClient::VeskClient(std::string veskURL) : veskURL_(std::move(veskURL)) {}

// Copies the transport settings, the download base used by updateURL() and the code name sent by
// getConfig().
void VeskClient::applyDeploymentSettings(const DeploymentSettings& settings) {
    transport_.applyDeploymentSettings(settings);
    downloadBaseURLString_ = settings.downloadBaseUrl();
    codeName_ = settings.productCodeName();
}

std::optional<QVRError> VeskClient::machineGetInfo() {
    // The order matters, because parametersUntilUnset() stops at the first unset value.
    auto parameters = parametersUntilUnset({{"machineid", machineID_},
                                            {"alias", machineName_},
                                            {"sid", machineSID_},
                                            {"mac", machineMAC_}});
    Bytes body;
    if (auto error = callRemoteMethod("machine_get_info", parameters, false, nullptr, &body)) {
        return error;
    }
    return parseResponse(body);
}

std::optional<QVRError> VeskClient::machineSetEncryption() {
    auto parameters = parametersUntilUnset(
        {{"machineid", machineID_}, {"encryption", std::to_string(encryptionType_)}});
    Bytes body;
    if (auto error =
            callRemoteMethod("machine_set_encryption", parameters, false, nullptr, &body)) {
        return error;
    }
    return parseResponse(body);
}

std::optional<QVRError> VeskClient::getConfig() {
    auto parameters = parametersUntilUnset({{"machineid", machineID_},
                                            {"codename", codeName_},
                                            {"platform", "linux"},
                                            {"arch", kTaviPackageArchitecture},
                                            {"ver", kTaviVersion}});
    HeaderMap headers;
    // A HEAD request: get_config answers in headers only.
    if (auto error = callRemoteMethod("get_config", parameters, true, &headers, nullptr)) {
        return error;
    }
    // Stored only when the call succeeded, so a failed call leaves the earlier configuration in
    // place.
    storeConfigHeaders(headers);
    return std::nullopt;
}

// Each known header is either copied or erased, so a value missing from this response does not
// linger from an earlier one. A site that fails the host-name check is erased as well.
void VeskClient::storeConfigHeaders(const HeaderMap& headers) {
    for (const auto& [header, key] : kConfigHeaders) {
        auto found = headers.find(header);
        if (found == headers.end()) {
            veskValues_.erase(key);
        } else if (std::string_view(key) == "site" && !isValidDNSLabels(found->second)) {
            QVRLogWarning("Ignoring site name that is not a host name: %s", found->second.c_str());
            veskValues_.erase(key);
        } else {
            veskValues_[key] = found->second;
        }
    }
}

// A trailing "&" follows every parameter; with none the address ends in "?", as in
// "client/get_config?". Names and values are URL-escaped.
std::string VeskClient::relativeAddress(const std::string& method,
                                        const Parameters& parameters) const {
    std::string address = "client/" + method + "?";
    for (const auto& [name, value] : parameters) {
        address += URLEscapedString(name) + "=" + URLEscapedString(value) + "&";
    }
    return address;
}

// Needs both email and password. The credentials are shaHashUTF8(email) + ":" + password,
// Base64-encoded. Credentials with any byte of 0x80 or above give no header. Both intermediate
// copies are wiped with OPENSSL_cleanse.
std::optional<std::string> VeskClient::authorizationHeader() const {
    if (!email_ || !password_) return std::nullopt;
    std::string credentials = shaHashUTF8(*email_) + ":" + *password_;
    bool ascii = true;
    for (unsigned char c : credentials) ascii = ascii && c < 0x80;
    std::optional<std::string> header;
    if (ascii) {
        Bytes bytes(credentials.begin(), credentials.end());
        header = "Authorization: Basic " + base64Encoding(bytes);
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
    OPENSSL_cleanse(credentials.data(), credentials.size());
    return header;
}

std::optional<QVRError> VeskClient::callRemoteMethod(const std::string& method,
                                                     const Parameters& parameters, bool headRequest,
                                                     HeaderMap* responseHeaders,
                                                     Bytes* responseData) {
    // If the address cannot be built, the call fails as unable to connect.
    auto target = resolveAgainst(veskURL_, relativeAddress(method, parameters));
    if (!target) {
        QVRLogError("Cannot make a request address from %s", veskURL_.c_str());
        return QVRError::errorForCode(kUnableToConnect);
    }
    QVRLog("Connecting to %s (%s)", target->host.c_str(),
           addressForLog(target->host, target->port).c_str());
    auto authorization = authorizationHeader();
    Attempt attempt;
    // cancelled() is asked before each try. If it is already set, no attempt runs and the default
    // Attempt is overwritten with kCancelled below.
    for (int i = 0; i < kAttempts && !cancelled(); ++i) {
        attempt = performAttempt(target->url, headRequest, authorization);
        if (!attempt.error) break;
    }
    // A cancel overrides whatever the last attempt reported.
    if (cancelled()) attempt.error = QVRError::errorForCode(kCancelled);
    // The header copy holds the credentials, so it is wiped once the attempts are over.
    if (authorization) OPENSSL_cleanse(authorization->data(), authorization->size());
    // Headers and body are handed out even when the call failed.
    if (responseHeaders) *responseHeaders = attempt.headers;
    if (responseData) *responseData = attempt.body;
    if (attempt.error) return attempt.error;
    // A refusal answered to a HEAD request carries its "ERROR: " text in a header.
    bool success = attempt.status >= 200 && attempt.status < 300;
    // A non-2xx HEAD answer reaches this point only if answerCounts() accepted it, so the
    // VESK-Response header starts with "ERROR: " and parses to that error.
    if (headRequest && !success) {
        auto answer = headerValue(attempt.headers, "VESK-Response");
        return parseResponse(Bytes(answer.begin(), answer.end()));
    }
    return std::nullopt;
}

// Without a flag, requests are never cancelled.
bool VeskClient::cancelled() const {
    return cancelFlag_ && cancelFlag_->load();
}

VeskClient::Attempt VeskClient::performAttempt(
    const std::string& url, bool headRequest,
    const std::optional<std::string>& authorization) const {
    Attempt attempt;
    // Each attempt opens its own handle from transport_.
    auto handle = transport_.open(url);
    std::unique_ptr<curl_slist, CurlListDeleter> headers(
        curl_slist_append(nullptr, "X-Multi-DC: 1"));
    if (authorization) headers.reset(curl_slist_append(headers.release(), authorization->c_str()));
    if (!handle || !headers) {
        attempt.error = QVRError::errorForCode(kUnableToConnect);
        return attempt;
    }
    CURL* c = handle->get();
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (headRequest) {
        // NOBODY turns the request into a HEAD.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &attempt.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &attempt.headers);
    // The progress callback is installed only when there is a flag, since libcurl skips it under
    // NOPROGRESS.
    if (cancelFlag_) {
        // libcurl asks at least once a second, also while it connects.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stopWhenCancelled);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, cancelFlag_.get());
    }

    CURLcode result = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &attempt.status);
    if (result != CURLE_OK) {
        QVRLogWarning("Account service request failed: %s", handle->errorText(result).c_str());
        // A write error comes from appendBody() refusing an oversized answer. Otherwise, status 0
        // means no HTTP response arrived (unable to connect), and any status means the connection
        // was lost. An abort by stopWhenCancelled() lands in the second branch, and
        // callRemoteMethod() then reports it as cancelled.
        if (result == CURLE_WRITE_ERROR) {
            attempt.error = QVRError::errorForCode(kUnknownErrorWord);
        } else {
            attempt.error =
                QVRError::errorForCode(attempt.status == 0 ? kUnableToConnect : kConnectionLost);
        }
        return attempt;
    }
    // The answer text comes from the VESK-Response header for HEAD and from the body for GET.
    std::string answer = headRequest ? headerValue(attempt.headers, "VESK-Response")
                                     : std::string(attempt.body.begin(), attempt.body.end());
    if (!answerCounts(attempt.status, answer)) {
        QVRLogWarning("Account service answered HTTP status %ld", attempt.status);
        attempt.error = QVRError::errorForCode(kUnknownServiceError, {{VeskResponseKey, answer}});
    }
    return attempt;
}

// Only feeds the log line in callRemoteMethod(). It looks for a connect-to route that matches,
// where an empty host or port matches any. For example, ":443:backend:443" with port 443 gives
// "backend". Otherwise it resolves host and prints the first result numerically, or "unresolved".
std::string VeskClient::addressForLog(const std::string& host, const std::string& port) const {
    // A route of the deployment file names the address itself: "HOST:PORT:ADDRESS:PORT2".
    for (const auto& route : transport_.connectTo()) {
        auto first = route.find(':');
        // If there is no first colon, the second search starts at npos and also gives npos, so the
        // route is skipped.
        auto second = route.find(':', first == std::string::npos ? first : first + 1);
        auto last = route.rfind(':');
        // A usable route needs at least three colons, with the address between the second and the
        // last.
        if (second == std::string::npos || last <= second) continue;
        auto routeHost = route.substr(0, first);
        auto routePort = route.substr(first + 1, second - first - 1);
        if ((routeHost.empty() || routeHost == host) && (routePort.empty() || routePort == port)) {
            auto address = route.substr(second + 1, last - second - 1);
            return address.empty() ? host : address;
        }
    }
    // Zeroed hints leave the family unspecified, so either an IPv4 or an IPv6 result may come
    // first.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return "unresolved";
    char text[INET6_ADDRSTRLEN] = "";
    const void* address =
        found->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
    inet_ntop(found->ai_family, address, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

// A body that is not UTF-8 counts as an unknown error word, and exactly "OK" is success. An
// "ERROR: " answer takes its code from kErrorWords and carries the full text. Anything else is
// read as key:value lines, skipping blank and "OK" lines; the first bad line stops parsing, but
// values from earlier lines stay stored.
std::optional<QVRError> VeskClient::parseResponse(const Bytes& body) {
    auto text = stringWithUTF8Data(body);
    if (!text) return QVRError::errorForCode(kUnknownErrorWord);
    if (*text == "OK") return std::nullopt;
    if (startsWith(*text, kErrorPrefix)) {
        auto word = upperCased(text->substr(sizeof(kErrorPrefix) - 1));
        int64_t code = kUnknownErrorWord;
        for (const auto& entry : kErrorWords) {
            if (word == entry.text) code = entry.code;
        }
        return QVRError::errorForCode(code, {{VeskResponseKey, *text}});
    }
    size_t start = 0;
    // The condition uses <= so a last line without a newline is still read. For example, "a:1\n"
    // reads "a:1", then an empty line with start 4, then stops at start 5.
    while (start <= text->size()) {
        size_t end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        auto line = text->substr(start, end - start);
        start = end + 1;
        if (line.empty() || line == "OK") continue;
        if (auto error = parseLine(line)) return error;
    }
    return std::nullopt;
}

// Splits at the first colon and does not trim the value. encryption takes "NOT SET" (-1), "0" or
// "1"; a tree_position_valid of 0 is an error. Keys listed in kAnswerKeys are stored under their
// value key, so "partner_id:42" stores root_admin_id as "42". Other keys are ignored.
std::optional<QVRError> VeskClient::parseLine(const std::string& line) {
    auto colon = line.find(':');
    if (colon == std::string::npos) {
        QVRLog("Invalid VESK response line: %s", line.c_str());
        return QVRError::errorForCode(kMalformedAnswer);
    }
    auto key = line.substr(0, colon);
    auto value = line.substr(colon + 1);
    if (key == "encryption") {
        if (value == "NOT SET") {
            encryptionType_ = -1;
        } else if (value == "0" || value == "1") {
            encryptionType_ = value == "1" ? 1 : 0;
        } else {
            QVRLog("Unknown value for encryption setting: %s", value.c_str());
            return QVRError::errorForCode(kMalformedAnswer);
        }
    } else if (key == "tree_position_valid") {
        if (longLongValue(value) == 0) return QVRError::errorForCode(kTreePositionInvalid);
    } else {
        for (const auto& [answerKey, valueKey] : kAnswerKeys) {
            if (key == answerKey) veskValues_[valueKey] = value;
        }
    }
    return std::nullopt;
}

std::optional<std::string> VeskClient::value(const std::string& key) const {
    auto found = veskValues_.find(key);
    if (found == veskValues_.end()) return std::nullopt;
    return found->second;
}

// The stored quota is in KiB. A positive value is multiplied by 1024, saturating at the int64_t
// maximum instead of overflowing: "2048" gives 2097152. Zero or negative values are returned
// unchanged.
int64_t VeskClient::quota() const {
    int64_t kib = longLongValue(value("quota").value_or(""));
    if (kib <= 0) return kib;
    constexpr int64_t kMaxKib = std::numeric_limits<int64_t>::max() / 1024;
    return kib > kMaxKib ? std::numeric_limits<int64_t>::max() : kib * 1024;
}

std::optional<std::string> VeskClient::updateURL() const {
    auto location = value("update_url");
    if (!location || location->empty()) return std::nullopt;
    if (startsWith(*location, "http")) return location;
    if (!downloadBaseURLString_) {
        QVRLogError("No download base URL for the update location %s", location->c_str());
        return std::nullopt;
    }
    return *downloadBaseURLString_ + *location;
}

// Any value that longLongValue() reads as non-zero means required.
bool VeskClient::updateRequired() const {
    return longLongValue(value("update_required").value_or("")) != 0;
}

std::optional<int64_t> VeskClient::rebaseFilesPatchedBefore() const {
    auto text = value("rebase_files_patched_before");
    if (!text) return std::nullopt;
    tm parts{};
    char sign = 0;
    int offsetHours = 0, offsetMinutes = 0, consumed = 0;
    // Expects "YYYY-MM-DD HH:MM:SS +HHMM". %n is not counted among the fields, so a full match
    // gives 9. consumed must equal the length, which rejects trailing text.
    int fields = sscanf(text->c_str(), "%4d-%2d-%2d %2d:%2d:%2d %c%2d%2d%n", &parts.tm_year,
                        &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                        &sign, &offsetHours, &offsetMinutes, &consumed);
    // Seconds may reach 60 to allow a leap second. The offset hours have no upper bound checked
    // here.
    if (fields != 9 || static_cast<size_t>(consumed) != text->size() ||
        (sign != '+' && sign != '-') || parts.tm_mon < 1 || parts.tm_mon > 12 ||
        parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour < 0 || parts.tm_hour > 23 ||
        parts.tm_min < 0 || parts.tm_min > 59 || parts.tm_sec < 0 || parts.tm_sec > 60 ||
        offsetHours < 0 || offsetMinutes < 0 || offsetMinutes > 59) {
        return std::nullopt;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // The offset is subtracted because the text gives local time ahead of UTC. For example,
    // "+0130" gives 5400 seconds, and timegm() reads the fields as UTC before that is taken away.
    int64_t offset = (offsetHours * 3600 + offsetMinutes * 60) * (sign == '-' ? -1 : 1);
    return static_cast<int64_t>(timegm(&parts)) - offset;
}

}  // namespace tavi
