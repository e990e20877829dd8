/*
 * Tests deployment settings. parse() turns text into settings whose accessors either return a
 * checked value or throw a QVRException whose reason names the key, and each problem is also
 * listed by problems(). load() reads a file and refuses it, or the CA bundle it names, when anyone
 * but root or the test's own user could have written or replaced it or a folder above it.
 * current() returns the same settings until the file, its bundle or a folder on either path
 * changes. soundFile and fileWith build texts, and Change closures alter one thing in a tree laid
 * out by layOut.
 */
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

// Placeholders of the lengths the checks demand: 48 characters for configuration_key and 56 for
// generic_key. The trailing "~" shows that the last printable ASCII character is accepted.
const std::string kConfigurationKey(48, 'C');
const std::string kGenericKey = std::string(55, 'g') + "~";

// Every key appears once except connect_to, which may repeat. The comment line and the blank line
// must be skipped, and values holding '+', "%@", '?', spaces and parentheses must come back
// verbatim.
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
    // Matching "\n" + key + "=" anchors at a line start, so a key that ends another key's name
    // cannot match inside it. The key must be present: the first line is a comment, so every key
    // has a newline before it. For connect_to, the first of the two lines is replaced.
    const size_t start = text.find("\n" + key + "=") + 1;
    // The end includes the newline, so the replacement takes the whole line; the last line also
    // ends in '\n'.
    const size_t end = text.find('\n', start) + 1;
    return text.replace(start, end - start, line.empty() ? "" : line + "\n");
}

using Accessor = std::function<void(const DeploymentSettings&)>;

// Returns the exception's reason, or "" when the accessor returns normally, so an empty result
// means the value was usable.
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
    // Each HOST:PORT:ADDRESS:PORT entry splits into four fields, and the IPv6 address keeps its
    // brackets.
    const std::vector<DeploymentSettings::ConnectTo> expected = {
        {"r1234.tavi.data.tavi.test", 443, "127.0.0.1", 8443},
        {"r1234.tavi.client.tavi.test", 443, "[::1]", 9443},
    };
    EXPECT_EQ(settings.connectTo(), expected);
}

TEST(DeploymentSettingsTest, OptionalEntriesMayBeLeftOut) {
    // Drops ca_bundle, then cuts the text at the first connect_to, removing both of those lines
    // and the blank line between them.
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
    // Each accessor calls one getter and discards the value; only whether it throws matters.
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
    // Each case breaks one key. An empty value ("root_admin_number=") is reported as invalid, not
    // as missing. 47 'C's plus byte C3 has the right length but is not printable ASCII. Ports 0
    // and 65536 fall outside 1 to 65535.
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
        // Each case replaces only its own line, so exactly one thing is wrong in the file it
        // parses.
        const DeploymentSettings settings = DeploymentSettings::parse(fileWith(c.key, c.line), "x");
        const std::string failure = failureOf(c.accessor, settings);
        EXPECT_NE(failure.find(c.reason), std::string::npos) << c.line << ": " << failure;
        // The message must name the key as well as the reason.
        EXPECT_NE(failure.find(c.key), std::string::npos) << failure;
        // The broken line is the only problem, so no other key is affected by it.
        EXPECT_EQ(settings.problems().size(), 1u) << c.line;
        // The other values stay usable.
        EXPECT_EQ(failureOf(code, settings).empty(), std::string(c.key) != "product_code_name");
    }
}

TEST(DeploymentSettingsTest, MessagesNeverCarryTheRefusedValue) {
    // The secret is too short for configuration_key. It is also appended alone as a line with no
    // '=', so it shows up in a stray-line problem too, and neither message may quote it.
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
    // Appends a second domain, a line without '=' and an unknown key: three problems. Only domain
    // becomes unusable.
    const DeploymentSettings settings = DeploymentSettings::parse(
        soundFile() + "domain=other.test\nno equals sign\nunknown_key=1\n", "x");
    EXPECT_NE(
        failureOf([](const DeploymentSettings& s) { s.domain(); }, settings).find("more than once"),
        std::string::npos);
    EXPECT_EQ(settings.problems().size(), 3u);
    EXPECT_EQ(settings.rootAdminNumber(), "1234");
}

