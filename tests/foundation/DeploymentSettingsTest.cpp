#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "foundation/DeploymentSettings.h"
#include "foundation/QVRException.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

const std::string kConfigurationKey(48, 'C');
const std::string kGenericKey = std::string(55, 'g') + "~";

std::string soundFile() {
    return "# placeholder deployment\n"
           "root_admin_number=1234\n"
           "product_code_name=tavi\n"
           "domain=tavi.test\n"
           "generic_key=" +
           kGenericKey +
           "\n"
           "configuration_key=" +
           kConfigurationKey +
           "\n"
           "manifest_hash_start=0123456789abcdef0123456789abcdef01234567\n"
           "download_base_url=https://updates.tavi.test/\n"
           "error_link_format=https://help.tavi.test/error/%@?a=b\n"
           "support_email=help+desk@tavi.test\n"
           "website_url=https://www.tavi.test/\n"
           "website_name=Tavi Online (www.tavi.test)\n"
           "registration_url=https://www.tavi.test/registration\n"
           "registration_source=linux\n"
           "ca_bundle=/etc/tavi/ca.pem\n"
           "connect_to=r1234.tavi.data.tavi.test:443:127.0.0.1:8443\n"
           "\n"
           "connect_to=r1234.tavi.client.tavi.test:443:[::1]:9443\n";
}

// The sound file with the line of `key` replaced by `line` ("" drops it).
std::string fileWith(const std::string& key, const std::string& line) {
    std::string text = soundFile();
    const size_t start = text.find("\n" + key + "=") + 1;
    const size_t end = text.find('\n', start) + 1;
    return text.replace(start, end - start, line.empty() ? "" : line + "\n");
}

using Accessor = std::function<void(const DeploymentSettings&)>;

std::string failureOf(const Accessor& accessor, const DeploymentSettings& settings) {
    try {
        accessor(settings);
    } catch (const QVRException& e) {
        EXPECT_EQ(e.name(), DeploymentSettings::kErrorName);
        return e.reason();
    }
    return "";
}

