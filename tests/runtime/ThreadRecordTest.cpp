/*
 * Checks the per-thread records that ThreadRecord::current hands out. Exit hooks run on the ending
 * thread, newest first, after the record already reports itself not alive. Serials stay unique
 * even when ended threads free their ids. Renaming another thread's record changes only that
 * record, while naming the calling thread also sets its kernel name. Naming the main thread leaves
 * the process name as it was. Each worker is joined before its captured locals are read, so the
 * worker alone writes them until join returns.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/ThreadRecord.h"

namespace tavi {
namespace {

TEST(ThreadRecordTest, ExitHooksRunOnTheEndingThreadNewestFirst) {
    // Declared outside the worker so the record can still be queried after the thread ended; the
    // shared_ptr keeps the object alive past the thread's exit.
    std::shared_ptr<ThreadRecord> record;
    std::thread::id workerId, hookedOn;
    std::vector<std::string> order;
    // Starts true, so the EXPECT_FALSE below passes only if the hook ran and saw alive() already
    // false.
    bool aliveInHook = true;
    std::thread worker([&] {
        record = ThreadRecord::current();
        workerId = std::this_thread::get_id();
        record->addExitHook([&] { order.push_back("first added"); });
        record->addExitHook([&] {
            order.push_back("last added");
            hookedOn = std::this_thread::get_id();
            // Read inside the hook: the record must already count as not alive while its exit
            // hooks run.
            aliveInHook = record->alive();
        });
        EXPECT_TRUE(record->alive());
        // No hook may run before the thread function returns.
        EXPECT_TRUE(order.empty());
    });
    // join returns only after the thread has ended, thread-local teardown included, so every hook
    // has run by now.
    worker.join();
    // The hook added second runs first.
    EXPECT_EQ(order, (std::vector<std::string>{"last added", "first added"}));
    EXPECT_EQ(hookedOn, workerId);
    EXPECT_FALSE(aliveInHook);
    EXPECT_FALSE(record->alive());
}

TEST(ThreadRecordTest, SerialsAreNeverReusedAndEachThreadKeepsItsRecord) {
    // Seeded with the main thread's serial, so no worker may reuse that one either.
    std::set<uint64_t> serials{ThreadRecord::current()->serial()};
    for (int i = 0; i < 20; ++i) {
        // Ended threads free their ids for reuse; their serials stay taken.
        std::thread([&] {
            uint64_t serial = ThreadRecord::current()->serial();
            // A second current() call on the same thread must return the same record, hence the
            // same serial.
            EXPECT_EQ(ThreadRecord::current()->serial(), serial);
            // insert().second is false on a duplicate; the serial is streamed so a failure shows
            // which one repeated.
            EXPECT_TRUE(serials.insert(serial).second) << serial;
        }).join();
    }
}

TEST(ThreadRecordTest, NamingAnotherThreadsRecordLeavesTheCallerAlone) {
    std::shared_ptr<ThreadRecord> other;
    // This thread has ended by the time join returns, so other is the record of a finished thread.
    std::thread([&] { other = ThreadRecord::current(); }).join();
    std::thread([&] {
        ThreadRecord::current()->setName("caller");
        // Renames a record that belongs to another thread, which must not touch the calling
        // thread's kernel name.
        other->setName("renamed");
        EXPECT_EQ(other->name(), "renamed");
        EXPECT_EQ(ThreadRecord::currentName(), "caller");
        // Linux caps a thread's kernel name at 16 bytes, terminator included; the buffer is
        // zero-filled, so a failed call leaves an empty string.
        char kernelName[16] = {};
        pthread_getname_np(pthread_self(), kernelName, sizeof kernelName);
        EXPECT_STREQ(kernelName, "caller");
    }).join();
}

// The main thread's kernel name is the process's: naming it must not hide the program from
// ps and pgrep.
TEST(ThreadRecordTest, NamingTheMainThreadKeepsTheProcessName) {
    // /proc/self/comm holds the process's kernel name and a newline, which getline drops.
    auto comm = [] {
        std::string name;
        std::getline(std::ifstream("/proc/self/comm"), name);
        return name;
    };
    const std::string programName = comm();
    // Must run on the main thread, or the check below would prove nothing.
    ASSERT_TRUE(ThreadRecord::current()->isMainThread());
    ThreadRecord::current()->setName("main");
    EXPECT_EQ(ThreadRecord::currentName(), "main");
    // An unchanged comm shows that setName kept the main thread's name out of the kernel.
    EXPECT_EQ(comm(), programName);
}

}  // namespace
}  // namespace tavi
