// The account-service client against tavi-testserver and a few scripted loopback peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "Digest.h"
#include "foundation/DataAdditions.h"
#include "foundation/StringAdditions.h"
#include "foundation/Version.h"
#include "support/TestFiles.h"
#include "testserver/TestServerProcess.h"
#include "transfer/ConnectProxy.h"
#include "transfer/ScriptedHttpsServer.h"
#include "transfer/VeskClient.h"

namespace tavi {
namespace {

using test::httpResponse;
using test::ScriptedHttpsServer;
using testing::kClientHost;
using testing::kEmail;
using testing::kMachine;
using testing::kPassword;
using testing::TestServerProcess;

// Copies the characters byte for byte, with no encoding step.
Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

class VeskClientTest : public ::testing::Test {
  protected:
    // Clears proxy settings, since the client reads them when it is made.
    void SetUp() override {
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
            unsetenv(name);
        }
    }
    // Also clears what a test set itself, so no proxy setting leaks into the next test.
    void TearDown() override { SetUp(); }

    // A client without credentials or machine, set up from the deployment file that a test
    // server wrote, that reaches the account service at `port` under its real name.
    VeskClient bareClient(uint16_t port, const TestServerProcess& deployment) const {
        // Under kClientHost, the name the test server's certificate carries, while connectTo
        // routes the connection to loopback.
        VeskClient client(std::string("https://") + kClientHost + "/");
        // The deployment file the test server wrote supplies the settings, among them the trust
        // used to verify its certificate.
        client.applyDeploymentSettings(
            DeploymentSettings::load((deployment.folder() / "deployment.conf").string()));
        client.setConnectTo({std::string(kClientHost) + ":443:127.0.0.1:" + std::to_string(port)});
        return client;
    }
    // Fully set up: credentials, machine id and the name "My Box" sent as alias.
    VeskClient clientFor(uint16_t port) const {
        auto client = bareClient(port, server);
        client.setEmail(kEmail);
        client.setPassword(kPassword);
        client.setMachineID(kMachine);
        client.setMachineName("My Box");
        return client;
    }
    VeskClient client() const { return clientFor(server.veskPort()); }

    // A scripted peer with the test server's certificate, so clients made here accept it as the
    // account service.
    ScriptedHttpsServer scripted(std::vector<std::optional<std::string>> script) const {
        auto certs = server.store() / "certs";
        return ScriptedHttpsServer(certs / "server.pem", certs / "server-key.pem",
                                   std::move(script));
    }

    TestServerProcess server;
};

TEST_F(VeskClientTest, MachineGetInfoRegistersAndReadsTheAnswer) {
    auto vesk = client();
    // A null result means success; a present one holds the error.
    ASSERT_FALSE(vesk.machineGetInfo());
    EXPECT_EQ(vesk.encryptionType(), -1);
    // The service answers in KiB: a quota of 1000 is read as 1000 * 1024 bytes.
    EXPECT_EQ(vesk.quota(), 1000 * 1024);
    EXPECT_EQ(vesk.partnerName(), "Tavi Test");
    EXPECT_EQ(vesk.rootAdminID(), "1234");
    EXPECT_EQ(vesk.rootAdminName(), "Test Administrator");
    EXPECT_EQ(vesk.rootAdminEmail(), "admin@tavi.test");
    EXPECT_EQ(vesk.machineAlias(), "My Box");

    vesk.setEncryptionType(1);
    EXPECT_FALSE(vesk.machineSetEncryption());
    // Resetting the local value first proves that the 1 read below comes from the server.
    vesk.setEncryptionType(-1);
    ASSERT_FALSE(vesk.machineGetInfo());
    EXPECT_EQ(vesk.encryptionType(), 1);

    vesk.setEncryptionType(0);
    // A second set is refused because the encryption is already fixed on the server side.
    auto refused = vesk.machineSetEncryption();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), -6);
    EXPECT_EQ(lookup(refused->userInfo(), VeskResponseKey).asString(),
              "ERROR: ENCRYPTION ALREADY SET");
}

