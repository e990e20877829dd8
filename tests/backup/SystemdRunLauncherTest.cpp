/*
 * Checks SystemdRunLauncher, which runs an installer command and reports how it ended. Given a
 * systemd-run it can use, it hands the command to systemd-run as a waited-for transient unit,
 * passing the given environment as --setenv options. With neither that program nor a working
 * systemd, it runs the command directly with only the given environment. runAndWait returns the
 * exit status, or nullopt when the command cannot start, dies by a signal, or the stop token
 * fires. A stop ends only the wait.
 */
#include "backup/SystemdRunLauncher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "support/Eventually.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

// The path has a space and an apostrophe, so it must reach the installer as one argument.
const std::vector<std::string> kInstaller = {"/usr/bin/dpkg", "-i", "--", "/tmp/a b/it's.deb"};

// Splits on newlines without an empty last element, for example "a\nb\n" gives {"a", "b"}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        result.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return result;
}

TEST(SystemdRunLauncherTest, WhereSystemdRunsTheInstallerBecomesATransientUnit) {
    TemporaryFolder folder;
    // systemd-run's stand-in: writes its arguments, one a line, then its environment.
    const std::string standIn = folder / "systemd-run";
    writeFile(standIn, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                           folder / "arguments" + "\"\n/usr/bin/env > \"" + folder / "environment" +
                           "\"\nexit 7\n");
    chmod(standIn.c_str(), 0755);
    SystemdRunLauncher launcher({standIn, folder.path()});

    setenv("TAVI_LAUNCHER_TEST", "leaked", 1);
    auto status = launcher.runAndWait(kInstaller, {"PATH=/usr/bin", "LC_ALL=C"}, {});
    unsetenv("TAVI_LAUNCHER_TEST");

    EXPECT_EQ(status, 7) << "the unit's exit status, as systemd-run --wait gives it";
    EXPECT_EQ(lines(readFile(folder / "arguments")),
              (std::vector<std::string>{"--unit=tavi-update", "--description=Tavi update",
                                        "--service-type=exec", "--wait", "--collect", "--quiet",
                                        "--no-ask-password", "--setenv=PATH=/usr/bin",
                                        "--setenv=LC_ALL=C", "--", "/usr/bin/dpkg", "-i", "--",
                                        "/tmp/a b/it's.deb"}));
    auto environment = readFile(folder / "environment");
    // systemd-run gets a fixed PATH of its own; the caller's PATH entry reaches the unit only
    // through --setenv.
    EXPECT_NE(environment.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos);
    EXPECT_EQ(environment.find("TAVI_LAUNCHER_TEST"), std::string::npos) << environment;
}

TEST(SystemdRunLauncherTest, WithoutSystemdTheInstallerRunsDirectly) {
    TemporaryFolder folder;
    SystemdRunLauncher launcher({"/nonexistent/systemd-run", folder / "no-systemd"});
    const std::string report = folder / "report";
    // "sh" becomes $0 and report becomes $1. The value with a space arrives whole, and exit 3
    // comes back unchanged.
    EXPECT_EQ(launcher.runAndWait({"/bin/sh", "-c", "printf %s \"$ONLY\" > \"$1\"; exit 3", "sh", report},
                                  {"ONLY=one value"}, {}),
              3);
    EXPECT_EQ(readFile(report), "one value");
    // Both a program that cannot start and a shell killed by SIGKILL give nullopt, not a status.
    EXPECT_EQ(launcher.runAndWait({"/nonexistent/dpkg"}, {}, {}), std::nullopt);
    EXPECT_EQ(launcher.runAndWait({"/bin/sh", "-c", "kill -9 $$"}, {}, {}), std::nullopt);
}

TEST(SystemdRunLauncherTest, AStopEndsTheWaitButNotTheInstaller) {
    TemporaryFolder folder;
    const std::string gate = folder / "gate";
    // The FIFO blocks the script's read until the test writes, which keeps the installer running
    // across the stop.
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    SystemdRunLauncher launcher({"/nonexistent/systemd-run", folder / "no-systemd"});
    std::stop_source stop;
    auto waited = std::async(std::launch::async, [&] {
        return launcher.runAndWait({"/bin/sh", "-c",
                                    "touch \"$1/started\"; read line < \"$1/gate\"; "
                                    "touch \"$1/finished\"",
                                    "sh", folder.path()},
                                   {}, stop.get_token());
    });
    // Waiting for "started" makes the stop arrive while the installer is known to run.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(folder / "started"); }));
    stop.request_stop();
    EXPECT_EQ(waited.get(), std::nullopt);

    // Writing to the FIFO releases the read; "finished" then shows the process outlived the ended
    // wait.
    std::ofstream(gate) << "go\n";
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(folder / "finished"); }))
        << "the installer went on after the wait ended";
}

}  // namespace
}  // namespace tavi
