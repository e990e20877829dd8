#include "widgets/StatusApplication.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/PrivateBus.h"
#include "foundation/QVRLog.h"
#include "support/StderrCapture.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

class StatusApplicationTest : public testing::Test {
  protected:
    void SetUp() override {
        if (const char* old = getenv("XDG_CONFIG_HOME")) previous_ = old;
        setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    }
    void TearDown() override {
        if (previous_) {
            setenv("XDG_CONFIG_HOME", previous_->c_str(), 1);
        } else {
            unsetenv("XDG_CONFIG_HOME");
        }
    }

    // What the call logs at the usual level.
    template <typename Fn>
    std::string logOf(Fn fn) {
        int saved = QVRLogGetPriority();
        QVRLogSetPriority(QVRLogLevelInfo);
        std::string text;
        {
            StderrCapture capture(folder_ / "log");
            fn();
            text = capture.text();
        }
        QVRLogSetPriority(saved);
        return text;
    }

    TemporaryFolder folder_;
    std::optional<std::string> previous_;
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
    PrivateBus bus;
    StatusApplication status(folder_ / "bin/tavi-status");
    EXPECT_NE(logOf([&] { status.quit(); }).find("Could not quit Tavi Status: 1"),
              std::string::npos);
}

}  // namespace
}  // namespace tavi