TEST_F(VeskClientTest, ErrorWordsOfTheServiceBecomeTheirCodes) {
    struct Case {
        const char* fault;
        std::string email;
        std::string password;
        int64_t code;
    };
    // A wrong password, an unknown user and the login-refused fault all give code 4; the other
    // faults give their own codes.
    const Case cases[] = {
        {"", kEmail, "wrong", 4},
        {"", "nobody@example.com", kPassword, 4},
        {"login-refused", kEmail, kPassword, 4},
        {"unknown-machine", kEmail, kPassword, 13},
        {"upgrade-required", kEmail, kPassword, 15},
    };
    for (const Case& c : cases) {
        // Faults are switched on the running server, so each case takes effect for the next
        // request.
        server.setFaults(c.fault);
        auto vesk = client();
        vesk.setEmail(c.email);
        vesk.setPassword(c.password);
        auto error = vesk.machineGetInfo();
        ASSERT_TRUE(error) << c.fault << " " << c.password;
        EXPECT_EQ(error->code(), c.code) << c.fault << " " << c.password;
    }

    server.setFaults("");
    // Without email or password the client sends no user and gets code 6.
    auto unsent = bareClient(server.veskPort(), server).machineGetInfo();
    ASSERT_TRUE(unsent);
    EXPECT_EQ(unsent->code(), 6) << "no credentials: no user sent";
}

TEST_F(VeskClientTest, GetConfigCopiesTheAnnouncedHeaders) {
    auto update = server.folder() / "tavi-update.deb";
    std::ofstream(update, std::ios::binary) << "package bytes";
    // A second test server whose answers announce an update file, a site and a latest version.
    TestServerProcess announcing(
        {"--update-file", update.string(), "--site", "east", "--latest-version", "0.9.3.0"});
    auto vesk = bareClient(announcing.veskPort(), announcing);
    vesk.setEmail(kEmail);
    vesk.setPassword(kPassword);
    vesk.setMachineID(kMachine);

    ASSERT_FALSE(vesk.getConfig());
    EXPECT_EQ(vesk.site(), "east");
    EXPECT_FALSE(vesk.updateRequired());
    EXPECT_EQ(vesk.updateURL(), std::string("https://") + kClientHost + "/updates/tavi-update.deb");
    // The announced hash is the SHA-256 of the file's bytes as written above.
    EXPECT_EQ(vesk.updateHash(), sha256Hex("package bytes"));
    EXPECT_EQ(vesk.latestVersion(), "0.9.3.0");
    EXPECT_EQ(vesk.rootAdminID(), "1234");
    EXPECT_EQ(vesk.veskResponse(), "OK");

    // upgrade-required makes getConfig succeed with updateRequired set, not fail.
    announcing.setFaults("upgrade-required");
    ASSERT_FALSE(vesk.getConfig());
    EXPECT_TRUE(vesk.updateRequired());

    vesk.setPassword("wrong");
    // A wrong password turns the HEAD answer into error 4, and fields parsed earlier keep their
    // values.
    auto refused = vesk.getConfig();
    ASSERT_TRUE(refused) << "a refused HEAD request is no configuration";
    EXPECT_EQ(refused->code(), 4);
    EXPECT_EQ(vesk.site(), "east") << "an error answer keeps earlier values";
}

