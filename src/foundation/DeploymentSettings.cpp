#include "foundation/DeploymentSettings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/AppPaths.h"
#include "foundation/HostNames.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"

namespace tavi {

namespace {

// A deployment file is a dozen short lines; anything much larger is not one.
constexpr off_t kMaxFileSize = 64 * 1024;
constexpr size_t kMaxRootAdminDigits = 62;  // "r" and the digits form one DNS label
constexpr size_t kManifestHashLength = 40;
constexpr char kConnectToKey[] = "connect_to";
constexpr char kGenericKeyKey[] = "generic_key";
constexpr char kConfigurationKeyKey[] = "configuration_key";
constexpr std::string_view kRefused = "is refused:";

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
    if (at == 0 || at == std::string_view::npos || !isDnsName(text.substr(at + 1))) return false;
    for (char c : text.substr(0, at)) {
        if (c <= ' ' || c > '~' || c == '@' || c == '<' || c == '>' || c == '"') return false;
    }
    return true;
}

bool isAbsolutePath(std::string_view text) {
    return text.size() > 1 && text.front() == '/' && isPrintable(text);
}

struct KeyRule {
    const char* key;
    bool required;
    bool (*valid)(std::string_view);
    const char* expected;
};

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
    const size_t last = text.rfind(':');
    if (second == std::string_view::npos || last <= second) return false;
    const std::string_view host = text.substr(0, first);
    const std::string_view address = text.substr(second + 1, last - second - 1);
    if (!isDnsName(host) || !isAddress(address)) return false;
    if (!parsePort(text.substr(first + 1, second - first - 1), entry.port)) return false;
    if (!parsePort(text.substr(last + 1), entry.addressPort)) return false;
    entry.host = std::string(host);
    entry.address = std::string(address);
    return true;
}

void wipe(std::string& text) {
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// The folders from "/" down to the file, and the file's own name. A relative path is taken from
// the working folder; ".." is resolved in the text, which is safe because only the names
// answered here are opened and checked.
bool splitPath(const std::string& path, std::vector<std::string>& names) {
    std::string absolute = path;
    if (absolute.empty() || absolute.front() != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (!cwd) return false;
        absolute = std::string(cwd) + "/" + absolute;
        free(cwd);
    }
    size_t start = 0;
    while (start < absolute.size()) {
        size_t end = absolute.find('/', start);
        if (end == std::string::npos) end = absolute.size();
        const std::string name = absolute.substr(start, end - start);
        if (name == "..") {
            if (!names.empty()) names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        start = end + 1;
    }
    return !names.empty();
}

// Only root may own what the service trusts; a program run by another user may also trust
// its own files, as they can harm nobody but that user.
bool trustedOwner(uid_t owner) {
    return owner == 0 || owner == geteuid();
}

// Why the folder `name` may let someone else change what lies below it; "" when it may not.
// A folder others may write is accepted only with the sticky bit (as /tmp has it): there only
// an entry's owner and the folder's owner may rename or remove it, and the next entry must be
// a trusted owner's too.
std::string folderProblem(const struct stat& info, const std::string& name) {
    if (!S_ISDIR(info.st_mode)) return "cannot be read (" + name + " is not a folder)";
    if (!trustedOwner(info.st_uid)) {
        return "is refused: the folder " + name + " above it is owned by user " +
               std::to_string(info.st_uid) + ", not by root";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX)) {
        return "is refused: the folder " + name + " above it is writable by group or others";
    }
    return "";
}

// Why the file itself may be changed by someone else; "" when it may not.
std::string fileOwnerProblem(const struct stat& info) {
    if (!trustedOwner(info.st_uid)) {
        return "is refused: it is owned by user " + std::to_string(info.st_uid) + ", not by root";
    }
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        return "is refused: it is writable by group or others (it must be 0640 or 0600)";
    }
    return "";
}

// Opens the file for reading by walking from "/" one name at a time without following any
// link, checking each folder on the way; -1 with `problem` set when it cannot be trusted or
// read. O_NONBLOCK: a FIFO planted at the path must not hang the reader.
int openTrusted(const std::string& path, std::string& problem) {
    std::vector<std::string> names;
    if (!splitPath(path, names)) {
        problem = "cannot be read (it names no file)";
        return -1;
    }
    int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string walked;
    for (size_t i = 0; folder >= 0 && i < names.size(); ++i) {
        struct stat info {};
        if (fstat(folder, &info) != 0) {
            problem = std::string("cannot be read (") + strerror(errno) + ")";
        } else {
            problem = folderProblem(info, walked.empty() ? "/" : walked);
        }
        walked += "/" + names[i];
        const bool last = i + 1 == names.size();
        const int flags = last ? O_RDONLY | O_NOCTTY | O_NONBLOCK : O_PATH;
        const int next = problem.empty()
                             ? ::openat(folder, names[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC)
                             : -1;
        const int openError = errno;
        ::close(folder);
        folder = next;
        if (!problem.empty()) return -1;
        if (next >= 0 && !last && fstat(next, &info) == 0 && S_ISLNK(info.st_mode)) {
            problem = "is refused: it is reached through the symbolic link " + walked;
        } else if (next < 0 && openError == ELOOP) {
            problem = "is refused: it is a symbolic link";
        } else if (next < 0) {
            problem = std::string("cannot be read (") + strerror(openError) + ")";
        }
        if (!problem.empty()) {
            if (next >= 0) ::close(next);
            return -1;
        }
    }
    if (folder < 0 && problem.empty()) problem = "cannot be read (the root folder)";
    return folder;
}

// Identifies one version of the file and of the folders above it, so that a change to either
// is read again.
std::string fileSignature(const std::string& path) {
    std::vector<std::string> names;
    if (!splitPath(path, names)) return "no file";
    std::string walked;
    std::string signature;
    for (const std::string& name : names) {
        walked += "/" + name;
        struct stat info {};
        if (lstat(walked.c_str(), &info) != 0) {
            return signature + "missing " + std::to_string(errno);
        }
        signature += std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
                     std::to_string(info.st_ctim.tv_sec) + "." +
                     std::to_string(info.st_ctim.tv_nsec) + ":" +
                     std::to_string(info.st_mtim.tv_sec) + "." +
                     std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_size) +
                     ":" + std::to_string(info.st_mode) + ":" + std::to_string(info.st_uid) + "/";
    }
    return signature;
}

}  // namespace

