// The real TaviBackup on a private system bus with the shipped policy: the service's
// lifecycle, its remote methods as other programs call them, and the command-line client.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "backup/StatusView.h"
#include "foundation/QVRException.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/SettingsKeys.h"
#include "runtime/ProcessRunner.h"
#include "backup/client/BackupServiceClient.h"
#include "support/BackupServiceProcess.h"
#include "support/CacheWriteLock.h"
#include "support/PrivateSystemBus.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

using namespace std::chrono_literals;

// Handed to posix_spawn so the status client inherits this process's environment, including any
// bus address a test has set with setenv.
extern "C" char** environ;

// Users of Debian's base system. The bus needs them to be known users.
constexpr uid_t kTaviMember = 65534;  // "nobody", given the rights of group tavi's members
// Uid 1 on Debian. Below, its calls are expected to be refused by the bus policy before they reach
// the service.
constexpr uid_t kStranger = 1;        // "daemon": neither root nor in group tavi
// The client's text when no service holds the bus name. Tests look for it as a substring of
// standard error, because more lines may come before it.
constexpr char kNotConnected[] =
    "Could not connect to com.ostrevane.Backup.Service: the backup service is not running.\n"
    "Start it as root with \"systemctl start tavi-backup.service\"";
// One limit for readUntil, eventually and Listener::waitForFinished: a condition that is still
// unmet by then fails the test instead of hanging it.
constexpr auto kWait = 30s;

// "TaviBackup status" on a pseudo-terminal of its own (raw, so the bytes arrive as written),
// read until the screen shows what the test waits for.
class StatusOnTerminal {
  public:
    // The child gets the terminal side as both standard input and standard output, so it sees a
    // terminal. Its standard error goes to /dev/null so that only screen output reaches screen_.
    // The controller is closed in the child, so the parent holds the only copy.
    StatusOnTerminal() {
        int terminal = -1;
        termios raw{};
        cfmakeraw(&raw);
        EXPECT_EQ(openpty(&controller_, &terminal, nullptr, &raw, nullptr), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, terminal, 0);
        posix_spawn_file_actions_adddup2(&actions, terminal, 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, controller_);
        std::string program = BackupServiceProcess::programPath();
        char* argv[] = {program.data(), const_cast<char*>("status"), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent no longer needs the terminal side once the child has its own copy, so the
        // child is the only process keeping it open.
        close(terminal);
    }
    // Reaps the child after SIGTERM, so no zombie is left between tests. The controller is closed
    // only after the child has exited.
    ~StatusOnTerminal() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(controller_);
    }

    // Everything written so far, once it contains `expected` (or the wait is over).
    std::string readUntil(const std::string& expected) {
        // Polls in 100 ms steps until the text appears or kWait passes. A read returning zero or
        // an error, as happens once the child has gone, ends the wait early.
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (screen_.find(expected) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{controller_, POLLIN, 0};
            char buffer[4096];
            if (poll(&p, 1, 100) == 1) {
                ssize_t n = read(controller_, buffer, sizeof buffer);
                if (n <= 0) break;
                screen_.append(buffer, n);
            }
        }
        // Returns everything collected since construction, not just the new bytes: screen_ only
        // grows, so a later call can match text that arrived during an earlier one.
        return screen_;
    }

  private:
    int controller_ = -1;
    pid_t pid_ = -1;
    std::string screen_;
};

// Members are built in declaration order (bus, root, service) and destroyed in reverse, so the
// service is stopped before its root folder and its bus go away.
class TaviBackupProgramTest : public testing::Test {
  protected:
    void SetUp() override {
        // The shipped policy lets only root own the service's name, so without root no test here
        // could start the service.
        if (geteuid() != 0) GTEST_SKIP() << "the shipped policy lets only root own the name";
        // Written before any service starts. Some tests then make it group-writable to get it
        // refused.
        BackupServiceProcess::writeDeploymentFile(root_.path());
    }

    // Signed in without an encryption type: a run scans, then stops at its key, so no
    // server is needed.
    void seedAccount() {
        // The configuration object is dropped when the function returns. The service reads the
        // stored account when a run is requested.
        auto config = configuration();
        config->setUsername("ann@example.com");
        config->setPassword("secret");
    }