TEST_F(VeskClientTest, GetConfigChecksTheSiteAndDropsMissingHeaders) {
    struct Case {
        std::string headers;
        std::optional<std::string> site;
        std::optional<std::string> updateURL;
        std::optional<int64_t> rebaseBefore;
    };
    // Sites with a slash, a leading hyphen or two dots in a row are dropped, as are an empty
    // Update-Url and a date without time and zone; header names match in any case.
    const Case cases[] = {
        {"Site: eu-2.west\r\nUpdate-Url: http://updates.tavi.test/p.deb\r\n"
         "X-Rebase-Files-Patched-Before: 2009-06-01 12:00:00 +0200\r\n",
         "eu-2.west", "http://updates.tavi.test/p.deb", 1243850400},
        {"Site: evil.test/x\r\nUpdate-Url: \r\n"
         "X-Rebase-Files-Patched-Before: 2009-06-01\r\n",
         std::nullopt, std::nullopt, std::nullopt},
        {"Site: -east\r\n", std::nullopt, std::nullopt, std::nullopt},
        {"Site: a..b\r\n", std::nullopt, std::nullopt, std::nullopt},
        {"site: east\r\n", "east", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        // An http Update-Url is stored as given here; the update downloader refuses such URLs.
        auto peer = scripted({httpResponse("200 OK", "VESK-Response: OK\r\n" + c.headers)});
        auto vesk = clientFor(peer.port());
        ASSERT_FALSE(vesk.getConfig()) << c.headers;
        EXPECT_EQ(vesk.site(), c.site) << c.headers;
        EXPECT_EQ(vesk.updateURL(), c.updateURL) << c.headers;
        EXPECT_EQ(vesk.rebaseFilesPatchedBefore(), c.rebaseBefore) << c.headers;
    }
}

TEST_F(VeskClientTest, RequestsCarryTheParametersAndCredentials) {
    auto peer = scripted({httpResponse("200 OK", "", "OK")});
    auto full = clientFor(peer.port());
    // A slash and a space in values are percent-encoded: s/1 becomes s%2F1, m 2 becomes m%202.
    full.setMachineSID("s/1");
    full.setMachineMAC("m 2");
    ASSERT_FALSE(full.machineGetInfo());

    // The parameters end at the first one without a value.
    auto unnamed = bareClient(peer.port(), server);
    unnamed.setMachineID(kMachine);
    unnamed.setMachineSID("s");
    unnamed.setEmail(kEmail);
    // A non-ASCII password: the request still goes out, only without credentials.
    unnamed.setPassword("p\u00e4ssword");
    ASSERT_FALSE(unnamed.machineGetInfo());
    unnamed.setEncryptionType(0);
    ASSERT_FALSE(unnamed.machineSetEncryption());
    // The one scripted answer serves all four requests checked below.
    ASSERT_FALSE(bareClient(peer.port(), server).getConfig());

    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Basic credentials are the SHA hash of the email, a colon and the password, all
    // base64-encoded.
    std::string credentials = shaHashUTF8(kEmail) + ":" + kPassword;
    EXPECT_TRUE(requests[0].starts_with(std::string("GET /client/machine_get_info?machineid=") +
                                        kMachine +
                                        "&alias=My%20Box&sid=s%2F1&mac=m%202& HTTP/1.1\r\n"))
        << requests[0];
    EXPECT_NE(requests[0].find("\r\nX-Multi-DC: 1\r\n"), std::string::npos);
    EXPECT_NE(
        requests[0].find("\r\nAuthorization: Basic " +
                         base64Encoding(Bytes(credentials.begin(), credentials.end())) + "\r\n"),
        std::string::npos);

    EXPECT_TRUE(requests[1].starts_with(std::string("GET /client/machine_get_info?machineid=") +
                                        kMachine + "& HTTP/1.1\r\n"))
        << requests[1];
    // A password outside ASCII cannot be sent: no Authorization header at all.
    EXPECT_EQ(requests[1].find("Authorization"), std::string::npos);
    EXPECT_TRUE(requests[2].starts_with(std::string("GET /client/machine_set_encryption?") +
                                        "machineid=" + kMachine + "&encryption=0& HTTP/1.1\r\n"))
        << requests[2];
    // No machine id ends the parameters before they begin.
    EXPECT_TRUE(requests[3].starts_with("HEAD /client/get_config HTTP/1.1\r\n")) << requests[3];
    EXPECT_NE(requests[3].find("\r\nX-Multi-DC: 1\r\n"), std::string::npos);
}

TEST_F(VeskClientTest, GetConfigSendsThePlatformArchitectureAndVersionOfTheBuild) {
    auto peer = scripted({httpResponse("200 OK")});
    ASSERT_FALSE(clientFor(peer.port()).getConfig());
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The build's architecture and version constants go into the getConfig query, each parameter
    // followed by "&".
    EXPECT_NE(requests[0].find(std::string("&platform=linux&arch=") + kTaviPackageArchitecture +
                               "&ver=" + kTaviVersion + "& "),
              std::string::npos)
        << requests[0];
}

// Each call makes up to three attempts: a dropped connection or an empty 502 is retried, and the
// third answer here succeeds.
TEST_F(VeskClientTest, FailedAttemptsAreRetriedThreeTimes) {
    const std::string answer = httpResponse("200 OK", "", "encryption:0\nquota:5\n");
    const std::string emptyBadGateway = httpResponse("502 Bad Gateway");
    {
        auto peer = scripted({std::nullopt, emptyBadGateway, answer});
        auto vesk = clientFor(peer.port());
        EXPECT_FALSE(vesk.machineGetInfo());
        // Parsed from the third answer: encryption 0 and quota 5 KiB, 5 * 1024 bytes.
        EXPECT_EQ(vesk.encryptionType(), 0);
        EXPECT_EQ(vesk.quota(), 5 * 1024);
        EXPECT_EQ(peer.requests().size(), 3u);
    }
    {
        // An empty 502 is not a successful sign-in, however often it comes.
        auto peer = scripted({emptyBadGateway});
        auto vesk = clientFor(peer.port());
        auto error = vesk.machineGetInfo();
        ASSERT_TRUE(error);
        // After three empty 502 answers the code is -252; a 500 with a body gives the same code
        // below.
        EXPECT_EQ(error->code(), -252);
        EXPECT_EQ(peer.requests().size(), 3u);
    }
    {
        auto peer = scripted({httpResponse("500 Internal Server Error", "", "Oops")});
        auto error = clientFor(peer.port()).getConfig();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), -252);
    }
    {
        auto peer = scripted({std::nullopt});
        auto error = clientFor(peer.port()).machineGetInfo();
        ASSERT_TRUE(error);
        // A connection dropped on every attempt gives 0x80000001 after three attempts.
        EXPECT_EQ(error->code(), 0x80000001);
        EXPECT_EQ(peer.requests().size(), 3u);
    }
}

