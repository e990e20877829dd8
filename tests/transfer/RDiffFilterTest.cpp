#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "transfer/QVRRDiffFilterInputStream.h"
#include "transfer/Sha0.h"
#include "transfer/StreamTestSupport.h"

namespace tavi {
namespace {

using test::patternBytes;
using test::RecordingOutputStream;
using test::ScriptedInputStream;

// The digest of every block of the data on its own, the last one short.
Bytes expectedDigests(const Bytes& data, size_t blockSize) {
    Bytes digests;
    for (size_t at = 0; at < data.size(); at += blockSize) {
        Sha0::Digest d = Sha0::digest(data.data() + at, std::min(blockSize, data.size() - at));
        digests.insert(digests.end(), d.begin(), d.end());
    }
    return digests;
}

TEST(RDiffFilterTest, DigestsEveryBlockHoweverTheReadsFall) {
    struct Case {
        size_t size;
        uint32_t blockSize;
        uint64_t perCall;  // bytes the file gives per read
    };
    const Case cases[] = {
        {10000, 4096, 1000},   // a 1808-byte last block
        {8192, 4096, 4096},    // reads end on block boundaries
        {8192, 4096, 100000},  // one read spans two blocks
        {10000, 1000, 3333},   // reads spanning several blocks
        {3, 4096, 1},
        {0, 4096, 1000},  // no digest at all
        // Several 256 KiB chunks digested in the background, with blocks
        // that do and do not line up with them.
        {1000000, 262144, 4096},
        {1000000, 100000, 65536},
    };
    for (const Case& c : cases) {
        Bytes data = patternBytes(c.size);
        auto side = std::make_shared<RecordingOutputStream>();
        QVRRDiffFilterInputStream filter(std::make_shared<ScriptedInputStream>(data, c.perCall),
                                         c.blockSize, side);
        EXPECT_EQ(filter.readData(), data) << c.size;
        EXPECT_TRUE(filter.close());
        EXPECT_EQ(side->data, expectedDigests(data, c.blockSize))
            << c.size << "/" << c.blockSize << "/" << c.perCall;
        EXPECT_EQ(side->closes, 0) << "the side stream stays open";
        EXPECT_TRUE(filter.close()) << "nothing left for a second close";
        EXPECT_EQ(side->data.size(), (c.size + c.blockSize - 1) / c.blockSize * 20);
    }
}

TEST(RDiffFilterTest, EveryBlockStartsFromTheInitialState) {
    Bytes data = {'a', 'b', 'c', 'a', 'b', 'c'};
    auto side = std::make_shared<RecordingOutputStream>();
    QVRRDiffFilterInputStream filter(std::make_shared<ScriptedInputStream>(data, 6), 3, side);
    filter.readData();
    ASSERT_TRUE(filter.close());
    ASSERT_EQ(side->data.size(), 40u);
    Sha0::Digest first, second;
    std::copy_n(side->data.begin(), 20, first.begin());
    std::copy_n(side->data.begin() + 20, 20, second.begin());
    EXPECT_EQ(Sha0::hex(first), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
    EXPECT_EQ(Sha0::hex(second), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
}

TEST(RDiffFilterTest, CloseReportsALastDigestThatCouldNotBeWritten) {
    auto side = std::make_shared<RecordingOutputStream>(40);
    QVRRDiffFilterInputStream filter(
        std::make_shared<ScriptedInputStream>(patternBytes(10000), 1000), 4096, side);
    filter.readData();
    EXPECT_TRUE(filter.isOK());
    EXPECT_FALSE(filter.close());
    EXPECT_EQ(side->streamError(), QVRStreamWriteError);
}

}  // namespace
}  // namespace tavi