// Checked as the package installs it, since load() refuses a file in a tree that is not root's
// (a clone in a user's home, tested as root): a copy under the temporary folder, in folders of
// mode 0755, the file 0644 and, as root, root's own.
TEST(DeploymentSettingsTest, ShippedExampleIsASoundFile) {
    const TemporaryFolder folder;
    const std::filesystem::path installed = folder / "usr/share/tavi/deployment.conf.example";
    // The example is read from the packaging folder, relative to the test data folder.
    writeFile(installed, readFile(std::string(TAVI_TEST_DATA_DIR) +
                                  "/../../../packaging/deployment.conf.example"));
    // "" is the temporary folder itself, so every folder from there down is 0755.
    for (const char* name : {"", "usr", "usr/share", "usr/share/tavi"}) {
        ASSERT_EQ(chmod((folder / name).c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod(installed.c_str(), 0644), 0);
    // Only root can hand the file to root; otherwise it stays the test's user's, which load
    // accepts.
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(installed.c_str(), 0, 0), 0);
    }
    const DeploymentSettings example = DeploymentSettings::load(installed);
    // Comparing with an empty vector prints every problem on failure, not just a count.
    EXPECT_EQ(example.problems(), std::vector<std::string>{});
}

using Change = std::function<void(const std::filesystem::path& folder)>;

Change noChange() {
    return [](const std::filesystem::path&) {};
}

// The closure captures name and mode by value, so it can run after this call returns; name must
// outlive it, as the string literals used here do.
Change modeOf(const char* name, mode_t mode) {
    return [=](const std::filesystem::path& folder) {
        ASSERT_EQ(chmod((folder / name).c_str(), mode), 0);
    };
}

// lchown changes a link itself rather than its target.
Change ownerOf(const char* name, uid_t user, gid_t group) {
    return [=](const std::filesystem::path& folder) {
        ASSERT_EQ(lchown((folder / name).c_str(), user, group), 0);
    };
}

// `name` moves to `moved` and a symbolic link reading `target` takes its place.
Change linkedTo(const char* name, const char* moved, const char* target) {
    // The target is relative to the link's folder: "../real" from etc/tavi resolves to etc/real,
    // and "real" from etc resolves to etc/real too. The file stays reachable, and only the link
    // differs.
    return [=](const std::filesystem::path& folder) {
        std::filesystem::rename(folder / name, folder / moved);
        std::filesystem::create_symlink(target, folder / name);
    };
}

class DeploymentFileTest : public ::testing::Test {
  protected:
    // Overwrites deployment.conf directly under root_. The default 0640 is a mode that load
    // accepts.
    std::string write(const std::string& text, mode_t mode = 0640) {
        const std::string path = root_ / "deployment.conf";
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
        return path;
    }

    // <folder>/etc/tavi/deployment.conf naming the CA bundle <folder>/etc/ssl/ca.pem: the
    // folders 0755, the file 0640 and the bundle 0644, all the test's own. The file's path.
    static std::string layOut(const std::filesystem::path& folder) {
        for (const char* name : {"etc/tavi", "etc/ssl"}) {
            std::filesystem::create_directories(folder / name);
        }
        for (const char* name : {"", "etc", "etc/tavi", "etc/ssl"}) {
            chmod((folder / name).c_str(), 0755);
        }
        const std::string path = folder / "etc/tavi/deployment.conf";
        // The bundle path is absolute, which ca_bundle requires.
        writeFile(path, fileWith("ca_bundle", "ca_bundle=" + bundleIn(folder)));
        chmod(path.c_str(), 0640);
        writeFile(bundleIn(folder), certificates());
        chmod(bundleIn(folder).c_str(), 0644);
        return path;
    }
    static std::string bundleIn(const std::filesystem::path& folder) {
        return folder / "etc/ssl/ca.pem";
    }
    static std::string certificates() {
        return readFile(std::string(TAVI_TEST_DATA_DIR) + "/ca.pem");
    }
    // Whether a case that gives a file away can run here.
    static bool canGiveAway(bool needsRoot, const char* name) {
        // Printing instead of GTEST_SKIP leaves the remaining cases of the same loop running.
        if (!needsRoot || geteuid() == 0) return true;
        std::cout << "skipped \"" << name << "\": only root gives files away\n";
        return false;
    }

