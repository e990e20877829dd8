#pragma once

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
};

}  // namespace tavi
