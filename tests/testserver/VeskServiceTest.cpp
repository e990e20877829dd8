// The account service of tavi-testserver, asked with curl and the generated CA.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Digest.h"
#include "support/TestFiles.h"
#include "testserver/TestServerProcess.h"

namespace tavi::testing {
namespace {

// Every account-service request here sends this header, except the case that checks the refusal
// without it.
const std::vector<std::string> kMultiDc{"-H", "X-Multi-DC: 1"};
// The trailing "&" lets further parameters follow directly.
const std::string kMachineQuery = std::string("machineid=") + kMachine + "&";

TEST(VeskServiceTest, MachineGetInfoAnswersAndRefuses) {
    TestServerProcess server;
    // The quota line shows TestServerProcess's default of 1000 KiB. The alias is sent
    // percent-encoded and comes back decoded.
    EXPECT_EQ(server.curl("client/machine_get_info?" + kMachineQuery + "alias=My%20Box&", kPassword,
                          kMultiDc),
              "encryption:NOT SET\nquota:1000\npartner_name:Tavi Test\npartner_id:1234\n"
              "key_admin_name:Test Administrator\nkey_admin_email:admin@tavi.test\n"
              "machine_alias:My Box\ntree_position_valid:1\n");

    struct Case {
        std::string path;
        std::string password;
        std::vector<std::string> arguments;
        std::string answer;
    };
    // Each case changes one thing from the good request: a wrong password, no machine id, an id
    // with "../" that the server will not create, no X-Multi-DC header, and a machine id never
    // asked for.
    const Case cases[] = {
        {"client/machine_get_info?" + kMachineQuery, "wrong", kMultiDc, "ERROR: INVALID PASSWORD"},
        {"client/machine_get_info?", kPassword, kMultiDc, "ERROR: NO MACHINE SENT"},
        {"client/machine_get_info?machineid=../x&", kPassword, kMultiDc,
         "ERROR: MACHINE CREATION FAILED"},
        {"client/machine_get_info?" + kMachineQuery, kPassword, {}, "ERROR: X-MULTI-DC EXPECTED"},
        {"client/machine_set_encryption?machineid=other&encryption=1&", kPassword, kMultiDc,
         "ERROR: COULD NOT FIND MACHINE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server.curl(c.path, c.password, c.arguments), c.answer) << c.path;
    }
}

TEST(VeskServiceTest, EncryptionTypeIsSetOnce) {
    TestServerProcess server;
    // Asking for the info first makes the machine known, so set_encryption finds it instead of
    // answering COULD NOT FIND MACHINE.
    server.curl("client/machine_get_info?" + kMachineQuery, kPassword, kMultiDc);
    auto set = [&](const char* type) {
        return server.curl(
            "client/machine_set_encryption?" + kMachineQuery + "encryption=" + type + "&",
            kPassword, kMultiDc);
    };
    EXPECT_EQ(set("1"), "OK");
    // Setting the same type again answers OK. Only a different type is refused, and the info
    // afterwards still reports the first one.
    EXPECT_EQ(set("1"), "OK");
    EXPECT_EQ(set("0"), "ERROR: ENCRYPTION ALREADY SET");
    auto info = server.curl("client/machine_get_info?" + kMachineQuery, kPassword, kMultiDc);
    // The encryption line comes first in the info answer, as the first test's expected text shows.
    EXPECT_EQ(info.substr(0, info.find('\n')), "encryption:1");
}

TEST(VeskServiceTest, FaultsReachTheAccountService) {
    TestServerProcess server;
    struct Case {
        const char* fault;
        const char* answer;
    };
    // Each pass sets a single fault before asking, so each answer shows the effect of that one
    // fault.
    for (const Case& c : {Case{"login-refused", "ERROR: INVALID PASSWORD"},
                          Case{"unknown-machine", "ERROR: COULD NOT FIND MACHINE"},
                          Case{"upgrade-required", "ERROR: CLIENT UPGRADE REQUIRED"}}) {
        server.setFaults(c.fault);
        EXPECT_EQ(server.curl("client/machine_get_info?" + kMachineQuery, kPassword, kMultiDc),
                  c.answer);
    }
}

TEST(VeskServiceTest, GetConfigAnnouncesTheUpdateFile) {
    TemporaryFolder folder;
    std::string name = "tavi-update.deb";
    std::string update = folder / name;
    writeFile(update, "package bytes");
    TestServerProcess server(
        {"--update-file", update, "--site", "east", "--latest-version", "0.9.3.0"});
    // "-I" makes curl answer only the headers, each ending in CRLF. Searching with "\r\n" appended
    // keeps a header from matching as a mere prefix of a longer value.
    auto head =
        server.curl("client/get_config?" + kMachineQuery, kPassword, {"-I", "-H", "X-Multi-DC: 1"});
    for (const std::string& header : std::vector<std::string>{
             "Latest-Client-Version: 0.9.3.0", "Update-Required: 0", "Site: east",
             "Update-Url: updates/" + name, "Root-Admin-ID: 1234",
             "Update-Hash: " + sha256Hex("package bytes")}) {
        EXPECT_NE(head.find(header + "\r\n"), std::string::npos) << header << "\n" << head;
    }
    EXPECT_EQ(server.curl("updates/" + name, kPassword), "package bytes");

    // "update-hash=abc" replaces the announced hash. An empty value drops the header, so the
    // expected text is "" when no Update-Hash line is found.
    for (const auto& [fault, expected] :
         std::vector<std::pair<std::string, std::string>>{{"update-hash=abc", "Update-Hash: abc\r\n"},
                                                          {"update-hash=", ""}}) {
        server.setFaults(fault);
        auto announced = server.curl("client/get_config?" + kMachineQuery, kPassword,
                                     {"-I", "-H", "X-Multi-DC: 1"});
        auto at = announced.find("Update-Hash: ");
        EXPECT_EQ(at == std::string::npos ? "" : announced.substr(at, announced.find('\n', at) - at + 1),
                  expected)
            << fault;
    }
    server.setFaults("");
    // "-o /dev/null" discards the body and "-w %{http_code}" prints only the status code.
    EXPECT_EQ(server.curl("updates/other", kPassword, {"-o", "/dev/null", "-w", "%{http_code}"}),
              "404");

    // The installed form: readable by group tavi where it exists, never writable but by its
    // owner, who is whoever runs the server.
    struct stat info {};
    ASSERT_EQ(stat((server.folder() / "deployment.conf").c_str(), &info), 0);
    const group* tavi = getgrnam("tavi");
    // The 07777 mask keeps the permission and special bits and drops the file-type bits.
    EXPECT_EQ(info.st_mode & 07777, tavi ? 0640u : 0600u);
    if (tavi) {
        EXPECT_EQ(info.st_gid, tavi->gr_gid);
    }
    EXPECT_EQ(info.st_uid, geteuid());

    // The certificate also names the storage host with the announced site.
    std::string text = readFile(server.folder() / "deployment.conf");
    // The site "east" is placed after "data." in the kDataHost name, and the host maps to loopback
    // at the storage port.
    EXPECT_NE(text.find("connect_to=r1234.tavi.data.east.tavi.test:443:127.0.0.1:" +
                        std::to_string(server.korvelPort()) + "\n"),
              std::string::npos);
    // The service's web pages and support address, for the applications' texts and links.
    for (const char* line :
         {"support_email=support@tavi.test\n", "website_url=https://www.tavi.test/\n",
          "website_name=www.tavi.test\n", "registration_url=https://www.tavi.test/registration\n",
          "registration_source=linux\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace tavi::testing
