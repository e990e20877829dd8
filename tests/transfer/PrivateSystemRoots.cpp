#include "transfer/PrivateSystemRoots.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "support/TestFiles.h"

namespace tavi::test {

namespace {

namespace fs = std::filesystem;

// Where the two libraries look for the system's roots when told nothing else.
struct DefaultPlaces {
    std::set<fs::path> files;
    std::set<fs::path> folders;  // looked into by subject hash
};

std::string curlDefault(CURLINFO what) {
    CURL* curl = curl_easy_init();
    char* value = nullptr;
    if (curl) curl_easy_getinfo(curl, what, &value);
    std::string result = value ? value : "";
    curl_easy_cleanup(curl);
    return result;
}

DefaultPlaces defaultPlaces() {
    DefaultPlaces places;
    // With links followed: the tmpfs must cover the folder the files are in at last.
    auto add = [](std::set<fs::path>& into, const std::string& path) {
        if (!path.empty()) into.insert(fs::weakly_canonical(path));
    };
    add(places.files, X509_get_default_cert_file());
    add(places.folders, X509_get_default_cert_dir());
    add(places.files, curlDefault(CURLINFO_CAINFO));
    add(places.folders, curlDefault(CURLINFO_CAPATH));
    return places;
}

// The name a hashed folder holds the CA by; "" when the PEM holds no certificate.
std::string hashedName(const std::string& pem) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* ca = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(in);
    if (!ca) return "";
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca));
    X509_free(ca);
    return name;
}

}  // namespace

std::optional<int> PrivateSystemRoots::run(const std::string& caPem,
                                           const std::function<int()>& check) {
    const pid_t child = fork();
    if (child == 0) _exit(runInChild(caPem, check));
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

int PrivateSystemRoots::runInChild(const std::string& caPem, const std::function<int()>& check) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return kNoNamespace;
    }
    try {
        return putInPlace(caPem) ? check() : kCannotCheck;
    } catch (...) {
        return kCannotCheck;
    }
}

bool PrivateSystemRoots::putInPlace(const std::string& caPem) {
    unsetenv(X509_get_default_cert_file_env());
    unsetenv(X509_get_default_cert_dir_env());
    const std::string hashed = hashedName(caPem);
    const DefaultPlaces places = defaultPlaces();
    if (hashed.empty() || places.files.empty() || places.folders.empty()) return false;
    std::set<fs::path> covered = places.folders;
    for (const auto& file : places.files) covered.insert(file.parent_path());
    // A folder inside another one covered before is hidden by its tmpfs and refused here.
    for (const auto& folder : covered) {
        if (!fs::is_directory(folder) ||
            mount("tavi-test", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
            return false;
        }
    }
    for (const auto& file : places.files) writeFile(file, caPem);
    for (const auto& folder : places.folders) writeFile(folder / hashed, caPem);
    return true;
}

}  // namespace tavi::test
