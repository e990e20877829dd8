/*
 * Exercises the stream base classes through the test streams of StreamTestSupport. It covers when
 * readBytes calls the doReadBytes hook and how the end and errors show, how copying sizes its
 * writes and where it stops, how a read error rises through filter chains, and how tee, null and
 * data output streams count, fail and close.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "transfer/QVRDataInputStream.h"
#include "transfer/QVRDataOutputStream.h"
#include "transfer/QVRNullOutputStream.h"
#include "transfer/QVRTeeFilterOutputStream.h"
#include "transfer/StreamTestSupport.h"

namespace tavi {
namespace {

using test::patternBytes;
using test::RecordingOutputStream;
using test::ScriptedInputStream;

TEST(StreamTest, ReadBytesCallsTheHookAsTheRulesSay) {
    uint8_t buffer[16];

    // No data, at most 100 bytes a call.
    ScriptedInputStream empty({}, 100);
    empty.readBytes(buffer, 0);
    EXPECT_EQ(empty.hookCalls, 0) << "a maximum of 0 reads nothing";
    EXPECT_EQ(empty.lastRead(), 0u);

    empty.readBytes(buffer, sizeof buffer);
    empty.readBytes(buffer, sizeof buffer);
    EXPECT_EQ(empty.hookCalls, 2) << "the first call is made even at the end";
    EXPECT_EQ(empty.lastRead(), 0u);
    EXPECT_TRUE(empty.eof());
    EXPECT_FALSE(empty.canRead());

    ScriptedInputStream trickle(patternBytes(100), 3);
    trickle.readBytes(buffer, 10);
    EXPECT_EQ(trickle.lastRead(), 10u) << "keeps asking until the request is filled";
    // At 3 bytes a call, 10 bytes take 3 + 3 + 3 + 1, four hook calls.
    EXPECT_EQ(trickle.hookCalls, 4);
    EXPECT_EQ(Bytes(buffer, buffer + 10), patternBytes(10));

    // A failAt of 0 makes every hook call fail before any byte is delivered.
    ScriptedInputStream failing(patternBytes(100), 100, 0);
    failing.readBytes(buffer, 8);
    failing.readBytes(buffer, 8);
    EXPECT_EQ(failing.hookCalls, 2) << "a stream in error is still asked again";
    // A read error, unlike the end, leaves canRead true.
    EXPECT_TRUE(failing.canRead());
    EXPECT_FALSE(failing.isOK());
}

TEST(StreamTest, DataInputStreamMarksTheEndWithTheLastBytes) {
    QVRDataInputStream in(patternBytes(10));
    uint8_t buffer[4];
    std::vector<uint64_t> counts;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(in.eof());
        counts.push_back(in.readBytes(buffer, 4).lastRead());
    }
    // The read that delivers the last 2 bytes already sets eof; no further empty read is needed.
    EXPECT_EQ(counts, (std::vector<uint64_t>{4, 4, 2}));
    EXPECT_TRUE(in.eof());

    QVRDataInputStream empty(Bytes{});
    EXPECT_EQ(empty.readBytes(buffer, 4).lastRead(), 0u);
    EXPECT_TRUE(empty.eof());
}

TEST(StreamTest, CopyMovesPiecesOf4096UpToTheMaximum) {
    struct Case {
        size_t inputSize;
        uint64_t max;
        std::vector<uint64_t> writes;
    };
    // Writes come in 4096-byte pieces even though the input gives 1000 bytes a call: 10000 leaves
    // 10000 - 8192 = 1808 for the last write, and a maximum of 5000 leaves 5000 - 4096 = 904.
    const Case cases[] = {
        {10000, UINT64_MAX, {4096, 4096, 1808}},
        {20000, 5000, {4096, 904}},
        {8192, UINT64_MAX, {4096, 4096}},
        {0, UINT64_MAX, {}},
        {100, 0, {}},
    };
    for (const Case& c : cases) {
        Bytes input = patternBytes(c.inputSize);
        ScriptedInputStream in(input, 1000);
        RecordingOutputStream out;
        out.writeStream(in, c.max);
        EXPECT_EQ(out.writes, c.writes) << c.inputSize << " bytes, max " << c.max;
        size_t copied = std::min<uint64_t>(c.inputSize, c.max);
        EXPECT_EQ(out.data, Bytes(input.begin(), input.begin() + copied));
    }
}

TEST(StreamTest, CopyStopsAtAShortWrite) {
    QVRDataInputStream in(patternBytes(10000));
    RecordingOutputStream out(5000);
    in.readIntoStream(out);
    // A capacity of 5000 takes the first 4096 bytes and 904 of the second write; that short write
    // ends the copy, with no third write.
    EXPECT_EQ(out.writes, (std::vector<uint64_t>{4096, 4096}));
    EXPECT_EQ(out.data.size(), 5000u);
    EXPECT_EQ(out.streamError(), QVRStreamWriteError);
    EXPECT_TRUE(in.isOK()) << "the input is not at its end: the caller sees both statuses";
}

TEST(StreamTest, ReadDataAnswersEmptyAtTheEndAndNothingOnError) {
    QVRDataInputStream in(patternBytes(5000));
    EXPECT_EQ(in.readData(), patternBytes(5000));
    // At the end readData still answers, with an empty buffer, so the end and an error can be told
    // apart.
    std::optional<Bytes> atEnd = in.readData(10);
    ASSERT_TRUE(atEnd.has_value());
    EXPECT_TRUE(atEnd->empty());

    ScriptedInputStream failing(patternBytes(100), 100, 40);
    EXPECT_EQ(failing.readData(30), patternBytes(30));
    // The second call gets bytes 30 to 39 before the error at 40, and a read that fails gives back
    // nothing, not those 10 bytes.
    EXPECT_EQ(failing.readData(30), std::nullopt) << "10 bytes read, then the error";
}

// A read error below any number of filters reaches the top of the chain, so
// a copy that stopped early never looks like a complete short file.
TEST(StreamTest, ReadErrorBelowFiltersIsAFailedRead) {
    auto source = std::make_shared<ScriptedInputStream>(patternBytes(10000), 10000, 5000);
    auto inner = std::make_shared<test::PassThroughFilter>(source);
    test::PassThroughFilter top(inner);
    QVRDataOutputStream out;
    out.writeStream(top);
    // The copy stops at the 5000 bytes the source gave before failing.
    EXPECT_EQ(out.data()->size(), 5000u);
    EXPECT_EQ(top.streamError(), QVRStreamReadError);
    EXPECT_FALSE(top.eof());

    test::PassThroughFilter again(std::make_shared<ScriptedInputStream>(patternBytes(10), 10, 0));
    // A failure on the very first read also reaches readData through the filter as nullopt.
    EXPECT_EQ(again.readData(10), std::nullopt);

    test::PassThroughFilter clean(std::make_shared<QVRDataInputStream>(patternBytes(10)));
    EXPECT_EQ(clean.readData(), patternBytes(10));
    EXPECT_TRUE(clean.isOK()) << "a filter keeps status 0 at its parent's end";
}

TEST(StreamTest, FiltersCloseTheirParents) {
    auto recorder = std::make_shared<RecordingOutputStream>();
    QVRTeeFilterOutputStream tee(recorder, std::make_shared<QVRNullOutputStream>());
    EXPECT_TRUE(tee.close());
    EXPECT_EQ(recorder->closes, 1);

    auto file = std::make_shared<ScriptedInputStream>(Bytes{}, 1);
    test::PassThroughFilter filter(file);
    EXPECT_EQ(filter.parentStream(), file);
    EXPECT_TRUE(filter.close());
}

TEST(StreamTest, TeeReportsTheFailingStream) {
    Bytes data = patternBytes(100);
    auto parent = std::make_shared<RecordingOutputStream>();
    auto second = std::make_shared<RecordingOutputStream>(60);
    QVRTeeFilterOutputStream tee(parent, second);

    EXPECT_EQ(tee.writeBytes(data.data(), 50).lastWrite(), 50u);
    EXPECT_TRUE(tee.isOK());
    // The second stream has room for 60 bytes: 50 from the first write and 10 from this one. The
    // tee reports the second stream's 10 as its count.
    EXPECT_EQ(tee.writeBytes(data.data() + 50, 50).lastWrite(), 10u);
    EXPECT_EQ(tee.streamError(), QVRStreamWriteError);
    EXPECT_EQ(parent->data, data) << "the parent received every byte";

    // The earlier write error does not stop close from succeeding and closing both streams.
    EXPECT_TRUE(tee.close());
    EXPECT_EQ(second->closes, 1);
    EXPECT_EQ(parent->closes, 1);
}

TEST(StreamTest, NullAndDataOutputStreams) {
    Bytes data = patternBytes(300);
    QVRNullOutputStream null;
    EXPECT_EQ(null.writeBytes(data.data(), data.size()).lastWrite(), 300u);
    EXPECT_TRUE(null.close());

    auto shared = std::make_shared<Bytes>(Bytes{7});
    QVRDataOutputStream out(shared);
    out.writeData(data);
    EXPECT_EQ(out.lastWrite(), 300u);
    // The buffer already held one byte, so 1 + 300 = 301.
    EXPECT_EQ(shared->size(), 301u) << "appends to the caller's buffer";
    // An empty data input stream reports its length as QVRInvalidOffset, not 0.
    EXPECT_EQ(QVRDataInputStream(Bytes{}).length(), QVRInvalidOffset);
}

}  // namespace
}  // namespace tavi
