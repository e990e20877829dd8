/*
 * Tests ConfigAppController against a FakeShell that records each window, document and program
 * request as a string, and against FakeAlerts that record alerts and give scripted answers. The
 * fixture points XDG_CONFIG_HOME into the scoped root, writes small executable scripts for the
 * status program and for pkexec, and builds controllers whose configuration factory can be made to
 * fail a set number of times. Tests cover which window launching shows, how a damaged or refused
 * database is reported, the access check on the folder, repair of the autostart entry, the menu
 * actions, and uninstalling through pkexec.
 */
#include "config/ConfigAppController.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ConfigTestSupport.h"
#include "model/SettingsKeys.h"
#include "platform/desktop/XdgAutostart.h"
#include "support/NobodyProcess.h"

namespace tavi {
namespace {

class FakeShell : public ConfigAppShell {
  public:
    void showSetupAssistant() override { calls.push_back("assistant"); }
    void showSelectionWindow() override { calls.push_back("selection"); }
    void showHistoryWindow() override { calls.push_back("history"); }
    void showPreferences() override { calls.push_back("preferences"); }
    bool openDocument(const std::string& path) override {
        calls.push_back("open " + path);
        return true;
    }
    // Records the command line and keeps onFinished, so a test can end the program later with any
    // exit status.
    void startProgram(const std::string& path, const std::vector<std::string>& arguments,
                      std::function<void(int)> onFinished) override {
        std::string call = "start " + path;
        for (const std::string& argument : arguments) call += " " + argument;
        calls.push_back(call);
        finished = std::move(onFinished);
    }
    // Read by the autostart repair: true leaves another copy's entry as it is.
    bool dontShowStatusInMenuBar() override { return dontShowStatus; }
    void terminate() override { calls.push_back("terminate"); }

    std::vector<std::string> calls;
    std::function<void(int)> finished;
    bool dontShowStatus = false;
};

class ConfigAppControllerTest : public testing::Test {
  protected:
    ConfigAppControllerTest() {
        // Moves the per-user autostart folder into the scoped root; the destructor unsets the
        // variable again.
        setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
        writeDeploymentFile();
        statusProgram = root / "lib/tavi-status";
        // A script that exits at once, made executable with mode 0755.
        writeFile(statusProgram, "#!/bin/sh\n");
        chmod(statusProgram.c_str(), 0755);
        fakePkexec = root / "bin/pkexec";
        writeFile(fakePkexec, "#!/bin/sh\n");
        chmod(fakePkexec.c_str(), 0755);
    }
    ~ConfigAppControllerTest() override { unsetenv("XDG_CONFIG_HOME"); }

    // A controller whose configurations come from `opens` in turn (nullptr: cannot open).
    std::unique_ptr<ConfigAppController> controller(bool accessDenied = false) {
        ConfigAppController::Context context;
        context.shell = &shell;
        context.alerts = &alerts;
        // Each open is counted in opensAsked; the first failingOpens opens return null and the
        // rest open the test database.
        context.makeConfiguration = [this]() -> std::unique_ptr<Configuration> {
            ++opensAsked;
            if (failingOpens > 0) {
                --failingOpens;
                return nullptr;
            }
            return Configuration::configuration("tavi-test");
        };
        // Captured by value, so the answer stays fixed for this controller.
        context.configurationAccessDenied = [accessDenied] { return accessDenied; };
        context.statusProgramPath = statusProgram;
        context.readmePath = root / "share/Readme.html";
        context.pkexecPath = fakePkexec;
        context.site.supportEmail = "help@tavi.test";
        return std::make_unique<ConfigAppController>(std::move(context));
    }