TEST_F(VeskClientTest, RaisedCancelFlagEndsTheRequestWithoutFurtherAttempts) {
    // A peer that takes the connection and never speaks: without the flag the client would
    // wait a minute per attempt.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // Shared between the client and the canceller thread, which raises it once the client's
    // connection is accepted.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    int connection = -1;
    std::thread canceller([&] {
        connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        flag->store(true);
    });
    auto vesk = clientFor(ntohs(address.sin_port));
    vesk.setCancelFlag(flag);
    auto error = vesk.machineGetInfo();
    canceller.join();
    ASSERT_TRUE(error);
    // Cancelling ends the call with -9 instead of waiting for the silent peer.
    EXPECT_EQ(error->code(), -9);
    if (connection >= 0) close(connection);
    // With the listener non-blocking, accept fails at once unless a further connection is queued,
    // which would mean a retry.
    ASSERT_EQ(fcntl(listener, F_SETFL, O_NONBLOCK), 0);
    int another = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_LT(another, 0) << "no second attempt after the cancel";
    close(listener);
}

TEST_F(VeskClientTest, ServerCertificateAndNameAreVerified) {
    auto untrusted = client();
    // An empty CA text leaves only the system's roots, which do not include the test server's CA.
    untrusted.setCACertificates("");  // the system's roots do not know the test server's CA
    auto error = untrusted.machineGetInfo();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 0x80000001);

    // The certificate is valid but names kClientHost, not other.tavi.test, and that mismatch fails
    // with the same code.
    VeskClient wrongName("https://other.tavi.test/");
    wrongName.setCACertificates(readFile(server.caPath()));
    wrongName.setConnectTo({"other.tavi.test:443:127.0.0.1:" + std::to_string(server.veskPort())});
    wrongName.setEmail(kEmail);
    wrongName.setPassword(kPassword);
    error = wrongName.machineGetInfo();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 0x80000001);
}

TEST_F(VeskClientTest, HttpsProxyOfTheEnvironmentTunnelsTheRequests) {
    test::ConnectProxy proxy(server.veskPort());
    // The proxy forwards CONNECT tunnels to the test server's account port.
    setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
    auto proxied = client();
    // A second client is made while no_proxy names the host; both settings are cleared before
    // either client sends a request.
    setenv("no_proxy", kClientHost, 1);
    auto bypassing = client();
    unsetenv("https_proxy");
    unsetenv("no_proxy");

    ASSERT_FALSE(proxied.machineGetInfo()) << "the proxy was read when the client was made";
    EXPECT_EQ(proxied.machineAlias(), "My Box");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("CONNECT ")) << requests[0];
    // Only the tunnel request reaches the proxy; the Authorization header travels inside the TLS
    // tunnel.
    EXPECT_EQ(requests[0].find("Authorization"), std::string::npos) << "credentials stay inside";

    ASSERT_FALSE(bypassing.machineGetInfo());
    // The bypassing client connected directly, so the proxy saw no second CONNECT.
    EXPECT_EQ(proxy.requests().size(), 1u) << "no_proxy names the host";
}

