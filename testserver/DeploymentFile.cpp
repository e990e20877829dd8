/*
 * Produces the deployment file that clients read, keeping its secrets stable across server
 * restarts. takeSecrets() reuses the keys and the manifest hash start from an existing file when
 * they have the expected form, and otherwise generates fresh random ones. write() then serialises
 * every field as "name=value" lines into a sibling ".new" file and renames it over the target, so
 * readers see either the old file or the new one whole.
 */
#include "DeploymentFile.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <stdexcept>

#include "Digest.h"

namespace tavi {

namespace {

constexpr char kGroup[] = "tavi";

std::string randomText(size_t length) {
    // The alphabet has 62 symbols; `sizeof alphabet - 1` leaves out the terminating NUL.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string bytes(length, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), length) != 1) {
        throw std::runtime_error("no random bytes");
    }
    std::string text;
    for (unsigned char b : bytes) text.push_back(alphabet[b % (sizeof alphabet - 1)]);
    return text;
}

std::string randomHex(size_t length) {
    // Here, `length` counts hex digits: 40 digits come from 20 random bytes.
    std::string bytes(length / 2, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    return hexOf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The installed form, root:tavi 0640, so that the desktop users in group tavi can read it; the
// owner stays whoever runs the server (root for the service's tests). Without the group (or
// the right to give the file to it) the file stays 0600.
void shareWithGroup(int fd) {
    const group* tavi = getgrnam(kGroup);
    if (tavi && fchown(fd, static_cast<uid_t>(-1), tavi->gr_gid) == 0) fchmod(fd, 0640);
}

}  // namespace

void DeploymentFile::takeSecrets(const std::filesystem::path& path) {
    std::map<std::string, std::string> old;
    std::ifstream in(path);
    std::string line;
    // A missing or unreadable file yields no lines, so every secret is generated fresh. When a
    // name repeats, its last line wins.
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) old[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Old keys are kept only at their generated lengths of 56 and 48 characters. Any other value,
    // including an empty one, is replaced.
    genericKey = old["generic_key"].size() == 56 ? old["generic_key"] : randomText(56);
    configurationKey =
        old["configuration_key"].size() == 48 ? old["configuration_key"] : randomText(48);
    // A hash start set before this call wins over the file's. An old one is kept only as 40
    // lowercase hex digits.
    if (manifestHashStart.empty()) {
        manifestHashStart =
            isLowerHex(old["manifest_hash_start"], 40) ? old["manifest_hash_start"] : randomHex(40);
    }
}

void DeploymentFile::write(const std::filesystem::path& path) const {
    std::string text =
        "root_admin_number=" + rootAdminNumber + "\nproduct_code_name=" + productCodeName +
        "\ndomain=" + domain + "\ngeneric_key=" + genericKey +
        "\nconfiguration_key=" + configurationKey + "\nmanifest_hash_start=" + manifestHashStart +
        "\ndownload_base_url=" + downloadBaseUrl + "\nerror_link_format=" + errorLinkFormat +
        "\nsupport_email=" + supportEmail + "\nwebsite_url=" + websiteUrl +
        "\nwebsite_name=" + websiteName + "\nregistration_url=" + registrationUrl +
        "\nregistration_source=" + registrationSource + "\nca_bundle=" + caBundle.string() + "\n";
    // Each forwarding rule becomes its own "connect_to" line.
    for (const auto& entry : connectTo) text += "connect_to=" + entry + "\n";
    auto temporary = path.string() + ".new";
    // The file is created as 0600 before any secret is written into it.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (ok) shareWithGroup(fd);
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + temporary);
    // The rename is reached only after a full write, so an unfinished write never replaces the
    // file at `path`.
    std::filesystem::rename(temporary, path);
}

}  // namespace tavi