DeploymentSettings::DeploymentSettings(std::string origin) : origin_(std::move(origin)) {}

DeploymentSettings::~DeploymentSettings() {
    for (const char* key : {kGenericKeyKey, kConfigurationKeyKey}) {
        auto found = values_.find(key);
        if (found != values_.end()) wipe(found->second);
    }
}

std::string DeploymentSettings::filePath() {
    const char* path = getenv(kPathVariable);
    if (path && *path) return path;
    return rootedPath(kDefaultPath);
}

std::shared_ptr<const DeploymentSettings> DeploymentSettings::current() {
    static std::mutex mutex;
    static std::string cachedPath;
    static std::string cachedSignature;
    static std::shared_ptr<const DeploymentSettings> cached;

    const std::string path = filePath();
    const std::string signature = fileSignature(path);
    std::lock_guard<std::mutex> lock(mutex);
    if (!cached || path != cachedPath || signature != cachedSignature) {
        auto settings = std::make_shared<const DeploymentSettings>(load(path));
        if (!settings->refusal().empty()) QVRLogError("%s", settings->refusal().c_str());
        for (const std::string& problem : settings->problems()) {
            if (problem != settings->refusal()) QVRLogWarning("%s", problem.c_str());
        }
        cached = std::move(settings);
        cachedPath = path;
        cachedSignature = signature;
    }
    return cached;
}

DeploymentSettings DeploymentSettings::load(const std::string& path) {
    DeploymentSettings unreadable(path);
    const int fd = openTrusted(path, unreadable.fileProblem_);
    if (fd < 0) {
        unreadable.refused_ = unreadable.fileProblem_.starts_with(kRefused);
        return unreadable;
    }
    struct stat info {};
    std::string text;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        unreadable.fileProblem_ = "is not a regular file";
    } else if (!fileOwnerProblem(info).empty()) {
        unreadable.fileProblem_ = fileOwnerProblem(info);
        unreadable.refused_ = true;
    } else if (info.st_size > kMaxFileSize) {
        unreadable.fileProblem_ = "is too large";
    } else {
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, got);
        if (got < 0)
            unreadable.fileProblem_ = std::string("cannot be read (") + strerror(errno) + ")";
        OPENSSL_cleanse(buffer, sizeof buffer);
    }
    ::close(fd);
    if (!unreadable.fileProblem_.empty()) {
        wipe(text);
        return unreadable;
    }
    DeploymentSettings settings = parse(text, path);
    wipe(text);
    return settings;
}

DeploymentSettings DeploymentSettings::parse(std::string_view text, const std::string& origin) {
    DeploymentSettings settings(origin);
    size_t number = 1;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        settings.addLine(text.substr(start, end - start), number++);
        start = end + 1;
    }
    for (const KeyRule& rule : kRules) {
        auto found = settings.values_.find(rule.key);
        if (found != settings.values_.end() && !settings.invalid_.contains(rule.key) &&
            !rule.valid(found->second)) {
            settings.invalid_[rule.key] = std::string("it must be ") + rule.expected;
        }
    }
    return settings;
}

void DeploymentSettings::addLine(std::string_view line, size_t number) {
    if (line.empty() || line.front() == '#') return;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        // The line is not repeated: it may be a key pasted on a line of its own.
        lineProblems_.push_back("line " + std::to_string(number) + " has no \"=\"");
        return;
    }
    const std::string key(line.substr(0, equals));
    const std::string_view value = line.substr(equals + 1);
    if (key == kConnectToKey) {
        if (!parseConnectTo(value, connectTo_.emplace_back())) {
            connectTo_.pop_back();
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
    if (!fileProblem_.empty()) raise("Deployment file " + origin_ + " " + fileProblem_);
    auto refused = invalid_.find(key);
    if (refused != invalid_.end()) {
        raise("Deployment setting \"" + key + "\" in " + origin_ +
              " is invalid: " + refused->second);
    }
    auto found = values_.find(key);
    if (found != values_.end()) return found->second;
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

const std::vector<DeploymentSettings::ConnectTo>& DeploymentSettings::connectTo() const {
    value(kConnectToKey);
    return connectTo_;
}

std::string DeploymentSettings::refusal() const {
    return refused_ ? "Deployment file " + origin_ + " " + fileProblem_ : "";
}

std::vector<std::string> DeploymentSettings::problems() const {
    if (!fileProblem_.empty()) return {"Deployment file " + origin_ + " " + fileProblem_};
    std::vector<std::string> problems;
    for (const std::string& line : lineProblems_) {
        problems.push_back("Deployment file " + origin_ + ": " + line);
    }
    for (const KeyRule& rule : kRules) {
        if (rule.required && !values_.contains(rule.key) && !invalid_.contains(rule.key)) {
            problems.push_back("Deployment setting \"" + std::string(rule.key) +
                               "\" is missing from " + origin_);
        }
    }
    for (const auto& [key, reason] : invalid_) {
        problems.push_back("Deployment setting \"" + key + "\" in " + origin_ +
                           " is invalid: " + reason);
    }
    return problems;
}

}  // namespace tavi
