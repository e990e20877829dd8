#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "CertificateAuthority.h"
#include "support/TestFiles.h"
#include "transfer/HttpsTransport.h"
#include "transfer/PrivateSystemRoots.h"
#include "transfer/ScriptedHttpsServer.h"
#include "transfer/TlsSocket.h"

namespace tavi::test {
namespace {

constexpr char kHost[] = "storage.tavi.test";
constexpr int kTimeoutMs = 30000;  // only a broken connection waits this long

// What a connection made of a server, as the child's exit status.
enum Verdict : int { kAccepted, kRefused, kFailedOtherwise };

std::string verdictText(std::optional<int> status) {
    if (!status) return "no exit";
    switch (*status) {
        case kAccepted:
            return "accepted";
        case kRefused:
            return "refused";
        case kFailedOtherwise:
            return "failed otherwise";
        case PrivateSystemRoots::kCannotCheck:
            return "not checked";
        default:
            return "exit status " + std::to_string(*status);
    }
}

// The storage connection.
int storageVerdict(uint16_t port, const std::string& bundle) {
    TlsSocket socket;
    switch (socket.connect("127.0.0.1", port, kHost, bundle, kTimeoutMs, [] { return false; })) {
        case TlsSocket::ConnectResult::Connected:
            return kAccepted;
        case TlsSocket::ConnectResult::Rejected:
            return kRefused;
        default:
            return kFailedOtherwise;
    }
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The HTTPS requests (the account service, updates).
int httpsVerdict(uint16_t port, const std::string& bundle) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) unsetenv(name);
    HttpsTransport transport;
    transport.setCACertificates(bundle);
    transport.setConnectTo({std::string(kHost) + ":443:127.0.0.1:" + std::to_string(port)});
    auto handle = transport.open(std::string("https://") + kHost + "/");
    if (!handle) return kFailedOtherwise;
    curl_easy_setopt(handle->get(), CURLOPT_WRITEFUNCTION, discard);
    switch (curl_easy_perform(handle->get())) {
        case CURLE_OK:
            return kAccepted;
        case CURLE_PEER_FAILED_VERIFICATION:
            return kRefused;
        default:
            return kFailedOtherwise;
    }
}

// A deployment's CA bundle takes the place of the system's roots and never joins them: a server
// whose CA the system trusts but the bundle does not is refused, by the storage connection and
// by the HTTPS requests alike. Each check runs in a child whose system roots are the server's CA
// alone, so a connection that trusted them beside the bundle would accept the server.
TEST(TrustedRootsTest, TheDeploymentsBundleReplacesTheSystemsRoots) {
    if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    TemporaryFolder folder;
    const CertificateAuthority systems(folder / "system", {kHost}, "A System Root");
    // A name of its own: OpenSSL looks a folder of roots up by the issuer's name only when the
    // CAs it holds already have none of that name, so a namesake in the bundle would hide the
    // system's folder.
    const CertificateAuthority deployments(folder / "deployment", {kHost}, "The Deployment's CA");
    const std::string systemsCa = readFile(systems.caPath());
    struct Connection {
        const char* name;
        std::function<int(uint16_t, const std::string&)> verdict;
    };
    const Connection connections[] = {{"storage", storageVerdict}, {"https", httpsVerdict}};
    struct Case {
        const char* bundle;
        std::string pem;
        const char* verdict;
    };
    const Case cases[] = {
        // The system's roots are the ones put in place, or the refusal below would prove nothing;
        {"none, the system's roots", "", "accepted"},
        // and the server is sound, so that no refusal comes from it.
        {"the server's CA", systemsCa, "accepted"},
        {"another CA", readFile(deployments.caPath()), "refused"},
    };
    for (const Case& c : cases) {
        for (const Connection& connection : connections) {
            SCOPED_TRACE(std::string(connection.name) + ", bundle: " + c.bundle);
            const auto status = PrivateSystemRoots::run(systemsCa, [&] {
                ScriptedHttpsServer server(folder / "system/server.pem",
                                           folder / "system/server-key.pem",
                                           {httpResponse("200 OK")});
                return connection.verdict(server.port(), c.pem);
            });
            if (status == PrivateSystemRoots::kNoNamespace) {
                GTEST_SKIP() << "no private mount namespace";
            }
            EXPECT_EQ(verdictText(status), c.verdict);
        }
    }
}

}  // namespace
}  // namespace tavi::test