TEST(DeploymentSettingsTest, SoundFileGivesEveryValueVerbatim) {
    const DeploymentSettings settings = DeploymentSettings::parse(soundFile(), "test.conf");
    EXPECT_TRUE(settings.problems().empty());
    EXPECT_EQ(settings.rootAdminNumber(), "1234");
    EXPECT_EQ(settings.productCodeName(), "tavi");
    EXPECT_EQ(settings.domain(), "tavi.test");
    EXPECT_EQ(settings.genericKey(), kGenericKey);
    EXPECT_EQ(settings.configurationKey(), kConfigurationKey);
    EXPECT_EQ(settings.manifestHashStart(), "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(settings.downloadBaseUrl(), "https://updates.tavi.test/");
    EXPECT_EQ(settings.errorLinkFormat(), "https://help.tavi.test/error/%@?a=b");
    EXPECT_EQ(settings.supportEmail(), "help+desk@tavi.test");
    EXPECT_EQ(settings.websiteUrl(), "https://www.tavi.test/");
    EXPECT_EQ(settings.websiteName(), "Tavi Online (www.tavi.test)");
    EXPECT_EQ(settings.registrationUrl(), "https://www.tavi.test/registration");
    EXPECT_EQ(settings.registrationSource(), "linux");
    EXPECT_EQ(settings.caBundle(), "/etc/tavi/ca.pem");
    const std::vector<DeploymentSettings::ConnectTo> expected = {
        {"r1234.tavi.data.tavi.test", 443, "127.0.0.1", 8443},
        {"r1234.tavi.client.tavi.test", 443, "[::1]", 9443},
    };
    EXPECT_EQ(settings.connectTo(), expected);
}

TEST(DeploymentSettingsTest, OptionalEntriesMayBeLeftOut) {
    std::string text = fileWith("ca_bundle", "");
    text = text.substr(0, text.find("connect_to="));
    const DeploymentSettings settings = DeploymentSettings::parse(text, "test.conf");
    EXPECT_TRUE(settings.problems().empty());
    EXPECT_EQ(settings.caBundle(), "");
    EXPECT_TRUE(settings.connectTo().empty());
}

TEST(DeploymentSettingsTest, MissingOrInvalidValueFailsOnlyItsOwnAccessor) {
    struct Case {
        const char* key;
        std::string line;  // "" removes the key
        Accessor accessor;
        const char* reason;
    };
    const Accessor admin = [](const DeploymentSettings& s) { s.rootAdminNumber(); };
    const Accessor code = [](const DeploymentSettings& s) { s.productCodeName(); };
    const Accessor domain = [](const DeploymentSettings& s) { s.domain(); };
    const Accessor generic = [](const DeploymentSettings& s) { s.genericKey(); };
    const Accessor configuration = [](const DeploymentSettings& s) { s.configurationKey(); };
    const Accessor hash = [](const DeploymentSettings& s) { s.manifestHashStart(); };
    const Accessor download = [](const DeploymentSettings& s) { s.downloadBaseUrl(); };
    const Accessor link = [](const DeploymentSettings& s) { s.errorLinkFormat(); };
    const Accessor ca = [](const DeploymentSettings& s) { s.caBundle(); };
    const Accessor support = [](const DeploymentSettings& s) { s.supportEmail(); };
    const Accessor website = [](const DeploymentSettings& s) { s.websiteUrl(); };
    const Accessor websiteName = [](const DeploymentSettings& s) { s.websiteName(); };
    const Accessor registration = [](const DeploymentSettings& s) { s.registrationUrl(); };
    const Accessor source = [](const DeploymentSettings& s) { s.registrationSource(); };
    const Accessor connect = [](const DeploymentSettings& s) { s.connectTo(); };
    const Case cases[] = {
        {"root_admin_number", "", admin, "is missing"},
        {"root_admin_number", "root_admin_number=12a4", admin, "decimal digits"},
        {"root_admin_number", "root_admin_number=", admin, "decimal digits"},
        {"product_code_name", "product_code_name=ta.vi", code, "DNS label"},
        {"product_code_name", "product_code_name=-tavi", code, "DNS label"},
        {"domain", "domain=tavi..test", domain, "DNS name"},
        {"domain", "domain=evil.test/x", domain, "DNS name"},
        {"generic_key", "", generic, "is missing"},
        {"generic_key", "generic_key=" + std::string(55, 'g'), generic, "56 printable"},
        {"generic_key", "generic_key=" + std::string(55, 'g') + "\t", generic, "56 printable"},
        {"configuration_key", "", configuration, "is missing"},
        {"configuration_key", "configuration_key=" + std::string(49, 'C'), configuration,
         "48 printable"},
        {"configuration_key", "configuration_key=" + std::string(47, 'C') + "\xC3", configuration,
         "48 printable"},
        {"manifest_hash_start", "manifest_hash_start=" + std::string(40, 'A'), hash, "lower-case"},
        {"manifest_hash_start", "manifest_hash_start=" + std::string(39, 'a'), hash, "lower-case"},
        {"download_base_url", "download_base_url=ftp://x/", download, "http"},
        {"download_base_url", "download_base_url=https://", download, "http"},
        {"error_link_format", "error_link_format=", link, "printable"},
        {"ca_bundle", "ca_bundle=certs/ca.pem", ca, "absolute path"},
        {"support_email", "", support, "is missing"},
        {"support_email", "support_email=help.tavi.test", support, "e-mail address"},
        {"support_email", "support_email=@tavi.test", support, "e-mail address"},
        {"support_email", "support_email=help desk@tavi.test", support, "e-mail address"},
        {"support_email", "support_email=help@tavi.test?cc=x", support, "e-mail address"},
        {"support_email", "support_email=<help>@tavi.test", support, "e-mail address"},
        {"website_url", "website_url=javascript:alert(1)", website, "http"},
        {"website_name", "website_name=", websiteName, "printable"},
        {"registration_url", "", registration, "is missing"},
        {"registration_url", "registration_url=file:///etc/passwd", registration, "http"},
        {"registration_source", "registration_source=linux&x=1", source, "letters, digits"},
        {"connect_to", "connect_to=r1.tavi.test:443:127.0.0.1", connect, "HOST:PORT"},
        {"connect_to", "connect_to=r1.tavi.test:0:127.0.0.1:1", connect, "HOST:PORT"},
        {"connect_to", "connect_to=r1.tavi.test:443:127.0.0.1:65536", connect, "HOST:PORT"},
        {"connect_to", "connect_to=bad_host:443:127.0.0.1:1", connect, "HOST:PORT"},
        {"connect_to", "connect_to=r1.tavi.test:443:[nonsense]:1", connect, "HOST:PORT"},
    };
    for (const Case& c : cases) {
        const DeploymentSettings settings = DeploymentSettings::parse(fileWith(c.key, c.line), "x");
        const std::string failure = failureOf(c.accessor, settings);
        EXPECT_NE(failure.find(c.reason), std::string::npos) << c.line << ": " << failure;
        EXPECT_NE(failure.find(c.key), std::string::npos) << failure;
        EXPECT_EQ(settings.problems().size(), 1u) << c.line;
        // The other values stay usable.
        EXPECT_EQ(failureOf(code, settings).empty(), std::string(c.key) != "product_code_name");
    }
}

TEST(DeploymentSettingsTest, MessagesNeverCarryTheRefusedValue) {
    const std::string secret = "Sup3rSecretKeyMaterial";
    const DeploymentSettings settings = DeploymentSettings::parse(
        fileWith("configuration_key", "configuration_key=" + secret) + secret + "\n", "x");
    for (const std::string& problem : settings.problems()) {
        EXPECT_EQ(problem.find(secret), std::string::npos) << problem;
    }
    const std::string failure =
        failureOf([](const DeploymentSettings& s) { s.configurationKey(); }, settings);
    EXPECT_EQ(failure.find(secret), std::string::npos);
}

TEST(DeploymentSettingsTest, RepeatedKeyIsInvalidAndStrayLinesAreReported) {
    const DeploymentSettings settings = DeploymentSettings::parse(
        soundFile() + "domain=other.test\nno equals sign\nunknown_key=1\n", "x");
    EXPECT_NE(
        failureOf([](const DeploymentSettings& s) { s.domain(); }, settings).find("more than once"),
        std::string::npos);
    EXPECT_EQ(settings.problems().size(), 3u);
    EXPECT_EQ(settings.rootAdminNumber(), "1234");
}

TEST(DeploymentSettingsTest, ShippedExampleIsASoundFile) {
    const DeploymentSettings example = DeploymentSettings::load(
        std::string(TAVI_TEST_DATA_DIR) + "/../../../packaging/deployment.conf.example");
    EXPECT_EQ(example.problems(), std::vector<std::string>{});
}

class DeploymentFileTest : public ::testing::Test {
  protected:
    std::string write(const std::string& text, mode_t mode = 0640) {
        const std::string path = root_ / "deployment.conf";
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
        return path;
    }

    ScopedTaviRoot root_;
};

TEST_F(DeploymentFileTest, UnusableFileFailsEveryAccessor) {
    const std::string fifo = root_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* problem;
    };
    const Case cases[] = {
        {root_ / "absent.conf", "cannot be read"},
        {root_.path(), "not a regular file"},
        {fifo, "not a regular file"},
    };
    for (const Case& c : cases) {
        const DeploymentSettings settings = DeploymentSettings::load(c.path);
        ASSERT_EQ(settings.problems().size(), 1u);
        EXPECT_NE(settings.problems()[0].find(c.problem), std::string::npos) << c.path;
        EXPECT_NE(
            failureOf([](const DeploymentSettings& s) { s.caBundle(); }, settings).find(c.problem),
            std::string::npos);
    }
    const std::string large = write(std::string(70000, '#'));
    EXPECT_NE(DeploymentSettings::load(large).problems()[0].find("too large"), std::string::npos);
}

