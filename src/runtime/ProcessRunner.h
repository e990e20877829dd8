#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavi {

struct ProcessResult {
    int exitStatus;  // -1 when the program could not start or died by a signal
    std::string output;
    std::string errorOutput;
};

// Runs a program and waits for it. The program is named by absolute path and
// receives the arguments as given, never through a shell; standard input is
// /dev/null, and no other descriptor of this process reaches it.
class ProcessRunner {
  public:
    static ProcessResult run(const std::string& absolutePath,
                             const std::vector<std::string>& arguments);
    // The same with exactly `environment` ("NAME=value" entries) in place of this process's.
    static ProcessResult run(const std::string& absolutePath,
                             const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment);
    // Starts the program in a session of its own with exactly `environment`, standard input
    // /dev/null and this process's standard output and error, and returns at once: its
    // process id, which the caller must wait for; -1 when it could not be started.
    static pid_t startInNewSession(const std::string& absolutePath,
                                   const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment);
};

}  // namespace tavi