    ScopedTaviRoot root;
    FakeShell shell;
    FakeAlerts alerts;
    std::string statusProgram;
    std::string fakePkexec;
    int failingOpens = 0;
    int opensAsked = 0;
};

TEST_F(ConfigAppControllerTest, LaunchRoutesByUserNameAndTheRunAssistantFlag) {
    struct Case {
        std::optional<std::string> username;
        std::optional<bool> runAssistant;
        const char* window;
    };
    // The assistant shows unless a non-empty user name is set and the flag is not true; an unset
    // flag acts like false.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "assistant"},
        {std::nullopt, false, "assistant"},
        {"", false, "assistant"},
        {"ann@example.com", true, "assistant"},
        {"ann@example.com", false, "selection"},
        {"ann@example.com", std::nullopt, "selection"},
    };
    for (const Case& c : cases) {
        {
            // A separate configuration in its own scope, released before the controller opens the
            // database.
            auto config = Configuration::configuration("tavi-test");
            config->setSetting(c.username ? SQLiteValue(*c.username) : SQLiteValue(),
                               QVRUsernameKey);
            // The flag is stored as the integer 0 or 1, or as a null value when unset.
            config->setSetting(c.runAssistant ? SQLiteValue(int64_t{*c.runAssistant})
                                              : SQLiteValue(),
                               QVRSetupRunAssistantOnNextLaunchKey);
        }
        shell.calls.clear();
        // A fresh controller for each case, destroyed right after launching.
        controller()->applicationDidFinishLaunching();
        EXPECT_EQ(shell.calls, std::vector<std::string>{c.window})
            << c.username.value_or("(none)") << " " << c.runAssistant.value_or(-1);
    }
    EXPECT_TRUE(alerts.shown.empty());
}

TEST_F(ConfigAppControllerTest, DamagedDatabaseAlertsOnceAndRetriesOnce) {
    // One failing open: the controller alerts and tries again, the second open succeeds, and
    // launching goes on to the assistant.
    failingOpens = 1;
    controller()->applicationDidFinishLaunching();
    EXPECT_EQ(opensAsked, 2);
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Corrupt configuration file"});
    EXPECT_NE(alerts.shown[0].text.find("sending an email to help@tavi.test and attaching "
                                        "Tavi's log file (" + logFilePath() + ")"),
              std::string::npos)
        << alerts.shown[0].text;
    EXPECT_EQ(shell.calls, std::vector<std::string>{"assistant"});

    // Both opens fail: there is still only one alert, no third try is made, and the app
    // terminates.
    failingOpens = 2;
    opensAsked = 0;
    alerts.shown.clear();
    shell.calls.clear();
    controller()->applicationDidFinishLaunching();
    EXPECT_EQ(opensAsked, 2);
    EXPECT_EQ(alerts.titles(), std::vector<std::string>{"Corrupt configuration file"});
    EXPECT_EQ(shell.calls, std::vector<std::string>{"terminate"});
}

TEST_F(ConfigAppControllerTest, DatabaseThatRefusesThisUserIsNotCalledCorrupt) {
    failingOpens = 2;
    // When the check reports access denied, one failed open is enough and no corrupt-file alert
    // follows.
    controller(/*accessDenied=*/true)->applicationDidFinishLaunching();
    EXPECT_EQ(opensAsked, 1) << "a retry cannot help";
    ASSERT_EQ(alerts.titles(), std::vector<std::string>{"Tavi cannot open its configuration"});
    EXPECT_NE(alerts.shown[0].text.find("group \"tavi\""), std::string::npos);
    EXPECT_EQ(shell.calls, std::vector<std::string>{"terminate"});
}

// Whether others may pass every folder above `path`.
bool othersPassAbove(std::filesystem::path path) {
    // Walks up to the root, requiring the execute (search) bit for others on each parent; a failed
    // stat also counts as closed. For /tmp/x/y it checks /tmp/x, /tmp and /.
    do {
        path = path.parent_path();
        struct stat info {};
        if (stat(path.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return false;
    } while (path != path.root_path());
    return true;
}

// The access check for a user whom the folder's mode alone decides for: this process, or, as
// root (refused nothing), nobody.
bool accessDeniedToTheTester() {
    // Without root, the mode already applies to this process; root is refused nothing, so the
    // check runs as nobody in a child that reports 1 for denied.
    if (geteuid() != 0) return ConfigAppController::configurationAccessDeniedForThisUser();
    std::optional<int> denied = NobodyProcess::run(
        [] { return ConfigAppController::configurationAccessDeniedForThisUser() ? 1 : 0; });
    EXPECT_TRUE(denied.has_value()) << "the check did not run as nobody";
    return denied == 1;
}

TEST_F(ConfigAppControllerTest, AccessCheckSeesAFolderThatRefusesThisUser) {
    // At first the folder is open to this user.
    EXPECT_FALSE(ConfigAppController::configurationAccessDeniedForThisUser());
    const std::string folder = applicationSupportDirectory();
    if (geteuid() == 0) {
        // The checking user must reach the folder for its mode to be what decides.
        chmod(root.path().c_str(), 0711);
        if (!othersPassAbove(root.path())) GTEST_SKIP() << "the temporary folder lies in a closed one";
    }
    // Mode 0777 lets everyone in; mode 0 lets in no one but root.
    chmod(folder.c_str(), 0777);
    EXPECT_FALSE(accessDeniedToTheTester());
    chmod(folder.c_str(), 0);
    EXPECT_TRUE(accessDeniedToTheTester());
    // Gives the folder back a mode that admits owner and group (02770, with setgid) instead of
    // leaving it at 0.
    chmod(folder.c_str(), 02770);
}

TEST_F(ConfigAppControllerTest, LoginItemRepairReplacesOnlyAnEntryForAnotherProgram) {
    XdgAutostart entry("tavi-status");
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the program the entry starts; none: no entry
        bool dontShowStatus;
        std::optional<std::string> after;
    };
    const std::string elsewhere = root / "old/tavi-status";
    // Only an entry that starts another copy is rewritten to this status program; a missing entry
    // stays missing, and when the shell says not to show status, the other copy's entry is kept.
    const Case cases[] = {
        {"another copy", elsewhere, false, statusProgram},
        {"our copy", statusProgram, false, statusProgram},
        {"no entry", std::nullopt, false, std::nullopt},
        {"switched off in the defaults", elsewhere, true, elsewhere},
    };
    for (const Case& c : cases) {
        // Each case starts with no entry.
        entry.remove();
        if (c.before) {
            ASSERT_TRUE(entry.add(*c.before, "Tavi Status"));
        }
        shell.dontShowStatus = c.dontShowStatus;
        controller()->applicationDidFinishLaunching();
        if (c.after) {
            EXPECT_TRUE(entry.startsProgram(*c.after)) << c.name;
        } else {
            EXPECT_FALSE(std::filesystem::exists(entry.entryPath())) << c.name;
        }
    }
    // A hidden entry is one the user switched off: it stays as it is.
    writeFile(entry.entryPath(), "[Desktop Entry]\nExec=\"" + elsewhere + "\"\nHidden=true\n");
    shell.dontShowStatus = false;
    controller()->applicationDidFinishLaunching();
    // The entry names another copy, which the first case shows would be rewritten, yet Hidden=true
    // remains.
    EXPECT_NE(readFile(entry.entryPath()).find("Hidden=true"), std::string::npos);
}

TEST_F(ConfigAppControllerTest, MenuOpensWindowsAndTheReadme) {
    auto app = controller();
    app->openHistory();
    app->openPreferences();
    app->openBetaReleaseNotes();
    // The release notes open the readme path given in the context.
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"history", "preferences",
                                                     "open " + root / "share/Readme.html"}));
}

