// The update download against scripted loopback HTTPS peers that play the download server.
#include "transfer/UpdateDownloader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "Digest.h"
#include "support/TestFiles.h"
#include "testserver/TestServerProcess.h"
#include "transfer/LoopbackSocket.h"
#include "transfer/ScriptedHttpsServer.h"
#include "transfer/Sha256.h"

namespace tavi {
namespace {

using test::httpResponse;
using test::ScriptedHttpsServer;
using testing::kClientHost;
using testing::TestServerProcess;

// The body every scripted peer serves; each download is checked against its SHA-256, so a peer
// serving anything else fails the digest.
const std::string kBody = "package bytes";
// Port 443 of kClientHost is routed to the scripted peer by the fixture's downloader(), so this
// URL always reaches the loopback server.
const std::string kURL = std::string("https://") + kClientHost + "/updates/p.deb";

// A plain-HTTP peer on loopback that would serve the file to whoever asks, and counts who
// does: a redirect to http must never reach it.
class PlainHttpPeer {
  public:
    // The listener is made before the thread starts, so serve() sees a valid descriptor; if
    // listening fails, listener_ stays negative and serve() returns at once.
    explicit PlainHttpPeer(std::string response) : response_(std::move(response)) {
        listener_ = test::listenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }
    // Setting stopping_ ends the loop within one short accept wait, so join() does not hang; the
    // listener is closed only after the thread has stopped using it.
    ~PlainHttpPeer() {
        stopping_ = true;
        thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    PlainHttpPeer(const PlainHttpPeer&) = delete;
    PlainHttpPeer& operator=(const PlainHttpPeer&) = delete;

    uint16_t port() const { return port_; }
    int requests() const { return requests_; }

  private:
    // Each accepted connection is read up to its HTTP head and counted before the answer, so even
    // a client that drops the reply shows up in requests().
    void serve() {
        while (!stopping_ && listener_ >= 0) {
            int fd = test::acceptWithin(listener_, 50);
            if (fd < 0) continue;
            if (!test::readHttpHead(fd).empty()) {
                ++requests_;
                // A client that hung up needs no answer.
                [[maybe_unused]] ssize_t sent = write(fd, response_.data(), response_.size());
            }
            close(fd);
        }
    }

    // Served unchanged to every request.
    std::string response_;
    uint16_t port_ = 0;
    int listener_ = -1;
    // Atomic because the destructor sets it on the test thread while serve() reads it on its own
    // thread.
    std::atomic<bool> stopping_{false};
    // Incremented by serve() and read by requests() from the test thread.
    std::atomic<int> requests_{0};
    std::thread thread_;
};

class UpdateDownloaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears proxies from the environment so the transport connects straight to the loopback
        // peers.
        for (const char* name : {"https_proxy", "HTTPS_PROXY"}) unsetenv(name);
    }

    // A peer with the test server's certificate that answers each connection by the script.
    ScriptedHttpsServer peer(std::vector<std::optional<std::string>> script) const {
        // The test server's certificate for kClientHost, which the CA passed to the downloader
        // verifies.
        auto certs = certificates.store() / "certs";
        return ScriptedHttpsServer(certs / "server.pem", certs / "server-key.pem",
                                   std::move(script));
    }
    // The host's https port leads to the scripted server, its http port to `plain`.
    UpdateDownloader downloader(const ScriptedHttpsServer& server,
                                uint64_t maxBytes = UpdateDownloader::kDefaultMaxBytes) const {
        // The CA is the test server's, so only peers holding its certificate are accepted.
        HttpsTransport transport;
        transport.setCACertificates(readFile(certificates.caPath()));
        // Both ports of kClientHost lead to loopback: an https redirect stays on the scripted
        // server, an http one would land on `plain` and be counted.
        transport.setConnectTo(
            {std::string(kClientHost) + ":443:127.0.0.1:" + std::to_string(server.port()),
             std::string(kClientHost) + ":80:127.0.0.1:" + std::to_string(plain.port())});
        return UpdateDownloader(transport, maxBytes);
    }
    bool folderIsEmpty() const { return std::filesystem::is_empty(folder.path()); }

    TestServerProcess certificates;  // only its CA and certificate are used
    // Serves the same good body with 200, so a followed http redirect would pass the digest check;
    // only plain.requests() reveals it.
    PlainHttpPeer plain{httpResponse("200 OK", "", kBody)};
    TemporaryFolder folder;          // made by mkdtemp: 0700, ours
    std::string path = folder / "update.deb";
};

// Five redirects are followed and a sixth is refused; any redirect leaving https is refused as
// well.
TEST_F(UpdateDownloaderTest, RedirectsAreFollowedOverHttpsOnlyAndNotTooOften) {
    const std::string ok = httpResponse("200 OK", "", kBody);
    auto to = [](const std::string& location) {
        return httpResponse("302 Found", "Location: " + location + "\r\n");
    };
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> script;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"direct", {ok}, true},
        {"two hops", {to("/a"), to(std::string("https://") + kClientHost + "/b"), ok}, true},
        {"five hops", {to("/1"), to("/2"), to("/3"), to("/4"), to("/5"), ok}, true},
        {"six hops", {to("/1"), to("/2"), to("/3"), to("/4"), to("/5"), to("/6"), ok}, false},
        {"to http", {to(std::string("http://") + kClientHost + "/p.deb"), ok}, false},
        {"to a file", {to("file:///etc/passwd"), ok}, false},
        {"not found", {httpResponse("404 Not Found", "", "no such file")}, false},
        {"cut short", {std::nullopt}, false},
    };
    for (const Case& c : cases) {
        // A fresh server per case, so each script starts from its first answer.
        auto server = peer(c.script);
        // The digest always matches kBody, so success depends only on how the transfer went.
        EXPECT_EQ(downloader(server).downloadToPath(kURL, sha256Hex(kBody), path), c.stored)
            << c.name;
        if (c.stored) {
            EXPECT_EQ(readFile(path), kBody) << c.name;
            // Removed so the emptiness check below holds for the next case too.
            std::filesystem::remove(path);
        }
        // A failed download leaves no partial or temporary file behind.
        EXPECT_TRUE(folderIsEmpty()) << c.name;
    }
    EXPECT_EQ(plain.requests(), 0) << "a redirect was followed to plain http";
}

