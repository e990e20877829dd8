/*
 * Tests the program that starts the status program. A temporary folder stands in for the user's
 * configuration. Turning the login item on writes an autostart entry naming the program only when
 * that program exists. Launching either logs a refusal or nothing, and quitting with nothing
 * running logs the failure.
 */
#include "widgets/StatusApplication.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/DesktopTestSupport.h"
#include "desktop/PrivateBus.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

class StatusApplicationTest : public testing::Test {
  protected:
    template <typename Fn>
    std::string logOf(Fn fn) {
        // Collects what is logged at info level and above into folder_/log while fn runs, and
        // returns that text.
        return tavi::logOf(QVRLogLevelInfo, folder_ / "log", fn);
    }

    TemporaryFolder folder_;
    // Autostart entries land under folder_/config/autostart, not in the user's real configuration.
    ScopedEnvironment config_{"XDG_CONFIG_HOME", folder_ / "config"};
};

TEST_F(StatusApplicationTest, AMissingProgramIsNeitherAddedNorLaunched) {
    StatusApplication status(folder_ / "bin/tavi-status");
    status.setLoginItem(true);
    EXPECT_FALSE(status.isLoginItem());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "config/autostart/tavi-status.desktop"));
    EXPECT_NE(logOf([&] { status.launch(); }).find("Could not find Tavi Status! Not launching..."),
              std::string::npos);
}

TEST_F(StatusApplicationTest, TheLoginItemStartsTheProgramUntilItIsTurnedOff) {
    std::string program = folder_ / "bin/tavi-status";
    // An executable script that exits at once, so launch finds the program and logs nothing.
    writeFile(program, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    StatusApplication status(program);
    status.setLoginItem(true);
    EXPECT_TRUE(status.isLoginItem());
    EXPECT_NE(readFile(folder_ / "config/autostart/tavi-status.desktop").find(
                  "Exec=\"" + program + "\"\n"),
              std::string::npos);
    EXPECT_EQ(logOf([&] { status.launch(); }), "");
    status.setLoginItem(false);
    EXPECT_FALSE(status.isLoginItem());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "config/autostart/tavi-status.desktop"));
}

TEST_F(StatusApplicationTest, QuittingAStatusApplicationThatDoesNotRunIsLogged) {
    // With the bus in place but no status program running, quit logs its failure with code 1.
    PrivateBus bus;
    StatusApplication status(folder_ / "bin/tavi-status");
    EXPECT_NE(logOf([&] { status.quit(); }).find("Could not quit Tavi Status: 1"),
              std::string::npos);
}

}  // namespace
}  // namespace tavi