    // Without the override variable, filePath() points at etc/tavi/deployment.conf below this
    // root.
    ScopedTaviRoot root_;
};

TEST_F(DeploymentFileTest, UnusableFileFailsEveryAccessor) {
    const std::string fifo = root_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* problem;
    };
    // A missing path, a directory and a FIFO each give a single problem.
    const Case cases[] = {
        {root_ / "absent.conf", "cannot be read"},
        {root_.path(), "not a regular file"},
        {fifo, "not a regular file"},
    };
    for (const Case& c : cases) {
        const DeploymentSettings settings = DeploymentSettings::load(c.path);
        ASSERT_EQ(settings.problems().size(), 1u);
        EXPECT_NE(settings.problems()[0].find(c.problem), std::string::npos) << c.path;
        // Even caBundle, which may be left out, fails with the same problem.
        EXPECT_NE(
            failureOf([](const DeploymentSettings& s) { s.caBundle(); }, settings).find(c.problem),
            std::string::npos);
    }
    // Only '#' characters, which are all comment, so only the size can make this file fail.
    const std::string large = write(std::string(70000, '#'));
    EXPECT_NE(DeploymentSettings::load(large).problems()[0].find("too large"), std::string::npos);
}

// An owner that is neither root nor the test's user; cases that use it run only as root.
constexpr uid_t kOtherUser = 65534;

