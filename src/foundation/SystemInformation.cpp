/*
 * Reads machine facts from Linux pseudo-files and system calls: machine id, user idle time,
 * processor tick counters and load, architecture, memory size and the primary MAC address. Every
 * path starts from a root in the shared SystemInformationRoots, which tests may replace. roots()
 * hands out a copy taken under settingsMutex, so one call uses one consistent set even while
 * another thread swaps them. GetSecondsIdle asks the injected idle source first and falls back to
 * terminal access times. Small helpers turn unreadable or malformed input into empty strings,
 * empty vectors or std::nullopt, which the public functions map to their failure values.
 */
#include "foundation/SystemInformation.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace tavi {

namespace {

// Returned by GetPrimaryMACAddress when no physical interface yields a usable address.
constexpr int kNoPrimaryInterface = 5;
// Reported for both counters when the stat file yields no processor line or any processor line is
// malformed.
constexpr uint32_t kTicksUnknown = 0xffffffff;
constexpr const char* kEthernetType = "1";  // ARPHRD_ETHER, wireless included

// Guards currentRoots and idleSource; both are read out as copies, so no caller holds the lock
// while doing file I/O.
std::mutex settingsMutex;
SystemInformationRoots currentRoots;
IdleNanosecondsSource idleSource;

SystemInformationRoots roots() {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return currentRoots;
}

// Empty or whitespace-only text gives "" because begin is npos; otherwise end is valid, since at
// least one non-space character exists.
std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// A missing or unreadable file leaves line empty, so the result is "".
std::string firstLineOf(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return trimmed(line);
}

// lstat does not follow links, so a symbolic link counts as present even when its target is gone.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
    }
    return names;
}

// Accepts only a whole unsigned decimal: empty text, a sign, trailing characters or a value above
// the uint64 range all give nullopt.
std::optional<uint64_t> parseNumber(const std::string& text) {
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

int64_t nanosecondsOf(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Console and pseudo terminals: their access time moves with the user's
// typing. "/dev/tty" (the caller's own terminal) and "ptmx" are no terminals
// of their own.
std::vector<std::string> terminalPaths(const std::string& devRoot) {
    std::vector<std::string> paths;
    for (const std::string& name : entriesOf(devRoot)) {
        // size() > 3 leaves out the bare "tty" entry while keeping names such as "tty1".
        if (name.size() > 3 && name.rfind("tty", 0) == 0) {
            paths.push_back(devRoot + "/" + name);
        }
    }
    for (const std::string& name : entriesOf(devRoot + "/pts")) {
        if (name != "ptmx") {
            paths.push_back(devRoot + "/pts/" + name);
        }
    }
    return paths;
}

// Idle time is now minus the latest access time over all terminals; nullopt when none could be
// stat'ed.
std::optional<int64_t> terminalIdleNanoseconds(const std::string& devRoot) {
    std::optional<int64_t> newest;
    for (const std::string& path : terminalPaths(devRoot)) {
        struct stat info {};
        if (stat(path.c_str(), &info) == 0) {
            // value_or(0) lets the first successful stat seed the maximum.
            newest = std::max(newest.value_or(0), nanosecondsOf(info.st_atim));
        }
    }
    if (!newest) {
        return std::nullopt;
    }
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // Clamped at 0, so an access time ahead of the clock gives no negative idle time.
    return std::max<int64_t>(0, nanosecondsOf(now) - *newest);
}

// One "cpuN user nice system idle iowait irq softirq ..." line of /proc/stat.
// Interrupt time counts as system time and I/O wait as idle time, so the
// four counters cover all the time the processor had.
std::optional<std::pair<uint64_t, uint64_t>> busyAndTotalOf(const std::string& line) {
    std::istringstream fields(line);
    std::string label;
    fields >> label;
    std::vector<uint64_t> counters;
    // At most seven counters are read, user through softirq; later ones are ignored. Any
    // non-numeric field among them rejects the whole line.
    for (std::string field; fields >> field && counters.size() < 7;) {
        std::optional<uint64_t> value = parseNumber(field);
        if (!value) {
            return std::nullopt;
        }
        counters.push_back(*value);
    }
    if (counters.size() < 4) {
        return std::nullopt;
    }
    // Four to six counters are accepted, with the missing ones taken as 0. For "cpu0 10 2 3 80 5 0
    // 0": busy 10+2+3+0+0 = 15, idle 80+5 = 85, total 100.
    counters.resize(7, 0);
    uint64_t busy = counters[0] + counters[1] + counters[2] + counters[5] + counters[6];
    uint64_t idle = counters[3] + counters[4];
    return std::make_pair(busy, busy + idle);
}

// Matches "cpu0", "cpu1" and so on, but not the aggregate "cpu " line, so GetCPUTicks counts each
// processor once.
bool isProcessorLine(const std::string& line) {
    return line.size() > 3 && line.rfind("cpu", 0) == 0 &&
           std::isdigit(static_cast<unsigned char>(line[3]));
}

uint64_t memTotalFromMeminfo(const std::string& path) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string label, amount, unit;
        if (fields >> label >> amount >> unit && label == "MemTotal:" && unit == "kB") {
            // Only an amount in kB is accepted: "MemTotal: 16 kB" gives 16384 bytes, and an
            // unparsable amount gives 0.
            return parseNumber(amount).value_or(0) * 1024;
        }
    }
    return 0;
}

