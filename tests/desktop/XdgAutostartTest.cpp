#include "platform/desktop/XdgAutostart.h"

#include <gtest/gtest.h>

#include "desktop/DesktopTestSupport.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

class XdgAutostartTest : public testing::Test {
  protected:
    TemporaryFolder folder_;
    ScopedEnvironment config_{"XDG_CONFIG_HOME", folder_.path()};
};

TEST_F(XdgAutostartTest, AddWritesAnEntryThatStartsTheProgramAndRemoveTakesItAway) {
    XdgAutostart entry("tavi-status");
    EXPECT_EQ(entry.entryPath(), folder_ / "autostart/tavi-status.desktop");
    EXPECT_FALSE(entry.startsProgram("/opt/tavi/bin/tavi-status"));
    EXPECT_TRUE(entry.remove());  // nothing to remove is no failure

    ASSERT_TRUE(entry.add("/opt/tavi/bin/tavi-status", "Tavi Status"));
    EXPECT_EQ(readFile(entry.entryPath()),
              "[Desktop Entry]\nType=Application\nName=Tavi Status\n"
              "TryExec=/opt/tavi/bin/tavi-status\nExec=\"/opt/tavi/bin/tavi-status\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(modeOf(entry.entryPath()), 0644u);
    EXPECT_TRUE(entry.startsProgram("/opt/tavi/bin/tavi-status"));
    EXPECT_FALSE(entry.startsProgram("/usr/bin/tavi-status"));

    EXPECT_TRUE(entry.remove());
    EXPECT_FALSE(std::filesystem::exists(entry.entryPath()));
    // Only the entry went; no temporary file is left beside it.
    EXPECT_TRUE(std::filesystem::is_empty(folder_ / "autostart"));
}

TEST_F(XdgAutostartTest, ExecQuotesThePathAndAHiddenEntryDoesNotStartIt) {
    XdgAutostart entry("tavi-status");
    const std::string odd = "/opt/my \"tavi\" $HOME/100%/tavi-status";
    ASSERT_TRUE(entry.add(odd, "Tavi\nStatus"));
    std::string text = readFile(entry.entryPath());
    EXPECT_NE(text.find("Exec=\"/opt/my \\\"tavi\\\" \\$HOME/100%%/tavi-status\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Name=Tavi Status\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TryExec=/opt/my \"tavi\" $HOME/100%/tavi-status\n"), std::string::npos)
        << text;
    EXPECT_TRUE(entry.startsProgram(odd));

    writeFile(entry.entryPath(), text + "Hidden=true\n");
    EXPECT_FALSE(entry.startsProgram(odd));
}

// The session starts nothing from an entry whose TryExec program is gone (Tavi uninstalled);
// an entry written before there was a TryExec is not taken for one that starts the program,
// so it is written again.
TEST_F(XdgAutostartTest, AnEntryWithoutTryExecDoesNotCountAsStartingTheProgram) {
    XdgAutostart entry("tavi-status");
    const std::string program = "/opt/a\\b/tavi-status";
    ASSERT_TRUE(entry.add(program, "Tavi Status"));
    std::string text = readFile(entry.entryPath());
    EXPECT_NE(text.find("TryExec=/opt/a\\\\b/tavi-status\n"), std::string::npos) << text;
    EXPECT_TRUE(entry.startsProgram(program));
    writeFile(entry.entryPath(), "[Desktop Entry]\nType=Application\nExec=" +
                                     text.substr(text.find("Exec=\"") + 5));
    EXPECT_FALSE(entry.startsProgram(program));
}

}  // namespace
}  // namespace tavi