    void startService() {
        // Replaces any earlier service. The log is printed on failure because a service that
        // failed to start says why only there.
        service_ = std::make_unique<BackupServiceProcess>(root_.path());
        ASSERT_TRUE(service_->serving()) << service_->log();
    }
    // A fresh object on every call. Tests open it in an inner block when it must be closed before
    // a client or service runs.
    std::unique_ptr<Configuration> configuration() { return Configuration::configuration(); }

    // Checks the condition before sleeping, then every 10 ms. Returns false only once kWait has
    // passed with the condition still false.
    template <typename Condition>
    static bool eventually(Condition condition) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // This policy is what gives "nobody" (kTaviMember) the rights of group tavi's members.
    PrivateSystemBus bus_{PrivateSystemBus::policyLettingUserCallEverything("nobody")};
    ScopedTaviRoot root_;
    std::unique_ptr<BackupServiceProcess> service_;
};

// What a registered client heard of the runs.
class Listener {
  public:
    // Registers one callback on its own client; the other two members of the notify object stay
    // empty. The callback takes the lock because the test thread reads received_ concurrently.
    Listener() {
        client.addNotifyObject({[this](const ClientNotification& n) {
                                    std::lock_guard lock(mutex_);
                                    received_.push_back(n);
                                    changed_.notify_all();
                                },
                                {},
                                {}});
    }
    // Only the last notification is looked at, so a finish followed by any other notification does
    // not count as finished. Returns nullopt after kWait.
    std::optional<ClientNotification> waitForFinished() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kWait, [&] { return finished(); });
        return finished() ? std::optional(received_.back()) : std::nullopt;
    }
    // Copies the names under the lock, in the order the notifications arrived.
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& n : received_) out.push_back(n.name);
        return out;
    }

    // Public so tests start and query runs through the same client that receives the
    // notifications.
    BackupServiceClient client;

  private:
    // Callers must hold mutex_; both waitForFinished and the wait predicate do.
    bool finished() {
        return !received_.empty() && received_.back().name == QVRBackupFinishedNotification;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ClientNotification> received_;
};

// runClient with no arguments starts the service program itself, so this runs a second service
// next to the first.
TEST_F(TaviBackupProgramTest, ASecondInstanceLeavesTheRunningServiceAndTheSettingsAlone) {
    startService();
    {
        // Values the second instance would overwrite if it wrote settings. The block closes the
        // configuration before the second instance runs.
        auto config = configuration();
        config->setNeedFullScan(false);
        config->setBoolSetting(true, QVRStatusNeedsToRestartForUpdateKey);
    }
    ProgramRun second = BackupServiceProcess::runClient({});
    EXPECT_EQ(second.exitStatus, 1);
    // The refusal must reach both the second process's standard error and the shared log.
    for (const std::string& where : {second.errorOutput, service_->log()}) {
        EXPECT_NE(where.find("Backup is already running, exiting"), std::string::npos) << where;
    }
    auto config = configuration();
    // The setting as stored: this process's open of cache.db, which no scan filled, would ask
    // for a scan itself.
    EXPECT_EQ(config->settingForKey(QVRNeedFullScanKey), "0");
    EXPECT_TRUE(config->boolSettingForKey(QVRStatusNeedsToRestartForUpdateKey));
    // The first service still owns the name after the second instance has exited.
    EXPECT_TRUE(BackupServiceClient().serviceRunning());
}

// Started in the background (start-stop-daemon), the service's standard error goes nowhere:
// the reason must be in the log file too.
TEST_F(TaviBackupProgramTest, WithoutASystemBusTheServiceDoesNotStartAndLogsWhy) {
    // A socket path inside the test root that nothing creates, so connecting to the system bus
    // fails.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_ / "no-bus").c_str(), 1);
    ProgramRun run = BackupServiceProcess::runClient({});
    EXPECT_EQ(run.exitStatus, 1);
    const std::string reason = "Could not connect to the system bus";
    EXPECT_NE(run.errorOutput.find(reason), std::string::npos) << run.errorOutput;
    EXPECT_NE(readFile(root_ / "var/log/tavi/Tavi.log").find(reason), std::string::npos);
    // The service gave up before creating its state database.
    EXPECT_FALSE(std::filesystem::exists(root_ / "var/lib/tavi/state.db"));
}