std::optional<std::array<uint8_t, 6>> parseMACAddress(const std::string& text) {
    std::array<uint8_t, 6> address{};
    // Six two-digit hex pairs plus five separators: 6*2 + 5 = 17 characters.
    if (text.size() != 17) {
        return std::nullopt;
    }
    for (size_t i = 0; i < address.size(); ++i) {
        const char* start = text.data() + i * 3;
        // Each pair after the first must follow a colon at offset i*3 - 1.
        if (i > 0 && start[-1] != ':') {
            return std::nullopt;
        }
        auto [end, error] = std::from_chars(start, start + 2, address[i], 16);
        if (error != std::errc() || end != start + 2) {
            return std::nullopt;
        }
    }
    // An all-zero address counts as none, so the caller moves on to the next interface.
    bool allZero = std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
    return allZero ? std::nullopt : std::optional(address);
}

struct Interface {
    bool wireless;
    std::string name;
    bool operator<(const Interface& other) const {
        // false sorts before true, so wired interfaces come first, with ties broken by name.
        return std::tie(wireless, name) < std::tie(other.wireless, other.name);
    }
};

// Ethernet-type interfaces backed by a device (no loopback, bridge, veth,
// tunnel), wired first, then by name.
std::vector<Interface> physicalInterfaces(const std::string& netFolder) {
    std::vector<Interface> interfaces;
    for (const std::string& name : entriesOf(netFolder)) {
        std::string folder = netFolder + "/" + name;
        // Entries without a device entry, or whose type file holds another value, are skipped.
        if (exists(folder + "/device") && firstLineOf(folder + "/type") == kEthernetType) {
            bool wireless = exists(folder + "/wireless") || exists(folder + "/phy80211");
            interfaces.push_back({wireless, name});
        }
    }
    std::sort(interfaces.begin(), interfaces.end());
    return interfaces;
}

}  // namespace

int GetHardwareSerialNumber(std::string& serial) {
    std::string id = firstLineOf(roots().etc + "/machine-id");
    if (id.empty()) {
        return 1;
    }
    serial = id;
    return 0;
}

int64_t GetSecondsIdle() {
    // The source is copied under the lock and called after it is released, so a slow source does
    // not hold up roots() or the setters.
    IdleNanosecondsSource source;
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        source = idleSource;
    }
    std::optional<int64_t> idle = source ? source() : std::nullopt;
    if (!idle) {
        idle = terminalIdleNanoseconds(roots().dev);
    }
    // Shifting by 30 divides by 2^30: 5,000,000,000 ns gives 4. A negative value from the source
    // counts as unknown.
    return idle && *idle >= 0 ? *idle >> 30 : -1;
}

