#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/QVRLog.h"
#include "foundation/ThreadUtilities.h"
#include "support/StderrCapture.h"
#include "transfer/AsyncWorker.h"

namespace tavi {
namespace {

TEST(AsyncWorkerTest, JobsRunInTurnAndTheirWritesAreSeenAfterWait) {
    AsyncWorker worker;
    int total = 0;  // written by the jobs only, read after wait()
    for (int i = 1; i <= 100; ++i) EXPECT_TRUE(worker.start([&total, i] { total += i; }));
    EXPECT_TRUE(worker.wait());
    EXPECT_EQ(total, 5050);
}

// A throwing job must not end the process; the driving thread learns of it and the worker
// runs nothing more, since the stream chain it serves is broken.
TEST(AsyncWorkerTest, AJobThatThrowsIsLoggedAndFailsTheWorker) {
    TemporaryFolder folder;
    std::string log;
    std::thread([&] {
        setThreadName("reader");
        StderrCapture capture(folder / "log");
        QVRLogSetPriority(QVRLogLevelError);  // the line must be written at error level
        AsyncWorker worker;
        bool later = false;
        EXPECT_TRUE(worker.start([] { throw std::runtime_error("no memory for the chunk"); }));
        EXPECT_FALSE(worker.wait());
        EXPECT_FALSE(worker.start([&later] { later = true; }));
        EXPECT_FALSE(worker.wait());
        EXPECT_FALSE(later);
        QVRLogSetPriority(QVRLogLevelInfo);
        log = capture.text();
    }).join();
    EXPECT_TRUE(log.ends_with(
        "A job of thread \"reader\" ended by an exception: no memory for the chunk\n"))
        << log;
}

}  // namespace
}  // namespace tavi
