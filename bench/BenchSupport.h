#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/SystemInformation.h"
#include "runtime/Bytes.h"

namespace tavi::bench {

// Bytes no compressor shrinks (xorshift), the same for the same seed.
inline Bytes incompressibleBytes(size_t size, uint32_t& seed) {
    Bytes data(size);
    for (auto& byte : data) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        byte = static_cast<uint8_t>(seed);
    }
    return data;
}

// Processor time of the calling thread, in seconds.
inline double threadSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
}

// Processor time of this process, all threads, in seconds.
inline double processSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct CommandRun {
    double wall = 0;
    double cpu = 0;  // user and system time of the command
    double peakBytes = 0;
};

// Runs a command (found on PATH, its output thrown away) to its end: its times and peak
// memory, or nothing when it could not run or failed.
inline std::optional<CommandRun> runCommand(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    CommandRun run;
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024;
    return run;
}

// "VmRSS" or "VmHWM" of this process, in bytes.
inline double statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) != 0) continue;
        std::istringstream value(line.substr(field.size() + 1));
        value.imbue(std::locale::classic());
        double kib = 0;
        value >> kib;
        return kib * 1024;
    }
    return 0;
}

// From here on VmHWM reports the peak since this call.
inline void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Takes "--NAME=N" out of the arguments; N, or nothing when absent.
inline std::optional<uint64_t> takeNumberArgument(int& argc, char** argv, const std::string& name) {
    const std::string flag = "--" + name + "=";
    std::optional<uint64_t> value;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind(flag, 0) == 0) {
            value = std::stoull(arg.substr(flag.size()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return value;
}

// The preparing thread runs at normal priority only while the user is away:
// benchmarks pretend they are.
inline void pretendTheUserIsAway() {
    setIdleNanosecondsSource([] { return std::optional<int64_t>(int64_t{3600} << 30); });
}

}  // namespace tavi::bench
