// The files that install the service: the systemd unit, sysusers.d and tmpfiles.d.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "backup/BackupService.h"
#include "runtime/ProcessRunner.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

// Packaging source folder fixed at build time; both the unit template and the sysusers and
// tmpfiles configurations are read from it.
const std::string kPackaging = TAVI_PACKAGING_DIR;

// The unit as the build configures it, naming the program that was just built.
std::string builtUnit() {
    std::string unit = readFile(kPackaging + "/tavi-backup.service.in");
    // With a program path like /build/bin/tavi-backup, parent_path gives /build/bin, which
    // replaces every @TAVI_PROGRAM_DIR@ in the template.
    std::string folder = fs::path(TAVI_BACKUP_PROGRAM).parent_path();
    return std::regex_replace(unit, std::regex("@TAVI_PROGRAM_DIR@"), folder);
}

void skipWithout(const char* program) {
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed";
}

TEST(PackagingTest, TheUnitPassesSystemdsVerification) {
    skipWithout("/usr/bin/systemd-analyze");
    TemporaryFolder folder;
    std::string unit = folder / "tavi-backup.service";
    writeFile(unit, builtUnit());
    ProcessResult verified = ProcessRunner::run("/usr/bin/systemd-analyze", {"verify", unit});
    EXPECT_EQ(verified.exitStatus, 0) << verified.errorOutput;
    // Exit status 0 alone would allow warnings, so an empty error output is required too.
    EXPECT_EQ(verified.errorOutput, "") << "every line of the unit is understood";
}

TEST(PackagingTest, TheUnitWaitsLongerThanTheStopDoes) {
    std::smatch match;
    std::string unit = builtUnit();
    // The setting must stand on its own line with digits only, so a value with a unit suffix fails
    // here; ASSERT stops the test before stoi can see an empty match.
    ASSERT_TRUE(std::regex_search(unit, match, std::regex("\nTimeoutStopSec=([0-9]+)\n")));
    EXPECT_GT(std::stoi(match[1]), 2 * BackupService::kStopWaits);
}

TEST(PackagingTest, TheFoldersGetTheirModesAndTheSharedGroup) {
    skipWithout("/usr/bin/systemd-sysusers");
    skipWithout("/usr/bin/systemd-tmpfiles");
    // The test expects root as owner and gid 0 or tavi as group, which only root can set.
    if (geteuid() != 0) GTEST_SKIP() << "only root hands folders to root and the group";
    TemporaryFolder root;
    // The group file is written under the alternate root, so its etc folder must exist first.
    fs::create_directories(root / "etc");
    ProcessResult users = ProcessRunner::run(
        "/usr/bin/systemd-sysusers", {"--root=" + root.path(), kPackaging + "/tavi.sysusers.conf"});
    ASSERT_EQ(users.exitStatus, 0) << users.errorOutput;
    std::smatch match;
    std::string groups = readFile(root / "etc/group");
    // std::regex ^ matches only at the start of the text, so (^|\n) is needed to find the tavi
    // line anywhere in the file.
    ASSERT_TRUE(std::regex_search(groups, match, std::regex("(^|\n)tavi:x:([0-9]+):")));
    gid_t tavi = std::stoi(match[2]);

    ProcessResult folders = ProcessRunner::run(
        "/usr/bin/systemd-tmpfiles",
        {"--create", "--root=" + root.path(), kPackaging + "/tavi.tmpfiles.conf"});
    ASSERT_EQ(folders.exitStatus, 0) << folders.errorOutput;
    struct Folder {
        const char* path;
        mode_t mode;
        gid_t group;
    };
    // 02770 adds setgid, so files made inside take the tavi group; rdsigs is root-only.
    for (const Folder& f : {Folder{"var/lib/tavi", 02770, tavi},
                            Folder{"var/lib/tavi/rdsigs", 0700, 0},
                            Folder{"var/log/tavi", 02770, tavi}}) {
        SCOPED_TRACE(f.path);
        struct stat info {};
        // lstat does not follow links, so a symlink in place of a folder fails S_ISDIR.
        ASSERT_EQ(lstat((root / f.path).c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The 07777 mask drops the file type bits but keeps the setgid bit being checked.
        EXPECT_EQ(info.st_mode & 07777, f.mode);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, f.group);
    }
}

}  // namespace
}  // namespace tavi
