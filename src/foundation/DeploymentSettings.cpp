/*
 * Reads the deployment file of key=value lines (server names, keys, links, connect_to overrides
 * and an optional CA bundle) and serves its values to the rest of the program. current() keeps one
 * shared, immutable instance and reloads it when the path or the file signatures change. load
 * reads the file through TrustedFile, parse feeds each line to addLine and then checks every value
 * against kRules, and readCABundle reads the named bundle. Problems are recorded during loading,
 * not thrown; a getter throws QVRException kErrorName only when asked for a value that is missing,
 * invalid or behind an unreadable file.
 */
#include "foundation/DeploymentSettings.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>

#include "foundation/AppPaths.h"
#include "foundation/CertificateBundle.h"
#include "foundation/HostNames.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/TrustedFile.h"

namespace tavi {

namespace {

// A deployment file is a dozen short lines; anything much larger is not one.
constexpr off_t kMaxFileSize = 64 * 1024;
constexpr char kFileModes[] = "0640 or 0600";
// The system's whole store is a few hundred KiB.
constexpr off_t kMaxCABundleSize = 16 * 1024 * 1024;
constexpr char kCABundleModes[] = "0644 or 0640";
constexpr size_t kMaxRootAdminDigits = 62;  // "r" and the digits form one DNS label
constexpr size_t kManifestHashLength = 40;
constexpr char kConnectToKey[] = "connect_to";
constexpr char kGenericKeyKey[] = "generic_key";
constexpr char kConfigurationKeyKey[] = "configuration_key";

// Only bytes 0x20 to 0x7e pass. Tabs, carriage returns and any non-ASCII byte fail, whether char
// is signed or not.
bool isPrintable(std::string_view text) {
    for (char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

bool isPrintableText(std::string_view text) {
    return !text.empty() && isPrintable(text);
}

bool isDecimalNumber(std::string_view text) {
    // The length limit keeps "r" plus the number within one DNS label; leading zeros are allowed.
    if (text.empty() || text.size() > kMaxRootAdminDigits) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool isGenericKey(std::string_view text) {
    return text.size() == DeploymentSettings::kGenericKeyLength && isPrintable(text);
}

bool isConfigurationKey(std::string_view text) {
    return text.size() == DeploymentSettings::kConfigurationKeyLength && isPrintable(text);
}

bool isLowerHexHash(std::string_view text) {
    if (text.size() != kManifestHashLength) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool isHttpUrl(std::string_view text) {
    const bool scheme = text.starts_with("https://") || text.starts_with("http://");
    return scheme && isPrintable(text) && text.find(' ') == std::string_view::npos &&
           text.size() > std::string_view("https://").size();
}

// local@domain: a local part of printable characters without blanks, "@" or markup, and a DNS
// name; the address is shown to users and goes into mailto links.
bool isEmailAddress(std::string_view text) {
    const size_t at = text.find('@');
    // Only the first "@" splits the address; any later "@" falls into the domain part for
    // isDnsName to judge. An empty local part is refused.
    if (at == 0 || at == std::string_view::npos || !isDnsName(text.substr(at + 1))) return false;
    for (char c : text.substr(0, at)) {
        if (c <= ' ' || c > '~' || c == '@' || c == '<' || c == '>' || c == '"') return false;
    }
    return true;
}

bool isAbsolutePath(std::string_view text) {
    // A lone "/" is refused. Whether the path exists is left to readCABundle.
    return text.size() > 1 && text.front() == '/' && isPrintable(text);
}

// One row of kRules: the key, whether value() throws when it is absent, its validator, and the
// wording that completes "it must be ...".
struct KeyRule {
    const char* key;
    bool required;
    bool (*valid)(std::string_view);
    const char* expected;
};

// The order of these rows sets the order of missing-key messages in problems(). connect_to is
// absent because addLine parses it line by line and allows it to repeat.
const KeyRule kRules[] = {
    {"root_admin_number", true, isDecimalNumber, "decimal digits"},
    {"product_code_name", true, isDnsLabel, "a DNS label"},
    {"domain", true, isDnsName, "a DNS name"},
    {kGenericKeyKey, true, isGenericKey, "56 printable characters"},
    {kConfigurationKeyKey, true, isConfigurationKey, "48 printable characters"},
    {"manifest_hash_start", true, isLowerHexHash, "40 lower-case hexadecimal digits"},
    {"download_base_url", true, isHttpUrl, "an http or https URL"},
    {"error_link_format", true, isPrintableText, "printable text"},
    {"support_email", true, isEmailAddress, "an e-mail address"},
    {"website_url", true, isHttpUrl, "an http or https URL"},
    {"website_name", true, isPrintableText, "printable text"},
    {"registration_url", true, isHttpUrl, "an http or https URL"},
    {"registration_source", true, isDnsLabel, "a word of letters, digits and \"-\""},
    {"ca_bundle", false, isAbsolutePath, "an absolute path"},
};

const KeyRule* ruleForKey(std::string_view key) {
    for (const KeyRule& rule : kRules) {
        if (key == rule.key) return &rule;
    }
    return nullptr;
}

// 1 to 65535 in decimal digits.
bool parsePort(std::string_view text, uint16_t& port) {
    // Five digits at most keeps value within 99999, so it cannot overflow; 0 and 65536 to 99999
    // then fail the range test.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool isAddress(std::string_view text) {
    unsigned char buffer[16];
    // A bracketed value such as "[::1]" is checked as IPv6 without its brackets; any other value
    // must pass as IPv4 or as a DNS name.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        const std::string inner(text.substr(1, text.size() - 2));
        return inet_pton(AF_INET6, inner.c_str(), buffer) == 1;
    }
    const std::string address(text);
    return inet_pton(AF_INET, address.c_str(), buffer) == 1 || isDnsName(text);
}

// HOST:PORT:ADDRESS:PORT2, the address in brackets when it is IPv6.
bool parseConnectTo(std::string_view text, DeploymentSettings::ConnectTo& entry) {
    const size_t first = text.find(':');
    if (first == std::string_view::npos) return false;
    const size_t second = text.find(':', first + 1);
    // Splitting at the first two colons and the last one lets a bracketed IPv6 address keep its
    // own colons. For example, "a.example:443:[::1]:8443" gives host "a.example", port 443,
    // address "[::1]" and addressPort 8443.
    const size_t last = text.rfind(':');
    // A value with only two colons has last equal to second and is refused.
    if (second == std::string_view::npos || last <= second) return false;
    const std::string_view host = text.substr(0, first);
    const std::string_view address = text.substr(second + 1, last - second - 1);
    if (!isDnsName(host) || !isAddress(address)) return false;
    if (!parsePort(text.substr(first + 1, second - first - 1), entry.port)) return false;
    if (!parsePort(text.substr(last + 1), entry.addressPort)) return false;
    // The ports may already be written into entry before a later check fails, but addLine discards
    // a failed entry.
    entry.host = std::string(host);
    entry.address = std::string(address);
    return true;
}

void wipe(std::string& text) {
    // OPENSSL_cleanse overwrites the bytes in a way the compiler cannot remove as a dead store,
    // before the string is cleared.
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace

DeploymentSettings::DeploymentSettings(std::string origin) : origin_(std::move(origin)) {}

DeploymentSettings::~DeploymentSettings() {
    // Only the two key values are overwritten before the map frees them.
    for (const char* key : {kGenericKeyKey, kConfigurationKeyKey}) {
        auto found = values_.find(key);
        if (found != values_.end()) wipe(found->second);
    }
}

std::string DeploymentSettings::filePath() {
    const char* path = getenv(kPathVariable);
    // An empty value of the variable counts as unset; otherwise the default path is placed under
    // the root prefix.
    if (path && *path) return path;
    return rootedPath(kDefaultPath);
}

std::shared_ptr<const DeploymentSettings> DeploymentSettings::current() {
    static std::mutex mutex;
    static std::shared_ptr<const DeploymentSettings> cached;

    // The path is read outside the lock. The cache is replaced when it is empty, when the path
    // differs, or when the current signatures differ from those taken at load time.
    const std::string path = filePath();
    std::lock_guard<std::mutex> lock(mutex);
    if (!cached || path != cached->origin_ || cached->signature_ != cached->signatureNow()) {
        auto settings = std::make_shared<const DeploymentSettings>(load(path));
        // Problems are logged once per reload, not on each call. The refusal is logged as an error
        // and is not repeated as a warning.
        if (!settings->refusal().empty()) QVRLogError("%s", settings->refusal().c_str());
        for (const std::string& problem : settings->problems()) {
            if (problem != settings->refusal()) QVRLogWarning("%s", problem.c_str());
        }
        cached = std::move(settings);
    }
    // Callers keep the instance they were given; a later reload swaps the cache but never changes
    // that instance.
    return cached;
}

DeploymentSettings DeploymentSettings::load(const std::string& path) {
    // Taken before the reads, so that a change while they run is read again next time.
    const std::string fileSignature = TrustedFile::signature(path);
    const TrustedFile file = TrustedFile::read(path, kMaxFileSize, kFileModes);
    // An unreadable file yields settings with no values, whose getters all throw. Its signature is
    // still kept, so current() reloads once the file changes.
    if (!file.problem().empty()) {
        DeploymentSettings unreadable(path);
        unreadable.fileProblem_ = file.problem();
        unreadable.refused_ = file.refused();
        unreadable.signature_ = fileSignature;
        return unreadable;
    }
    DeploymentSettings settings = parse(file.contents(), path);
    // The bundle signature is also taken before the bundle is read. Joining it with the file
    // signature means a change to either forces a reload.
    settings.signature_ = fileSignature + settings.caBundleSignature();
    settings.readCABundle();
    return settings;
}

std::string DeploymentSettings::signatureNow() const {
    const std::string fileSignature = TrustedFile::signature(origin_);
    // Mirrors load, which stores no bundle part for an unreadable file, so an unchanged refused
    // file does not cause a reload on every call.
    return fileProblem_.empty() ? fileSignature + caBundleSignature() : fileSignature;
}

// The bundle named by a file that was read; "" when it names none or names it wrongly.
std::string DeploymentSettings::caBundlePath() const {
    const auto found = values_.find("ca_bundle");
    // Returns "" when the key is absent or failed its rule, so an invalid path is never opened.
    return found == values_.end() || invalid_.contains("ca_bundle") ? "" : found->second;
}

std::string DeploymentSettings::caBundleSignature() const {
    const std::string path = caBundlePath();
    return path.empty() ? "" : " bundle " + TrustedFile::signature(path);
}

void DeploymentSettings::readCABundle() {
    const std::string path = caBundlePath();
    if (path.empty()) return;
    const TrustedFile bundle = TrustedFile::read(path, kMaxCABundleSize, kCABundleModes);
    if (!bundle.problem().empty()) {
        caProblem_ = bundle.problem();
        caRefused_ = bundle.refused();
    } else if (CertificateBundle::count(bundle.contents()) == 0) {
        caProblem_ = "holds no certificate";
    } else {
        caCertificates_ = bundle.contents();
    }
}

DeploymentSettings DeploymentSettings::parse(std::string_view text, const std::string& origin) {
    DeploymentSettings settings(origin);
    size_t number = 1;
    size_t start = 0;
    // Line numbers start at 1 for the messages, and a last line without "\n" still counts. A "\r"
    // stays part of the line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        settings.addLine(text.substr(start, end - start), number++);
        start = end + 1;
    }
    for (const KeyRule& rule : kRules) {
        auto found = settings.values_.find(rule.key);
        // A key already marked invalid, for instance one given twice, keeps that reason instead of
        // being checked again.
        if (found != settings.values_.end() && !settings.invalid_.contains(rule.key) &&
            !rule.valid(found->second)) {
            settings.invalid_[rule.key] = std::string("it must be ") + rule.expected;
        }
    }
    return settings;
}

void DeploymentSettings::addLine(std::string_view line, size_t number) {
    // Blank lines and lines starting with "#" are skipped; a "#" later in a line is part of the
    // value.
    if (line.empty() || line.front() == '#') return;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        // The line is not repeated: it may be a key pasted on a line of its own.
        lineProblems_.push_back("line " + std::to_string(number) + " has no \"=\"");
        return;
    }
    const std::string key(line.substr(0, equals));
    // The split is at the first "=", so a value may itself contain "=". Nothing is trimmed, so "
    // domain" is an unknown key.
    const std::string_view value = line.substr(equals + 1);
    if (key == kConnectToKey) {
        // emplace_back gives parseConnectTo a fresh entry to fill, and a rejected entry is removed
        // again.
        if (!parseConnectTo(value, connectTo_.emplace_back())) {
            connectTo_.pop_back();
            // try_emplace keeps the message of the first bad connect_to line, while good lines
            // before and after it are still kept.
            invalid_.try_emplace(kConnectToKey, "line " + std::to_string(number) +
                                                    " is not HOST:PORT:ADDRESS:PORT2");
        }
    } else if (!ruleForKey(key)) {
        lineProblems_.push_back("line " + std::to_string(number) + " names an unknown setting");
    } else if (!values_.emplace(key, value).second) {
        invalid_[key] = "it is given more than once";
    }
}

const std::string& DeploymentSettings::value(const std::string& key) const {
    static const std::string kNone;
    // An unreadable file makes every getter throw, even for an optional key.
    if (!fileProblem_.empty()) raise("Deployment file " + origin_ + " " + fileProblem_);
    auto refused = invalid_.find(key);
    if (refused != invalid_.end()) {
        raise("Deployment setting \"" + key + "\" in " + origin_ +
              " is invalid: " + refused->second);
    }
    auto found = values_.find(key);
    if (found != values_.end()) return found->second;
    // An absent optional key, or one without a rule, yields the shared empty string instead of an
    // exception.
    const KeyRule* rule = ruleForKey(key);
    if (rule && rule->required)
        raise("Deployment setting \"" + key + "\" is missing from " + origin_);
    return kNone;
}

void DeploymentSettings::raise(const std::string& problem) const {
    throw QVRException(kErrorName, problem);
}

const std::string& DeploymentSettings::rootAdminNumber() const {
    return value("root_admin_number");
}
const std::string& DeploymentSettings::productCodeName() const {
    return value("product_code_name");
}
const std::string& DeploymentSettings::domain() const {
    return value("domain");
}
const std::string& DeploymentSettings::genericKey() const {
    return value(kGenericKeyKey);
}
const std::string& DeploymentSettings::configurationKey() const {
    return value(kConfigurationKeyKey);
}
const std::string& DeploymentSettings::manifestHashStart() const {
    return value("manifest_hash_start");
}
const std::string& DeploymentSettings::downloadBaseUrl() const {
    return value("download_base_url");
}
const std::string& DeploymentSettings::errorLinkFormat() const {
    return value("error_link_format");
}
const std::string& DeploymentSettings::supportEmail() const {
    return value("support_email");
}
const std::string& DeploymentSettings::websiteUrl() const {
    return value("website_url");
}
const std::string& DeploymentSettings::websiteName() const {
    return value("website_name");
}
const std::string& DeploymentSettings::registrationUrl() const {
    return value("registration_url");
}
const std::string& DeploymentSettings::registrationSource() const {
    return value("registration_source");
}
const std::string& DeploymentSettings::caBundle() const {
    return value("ca_bundle");
}

const std::string& DeploymentSettings::caCertificates() const {
    // caBundle() throws first when the file or the ca_bundle value is bad. An absent ca_bundle
    // returns "", meaning no bundle is configured.
    const std::string& path = caBundle();
    if (path.empty()) return path;
    if (!caProblem_.empty()) raise(caBundleProblem());
    // Reached when the bundle was never read, as for settings that come from parse without load.
    if (caCertificates_.empty()) raise("CA bundle " + path + " was not read");
    return caCertificates_;
}

std::string DeploymentSettings::caBundleProblem() const {
    return "CA bundle " + caBundlePath() + " named in deployment file " + origin_ + " " +
           caProblem_;
}

const std::vector<DeploymentSettings::ConnectTo>& DeploymentSettings::connectTo() const {
    // Called only for its checks: it throws when the file is unreadable or a connect_to line was
    // invalid. A missing connect_to gives an empty list.
    value(kConnectToKey);
    return connectTo_;
}

std::string DeploymentSettings::refusal() const {
    // Only failures that TrustedFile marked as refusals are reported here; other problems appear
    // only in problems().
    if (refused_) return "Deployment file " + origin_ + " " + fileProblem_;
    return caRefused_ ? caBundleProblem() : "";
}

std::vector<std::string> DeploymentSettings::problems() const {
    // An unreadable file gives just this one problem, since no key could be checked.
    if (!fileProblem_.empty()) return {"Deployment file " + origin_ + " " + fileProblem_};
    std::vector<std::string> problems;
    for (const std::string& line : lineProblems_) {
        problems.push_back("Deployment file " + origin_ + ": " + line);
    }
    for (const KeyRule& rule : kRules) {
        // A key that is present but invalid is reported once, through invalid_, and not also as
        // missing.
        if (rule.required && !values_.contains(rule.key) && !invalid_.contains(rule.key)) {
            problems.push_back("Deployment setting \"" + std::string(rule.key) +
                               "\" is missing from " + origin_);
        }
    }
    for (const auto& [key, reason] : invalid_) {
        problems.push_back("Deployment setting \"" + key + "\" in " + origin_ +
                           " is invalid: " + reason);
    }
    if (!caProblem_.empty()) problems.push_back(caBundleProblem());
    return problems;
}

}  // namespace tavi