TEST_F(TaviBackupProgramTest, SigtermStopsTheServiceCleanly) {
    startService();
    // Its main thread's name must not hide it from ps and pgrep.
    std::string processName;
    // /proc/<pid>/comm holds the main thread's name, which ps and pgrep show.
    std::getline(std::ifstream("/proc/" + std::to_string(service_->pid()) + "/comm"), processName);
    EXPECT_EQ(processName, "TaviBackup");
    // A clean stop on SIGTERM is expected to end with status 0.
    EXPECT_EQ(service_->terminate(), 0);
    std::string log = service_->log();
    for (const char* line : {"Starting service (", "Starting backup service",
                             "signal received, shutting down cleanly"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_FALSE(BackupServiceClient().serviceRunning()) << "the name goes with the service";
}

// Holding the cache write lock keeps a started run waiting at its scan, so it is still running
// while the second start is tried.
TEST_F(TaviBackupProgramTest, NoSecondRunWhileOneGoesAndNoneWhileTheLimitIsZero) {
    seedAccount();
    startService();
    BackupServiceClient client;
    {
        CacheWriteLock scanHeld(root_.path());
        ASSERT_TRUE(client.startBackup());
        EXPECT_TRUE(client.backupRunning());
        // The second start is refused both on the bus and through the command line.
        EXPECT_FALSE(client.startBackup());
        ProgramRun start = BackupServiceProcess::runClient({"start"});
        EXPECT_EQ(start.exitStatus, 1);
        EXPECT_TRUE(start.errorOutput.ends_with("Backup not started (already running?)\n"))
            << start.errorOutput;
    }
    // After the block releases the lock, the run scans and stops at its missing key (see
    // seedAccount), so it ends without a server.
    ASSERT_TRUE(eventually([&] { return !client.backupRunning(); }));

    auto config = configuration();
    // A limit of zero refuses a start outright; any positive limit, here 65536, lets the next
    // start through.
    config->setThrottleBitsPerSecond(0);
    EXPECT_FALSE(client.startBackup());
    EXPECT_FALSE(client.backupRunning());
    config->setThrottleBitsPerSecond(65536);
    EXPECT_TRUE(client.startBackup());
}

// The cancel arrives while the run is blocked on the lock. Releasing the lock afterwards lets the
// run see the cancel and end with error code -9.
TEST_F(TaviBackupProgramTest, ACancelledRunEndsWithMinusNineAndFreesTheCacheLock) {
    seedAccount();
    startService();
    Listener listener;
    CacheWriteLock scanHeld(root_.path());
    ASSERT_TRUE(listener.client.startBackup());
    // The run holds the scan-cache lock from before its scan.
    ASSERT_TRUE(eventually([&] { return listener.client.cachedLocked(); }));
    EXPECT_EQ(BackupServiceProcess::runClient({"cancel"}).exitStatus, 0);
    scanHeld.release();

    auto finished = listener.waitForFinished();
    ASSERT_TRUE(finished);
    ASSERT_TRUE(finished->error);
    EXPECT_EQ(finished->error->code(), -9);
    ASSERT_TRUE(eventually([&] { return !listener.client.backupRunning(); }));
    // The lock the run held is released when it ends, cancelled or not.
    EXPECT_FALSE(listener.client.cachedLocked());
}

TEST_F(TaviBackupProgramTest, AClientThatLeftDoesNotKeepTheOthersFromHearingEveryNotification) {
    // Makes the service log debug lines. The test waits for its "left the bus" line below.
    writeFile(root_ / "var/lib/tavi/debug", "");
    startService();
    // Notified newest first: the one that left is tried before the one that stays.
    Listener staying;
    // Registered and then dropped at once, so the service still lists a client that is no longer
    // on the bus.
    auto leaving = std::make_unique<Listener>();
    leaving.reset();
    // With no account seeded, the run only starts, checks for an update and finishes; exactly
    // those three names must arrive, in that order.
    ASSERT_TRUE(staying.client.startBackup());
    ASSERT_TRUE(staying.waitForFinished());
    EXPECT_EQ(staying.names(), (std::vector<std::string>{QVRBackupStartedNotification,
                                                         QVRBackupCheckingForUpdateNotification,
                                                         QVRBackupFinishedNotification}));
    EXPECT_TRUE(eventually([&] {
        return service_->log().find("left the bus") != std::string::npos;
    })) << service_->log();
}

TEST_F(TaviBackupProgramTest, TheStatusFollowsTheRunOnTheBusAndOnATerminal) {
    seedAccount();
    startService();
    BackupServiceClient client;
    // No run has been started yet, so there is no status.
    EXPECT_EQ(client.backupStatus(), std::nullopt);
    StatusOnTerminal terminal;
    std::string noBackup = StatusView::refresh(std::nullopt);
    // Waiting for two identical frames makes sure at least one refresh has followed the first
    // drawing.
    std::string idle = terminal.readUntil(noBackup + noBackup);
    // rfind at position 0 tests for a prefix: the output must begin with the prelude followed by
    // two frames for no backup.
    EXPECT_EQ(idle.rfind(StatusView::prelude() + noBackup + noBackup, 0), 0u)
        << "reserved lines, then the same frame on every refresh";

    // Holds the run in its scan long enough for both the bus and the terminal to show the scanning
    // state.
    CacheWriteLock scanHeld(root_.path());
    ASSERT_TRUE(client.startBackup());
    ASSERT_TRUE(eventually([&] {
        auto status = client.backupStatus();
        return status && status->status == BackupStatus::kScanning;
    }));
    BackupStatus scanning;
    scanning.status = BackupStatus::kScanning;
    std::string frame = StatusView::refresh(scanning);
    EXPECT_NE(terminal.readUntil(frame).find(frame), std::string::npos);

    // Cancels and frees the run so it ends before teardown; the status then becomes empty again.
    client.cancelBackup();
    scanHeld.release();
    ASSERT_TRUE(eventually([&] { return !client.backupStatus(); }));
}

TEST_F(TaviBackupProgramTest, OnlyRootChangesTheAccountAndTheTemporaryFolder) {
    std::string why;
    // Skipped, with the helper's reason, when the program cannot run as other users here.
    if (!BackupServiceProcess::programForOtherUsers(why)) GTEST_SKIP() << why;
    startService();
    TemporaryFolder folder;
    struct Case {
        uid_t user;
        std::vector<std::string> arguments;
        const char* refusal;
    };
    // Refused by the bus's policy (the stranger) or by the service (the member): either way
    // one line saying who may, never the bus's own text.
    const std::vector<Case> cases{
        {kStranger, {"auth", "eve@example.com", "stolen"}, "TaviBackup auth needs root\n"},
        {kStranger, {"start"}, "TaviBackup start needs root or membership of group tavi\n"},
        {kStranger, {"rescan"}, "TaviBackup rescan needs root or membership of group tavi\n"},
        {kStranger, {"status"}, "TaviBackup status needs root or membership of group tavi\n"},
        {kTaviMember, {"auth", "eve@example.com", "stolen"}, "TaviBackup auth needs root\n"},
        {kTaviMember, {"tempdir", folder.path()}, "TaviBackup tempdir needs root\n"},
    };
    // Each case runs as the given user with no standard input. Only the end of standard error is
    // compared, because other lines may come before the refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " as " + std::to_string(c.user));
        ProgramRun run = BackupServiceProcess::runClient(c.arguments, {c.user, std::nullopt});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(run.errorOutput.ends_with(c.refusal)) << run.errorOutput;
        EXPECT_EQ(run.errorOutput.find("Rejected"), std::string::npos) << run.errorOutput;
    }
    // None of the refused calls stored anything.
    auto config = configuration();
    EXPECT_EQ(config->username(), std::nullopt);
    EXPECT_EQ(config->password(), std::nullopt);
    EXPECT_EQ(config->settingForKey(QVRTemporaryFilesDirectoryKey), std::nullopt);

    // A tavi member is refused only the root-only commands; a rescan still succeeds.
    ProgramRun start = BackupServiceProcess::runClient({"rescan"}, {kTaviMember, std::nullopt});
    EXPECT_EQ(start.exitStatus, 0) << "the other methods stay open to group tavi: "
                                   << start.output;
}

TEST_F(TaviBackupProgramTest, TheClientsTextsAndExitStatuses) {
    startService();
    TemporaryFolder folder;
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> input;
        int exitStatus;
        // The last line on standard error; standard output stays empty.
        std::string refusal;
    };
    // The cases run in order against one service and share its settings, so the checks after the
    // loop see the last successful auth, the tempdir and the rescan. "-" makes auth read the
    // password from standard input: empty input reads nothing, and a lone newline gives an empty
    // password.
    const std::vector<Case> cases{
        {{"cancel"}, {}, 0, ""},
        {{"start", "extra"}, {}, 1, "TaviBackup start takes no arguments\n"},
        {{"bogus"}, {}, 1, "Commands: start|cancel|auth|rescan|status|tempdir\n"},
        {{"auth", "ann@example.com", "-"}, std::string(""), 1, "No password read\n"},
        {{"auth", "ann@example.com", "-"}, std::string("\n"), 1, "The password is empty\n"},
        {{"auth", "eve@example.com", "-", "extra"}, std::string("stolen\n"), 1,
         "Usage: auth <username> <password|->  (- reads it from standard input)\n"},
        {{"auth", "ann@example.com", "-"}, std::string("from input\n"), 0, ""},
        {{"tempdir", folder.path()}, {}, 0, ""},
        {{"tempdir", "relative"}, {}, 1, "Error: the path is not absolute\n"},
        {{"rescan"}, {}, 0, ""},
    };
    // Standard output must stay empty in every case, whether it succeeds or fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
        ProgramRun run = BackupServiceProcess::runClient(c.arguments, {std::nullopt, c.input});
        EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output << run.errorOutput;
        EXPECT_EQ(run.output, "");
        EXPECT_TRUE(run.errorOutput.ends_with(c.refusal)) << run.errorOutput;
    }
    auto config = configuration();
    // Set to "1" by the rescan case.
    EXPECT_EQ(config->settingForKey(QVRNeedFullScanKey), "1");
    EXPECT_EQ(config->username(), "ann@example.com");
    EXPECT_EQ(config->password(), "from input");
    EXPECT_EQ(config->settingForKey(QVRTemporaryFilesDirectoryKey), folder.path());
    // "default" removes the setting instead of storing a path.
    EXPECT_EQ(BackupServiceProcess::runClient({"tempdir", "default"}).exitStatus, 0);
    EXPECT_EQ(configuration()->settingForKey(QVRTemporaryFilesDirectoryKey), std::nullopt);
}

