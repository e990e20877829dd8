/*
 * Tests KorvelClient against several servers: the fixture's test server, FloodingTlsPeer,
 * ScriptedHttpsServer, ScriptedKorvelPeer and a bare loopback listener. The cases cover the
 * handshake, failed certificate verification, when a reconnect series is run or skipped,
 * connection logging, refusals and malformed answers, bounds on the receive buffer and on line
 * length, and pure checks of error-line parsing and version comparison. Most cases build a fresh
 * client with makeClient() and redirect it with setConnectTo() to a local peer.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "transfer/FloodingTlsPeer.h"
#include "foundation/QVRLog.h"
#include "support/StderrCapture.h"
#include "support/TextSearch.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelProtocol.h"
#include "transfer/KorvelServerFixture.h"
#include "transfer/LoopbackSocket.h"
#include "transfer/ScriptedHttpsServer.h"
#include "transfer/ScriptedKorvelPeer.h"

namespace tavi::test {
namespace {

namespace fs = std::filesystem;

// Measured on the steady clock, so changes to the wall clock do not affect the result.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A self-signed certificate for "localhost" whose validity ended yesterday.
void writeExpiredCertificate(const fs::path& certificate, const fs::path& key) {
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    // The value 2 means an X.509 v3 certificate, which is needed to carry the subjectAltName
    // extension added below.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 7);
    // 86400 seconds a day: valid from ten days ago until one day ago, so the whole validity period
    // lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(x509), -10 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x509), -86400);
    X509_set_pubkey(x509, pkey);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, and at 189 the certificate is signed with its own key,
    // which makes it self-signed.
    X509_set_issuer_name(x509, name);
    X509V3_CTX ctx;
    // Both the issuer and the subject for the extension context are this certificate.
    X509V3_set_ctx(&ctx, x509, x509, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(x509, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x509, pkey, EVP_sha256());
    FILE* out = fopen(certificate.c_str(), "w");
    PEM_write_X509(out, x509);
    fclose(out);
    out = fopen(key.c_str(), "w");
    PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(out);
    X509_free(x509);
    EVP_PKEY_free(pkey);
}

class KorvelClientTest : public KorvelServerFixture {
  protected:
    // A peer that the clients of makeClient() verify as the test server.
    std::unique_ptr<FloodingTlsPeer> peer(std::string prefix, std::string floodUnit = {}) {
        fs::path certs = server_->store() / "certs";
        return std::make_unique<FloodingTlsPeer>(certs / "server.pem", certs / "server-key.pem",
                                                 std::move(prefix), std::move(floodUnit));
    }
    std::unique_ptr<KorvelClient> clientOf(const FloodingTlsPeer& peer) {
        auto client = makeClient();
        // Only the address and port change here. The certificate the peer presents is the test
        // server's own.
        client->setConnectTo("127.0.0.1", peer.port());
        return client;
    }
};

TEST_F(KorvelClientTest, VerifiedServerConnectsAndShakesHands) {
    auto client = makeClient();
    ASSERT_TRUE(client->connectIfNecessary());
    EXPECT_EQ(client->korvelVersion(), "1.0.4.0");
    // A machine without versions has no manifest: code 7, and the connection stays usable.
    KorvelClient::Error error;
    EXPECT_FALSE(client->getManifestHash2(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 7);
    EXPECT_EQ(client->getMachineUsage(error), 0u);
    EXPECT_FALSE(error);
    EXPECT_TRUE(client->connected());
}

// No manifest on the server is the answer before a first backup, which the sync logs as such;
// any other error line is a failure and logged as one.
TEST_F(KorvelClientTest, OnlyAManifestHashFailureIsLoggedAsAnError) {
    struct Case {
        const char* faults;
        int32_t code;
        bool logged;
    };
    // The cases are: no faults, giving code 7; an unknown machine, giving 13; and a refused login,
    // giving 4. Both 7 and 13 count as "no manifest" and are not logged; only 4 is.
    for (const Case c : {Case{"", 7, false}, Case{"unknown-machine\n", 13, false},
                         Case{"login-refused\n", 4, true}}) {
        SCOPED_TRACE(c.code);
        server_->setFaults(c.faults);
        auto client = makeClient();
        // A new capture in each iteration, so each case's log holds only its own lines.
        StderrCapture log(server_->folder() / "log");
        KorvelClient::Error error;
        EXPECT_FALSE(client->getManifestHash2(error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(KorvelClient::meansNoManifest(*error), !c.logged);
        EXPECT_EQ(log.text().find("Connection error: error:") != std::string::npos, c.logged)
            << log.text();
    }
}

TEST_F(KorvelClientTest, UnverifiedServersFailQuicklyWithoutReconnecting) {
    fs::path folder = server_->folder();
    writeExpiredCertificate(folder / "expired.pem", folder / "expired-key.pem");
    ScriptedHttpsServer expired(folder / "expired.pem", folder / "expired-key.pem", {"x"});
    struct Case {
        const char* what;
        std::string host;
        std::string caCertificates;
        uint16_t port;
    };
    // Three ways verification fails. First, the right CA but a host name the certificate does not
    // name. Second, the right host, but a CA (the expired certificate) that did not sign the
    // server's certificate. Third, an expired self-signed certificate that is itself given as the
    // CA.
    const Case cases[] = {
        {"wrong host", "other.tavi.test", caCertificates_, server_->korvelPort()},
        {"unknown CA", testing::kDataHost, readFile(folder / "expired.pem"), server_->korvelPort()},
        {"expired certificate", "localhost", readFile(folder / "expired.pem"), expired.port()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = makeClient(c.host);
        auto timings = fastTimings();
        timings.giveUpSeconds = 20;  // a reconnect series would try again and again
        client->setTimings(timings);
        client->setCACertificates(c.caCertificates);
        client->setConnectTo("127.0.0.1", c.port);
        StderrCapture log(server_->folder() / "log");
        EXPECT_FALSE(client->connectIfNecessary());
        // One attempt, counted in the log rather than timed: a loaded machine may take
        // seconds over one handshake.
        EXPECT_EQ(occurrences(log.text(), "Connecting to "), 1u) << log.text();
        ASSERT_TRUE(client->connectionError());
        // 0x80000001 is the unable-to-connect code.
        EXPECT_EQ(client->connectionError()->code(), 0x80000001);
    }
}

TEST_F(KorvelClientTest, UnreachableServerEndsItsReconnectSeries) {
    auto client = makeClient();
    // The server goes away before the first command, so every attempt of the reconnect series
    // fails.
    server_->stop();
    auto start = std::chrono::steady_clock::now();
    KorvelClient::Error error;
    EXPECT_FALSE(client->getManifestHash2(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 0x80000001);
    // The failure arrives only after the give-up time has passed, which shows the client kept
    // retrying rather than stopping at the first refused connect.
    EXPECT_GE(secondsSince(start), fastTimings().giveUpSeconds);
}

// A peer that accepts and hangs up before the TLS handshake is done looks
// like a network failure, not like an untrustworthy server: it gets the
// reconnect series.
TEST_F(KorvelClientTest, AHandshakeCutByTheNetworkIsRetried) {
    uint16_t port = 0;
    int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    std::atomic<bool> done{false};
    std::atomic<int> connections{0};
    // Accepts and at once closes each connection, counting them, and checks done between 50 ms
    // waits.
    std::thread peer([&] {
        while (!done) {
            int fd = acceptWithin(listener, 50);
            if (fd < 0) continue;
            ++connections;
            close(fd);
        }
    });
    auto client = makeClient();
    client->setConnectTo("127.0.0.1", port);
    EXPECT_FALSE(client->connectIfNecessary());
    // The peer is stopped only once connectIfNecessary has returned, so every retry meets it.
    done = true;
    peer.join();
    close(listener);
    ASSERT_TRUE(client->connectionError());
    EXPECT_EQ(client->connectionError()->code(), 0x80000001);
    // Two or more accepted connections mean the cut handshake was retried, unlike the single
    // attempt made for an unverified server.
    EXPECT_GE(connections, 2);
}

TEST_F(KorvelClientTest, TheConnectionsEventsAreLogged) {
    struct Case {
        ScriptedKorvelPeer::End end;
        const char* last;
    };
    const fs::path certs = server_->store() / "certs";
    // Raised to 7 for the stream events to be logged; set back to 6 at the end.
    QVRLogSetPriority(7);
    for (const Case c : {Case{ScriptedKorvelPeer::End::Close, "input stream closed"},
                         Case{ScriptedKorvelPeer::End::Reset, " stream error: "}}) {
        SCOPED_TRACE(c.last);
        StderrCapture log(server_->folder() / "log");
        {
            ScriptedKorvelPeer peer(certs / "server.pem", certs / "server-key.pem",
                                    {{2, "1.0.4.0\nOK\n"}}, c.end);
            auto client = makeClient();
            client->setConnectTo("127.0.0.1", peer.port());
            // The reconnects meet a listener nobody accepts on: fail them fast.
            auto timings = fastTimings();
            timings.connectTimeoutMs = 200;
            client->setTimings(timings);
            KorvelClient::Error error;
            EXPECT_FALSE(client->getManifestHash2(error));
        }
        for (const char* line : {"input stream opened", "output stream opened", c.last})
            EXPECT_NE(log.text().find(line), std::string::npos) << line;
    }
    QVRLogSetPriority(6);
}

TEST_F(KorvelClientTest, HandshakeErrorLineFailsEveryCommand) {
    server_->setFaults("handshake-error=13\n");
    auto client = makeClient();
    KorvelClient::Error error;
    EXPECT_FALSE(client->getManifestHash2(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 13);
    // Cleared, so the check below sees only what getManifest2 reported.
    error.reset();
    EXPECT_FALSE(client->getManifest2(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 13);
}

TEST_F(KorvelClientTest, GarbledHandshakeFallsBackToAConnectionWithoutVersion) {
    server_->setFaults("handshake-garbage\n");
    auto client = makeClient();
    EXPECT_TRUE(client->connectIfNecessary());
    // The version is empty: the fallback connection has no handshake version.
    EXPECT_FALSE(client->korvelVersion());
    EXPECT_TRUE(client->connected());
}

TEST_F(KorvelClientTest, MalformedCountsEndWithAProtocolError) {
    struct Case {
        const char* fault;
        bool manifest;
    };
    for (const auto& c :
         {Case{"negative-count", true}, Case{"bad-number", true}, Case{"bad-number", false}}) {
        SCOPED_TRACE(c.fault);
        server_->setFaults(std::string(c.fault) + "\n");
        auto client = makeClient();
        KorvelClient::Error error;
        if (c.manifest) {
            EXPECT_FALSE(client->getManifest2(error));
        } else {
            EXPECT_EQ(client->getMachineUsage(error), 0u);
        }
        ASSERT_TRUE(error);
        // Lost when the server closes right after the count, malformed otherwise.
        EXPECT_TRUE(error->code() == 0x80000002 || error->code() == 0x80000003);
        // A protocol error or a lost connection also drops the connection.
        EXPECT_FALSE(client->connected());
    }
}

TEST_F(KorvelClientTest, ErrorsLeftByOtherOpenSSLUseDoNotBreakTheConnection) {
    auto client = makeClient();
    ASSERT_TRUE(client->connectIfNecessary());
    // As a failed decryption elsewhere on this thread leaves it.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    KorvelClient::Error error;
    client->getMachineUsage(error);
    EXPECT_FALSE(error) << error->code();
    EXPECT_TRUE(client->connected());
    // Cleared, so no later test inherits the entry.
    ERR_clear_error();
}

TEST_F(KorvelClientTest, CancelFlagStopsCommands) {
    auto client = makeClient();
    ASSERT_TRUE(client->connectIfNecessary());
    globalBackupCancelled = true;
    KorvelClient::Error error;
    EXPECT_FALSE(client->getManifest2(error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -9);
}

TEST_F(KorvelClientTest, ServerThatOutrunsTheReaderIsReadOnlyAsFarAsTheReadAhead) {
    // 251 bytes a unit: a piece taken from the wrong place shows in its first byte.
    std::string unit;
    // Fewer than 256 bytes, so each byte in a unit is distinct. Because 251 does not divide
    // power-of-two sizes, a misplaced piece shows at once: the read at offset 4096 must start with
    // byte 4096 % 251 = 80.
    for (int i = 0; i < 251; ++i) unit.push_back(static_cast<char>(i));
    auto flood = peer("", unit);
    auto client = clientOf(*flood);
    // The flooding peer sends no handshake answer, only the unit's bytes, so no version is
    // checked.
    ASSERT_TRUE(client->connectIfNecessaryCheckingVersion(false));
    // The sockets hold this much before the client reads at all; unbounded, its
    // first read would take all of it.
    size_t inFlight = flood->waitUntilFull();
    // More than twice the storage is waiting. A client that buffered everything it could read
    // would fail the capacity check inside readAndCheck.
    ASSERT_GT(inFlight, 2 * KorvelClient::kReceiveBufferStorage);
    // A counted block longer than the read-ahead (a large manifest chunk), then
    // a restore's pieces.
    size_t at = 0;
    // Each read is compared byte for byte with the unit at the running offset `at`, then the
    // buffer's capacity is checked.
    auto readAndCheck = [&](size_t length) {
        auto data = client->readDataOfLength(length);
        ASSERT_TRUE(data && data->size() == length) << "at " << at;
        for (size_t i = 0; i < length; ++i)
            ASSERT_EQ((*data)[i], static_cast<uint8_t>(unit[(at + i) % unit.size()])) << at + i;
        at += length;
        ASSERT_LE(client->receiveBufferCapacity(), KorvelClient::kReceiveBufferStorage);
    };
    // One block longer than three read-aheads comes first, then 4096-byte pieces.
    readAndCheck(3 * KorvelClient::kReadAhead + 1);
    while (at < 4 * inFlight && !HasFatalFailure()) readAndCheck(4096);
}

TEST_F(KorvelClientTest, LinesPastTheLongestTheProtocolSendsEndTheConnection) {
    // Exactly kMaxLineLength characters, the longest line that must still be accepted.
    const std::string longest(KorvelClient::kMaxLineLength, 'x');
    struct Case {
        const char* what;
        std::string sent;
        std::string floodUnit;
        std::optional<std::string> line;  // nothing: refused as a protocol error
    };
    // The cases are: a line at the limit, which is accepted and leaves "next" readable; one byte
    // over; an endless flood of 'x' with no newline; and bytes that are not valid UTF-8. The last
    // three end in a protocol error.
    const Case cases[] = {
        {"the longest line", longest + "\nnext\n", "", longest},
        {"one byte longer", longest + "x\nnext\n", "", std::nullopt},
        {"a line that never ends", "", "x", std::nullopt},
        {"not UTF-8", "\xff\xfe\nnext\n", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sender = peer(c.sent, c.floodUnit);
        auto client = clientOf(*sender);
        ASSERT_TRUE(client->connectIfNecessaryCheckingVersion(false));
        EXPECT_EQ(client->readLine(), c.line);
        if (c.line) {
            EXPECT_EQ(client->readLine(), "next");
            EXPECT_TRUE(client->connected());
        } else {
            ASSERT_TRUE(client->connectionError());
            EXPECT_EQ(client->connectionError()->code(), kProtocolError);
            EXPECT_FALSE(client->connected());
        }
        // The buffer stays within its storage even after refusing an over-long or endless line.
        EXPECT_LE(client->receiveBufferCapacity(), KorvelClient::kReceiveBufferStorage);
    }
}

TEST(KorvelErrorLine, FieldsBecomeCodeAndServerMessage) {
    struct Case {
        std::optional<std::string> line;
        bool isError;
        int64_t code;
        std::optional<std::string> message;
    };
    // The cases show that "error" is matched in any case and blanks around the code are allowed. A
    // code that is not a number gives 0. Only the field after the code becomes the message, and a
    // missing field gives a null message. "errors" and a missing line are not error lines.
    const Case cases[] = {
        {"error:10:quota", true, 10, "quota"}, {"ERROR:5", true, 5, std::nullopt},
        {"Error: 13 :x:y:z", true, 13, "x"},   {"error:word:text", true, 0, "text"},
        {"error:", true, 0, std::nullopt},     {"errors", false, 0, std::nullopt},
        {"ack", false, 0, std::nullopt},       {std::nullopt, false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.value_or("(none)"));
        auto error = KorvelClient::errorForKorvelErrorString(c.line);
        ASSERT_EQ(error.has_value(), c.isError);
        if (!error) continue;
        EXPECT_EQ(error->code(), c.code);
        // The whole line is kept verbatim under FullKorvelError.
        EXPECT_EQ(lookup(error->userInfo(), FullKorvelError).asString(), *c.line);
        const auto& message = lookup(error->userInfo(), KorvelServerMessage);
        EXPECT_EQ(message.isNull(), !c.message);
        if (c.message) {
            EXPECT_EQ(message.asString(), *c.message);
        }
    }
}

// Versions are compared by numeric runs, so 10 is greater than 4. An empty version is lower than
// any other, an extra run makes a version greater, and letters are compared too ("1.0b" is lower
// than "1.0c").
TEST(KorvelVersions, ComparesRunByRun) {
    EXPECT_EQ(compareVersions("1.0.4.0", "1.0.4.0"), 0);
    EXPECT_GT(compareVersions("1.0.10.0", "1.0.4.0"), 0);
    EXPECT_LT(compareVersions("1.0.3.9", "1.0.4.0"), 0);
    EXPECT_LT(compareVersions("", "1.0.4.0"), 0);
    EXPECT_GT(compareVersions("1.0.4.0.1", "1.0.4.0"), 0);
    EXPECT_LT(compareVersions("1.0b", "1.0c"), 0);
}

}  // namespace
}  // namespace tavi::test
