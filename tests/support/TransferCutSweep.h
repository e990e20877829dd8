#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace tavi::test {

// Cuts a transfer after n bytes for n = 0, stride, 2 stride, ... until a cut
// falls past its end (cutAt answers true: the transfer went through), then
// finds that end to the byte and cuts at each of the `tail` bytes before it,
// where the last answers lie ("DONE", the final acknowledgement). Stops at
// the first failing case. Answers the number of cuts made.
inline int sweepCuts(int64_t stride, int64_t tail, const std::function<bool(int64_t n)>& cutAt) {
    constexpr int64_t kLongest = 1 << 20;
    int cuts = 0;
    auto cut = [&](int64_t n) {
        ++cuts;
        SCOPED_TRACE("cut after " + std::to_string(n) + " bytes");
        return cutAt(n);
    };
    int64_t passed = 0;
    while (!cut(passed)) {
        if (::testing::Test::HasFailure()) return cuts;
        passed += stride;
        if (passed > kLongest) {
            ADD_FAILURE() << "no cut passed the end of the transfer";
            return cuts;
        }
    }
    if (passed == 0) {
        ADD_FAILURE() << "a cut at the first byte went through";
        return cuts;
    }
    int64_t failed = passed - stride;
    while (passed - failed > 1 && !::testing::Test::HasFailure()) {
        const int64_t middle = failed + (passed - failed) / 2;
        (cut(middle) ? passed : failed) = middle;
    }
    for (int64_t n = std::max<int64_t>(0, passed - tail); n < failed; ++n) {
        if (::testing::Test::HasFailure()) break;
        cut(n);
    }
    return cuts;
}

}  // namespace tavi::test