// No service is started, so the bus is reachable but nobody owns the name. Every command must fail
// in the same way.
TEST_F(TaviBackupProgramTest, EveryCommandNeedsARunningService) {
    const std::vector<std::vector<std::string>> commands{
        {"start"}, {"cancel"}, {"auth", "ann@example.com", "secret"}, {"rescan"},
        {"tempdir", "default"}, {"status"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        ProgramRun run = BackupServiceProcess::runClient(command);
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.output, "");
        EXPECT_NE(run.errorOutput.find(kNotConnected), std::string::npos) << run.errorOutput;
    }
}

// Refused arguments need no bus: they are refused where there is none at all.
TEST_F(TaviBackupProgramTest, ArgumentsAreRefusedBeforeAnyBus) {
    // The bus address points at nothing. The exact match on standard error shows that these
    // refusals came before any connection attempt, whose failure would have added text.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_ / "no-bus").c_str(), 1);
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> input;
        std::string refusal;
    };
    // 255 bytes is one more than the 254-byte limit on the account name.
    const std::vector<Case> cases{
        {{"auth", "", "-"}, std::string("secret\n"), "The account name is empty\n"},
        {{"auth", std::string(255, 'a'), "secret"}, {},
         "The account name is longer than 254 bytes\n"},
        {{"auth", "ann@example.com", ""}, {}, "The password is empty\n"},
        {{"auth", "ann@example.com", "-"}, std::string("\n"), "The password is empty\n"},
        {{"status", "now"}, {}, "TaviBackup status takes no arguments\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal);
        ProgramRun run = BackupServiceProcess::runClient(c.arguments, {std::nullopt, c.input});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errorOutput, c.refusal);
    }
}