// Each case lays out <folder>/etc/tavi/deployment.conf (layOut) and then changes one thing; the
// file is refused when someone other than root (or
// the test's user, which may trust itself) could have written it or put it there.
TEST_F(DeploymentFileTest, FileThatOthersCouldHaveChangedIsRefused) {
    struct Case {
        const char* name;
        Change change;
        const char* refusal;  // "" when the file is used
        bool needsRoot = false;
    };
    // An empty refusal means the file is used. With the sticky bit (01777), others cannot rename
    // or remove entries they do not own, so such a folder is accepted, unless another user owns
    // it. Root owning the file with another group is fine, since 0640 gives that group no write
    // access.
    const Case cases[] = {
        {"sound", noChange(), ""},
        {"owner only", modeOf("etc/tavi/deployment.conf", 0600), ""},
        {"readable by all", modeOf("etc/tavi/deployment.conf", 0644), ""},
        {"group-writable", modeOf("etc/tavi/deployment.conf", 0660), "writable by group or others"},
        {"world-writable", modeOf("etc/tavi/deployment.conf", 0602), "writable by group or others"},
        {"group-writable folder", modeOf("etc/tavi", 0775), "/etc/tavi above it is writable"},
        {"world-writable folder", modeOf("etc", 0777), "/etc above it is writable"},
        {"sticky world-writable folder", modeOf("etc", 01777), ""},
        {"file of another user", ownerOf("etc/tavi/deployment.conf", kOtherUser, 0),
         "it is owned by user 65534", true},
        {"file of root in another group", ownerOf("etc/tavi/deployment.conf", 0, kOtherUser), "",
         true},
        {"folder of another user", ownerOf("etc/tavi", kOtherUser, 0),
         "/etc/tavi above it is owned by user 65534", true},
        {"sticky folder of another user",
         [&](const std::filesystem::path& folder) {
             modeOf("etc", 01777)(folder);
             ownerOf("etc", kOtherUser, 0)(folder);
         },
         "/etc above it is owned by user 65534", true},
        {"linked file", linkedTo("etc/tavi/deployment.conf", "etc/real", "../real"),
         "is refused: it is a symbolic link"},
        {"linked folder", linkedTo("etc/tavi", "etc/real", "real"),
         "reached through the symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!canGiveAway(c.needsRoot, c.name)) continue;
        // Each case gets its own folder named after it, so no case sees another case's change.
        const std::filesystem::path folder = root_ / c.name;
        const std::string path = layOut(folder);
        c.change(folder);
        const DeploymentSettings settings = DeploymentSettings::load(path);
        if (*c.refusal == '\0') {
            EXPECT_EQ(settings.problems(), std::vector<std::string>{});
            EXPECT_EQ(settings.refusal(), "");
            continue;
        }
        // The refusal starts with "Deployment file <path> is refused: ". It is the only problem,
        // and every accessor throws it unchanged.
        EXPECT_NE(settings.refusal().find(c.refusal), std::string::npos) << settings.refusal();
        EXPECT_EQ(settings.refusal().rfind("Deployment file " + path + " is refused: ", 0), 0u)
            << settings.refusal();
        EXPECT_EQ(settings.problems(), std::vector<std::string>{settings.refusal()});
        EXPECT_EQ(failureOf([](const DeploymentSettings& s) { s.domain(); }, settings),
                  settings.refusal());
    }
}

TEST_F(DeploymentFileTest, DotsInThePathAreResolvedBeforeTheCheck) {
    // ca_bundle is dropped, so the load checks no bundle.
    write(fileWith("ca_bundle", ""));
    // sub must exist for "sub/.." to resolve.
    std::filesystem::create_directories(root_ / "sub");
    EXPECT_EQ(DeploymentSettings::load(root_ / "sub/../deployment.conf").problems(),
              std::vector<std::string>{});
    EXPECT_EQ(DeploymentSettings::load(root_ / "./deployment.conf").problems(),
              std::vector<std::string>{});
}

TEST_F(DeploymentFileTest, CurrentFollowsTheRootOrTheOverrideAndRereadsAChangedFile) {
    // With no override and no file under root_, current() has problems rather than throwing.
    unsetenv(DeploymentSettings::kPathVariable);
    EXPECT_EQ(DeploymentSettings::filePath(), root_ / "etc/tavi/deployment.conf");
    EXPECT_FALSE(DeploymentSettings::current()->problems().empty());

    const std::string path = write(fileWith("ca_bundle", ""));
    setenv(DeploymentSettings::kPathVariable, path.c_str(), 1);
    EXPECT_EQ(DeploymentSettings::filePath(), path);
    EXPECT_EQ(DeploymentSettings::current()->domain(), "tavi.test");
    // Without a change, two calls return the same cached settings.
    EXPECT_EQ(DeploymentSettings::current(), DeploymentSettings::current());

    // Rewriting the file makes the next current() read it again.
    write(fileWith("domain", "domain=other.example.test"));
    EXPECT_EQ(DeploymentSettings::current()->domain(), "other.example.test");
    // The override is unset so that later tests see the default path.
    unsetenv(DeploymentSettings::kPathVariable);
}

// Each case lays out the file and its bundle (layOut) and then changes one thing about the
// bundle: it is held to the deployment file's rules, refused as that file would be, and only
// the certificates' accessor fails. A bundle that cannot be used for another reason fails that
// accessor without a refusal.
TEST_F(DeploymentFileTest, CABundleThatOthersCouldHaveChangedIsRefused) {
    struct Case {
        const char* name;
        Change change;
        const char* problem;  // "" when the bundle is used
        bool refused = true;
        bool needsRoot = false;
    };
    // "missing" and "no certificate" are not refusals: refused is false, so the message lacks "is
    // refused: " and refusal() stays empty.
    const Case cases[] = {
        {"sound", noChange(), ""},
        {"owner only", modeOf("etc/ssl/ca.pem", 0600), ""},
        {"sticky world-writable folder", modeOf("etc/ssl", 01777), ""},
        {"group-writable", modeOf("etc/ssl/ca.pem", 0664), "it is writable by group or others"},
        {"world-writable", modeOf("etc/ssl/ca.pem", 0646), "it is writable by group or others"},
        {"group-writable folder", modeOf("etc/ssl", 0775), "/etc/ssl above it is writable"},
        {"bundle of another user", ownerOf("etc/ssl/ca.pem", kOtherUser, 0),
         "it is owned by user 65534", true, true},
        {"bundle of root in another group", ownerOf("etc/ssl/ca.pem", 0, kOtherUser), "", true,
         true},
        {"folder of another user", ownerOf("etc/ssl", kOtherUser, 0),
         "/etc/ssl above it is owned by user 65534", true, true},
        {"linked bundle", linkedTo("etc/ssl/ca.pem", "etc/real.pem", "../real.pem"),
         "is refused: it is a symbolic link"},
        {"linked folder", linkedTo("etc/ssl", "etc/real", "real"),
         "reached through the symbolic link"},
        {"missing",
         [](const std::filesystem::path& folder) { std::filesystem::remove(bundleIn(folder)); },
         "cannot be read (No such file", false},
        {"no certificate",
         [](const std::filesystem::path& folder) { writeFile(bundleIn(folder), "# none\n"); },
         "holds no certificate", false},
    };
    const Accessor certificatesOf = [](const DeploymentSettings& s) { s.caCertificates(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!canGiveAway(c.needsRoot, c.name)) continue;
        const std::filesystem::path folder = root_ / c.name;
        const std::string path = layOut(folder);
        c.change(folder);
        const DeploymentSettings settings = DeploymentSettings::load(path);
        // domain stays usable in every case; only caCertificates fails.
        EXPECT_EQ(settings.domain(), "tavi.test");
        if (*c.problem == '\0') {
            EXPECT_EQ(settings.problems(), std::vector<std::string>{});
            EXPECT_EQ(settings.refusal(), "");
            // The certificates come back as the bundle's bytes unchanged.
            EXPECT_EQ(settings.caCertificates(), certificates());
            continue;
        }
        const std::string failure = failureOf(certificatesOf, settings);
        // rfind at position 0 tests whether the message starts with this prefix.
        EXPECT_EQ(failure.rfind("CA bundle " + bundleIn(folder) + " named in deployment file " +
                                    path + " " + (c.refused ? "is refused: " : ""),
                                0),
                  0u)
            << failure;
        EXPECT_NE(failure.find(c.problem), std::string::npos) << failure;
        EXPECT_EQ(settings.refusal(), c.refused ? failure : "");
        EXPECT_EQ(settings.problems(), std::vector<std::string>{failure});
    }
}

// The cached settings are read again when something the checks look at changes on the way to
// the file or to its bundle, though neither file's bytes change; an entry made beside either
// is no change.
TEST_F(DeploymentFileTest, CurrentRereadsWhenAFolderAboveTheFileOrTheBundleChanges) {
    struct Case {
        const char* name;
        Change change;
        const char* refusal;
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"file's folder made group-writable", modeOf("etc/tavi", 0775),
         "/etc/tavi above it is writable"},
        {"file's folder replaced by a link", linkedTo("etc/tavi", "etc/real", "real"),
         "reached through the symbolic link"},
        {"file's folder given away", ownerOf("etc/tavi", kOtherUser, 0),
         "/etc/tavi above it is owned by user 65534", true},
        {"folder above both made world-writable", modeOf("etc", 0777), "/etc above it is writable"},
        {"bundle's folder made group-writable", modeOf("etc/ssl", 0775),
         "/etc/ssl above it is writable"},
        {"bundle's folder replaced by a link", linkedTo("etc/ssl", "etc/real", "real"),
         "reached through the symbolic link"},
        {"bundle made group-writable", modeOf("etc/ssl/ca.pem", 0664),
         "it is writable by group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!canGiveAway(c.needsRoot, c.name)) continue;
        const std::filesystem::path folder = root_ / c.name;
        const std::string path = layOut(folder);
        // The override points current() at this case's file.
        setenv(DeploymentSettings::kPathVariable, path.c_str(), 1);
        const auto before = DeploymentSettings::current();
        EXPECT_EQ(before->problems(), std::vector<std::string>{});
        // Entries added beside the file, beside the bundle and in the folder above both must not
        // count as a change.
        for (const char* beside : {"etc/tavi/beside", "etc/ssl/beside", "etc/beside"}) {
            writeFile(folder / beside, "made beside");
        }
        // The same pointer shows that nothing was read again.
        EXPECT_EQ(DeploymentSettings::current(), before);
        // The change leaves both files' bytes as they were, yet the next current() must load again
        // and refuse.
        c.change(folder);
        EXPECT_NE(DeploymentSettings::current()->refusal().find(c.refusal), std::string::npos)
            << DeploymentSettings::current()->refusal();
    }
    unsetenv(DeploymentSettings::kPathVariable);
}

}  // namespace
}  // namespace tavi