void GetCPUTicks(uint32_t& busy, uint32_t& total) {
    std::ifstream stat(roots().proc + "/stat");
    uint64_t busySum = 0;
    uint64_t totalSum = 0;
    bool found = false;
    // A missing file yields no lines, and so both counters come back unknown.
    for (std::string line; std::getline(stat, line);) {
        if (!isProcessorLine(line)) {
            continue;
        }
        std::optional<std::pair<uint64_t, uint64_t>> ticks = busyAndTotalOf(line);
        // One malformed processor line makes both counters unknown rather than returning a partial
        // sum.
        if (!ticks) {
            busy = total = kTicksUnknown;
            return;
        }
        busySum += ticks->first;
        totalSum += ticks->second;
        found = true;
    }
    // The 64-bit sums are cut to 32 bits; CPULoadBetweenSamples relies on unsigned wrap-around, so
    // differences stay correct.
    busy = found ? static_cast<uint32_t>(busySum) : kTicksUnknown;
    total = found ? static_cast<uint32_t>(totalSum) : kTicksUnknown;
}

float CPULoadBetweenSamples(uint32_t busy1, uint32_t total1, uint32_t busy2, uint32_t total2) {
    // Unsigned subtraction survives a wrap between samples: busy1 0xfffffff0 and busy2 0x10 give
    // 32.
    uint32_t busyTicks = busy2 - busy1;
    uint32_t totalTicks = total2 - total1;
    // No elapsed ticks gives 100 percent. This includes two failed samples, which both report
    // 0xffffffff.
    if (totalTicks == 0) {
        return 100.0f;
    }
    // Computed in double before narrowing: 30 busy ticks of 120 total give 25.0.
    return static_cast<float>(static_cast<double>(busyTicks) * 100.0 / totalTicks);
}

float GetCPULoad(std::chrono::milliseconds interval) {
    uint32_t busy1 = 0, total1 = 0, busy2 = 0, total2 = 0;
    GetCPUTicks(busy1, total1);
    // The calling thread is blocked for the whole interval.
    std::this_thread::sleep_for(interval);
    GetCPUTicks(busy2, total2);
    return CPULoadBetweenSamples(busy1, total1, busy2, total2);
}

std::string GetArchitecture() {
    struct utsname name {};
    // A failing uname gives "".
    return uname(&name) == 0 ? name.machine : "";
}

uint64_t GetPhysicalMemory() {
    std::string procRoot = roots().proc;
    // Compared with a default-constructed root: only an injected proc tree is read through
    // meminfo, and the real machine is asked through sysinfo.
    if (procRoot != SystemInformationRoots().proc) {
        return memTotalFromMeminfo(procRoot + "/meminfo");
    }
    struct sysinfo info {};
    if (sysinfo(&info) != 0) {
        return 0;
    }
    // totalram is counted in units of mem_unit bytes.
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

int GetPrimaryMACAddress(std::array<uint8_t, 6>& address) {
    // Zeroed first, so a failure leaves six zero bytes.
    address.fill(0);
    std::string netFolder = roots().sys + "/class/net";
    for (const Interface& interface : physicalInterfaces(netFolder)) {
        // The first interface in sorted order with a parseable, nonzero address wins.
        if (auto parsed =
                parseMACAddress(firstLineOf(netFolder + "/" + interface.name + "/address"))) {
            address = *parsed;
            return 0;
        }
    }
    return kNoPrimaryInterface;
}

void setSystemInformationRoots(const SystemInformationRoots& newRoots) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    currentRoots = newRoots;
}

void setIdleNanosecondsSource(IdleNanosecondsSource source) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    idleSource = std::move(source);
}

}  // namespace tavi