// The command-line client names why the service refused to start a run; the service logs it.
TEST_F(TaviBackupProgramTest, AStartThatIsRefusedSaysWhy) {
    startService();
    // No account is stored yet, so the service refuses the start and the client prints its reason.
    ProgramRun withoutAccount = BackupServiceProcess::runClient({"start"});
    EXPECT_EQ(withoutAccount.exitStatus, 1);
    EXPECT_TRUE(withoutAccount.errorOutput.find("Backup not started: no account is stored") !=
                std::string::npos)
        << withoutAccount.errorOutput;

    seedAccount();
    const std::filesystem::path deployment = root_ / "etc/tavi/deployment.conf";
    // A deployment file that group members can write is refused when a run is requested, even
    // though the service started with it intact.
    std::filesystem::permissions(deployment, std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    ProgramRun refused = BackupServiceProcess::runClient({"start"});
    EXPECT_EQ(refused.exitStatus, 1);
    const std::string reason = "is refused: it is writable by group or others";
    for (const std::string& where : {refused.errorOutput, service_->log()}) {
        EXPECT_NE(where.find("Backup not started: Deployment file"), std::string::npos) << where;
        EXPECT_NE(where.find(reason), std::string::npos) << where;
    }
    // The refused start left no run behind.
    EXPECT_FALSE(BackupServiceClient().backupRunning());
}

// A deployment file refused when the service starts is said in the log at the start, which the
// README's start without systemd shows (its last command, run here on the log).
TEST_F(TaviBackupProgramTest, ADeploymentFileRefusedAtTheStartIsLoggedAtTheStart) {
    // Made group-writable before the service starts, so the refusal is found during startup.
    std::filesystem::permissions(root_ / "etc/tavi/deployment.conf",
                                 std::filesystem::perms::group_write,
                                 std::filesystem::perm_options::add);
    startService();
    const std::string line = "Backups cannot run: Deployment file";
    EXPECT_NE(service_->log().find(line), std::string::npos) << service_->log();
    // The path is passed after the script, which makes it "$0". tac reverses the log and sed stops
    // at the most recent "Starting service (" line, so grep only sees lines logged since the
    // latest start.
    const std::string shown =
        ProcessRunner::run("/bin/sh",
                           {"-c",
                            "tac \"$0\" | sed '/Starting service (/q' | grep 'Backups cannot run'",
                            root_ / "var/log/tavi/Tavi.log"})
            .output;
    EXPECT_NE(shown.find(line), std::string::npos) << shown;
    EXPECT_NE(shown.find("is refused: it is writable by group or others"), std::string::npos);
}

TEST_F(TaviBackupProgramTest, ADebugMarkerTurnsOnDebugLinesInBothModes) {
    writeFile(root_ / "var/lib/tavi/debug", "");
    // The throttling helper's window check is a debug line of every start.
    startService();
    // No account is seeded; the start only has to reach the throttling helper for "curTime: " to
    // be logged.
    ASSERT_TRUE(BackupServiceClient().startBackup());
    ASSERT_TRUE(eventually([&] { return service_->log().find("curTime: ") != std::string::npos; }))
        << service_->log();

    // The second half runs the command-line client with no bus. With the marker present it also
    // prints the underlying connection error.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root_ / "no-bus").c_str(), 1);
    ProgramRun client = BackupServiceProcess::runClient({"start"});
    EXPECT_NE(client.errorOutput.find(kNotConnected), std::string::npos) << client.errorOutput;
    EXPECT_NE(client.errorOutput.find("Failed to open bus"), std::string::npos)
        << "why the connection failed: " << client.errorOutput;
}

// Takes the ten seconds of the first stop wait.
TEST_F(TaviBackupProgramTest, ARunThatDoesNotStopDoesNotKeepTheServiceFromExiting) {
    seedAccount();
    startService();
    // The held lock keeps the run inside its scan, where nothing stops it promptly.
    CacheWriteLock scanHeld(root_.path());
    BackupServiceClient client;
    ASSERT_TRUE(client.startBackup());
    ASSERT_TRUE(eventually([&] { return client.cachedLocked(); }));
    // The service still exits with 0, after giving up on the run once the ten-second wait is over.
    EXPECT_EQ(service_->terminate(), 0);
    std::string log = service_->log();
    EXPECT_NE(log.find("Backup thread did not stop after 10.000000 seconds of waiting, exiting "
                       "anyway"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("signal received, shutting down cleanly"), std::string::npos) << log;
    // The scan waits up to SQLite's busy time-out of 60 s: the process did not wait for it.
    EXPECT_EQ(log.find("Finished backup"), std::string::npos) << log;
}

}  // namespace
}  // namespace tavi
