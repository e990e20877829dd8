/*
 * Tests the Linux system-information readers by pointing them at fixture directories through
 * setSystemInformationRoots and checking the parsed serial, CPU ticks, load, memory, MAC address
 * and idle time. The roots and the idle-time source are process-wide settings, so TearDown
 * restores both after every test. Each reader is run against a populated "machine" fixture and an
 * empty "bare" fixture, which checks its failure result. The final smoke test reads the real
 * machine and only checks loose bounds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "foundation/SystemInformation.h"
#include "support/TestFiles.h"

namespace tavi {
namespace {

namespace fs = std::filesystem;

const std::string kFixtures = std::string(TAVI_TEST_DATA_DIR) + "/sysinfo/";

// Roots are passed in the order proc, sys, etc, dev, the same order the idle-time test uses when
// it builds them by hand.
SystemInformationRoots fixtureRoots(const std::string& name) {
    std::string base = kFixtures + name;
    return {base + "/proc", base + "/sys", base + "/etc", base + "/dev"};
}

class SystemInformationTest : public testing::Test {
  protected:
    // Without this reset, a fixture root or fake idle source set by one test would leak into the
    // next, including the smoke test that expects the real machine.
    void TearDown() override {
        setSystemInformationRoots({});
        setIdleNanosecondsSource(nullptr);
    }
};

TEST_F(SystemInformationTest, SerialNumberIsTheMachineId) {
    setSystemInformationRoots(fixtureRoots("machine"));
    std::string serial;
    EXPECT_EQ(GetHardwareSerialNumber(serial), 0);
    EXPECT_EQ(serial, "5f0c8a1e2b7d4c39a6e1f2d3c4b5a697");

    // With no machine id present, the call returns 1 and must leave the caller's string as it was.
    setSystemInformationRoots(fixtureRoots("bare"));
    std::string untouched = "unchanged";
    EXPECT_EQ(GetHardwareSerialNumber(untouched), 1);
    EXPECT_EQ(untouched, "unchanged");
}

TEST_F(SystemInformationTest, TicksAreSummedOverEachProcessorOnce) {
    setSystemInformationRoots(fixtureRoots("machine"));
    uint32_t busy = 0, total = 0;
    GetCPUTicks(busy, total);
    // cpu0: 1000 user + 40 nice + 700 system + 10 irq + 5 softirq busy,
    //       45000 idle + 150 iowait; cpu1 likewise. The "cpu" summary line
    //       must not be counted again.
    EXPECT_EQ(busy, 1755u + 3895u);
    // Each total is busy plus idle and iowait: 1755 + 45000 + 150 = 46905 for cpu0.
    EXPECT_EQ(total, 46905u + 49145u);

    setSystemInformationRoots(fixtureRoots("bare"));
    GetCPUTicks(busy, total);
    // With no stat file, both outputs are set to the all-ones sentinel rather than left at their
    // earlier values.
    EXPECT_EQ(busy, 0xffffffffu);
    EXPECT_EQ(total, 0xffffffffu);
}

TEST_F(SystemInformationTest, LoadBetweenSamples) {
    struct Case {
        uint32_t busy1, total1, busy2, total2;
        float load;
    };
    const Case cases[] = {
        {0, 0, 50, 100, 50.0f},
        {1000, 4000, 1000, 5000, 0.0f},
        {0xfffffff0, 0xffffffe0, 0x10, 0x20, 50.0f},  // both counters wrapped
        {7, 9, 7, 9, 100.0f},                         // no time passed: not idle
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(CPULoadBetweenSamples(c.busy1, c.total1, c.busy2, c.total2), c.load)
            << c.busy1 << " " << c.total1 << " " << c.busy2 << " " << c.total2;
    }
}

TEST_F(SystemInformationTest, LoadOfUnchangingOrMissingTicksIsFull) {
    for (const char* fixture : {"machine", "bare"}) {
        setSystemInformationRoots(fixtureRoots(fixture));
        // With a zero wait, both samples read the same static files. In the bare case both samples
        // are the sentinel. Either way the total delta is zero, which must give 100 and never a
        // NaN from dividing by zero.
        float load = GetCPULoad(std::chrono::milliseconds(0));
        EXPECT_TRUE(std::isfinite(load)) << fixture;
        EXPECT_FLOAT_EQ(load, 100.0f) << fixture;
    }
}

TEST_F(SystemInformationTest, MemoryFromMeminfoUnderAnInjectedRoot) {
    setSystemInformationRoots(fixtureRoots("machine"));
    // The meminfo figure is in kB, so it is scaled by 1024 to give bytes.
    EXPECT_EQ(GetPhysicalMemory(), 16318236ull * 1024);
    setSystemInformationRoots(fixtureRoots("bare"));
    EXPECT_EQ(GetPhysicalMemory(), 0u);
}

TEST_F(SystemInformationTest, PrimaryMACAddressPrefersWiredPhysicalInterfacesByName) {
    struct Case {
        const char* fixture;
        int status;
        std::array<uint8_t, 6> address;
    };
    const Case cases[] = {
        // br0 has no device, ath0 is wireless: enp0s31f6 sorts before eth1.
        {"machine", 0, {0x54, 0xe1, 0xad, 0x12, 0x34, 0x56}},
        {"laptop", 0, {0x3c, 0xa9, 0xf4, 0x0a, 0x0b, 0x0c}},
        {"bare", 5, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        setSystemInformationRoots(fixtureRoots(c.fixture));
        std::array<uint8_t, 6> address;
        // Filling with 0xee shows the call writes every byte, including the zeros on failure.
        address.fill(0xee);
        EXPECT_EQ(GetPrimaryMACAddress(address), c.status) << c.fixture;
        EXPECT_EQ(address, c.address) << c.fixture;
    }
}

void touchWithAccessTime(const std::string& path, time_t secondsAgo) {
    std::ofstream(path).close();
    // Only the access time is set; UTIME_OMIT leaves the modification time as it is.
    struct timespec times[2] = {{time(nullptr) - secondsAgo, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(SystemInformationTest, IdleTimeFromTheNewestTerminal) {
    ScopedTaviRoot root;
    fs::create_directories(root / "dev/pts");
    touchWithAccessTime(root / "dev/tty1", 1000);
    touchWithAccessTime(root / "dev/pts/3", 300);
    // Both of these are touched just now, so if they were counted, idle time would come out near 0
    // and fail the lower bound.
    touchWithAccessTime(root / "dev/pts/ptmx", 0);  // not a terminal
    touchWithAccessTime(root / "dev/tty", 0);       // alias of the caller's terminal
    setSystemInformationRoots({root / "proc", root / "sys", root / "etc", root / "dev"});

    // 300 s in units of 2^30 ns is 279.4; allow a second of test run time.
    int64_t idle = GetSecondsIdle();
    EXPECT_GE(idle, 279);
    EXPECT_LE(idle, 280);

    fs::remove_all(root / "dev");
    // Once no terminal devices remain and no idle source is set, the result is -1.
    EXPECT_EQ(GetSecondsIdle(), -1);
}

TEST_F(SystemInformationTest, IdleTimeFromTheSessionManagerComesFirst) {
    setSystemInformationRoots(fixtureRoots("bare"));  // no terminals
    setIdleNanosecondsSource([] { return std::optional<int64_t>(int64_t{1} << 31); });
    // 2^31 ns counted in units of 2^30 ns gives 2.
    EXPECT_EQ(GetSecondsIdle(), 2);
    setIdleNanosecondsSource([] { return std::optional<int64_t>(); });
    // An empty answer from the source falls back to terminals, and the bare fixture has none.
    EXPECT_EQ(GetSecondsIdle(), -1);
}

TEST_F(SystemInformationTest, SmokeReadsThisMachine) {
    std::string serial;
    int serialStatus = GetHardwareSerialNumber(serial);
    uint32_t busy = 0, total = 0;
    GetCPUTicks(busy, total);
    std::array<uint8_t, 6> mac{};
    int macStatus = GetPrimaryMACAddress(mac);
    std::string architecture = GetArchitecture();
    uint64_t memory = GetPhysicalMemory();
    int64_t idle = GetSecondsIdle();

    std::printf("serial: %d %s\nidle: %lld\nticks: %u busy of %u\narchitecture: %s\n", serialStatus,
                serial.c_str(), static_cast<long long>(idle), busy, total, architecture.c_str());
    std::printf("memory: %llu bytes\nMAC: %d %02x:%02x:%02x:%02x:%02x:%02x\n",
                static_cast<unsigned long long>(memory), macStatus, mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);

    struct utsname name {};
    ASSERT_EQ(uname(&name), 0);
    // Architecture is compared with uname's machine field. The other checks only rule out the
    // failure values seen in the bare-fixture tests.
    EXPECT_EQ(architecture, name.machine);
    EXPECT_GT(memory, 0u);
    EXPECT_NE(total, 0xffffffffu);
    EXPECT_GE(idle, -1);
}

}  // namespace
}  // namespace tavi
