/*
 * Drives RateCalculator with a FakeClock, so each rate follows from exact elapsed seconds. A ring
 * of slots keeps the newest samples, and rateForTimeInterval adds up bytes from the newest sample
 * back until the window is covered, then divides by the time those samples span. The tests also
 * cover reset and rings of zero or one slot.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "backup/RateCalculator.h"
#include "backup/RateCalculatorTestSupport.h"

namespace tavi {
namespace {

TEST(RateCalculatorTest, SteadyBytesGiveTheirRateAndSilenceBringsItToZero) {
    FakeClock clock;
    RateCalculator calculator(1024, clock.function());
    for (int i = 0; i < 40; ++i) {  // 1000 bytes every 0.25 s for 10 s
        clock.advance(0.25);
        calculator.sample(1000);
    }
    // 40 samples of 1000 bytes, 0.25 s apart, give 4000 bytes per second over any window that lies
    // inside those 10 s.
    EXPECT_FLOAT_EQ(calculator.rateForTimeInterval(5.0), 4000.0f);
    for (int i = 0; i < 8; ++i) {  // 6 s of zero samples every 0.75 s
        clock.advance(0.75);
        calculator.sample(0);
    }
    // The 8 zero samples span 6 s, so a 5 s window holds none of the bytes.
    EXPECT_EQ(calculator.rateForTimeInterval(5.0), 0.0f);
    // The longer window still reaches back to the bytes.
    EXPECT_GT(calculator.rateForTimeInterval(20.0), 0.0f);
}

TEST(RateCalculatorTest, RatesOverWindowsOfSamples) {
    // Each sample: seconds since the one before it, and its bytes.
    using Samples = std::vector<std::pair<double, int64_t>>;
    struct Case {
        const char* what;
        int32_t slots;
        Samples samples;
        double window;
        float rate;
    };
    // Worked cases: with bytes 1, 2, 4, 8 one second apart, a 2 s window takes 8+4 over 2 s. A 2.5
    // s window needs the third sample whole, so it takes 14 over 3 s. With 4 slots only the newest
    // 3 samples are read: 111000 over 3 s. 6000 then -5000 leaves 1000 over 2 s.
    const Case kCases[] = {
        {"no samples", 8, {}, 5.0, 0.0f},
        {"samples without elapsed time", 8, {{0.0, 500}, {0.0, 700}}, 5.0, 0.0f},
        {"the window ends where its time is reached",
         8,
         {{1, 1}, {1, 2}, {1, 4}, {1, 8}},
         2.0,
         12.0f / 2},
        {"the sample that crosses the window counts whole",
         8,
         {{1, 1}, {1, 2}, {1, 4}, {1, 8}},
         2.5,
         14.0f / 3},
        {"a ring of 4 slots after 6 samples uses the newest 3",
         4,
         {{1, 1}, {1, 10}, {1, 100}, {1, 1000}, {1, 10000}, {1, 100000}},
         100.0,
         111000.0f / 3},
        {"a negative sample takes bytes back", 8, {{1, 6000}, {1, -5000}}, 10.0, 1000.0f / 2},
        {"the first sample counts from creation", 8, {{4, 400}}, 10.0, 100.0f},
    };
    for (const Case& c : kCases) {
        FakeClock clock;
        // Each case gets a fresh clock and calculator, so the first sample's seconds count from
        // creation.
        RateCalculator calculator(c.slots, clock.function());
        for (const auto& [seconds, bytes] : c.samples) {
            clock.advance(seconds);
            calculator.sample(bytes);
        }
        EXPECT_FLOAT_EQ(calculator.rateForTimeInterval(c.window), c.rate) << c.what;
    }
}

TEST(RateCalculatorTest, ResetForgetsSamplesAndCountsFromItsOwnTime) {
    FakeClock clock;
    RateCalculator calculator(16, clock.function());
    for (int i = 0; i < 20; ++i) {  // every slot holds bytes
        clock.advance(1);
        calculator.sample(1000);
    }
    // Thirty idle seconds pass before reset. Afterwards, 100 bytes over the 2 s since reset give
    // 50, so neither the old samples nor the idle gap count.
    clock.advance(30);
    calculator.reset();
    EXPECT_EQ(calculator.rateForTimeInterval(60.0), 0.0f);
    clock.advance(2);
    calculator.sample(100);
    EXPECT_FLOAT_EQ(calculator.rateForTimeInterval(60.0), 50.0f);
}

TEST(RateCalculatorTest, ARingNeedsASlot) {
    EXPECT_THROW(RateCalculator(0), std::invalid_argument);
    EXPECT_THROW(RateCalculator(-1), std::invalid_argument);
    // One slot is never read: every rate is 0.
    FakeClock clock;
    RateCalculator single(1, clock.function());
    clock.advance(1);
    single.sample(100);
    EXPECT_EQ(single.rateForTimeInterval(5.0), 0.0f);
}

}  // namespace
}  // namespace tavi
