#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavi {

// The values fixed for one deployment, from /etc/tavi/deployment.conf under TAVI_ROOT (the
// environment variable TAVI_DEPLOYMENT_FILE names another file, for tests). One "name=value" a
// line, the value verbatim after the first "="; blank lines and lines starting with "#" are
// skipped. Every value is checked when the file is read. An accessor whose value is missing or
// invalid raises QVRException "DeploymentError" naming the key and the file (never the value),
// so a feature that needs it fails clearly and nothing falls back to a built-in value.
class DeploymentSettings {
  public:
    static constexpr const char* kDefaultPath = "/etc/tavi/deployment.conf";
    static constexpr const char* kPathVariable = "TAVI_DEPLOYMENT_FILE";
    static constexpr const char* kErrorName = "DeploymentError";
    static constexpr size_t kGenericKeyLength = 56;
    static constexpr size_t kConfigurationKeyLength = 48;

    // One connect_to line, HOST:PORT:ADDRESS:PORT2: connections for HOST:PORT go to
    // ADDRESS:PORT2 while TLS still checks HOST. An IPv6 address is written in brackets.
    struct ConnectTo {
        std::string host;
        uint16_t port = 0;
        std::string address;
        uint16_t addressPort = 0;

        bool operator==(const ConnectTo&) const = default;
    };

    // TAVI_DEPLOYMENT_FILE when set, otherwise the default path under TAVI_ROOT.
    static std::string filePath();
    // The settings of filePath(), read again whenever that file or its CA bundle, or a folder
    // above either, changes in what load() checks or reads.
    static std::shared_ptr<const DeploymentSettings> current();
    // Reads and checks the file; never raises. A file that cannot be read, is not a regular
    // file or is too large makes every accessor fail, and so does a file that someone other
    // than root could have changed (refusal()): the file and every folder above it must be
    // owned by root, none writable by group or others (a folder may be when it has the sticky
    // bit, as /tmp has), and no name on the path a symbolic link (TrustedFile). A program not
    // run by root also trusts its own user's files. The CA bundle the file names is read here
    // too, by the same rules; one that fails them is refused as well (refusal()), and only
    // caCertificates() fails for it.
    static DeploymentSettings load(const std::string& path);
    // Checks the text of a deployment file; `origin` names it in messages.
    static DeploymentSettings parse(std::string_view text, const std::string& origin);

    DeploymentSettings(const DeploymentSettings& other) = default;
    DeploymentSettings& operator=(const DeploymentSettings& other) = default;
    // Wipes the keys.
    ~DeploymentSettings();

    // Decimal digits.
    const std::string& rootAdminNumber() const;
    // A DNS label.
    const std::string& productCodeName() const;
    // A DNS name.
    const std::string& domain() const;
    // 56 printable characters.
    const std::string& genericKey() const;
    // 48 printable characters.
    const std::string& configurationKey() const;
    // 40 lower-case hexadecimal digits.
    const std::string& manifestHashStart() const;
    // An http or https URL.
    const std::string& downloadBaseUrl() const;
    const std::string& errorLinkFormat() const;
    // The address users write to for help, shown in the applications' texts.
    const std::string& supportEmail() const;
    // The service's web site (an http or https URL) and the name the texts call it by.
    const std::string& websiteUrl() const;
    const std::string& websiteName() const;
    // The account-registration page (an http or https URL), and the word that a link to it from
    // this platform adds as its "source" parameter (letters, digits and "-").
    const std::string& registrationUrl() const;
    const std::string& registrationSource() const;
    // An absolute path; "" when the file names none (the system store is then used).
    const std::string& caBundle() const;
    // The certificates of caBundle() in PEM form, as load() read them; "" when the file names
    // no bundle. Raises when the bundle could not be read, holds no certificate or is refused.
    const std::string& caCertificates() const;
    // Every connect_to line, in file order.
    const std::vector<ConnectTo>& connectTo() const;

    // Every problem found, one sentence each, for diagnostics; empty for a sound file.
    std::vector<std::string> problems() const;
    // Why the file (or else its CA bundle) is not trusted, one sentence naming it; "" when it
    // is (or when it cannot be read at all).
    std::string refusal() const;

  private:
    explicit DeploymentSettings(std::string origin);

    void addLine(std::string_view line, size_t number);
    void addValue(const std::string& key, std::string_view value);
    void addConnectTo(std::string_view value);
    const std::string& value(const std::string& key) const;
    [[noreturn]] void raise(const std::string& problem) const;
    std::string signatureNow() const;
    std::string caBundlePath() const;
    std::string caBundleSignature() const;
    void readCABundle();
    std::string caBundleProblem() const;

    std::string origin_;
    std::string fileProblem_;
    bool refused_ = false;
    std::map<std::string, std::string, std::less<>> values_;
    // Key -> why its value is refused.
    std::map<std::string, std::string, std::less<>> invalid_;
    std::vector<std::string> lineProblems_;
    std::vector<ConnectTo> connectTo_;
    // What the file and its bundle were when load() began to read them (TrustedFile::signature).
    std::string signature_;
    std::string caCertificates_;
    std::string caProblem_;
    bool caRefused_ = false;
};

}  // namespace tavi
