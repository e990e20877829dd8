#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <locale>
#include <optional>
#include <sstream>
#include <string>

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
