#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/AutoUpdateService.h"
#include "backup/InstallerLauncher.h"
#include "foundation/AppPaths.h"
#include "foundation/DeploymentSettings.h"
#include "model/Configuration.h"
#include "runtime/ProcessRunner.h"
#include "support/TestFiles.h"
#include "testserver/TestServerProcess.h"

namespace tavi::testing {

inline constexpr char kRunningVersion[] = "1.0";

// The architecture this machine's dpkg builds for; packages of the tests use it.
inline std::string debianArchitecture() {
    auto result = ProcessRunner::run("/usr/bin/dpkg", {"--print-architecture"});
    std::string text = result.output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A Debian package file (no contents, only its control fields) built with dpkg-deb.
inline void buildPackage(const std::string& path, const std::string& name,
                         const std::string& architecture, const std::string& version) {
    TemporaryFolder tree;
    writeFile(tree / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                           "\nArchitecture: " + architecture +
                                           "\nMaintainer: Tests <tests@tavi.test>\n"
                                           "Description: update test package\n");
    auto result = ProcessRunner::run("/usr/bin/dpkg-deb",
                                     {"--root-owner-group", "--build", tree.path(), path});
    ASSERT_EQ(result.exitStatus, 0) << result.errorOutput;
}

// Records each installer it is asked to run and answers a set exit status. With `hold`, each
// run waits until release() (or a stop request) before it answers.
class FakeLauncher : public InstallerLauncher {
  public:
    struct Run {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
    };

    explicit FakeLauncher(std::optional<int> status = 0, bool hold = false)
        : status_(status), hold_(hold) {}

    std::optional<int> runAndWait(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& environment,
                                  std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        runs_.push_back({arguments, environment});
        changed_.notify_all();
        changed_.wait(lock, stop, [this] { return !hold_; });
        if (stop.stop_requested()) return std::nullopt;
        return status_;
    }

    std::vector<Run> runs() {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    void waitForRun() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !runs_.empty(); });
    }
    void release() {
        std::lock_guard lock(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<int> status_;
    bool hold_;
    std::vector<Run> runs_;
};

// A system root of the test's own with the deployment file of a tavi-testserver, a stored
// account, and TMPDIR pointing at a folder of the test's own (its name holds a blank and a
// quote, which must reach the installer unchanged).
class UpdateEnvironment {
  public:
    UpdateEnvironment() {
        if (const char* old = getenv("TMPDIR")) previousTmpdir_ = old;
        std::filesystem::create_directory(temporaryFolder());
        setenv("TMPDIR", temporaryFolder().c_str(), 1);
        unsetenv(DeploymentSettings::kPathVariable);
    }
    ~UpdateEnvironment() {
        if (previousTmpdir_) {
            setenv("TMPDIR", previousTmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    UpdateEnvironment(const UpdateEnvironment&) = delete;
    UpdateEnvironment& operator=(const UpdateEnvironment&) = delete;

    // Takes the server's deployment file and stores the test account.
    void useServer(const TestServerProcess& server) const {
        writeFile(rootedPath(DeploymentSettings::kDefaultPath),
                  readFile(server.folder() / "deployment.conf"));
        auto config = configuration();
        config->setUsername(kEmail);
        config->setPassword(kPassword);
    }

    std::unique_ptr<Configuration> configuration() const {
        auto config = Configuration::configuration("TaviBackup", std::nullopt);
        EXPECT_TRUE(config);
        return config;
    }

    std::string temporaryFolder() const { return root_ / "tmp it's"; }
    const ScopedTaviRoot& root() const { return root_; }

    // Options of an update service for this system as the tests build its packages.
    static AutoUpdateService::Options options(std::shared_ptr<InstallerLauncher> launcher) {
        AutoUpdateService::Options options;
        options.packageName = "tavi";
        options.architecture = debianArchitecture();
        options.runningVersion = kRunningVersion;
        options.launcher = std::move(launcher);
        return options;
    }

  private:
    ScopedTaviRoot root_;
    std::optional<std::string> previousTmpdir_;
};

}  // namespace tavi::testing