TEST(VeskClientParseTest, AnswersAndTheirResults) {
    struct Case {
        std::string body;
        std::optional<int64_t> code;
    };
    // Error words match regardless of case but only as the whole body: a trailing newline or an
    // unknown word gives -253.
    const Case cases[] = {
        {"OK", std::nullopt},
        {"ERROR: INVALID PASSWORD", 4},
        {"ERROR: invalid password", 4},
        {"ERROR: INVALID PASSWORD\n", -253},
        {"ERROR: COULD NOT FIND USER", 4},
        {"ERROR: TOO MANY MACHINES", 0x8000000e},
        {"ERROR: MACHINE TRANSFER FAILED", 0x80000012},
        {"ERROR: Password Change Required", 0x8000001a},
        {"ERROR: NO SUCH THING", -253},
        {"encryption:2", 0x80000003},
        {"encryption: 1", 0x80000003},
        {"tree_position_valid:0", 0x80000013},
        {"tree_position_valid:1\ninfo_motd:hello\nOK\n\nother:x", std::nullopt},
        {std::string("quota:\xff"), -253},
    };
    for (const Case& c : cases) {
        VeskClient client("https://client.tavi.test/");
        auto error = client.parseResponse(bytesOf(c.body));
        EXPECT_EQ(error ? std::optional<int64_t>(error->code()) : std::nullopt, c.code) << c.body;
        // For ERROR answers the error's user info keeps the whole answer text.
        if (error && c.body.starts_with("ERROR: ")) {
            EXPECT_EQ(lookup(error->userInfo(), VeskResponseKey).asString(), c.body);
        }
    }
}

// Header lines as libcurl hands them over, line ends included.
TEST(VeskClientParseTest, HeaderLinesOfTheLastAnswerAreKept) {
    // The CONNECT answer's Proxy-Agent is dropped because a later status line starts a new answer;
    // lines without a colon are skipped.
    VeskClient::HeaderMap headers;
    for (const char* line : {"HTTP/1.1 200 Connection established\r\n", "Proxy-Agent: test\r\n",
                             "\r\n", "HTTP/1.1 200 OK\r\n", "site:  east \t\r\n",
                             "Update-Url:\r\n", "Update-Hash: \t \n", "no colon here\r\n",
                             "Root-Admin-ID: 1\r\n", "root-admin-id: 2: two\r\n", "\r\n"})
        VeskClient::readHeaderLine(headers, line);
    // Values are trimmed of spaces and tabs, and split at the first colon only; a later name in
    // other case overwrites the value but keeps the first spelling.
    const VeskClient::HeaderMap expected{
        {"site", "east"}, {"Update-Url", ""}, {"Update-Hash", ""}, {"Root-Admin-ID", "2: two"}};
    EXPECT_EQ(headers, expected);
}

TEST(VeskClientParseTest, ValuesOfAnswerLines) {
    VeskClient client("https://client.tavi.test/");
    client.setEncryptionType(1);
    // 2048 KiB becomes 2097152 bytes, and encryption NOT SET reads as -1.
    ASSERT_FALSE(client.parseResponse(bytesOf("quota:2048\nencryption:NOT SET\n")));
    EXPECT_EQ(client.quota(), 2097152);
    EXPECT_EQ(client.encryptionType(), -1);

    auto error = client.parseResponse(
        bytesOf("quota:-1\npartner_id:77\nmachine_alias: spaced \nno colon here\nquota:9"));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 0x80000003);
    EXPECT_EQ(client.quota(), -1) << "lines before the bad one stay";
    // rootAdminID is filled from partner_id.
    EXPECT_EQ(client.rootAdminID(), "77");
    EXPECT_EQ(client.machineAlias(), " spaced ");

    ASSERT_FALSE(client.parseResponse(bytesOf("quota:0x7fffffffffffffff")));
    // The largest value stays at INT64_MAX instead of wrapping when scaled.
    EXPECT_EQ(client.quota(), INT64_MAX) << "no overflow";

    client.setEncryptionType(7);
    // A type outside the known values is stored as 0.
    EXPECT_EQ(client.encryptionType(), 0);
}

}  // namespace
}  // namespace tavi
