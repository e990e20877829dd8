#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/DeploymentSettings.h"
#include "foundation/QVRError.h"
#include "transfer/HttpsTransport.h"
#include "runtime/Bytes.h"

namespace tavi {

// User-information key of an account-service error: the whole answer.
inline constexpr char VeskResponseKey[] = "ResponseKey";

// The account-service client: one synchronous HTTPS request per call (HTTP/1.1, verified
// TLS, the https_proxy of the environment), authenticated with the account's e-mail address
// and password. Answers are kept and read through the getters. A client is used by one
// thread at a time.
class VeskClient {
  public:
    // Header names compare without regard to case.
    struct CaseInsensitiveLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    using HeaderMap = std::map<std::string, std::string, CaseInsensitiveLess>;
    using Parameters = std::vector<std::pair<std::string, std::string>>;

    // The account service's base URL. Reads https_proxy and no_proxy from the environment
    // once, now.
    explicit VeskClient(std::string veskURL);

    // Takes the CA bundle, the routes, the download base URL and the product code name of
    // the deployment; raises its "DeploymentError" when one of them is missing or invalid.
    void applyDeploymentSettings(const DeploymentSettings& settings);
    // Deployment settings one by one: CA certificates (PEM) in place of the system's trusted
    // roots, and "HOST:PORT:ADDRESS:PORT2" routes that reach a host at another address while
    // TLS still checks the host's name.
    void setCACertificates(std::string pem) { transport_.setCACertificates(std::move(pem)); }
    void setConnectTo(std::vector<std::string> routes) { transport_.setConnectTo(std::move(routes)); }
    // Base URL that a relative update location is appended to.
    void setDownloadBaseURLString(std::string url) { downloadBaseURLString_ = std::move(url); }
    // Product code name sent to "get_config".
    void setCodeName(std::string codeName) { codeName_ = std::move(codeName); }
    // A flag that another thread may raise to end the request under way: the transfer stops
    // within about a second, no further attempt is made, and the call answers "Cancelled by
    // user" (-9).
    void setCancelFlag(std::shared_ptr<const std::atomic<bool>> flag) {
        cancelFlag_ = std::move(flag);
    }

    const std::optional<std::string>& email() const { return email_; }
    void setEmail(std::string email) { email_ = std::move(email); }
    const std::optional<std::string>& password() const { return password_; }
    void setPassword(std::string password) { password_ = std::move(password); }
    const std::optional<std::string>& machineID() const { return machineID_; }
    void setMachineID(std::string id) { machineID_ = std::move(id); }
    const std::optional<std::string>& machineName() const { return machineName_; }
    void setMachineName(std::string name) { machineName_ = std::move(name); }
    const std::optional<std::string>& machineSID() const { return machineSID_; }
    void setMachineSID(std::string sid) { machineSID_ = std::move(sid); }
    const std::optional<std::string>& machineMAC() const { return machineMAC_; }
    void setMachineMAC(std::string mac) { machineMAC_ = std::move(mac); }
    // -1 not set, 0 the generic key, 1 a personal key.
    int32_t encryptionType() const { return encryptionType_; }
    // Stores 1 for 1 and 0 for anything else.
    void setEncryptionType(int32_t type) { encryptionType_ = type == 1 ? 1 : 0; }

    // Each answers the error, or nothing on success.
    std::optional<QVRError> machineGetInfo();
    std::optional<QVRError> machineSetEncryption();
    // HEAD request naming this build: platform "linux", its Debian architecture and version.
    // The announced headers replace the stored values.
    std::optional<QVRError> getConfig();

    // One request for the method, up to 3 attempts. An answer other than 2xx counts only
    // when it is an "ERROR: " answer (handed over to be parsed); otherwise the attempt
    // failed. The headers and body of the last attempt are handed over when asked for.
    std::optional<QVRError> callRemoteMethod(const std::string& method,
                                             const Parameters& parameters, bool headRequest,
                                             HeaderMap* responseHeaders, Bytes* responseData);
    // Reads an answer body: "OK", an "ERROR: " answer or key:value lines.
    std::optional<QVRError> parseResponse(const Bytes& body);
    // One header line of an answer as libcurl hands it over, line end included: a status
    // line ("HTTP/...") starts the headers of a new answer (a proxy's answer to CONNECT
    // comes first), a "Name: value" line is kept with its value trimmed of blanks (the last
    // of a name wins), any other line is ignored.
    static void readHeaderLine(HeaderMap& headers, std::string_view line);
    // Whether an answer of HTTP `status` is to be read: a 2xx answer, or an "ERROR: " answer
    // (`answer`: the body, or the "VESK-Response" header of a HEAD request) of any status.
    static bool answerCounts(long status, std::string_view answer);
    // Keeps the values that a "get_config" answer announced in its headers, dropping those
    // it did not announce and a site that is not a host name.
    void storeConfigHeaders(const HeaderMap& headers);

    // Bytes: the stored KiB times 1024 when positive, else the stored value (negative:
    // unlimited).
    int64_t quota() const;
    std::optional<std::string> site() const { return value("site"); }
    std::optional<std::string> updateURL() const;
    bool updateRequired() const;
    std::optional<std::string> updateHash() const { return value("update_hash"); }
    std::optional<std::string> latestVersion() const { return value("latest_client_version"); }
    std::optional<std::string> veskResponse() const { return value("vesk_response"); }
    std::optional<std::string> partnerName() const { return value("partner_name"); }
    std::optional<std::string> rootAdminID() const { return value("root_admin_id"); }
    std::optional<std::string> rootAdminName() const { return value("root_admin_name"); }
    std::optional<std::string> rootAdminEmail() const { return value("root_admin_email"); }
    std::optional<std::string> machineAlias() const { return value("machine_alias"); }
    // Seconds since 1970, from "YYYY-MM-DD HH:MM:SS +HHMM".
    std::optional<int64_t> rebaseFilesPatchedBefore() const;

  private:
    struct Attempt;

    std::optional<std::string> value(const std::string& key) const;
    std::string relativeAddress(const std::string& method, const Parameters& parameters) const;
    std::optional<std::string> authorizationHeader() const;
    Attempt performAttempt(const std::string& url, bool headRequest,
                           const std::optional<std::string>& authorization) const;
    // The address a host name reaches, for the log.
    std::string addressForLog(const std::string& host, const std::string& port) const;
    std::optional<QVRError> parseLine(const std::string& line);

    bool cancelled() const;

    std::string veskURL_;
    std::shared_ptr<const std::atomic<bool>> cancelFlag_;
    HttpsTransport transport_;
    std::optional<std::string> downloadBaseURLString_;
    std::optional<std::string> codeName_;
    std::map<std::string, std::string> veskValues_;
    std::optional<std::string> email_;
    std::optional<std::string> password_;
    std::optional<std::string> machineID_;
    std::optional<std::string> machineName_;
    std::optional<std::string> machineSID_;
    std::optional<std::string> machineMAC_;
    int32_t encryptionType_ = -1;
};

}  // namespace tavi