TEST_F(ConfigAppControllerTest, UninstallRemovesThePackageThroughPkexecAfterConfirmation) {
    auto app = controller();
    // Nothing starts when the user cancels.
    alerts.answers = {Alerts::Answer::Default};  // Cancel
    app->uninstallTavi();
    EXPECT_TRUE(shell.calls.empty());

    alerts.answers = {Alerts::Answer::Alternate};
    app->uninstallTavi();
    // pkexec runs dpkg to remove the package, and the shell keeps the finish callback.
    ASSERT_EQ(shell.calls,
              std::vector<std::string>{"start " + fakePkexec + " /usr/bin/dpkg --remove tavi"});
    alerts.shown.clear();
    shell.finished(126);  // the password prompt was dismissed
    // Status 126 ends quietly: no alert and no terminate.
    EXPECT_TRUE(alerts.shown.empty());
    EXPECT_EQ(shell.calls.size(), 1u);

    // Each failure, pkexec's own (127: no agent to ask, or refused) or dpkg's, says why and
    // names the command.
    for (const auto& [status, why] :
         {std::pair(127, fakePkexec + " could not ask for an administrator's password"),
          std::pair(1, std::string("The uninstaller ended with status 1."))}) {
        SCOPED_TRACE(status);
        alerts.shown.clear();
        alerts.answers = {Alerts::Answer::Alternate};
        app->uninstallTavi();
        shell.finished(status);
        // Two alerts: the confirmation, then the failure.
        ASSERT_EQ(alerts.shown.size(), 2u);
        EXPECT_EQ(alerts.shown[1].title, "Tavi was not uninstalled");
        EXPECT_NE(alerts.shown[1].text.find(why), std::string::npos) << alerts.shown[1].text;
        EXPECT_NE(alerts.shown[1].text.find("/usr/bin/dpkg --remove tavi"), std::string::npos);
    }
    // Every try starts the same command again.
    EXPECT_EQ(shell.calls.back(), "start " + fakePkexec + " /usr/bin/dpkg --remove tavi");

    alerts.answers = {Alerts::Answer::Alternate};
    app->uninstallTavi();
    // Success terminates the app.
    shell.finished(0);
    EXPECT_EQ(shell.calls.back(), "terminate");
}

TEST_F(ConfigAppControllerTest, UninstallWithoutPkexecNamesTheCommand) {
    // With the pkexec file gone, confirming starts nothing and the second alert names the command.
    unlink(fakePkexec.c_str());
    alerts.answers = {Alerts::Answer::Alternate};
    controller()->uninstallTavi();
    EXPECT_TRUE(shell.calls.empty());
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].title, "Tavi cannot uninstall itself here");
    EXPECT_NE(alerts.shown[1].text.find("/usr/bin/dpkg --remove tavi"), std::string::npos);
}

}  // namespace
}  // namespace tavi