constexpr uid_t kOtherUser = 65534;

// Each case lays out <folder>/etc/tavi/deployment.conf (folders 0755, the file 0640, all the
// test's own) and then changes one thing; the file is refused when someone other than root (or
// the test's user, which may trust itself) could have written it or put it there.
TEST_F(DeploymentFileTest, FileThatOthersCouldHaveChangedIsRefused) {
    using Change = std::function<void(const std::filesystem::path& folder)>;
    auto mode = [](const char* name, mode_t mode) -> Change {
        return [=](const std::filesystem::path& folder) {
            ASSERT_EQ(chmod((folder / name).c_str(), mode), 0);
        };
    };
    auto owner = [](const char* name, uid_t user, gid_t group) -> Change {
        return [=](const std::filesystem::path& folder) {
            ASSERT_EQ(lchown((folder / name).c_str(), user, group), 0);
        };
    };
    struct Case {
        const char* name;
        Change change;
        const char* refusal;  // "" when the file is used
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"sound", [](const std::filesystem::path&) {}, ""},
        {"owner only", mode("etc/tavi/deployment.conf", 0600), ""},
        {"readable by all", mode("etc/tavi/deployment.conf", 0644), ""},
        {"group-writable", mode("etc/tavi/deployment.conf", 0660), "writable by group or others"},
        {"world-writable", mode("etc/tavi/deployment.conf", 0602), "writable by group or others"},
        {"group-writable folder", mode("etc/tavi", 0775), "/etc/tavi above it is writable"},
        {"world-writable folder", mode("etc", 0777), "/etc above it is writable"},
        {"sticky world-writable folder", mode("etc", 01777), ""},
        {"file of another user", owner("etc/tavi/deployment.conf", kOtherUser, 0),
         "it is owned by user 65534", true},
        {"file of root in another group", owner("etc/tavi/deployment.conf", 0, kOtherUser), "",
         true},
        {"folder of another user", owner("etc/tavi", kOtherUser, 0),
         "/etc/tavi above it is owned by user 65534", true},
        {"sticky folder of another user",
         [&](const std::filesystem::path& folder) {
             mode("etc", 01777)(folder);
             owner("etc", kOtherUser, 0)(folder);
         },
         "/etc above it is owned by user 65534", true},
        {"linked file",
         [](const std::filesystem::path& folder) {
             std::filesystem::rename(folder / "etc/tavi/deployment.conf", folder / "etc/real");
             std::filesystem::create_symlink("../real", folder / "etc/tavi/deployment.conf");
         },
         "is refused: it is a symbolic link"},
        {"linked folder",
         [](const std::filesystem::path& folder) {
             std::filesystem::rename(folder / "etc/tavi", folder / "etc/real");
             std::filesystem::create_symlink("real", folder / "etc/tavi");
         },
         "reached through the symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            std::cout << "skipped \"" << c.name << "\": only root gives files away\n";
            continue;
        }
        const std::filesystem::path folder = root_ / c.name;
        std::filesystem::create_directories(folder / "etc/tavi");
        for (const char* name : {"", "etc", "etc/tavi"}) chmod((folder / name).c_str(), 0755);
        write(soundFile(), 0640);
        std::filesystem::rename(root_ / "deployment.conf", folder / "etc/tavi/deployment.conf");
        c.change(folder);
        const std::string path = folder / "etc/tavi/deployment.conf";
        const DeploymentSettings settings = DeploymentSettings::load(path);
        if (*c.refusal == '\0') {
            EXPECT_EQ(settings.problems(), std::vector<std::string>{});
            EXPECT_EQ(settings.refusal(), "");
            continue;
        }
        EXPECT_NE(settings.refusal().find(c.refusal), std::string::npos) << settings.refusal();
        EXPECT_EQ(settings.refusal().rfind("Deployment file " + path + " is refused: ", 0), 0u)
            << settings.refusal();
        EXPECT_EQ(settings.problems(), std::vector<std::string>{settings.refusal()});
        EXPECT_EQ(failureOf([](const DeploymentSettings& s) { s.domain(); }, settings),
                  settings.refusal());
    }
}

