/*
 * Downloads an announced update into a new file beside its target. downloadToPath() checks the
 * digest text, the https scheme and the folder, then creates the partial file with mkostemp.
 * fetch() runs one libcurl GET whose write callback, Transfer::receive, enforces the size cap,
 * writes to disk and feeds the SHA-256, all through the shared Transfer. The partial file is
 * renamed over path only after the digest matches and fsync and close succeed; on any failure it
 * is unlinked.
 */
#include "transfer/UpdateDownloader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/QVRLog.h"
#include "transfer/Sha256.h"

namespace tavi {

namespace {

struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Loops over short writes and retries EINTR. A write returning zero or less fails, leaving errno
// for the caller.
bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// For example, "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Only this process's user may have put anything into the folder, or may swap the file
// between the download and its use.
bool isPrivateFolder(const std::string& folder) {
    struct stat info {};
    // lstat refuses a symbolic link to a folder. A mode ANDed with 077 equal to zero grants
    // nothing to group or others.
    return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

// A new, empty file beside `path` that nobody else can have opened.
int createPartialFile(const std::string& path, std::string& partialPath) {
    // mkostemp replaces XXXXXX with unique characters and creates the file exclusively with mode
    // 0600. It needs a writable, NUL-terminated name, hence the vector.
    std::string pattern = path + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) partialPath = name.data();
    return fd;
}

}  // namespace

// What one download writes to: the partial file, its digest and the bytes so far.
struct UpdateDownloader::Transfer {
    int fd = -1;
    Sha256 digest;
    uint64_t bytes = 0;
    uint64_t maxBytes = 0;
    bool tooLarge = false;
    int writeError = 0;

    // This is the libcurl write callback. Returning anything but length makes libcurl abort, and
    // the flags tell fetch() why. bytes never passes maxBytes, so maxBytes - bytes cannot wrap.
    // For example, with a cap of 100, 90 bytes stored and a 20-byte chunk arriving: 20 > 10, so
    // tooLarge is set.
    static size_t receive(char* data, size_t size, size_t count, void* target) {
        auto& transfer = *static_cast<Transfer*>(target);
        size_t length = size * count;
        if (length > transfer.maxBytes - transfer.bytes) {
            transfer.tooLarge = true;
            return 0;
        }
        if (!writeAll(transfer.fd, data, length)) {
            // errno may still be 0 after a zero-byte write, so EIO keeps writeError non-zero.
            transfer.writeError = errno == 0 ? EIO : errno;
            return 0;
        }
        transfer.digest.update(data, length);
        transfer.bytes += length;
        return length;
    }
};

UpdateDownloader::UpdateDownloader(HttpsTransport transport, uint64_t maxBytes)
    : transport_(std::move(transport)), maxBytes_(maxBytes) {}

bool UpdateDownloader::downloadToPath(const std::string& url, const std::string& announcedSha256,
                                      const std::string& path) const {
    // expected is lower-case, like hexDigest()'s output, so an announcement in either case
    // compares equal.
    auto expected = Sha256::normalizedHexDigest(announcedSha256);
    if (!expected) {
        QVRLog("Update refused: the announced digest is not a SHA-256 in hexadecimal");
        return false;
    }
    if (strncasecmp(url.c_str(), "https://", 8) != 0) {
        QVRLog("Update refused: %s is not an https address", url.c_str());
        return false;
    }
    std::string folder = folderOf(path);
    if (!isPrivateFolder(folder)) {
        QVRLog("Update refused: %s is not a private folder of this user",
               QVRLogName(folder).c_str());
        return false;
    }
    std::string partialPath;
    Transfer transfer;
    transfer.maxBytes = maxBytes_;
    transfer.fd = createPartialFile(path, partialPath);
    if (transfer.fd < 0) {
        QVRLog("Could not create a file in %s for the update", QVRLogName(folder).c_str());
        return false;
    }
    bool stored = fetch(url, transfer);
    if (stored) {
        // hexDigest() spends the Sha256, so it is called only once, after a successful fetch.
        auto digest = transfer.digest.hexDigest();
        stored = digest == *expected;
        if (!stored) QVRLog("Update refused: its SHA-256 %s is not the announced one", digest.c_str());
    }
    // fsync runs only while stored holds. close is on the left of &&, so it always runs and the
    // descriptor is closed on every path. rename runs only when everything before succeeded.
    stored = stored && fsync(transfer.fd) == 0;
    stored = ::close(transfer.fd) == 0 && stored;
    // The partial file lies in the same folder, so rename replaces path in one step.
    stored = stored && ::rename(partialPath.c_str(), path.c_str()) == 0;
    if (!stored) {
        ::unlink(partialPath.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. Its failure does not change the result,
    // because the file is already in place.
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        fsync(folderFd);
        ::close(folderFd);
    }
    QVRLog("Downloaded update: %llu bytes", static_cast<unsigned long long>(transfer.bytes));
    return true;
}

bool UpdateDownloader::fetch(const std::string& url, Transfer& transfer) const {
    // Each download opens its own handle from transport_ and sends no-cache headers, so no cache
    // answers for the server.
    auto handle = transport_.open(url);
    std::unique_ptr<curl_slist, CurlListDeleter> headers(
        curl_slist_append(nullptr, "Cache-Control: no-cache"));
    if (headers) headers.reset(curl_slist_append(headers.release(), "Pragma: no-cache"));
    if (!handle || !headers) {
        QVRLog("Could not set up the update download");
        return false;
    }
    CURL* c = handle->get();
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // A fresh connection is used rather than a pooled one.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // libcurl refuses early when the announced Content-Length exceeds the cap; receive() enforces
    // the cap when no length is announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.maxBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    CURLcode result = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // The size check comes first because a cap abort in receive() also shows up as a curl failure
    // result.
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        QVRLog("Update refused: larger than %llu bytes",
               static_cast<unsigned long long>(transfer.maxBytes));
        return false;
    }
    if (transfer.writeError != 0) {
        QVRLog("Could not write the update: %s", strerror(transfer.writeError));
        return false;
    }
    // FAILONERROR turns statuses of 400 and above into errors; this check also refuses any other
    // final status that is not 200.
    if (result != CURLE_OK || status != 200) {
        QVRLog("Could not download the update from %s: %s (HTTP status %ld)", url.c_str(),
               handle->errorText(result).c_str(), status);
        return false;
    }
    return true;
}

}  // namespace tavi