// Covers http and ftp URLs, an empty digest and a 40-digit SHA-1 digest: none of them can name a
// verified SHA-256 file.
TEST_F(UpdateDownloaderTest, RefusesBeforeFetchingWhatCannotBeTheAnnouncedFile) {
    auto server = peer({httpResponse("200 OK", "", kBody)});
    struct Case {
        std::string url;
        std::string digest;
    };
    const Case cases[] = {
        {std::string("http://") + kClientHost + "/updates/p.deb", sha256Hex(kBody)},
        {std::string("ftp://") + kClientHost + "/updates/p.deb", sha256Hex(kBody)},
        {kURL, ""},
        {kURL, sha1Hex(kBody)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(downloader(server).downloadToPath(c.url, c.digest, path)) << c.url;
    }
    // Refusal comes before any connection is made.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(folderIsEmpty());
}

TEST_F(UpdateDownloaderTest, AFileLargerThanTheCapIsNotKept) {
    // 100000 bytes, so the cap cases differ by a single byte.
    const std::string big(100000, 'x');
    struct Case {
        std::string headers;
        uint64_t cap;
        bool stored;
    };
    // Without a length announced the cap is enforced while the bytes arrive.
    const Case cases[] = {
        {"", big.size(), true},
        {"", big.size() - 1, false},
        {"Transfer-Encoding: chunked\r\n", big.size() - 1, false},
    };
    for (const Case& c : cases) {
        // 186a0 is 100000 in hex: the chunked case sends the whole body as one chunk with no
        // Content-Length, so the cap must be checked while the bytes arrive.
        std::string response = c.headers.empty()
                                   ? httpResponse("200 OK", "", big)
                                   : "HTTP/1.1 200 OK\r\n" + c.headers +
                                         "Connection: close\r\n\r\n186a0\r\n" + big + "\r\n0\r\n\r\n";
        auto server = peer({response});
        // Case one has cap == size and is kept; cases two and three have a cap one byte short and
        // are refused.
        EXPECT_EQ(downloader(server, c.cap).downloadToPath(kURL, sha256Hex(big), path), c.stored)
            << c.cap << c.headers;
        if (c.stored) std::filesystem::remove(path);
        EXPECT_TRUE(folderIsEmpty()) << c.cap << c.headers;
    }
}

// A folder readable by others (0755) and a symlink to a private folder are both refused as
// destinations.
TEST_F(UpdateDownloaderTest, WritesOnlyIntoAFolderClosedToEveryoneElse) {
    auto server = peer({httpResponse("200 OK", "", kBody)});
    const std::string open = folder / "open";
    std::filesystem::create_directory(open);
    chmod(open.c_str(), 0755);
    const std::string link = folder / "link";
    std::filesystem::create_directory_symlink(folder.path(), link);
    for (const std::string& where : {open, link}) {
        EXPECT_FALSE(downloader(server).downloadToPath(kURL, sha256Hex(kBody), where + "/u.deb"))
            << where;
    }
    // Both refusals happen before any request is sent.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(folder / "update.deb"));

    // A file already at the path is replaced whole.
    writeFile(path, "an older, longer download");
    // The old file is longer than kBody, so leftover bytes would show if the file were only
    // overwritten in place.
    EXPECT_TRUE(downloader(server).downloadToPath(kURL, sha256Hex(kBody), path));
    EXPECT_EQ(readFile(path), kBody);
    // The stored file is readable and writable by its owner only.
    EXPECT_EQ(modeOf(path), 0600u);
    auto request = server.requests().at(0);
    // The download request asks caches not to answer it and carries no credentials.
    EXPECT_NE(request.find("Cache-Control: no-cache\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
}

TEST(Sha256Test, DigestsAndTheAnnouncedForm) {
    // Fed in two pieces, the digest must equal the well-known digest of "abc" computed in one.
    Sha256 digest;
    digest.update("a", 1);
    digest.update("bc", 2);
    EXPECT_EQ(digest.hexDigest(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    TemporaryFolder folder;
    writeFile(folder / "file", "abc");
    std::filesystem::create_symlink(folder / "file", folder / "link");
    EXPECT_EQ(Sha256::hexDigestOfFile(folder / "file"), sha256Hex("abc"));
    // The file behind the link is regular, so the refusal comes from the link itself.
    EXPECT_EQ(Sha256::hexDigestOfFile(folder / "link"), std::nullopt) << "links are not followed";
    EXPECT_EQ(Sha256::hexDigestOfFile(folder.path()), std::nullopt);
    EXPECT_EQ(Sha256::hexDigestOfFile(folder / "missing"), std::nullopt);

    const std::string lower = sha256Hex("abc");
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    // Upper-case digits are lowered; 63 or 65 digits, a non-hex character, a leading space or an
    // empty text all yield nullopt.
    const std::pair<std::string, std::optional<std::string>> forms[] = {
        {lower, lower},
        {upper, lower},
        {lower.substr(1), std::nullopt},
        {lower + "0", std::nullopt},
        {lower.substr(1) + "g", std::nullopt},
        {" " + lower.substr(1), std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, normalized] : forms) {
        EXPECT_EQ(Sha256::normalizedHexDigest(text), normalized) << text;
    }
}

}  // namespace
}  // namespace tavi
