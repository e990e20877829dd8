#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavi {

// Facts about the machine. None of these functions logs or throws; failures
// come back as the documented values.

// 0 and the machine's serial number (/etc/machine-id) in `serial`; 1 with
// `serial` untouched when there is none.
int GetHardwareSerialNumber(std::string& serial);

// Time since the last user input, in units of 2^30 ns (about 7 per cent
// below true seconds; callers' thresholds are set in these units); -1 when
// unknown.
int64_t GetSecondsIdle();

// Busy (user + nice + system) and total (busy + idle) ticks summed over all
// processors, in wrapping 32-bit arithmetic; both 0xffffffff on failure.
void GetCPUTicks(uint32_t& busy, uint32_t& total);
// Percentage of busy processor time between two samples `interval` apart
// (the caller blocks that long). Samples without elapsed ticks count as
// fully busy, so the scheduler never takes them for an idle machine.
float GetCPULoad(std::chrono::milliseconds interval = std::chrono::seconds(1));
// The load between two GetCPUTicks samples.
float CPULoadBetweenSamples(uint32_t busy1, uint32_t total1, uint32_t busy2, uint32_t total2);

// The machine member of uname ("x86_64", "aarch64", ...).
std::string GetArchitecture();

// Bytes of physical memory; 0 on failure.
uint64_t GetPhysicalMemory();

// 0 and the MAC address of the primary physical interface (wired before
// wireless, then by name); 5 and six zero bytes when there is none.
int GetPrimaryMACAddress(std::array<uint8_t, 6>& address);

// Where the functions above read the system; tests point them at fixture
// trees. An injected proc root is also the source of the memory size.
struct SystemInformationRoots {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string etc = "/etc";
    std::string dev = "/dev";
};
void setSystemInformationRoots(const SystemInformationRoots& roots);

// The session manager's idle time in nanoseconds (std::nullopt when it
// cannot tell). When set, GetSecondsIdle asks it first and falls back to
// the terminals' access times; the logind reader installs itself here.
using IdleNanosecondsSource = std::function<std::optional<int64_t>()>;
void setIdleNanosecondsSource(IdleNanosecondsSource source);

}  // namespace tavi
