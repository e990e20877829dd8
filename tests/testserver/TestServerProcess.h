#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace tavi::testing {

inline constexpr char kEmail[] = "user@example.com";
inline constexpr char kPassword[] = "s3cret pass";
inline constexpr char kMachine[] = "0123456789abcdef0123456789abcdef01234567";
inline constexpr char kDataHost[] = "r1234.tavi.data.tavi.test";
inline constexpr char kClientHost[] = "r1234.tavi.client.tavi.test";

// tavi-testserver as a child process in a temporary folder, with one account
// (kEmail, kPassword, a quota of quotaKiB KiB, none when negative), an empty
// control file and the ports it printed on start.
class TestServerProcess {
  public:
    explicit TestServerProcess(const std::vector<std::string>& extraArguments = {},
                               int64_t quotaKiB = 1000);
    ~TestServerProcess();
    TestServerProcess(const TestServerProcess&) = delete;
    TestServerProcess& operator=(const TestServerProcess&) = delete;

    // SIGTERM (a paused server resumed first to take it), then the exit status (-1 when it did
    // not exit normally).
    int stop();
    // Stops the process (SIGSTOP) until resume() (SIGCONT): whatever a client sends waits, and
    // no answer comes meanwhile, however long it lasts.
    void pause() const;
    void resume() const;
    void setFaults(const std::string& controlText) const;

    // Runs curl against the account service with the generated CA; answers
    // the response (headers too with "-i" or "-I" among the arguments).
    std::string curl(const std::string& pathAndQuery, const std::string& password,
                     const std::vector<std::string>& arguments = {}) const;
    // Registers kMachine and sets its encryption type through the account service.
    void registerMachine(int encryption = 0) const;

    std::filesystem::path folder() const { return folder_.path(); }
    std::filesystem::path caPath() const { return folder() / "store" / "certs" / "ca.pem"; }
    std::filesystem::path store() const { return folder() / "store"; }
    uint16_t korvelPort() const { return korvelPort_; }
    uint16_t veskPort() const { return veskPort_; }

  private:
    TemporaryFolder folder_;  // removed after the destructor has stopped the server
    pid_t pid_ = -1;
    uint16_t korvelPort_ = 0;
    uint16_t veskPort_ = 0;
};

}  // namespace tavi::testing