TEST_F(DeploymentFileTest, DotsInThePathAreResolvedBeforeTheCheck) {
    write(soundFile());
    std::filesystem::create_directories(root_ / "sub");
    EXPECT_EQ(DeploymentSettings::load(root_ / "sub/../deployment.conf").problems(),
              std::vector<std::string>{});
    EXPECT_EQ(DeploymentSettings::load(root_ / "./deployment.conf").problems(),
              std::vector<std::string>{});
}

TEST_F(DeploymentFileTest, CurrentFollowsTheRootOrTheOverrideAndRereadsAChangedFile) {
    unsetenv(DeploymentSettings::kPathVariable);
    EXPECT_EQ(DeploymentSettings::filePath(), root_ / "etc/tavi/deployment.conf");
    EXPECT_FALSE(DeploymentSettings::current()->problems().empty());

    const std::string path = write(soundFile());
    setenv(DeploymentSettings::kPathVariable, path.c_str(), 1);
    EXPECT_EQ(DeploymentSettings::filePath(), path);
    EXPECT_EQ(DeploymentSettings::current()->domain(), "tavi.test");
    EXPECT_EQ(DeploymentSettings::current(), DeploymentSettings::current());

    write(fileWith("domain", "domain=other.example.test"));
    EXPECT_EQ(DeploymentSettings::current()->domain(), "other.example.test");
    unsetenv(DeploymentSettings::kPathVariable);
}

}  // namespace
}  // namespace tavi
