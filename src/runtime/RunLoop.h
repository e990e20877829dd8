#pragma once

#include <poll.h>  // the POLL* flags of fd sources

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavi {

// One event loop per thread: a queue of posted calls (woken through an
// eventfd), one-shot and repeating timers on the monotonic clock, one-shot
// timers at a wall-clock date, and file descriptor sources, all served by
// poll on the owning thread.
//
// Only post() may be called from other threads; everything else belongs to
// the loop's own thread (builds with assertions check it). Once that thread
// has exited the loop is closed and serves nothing, and whoever still holds
// it may cancel what it had set up. Runs nest: a callback may run the loop
// again, and the nested run serves later posts, other timers and other
// sources. A timer or source is not re-entered while its own callback runs.
//
// Making a loop never fails: a loop that cannot get its wake descriptor (descriptors or memory
// ran out) says so through wakeProblem(), and whoever owns the thread's work fails it with that
// reason rather than the thread or the process ending.
class RunLoop {
  public:
    using Clock = std::chrono::steady_clock;

    // The calling thread's loop, made on first use; it is closed when the
    // thread exits.
    static RunLoop& current();
    static std::shared_ptr<RunLoop> currentShared();

    // How long a loop without its wake descriptor may leave a post unseen: it polls no longer.
    static constexpr std::chrono::milliseconds kUnwokenPollLimit{100};

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // Queues fn to run on the loop's thread, after everything posted before
    // it. Returns false (and drops fn) once the loop's thread has exited.
    bool post(std::function<void()> fn);

    uint64_t addTimer(double seconds, bool repeats, std::function<void()> fn);
    // A one-shot timer at a wall-clock date. It follows the real-time clock:
    // after a suspend or a clock change it fires once that clock reaches the
    // date, at once when the date has passed. Each holds a timerfd, served as
    // an fd source. Raises std::system_error when no timerfd can be made.
    uint64_t addDateTimer(std::chrono::system_clock::time_point date, std::function<void()> fn);
    // Cancels either kind. An unknown or already cancelled id is ignored.
    void cancelTimer(uint64_t id);

    // fn receives poll's revents for fd. The caller keeps fd open until it
    // removes the source.
    uint64_t addFdSource(int fd, short pollEvents, std::function<void(short revents)> fn);
    void removeFdSource(uint64_t id);

    // Serves the loop until that much time has passed.
    void runFor(double seconds);
    // Waits until something is handled or the deadline passes, handles one
    // round, and answers whether anything ran.
    bool runOnce(Clock::time_point deadline);

    // For another event loop (a GUI toolkit's) that serves this one on the same thread.
    // The descriptor turns readable whenever a posted call or an fd source is ready; the host
    // then calls runOnce(Clock::now()), and again once nextTimerDue() has passed. It is made on
    // the first call and owned by the loop; loops never asked for it pay nothing. A source whose
    // callback is running still shows its readiness there, so a host must not serve the loop
    // from inside one of its callbacks.
    int integrationDescriptor();
    // The earliest due time among the timers that may fire now; nothing without one.
    std::optional<Clock::time_point> nextTimerDue() const;

    // Nothing while the loop has its wake descriptor; otherwise why it could not be had, as
    // "eventfd: <reason>". Such a loop still serves what is posted, only up to
    // kUnwokenPollLimit late, and tries for the descriptor again at every round.
    std::optional<std::string> wakeProblem();

  private:
    friend class RunLoopHolder;
    struct Timer {
        Clock::time_point due;
        Clock::duration interval;
        bool repeats;
        bool busy = false;
        std::shared_ptr<std::function<void()>> fn;
    };
    struct FdSource {
        int fd;
        short events;
        bool busy = false;
        std::shared_ptr<std::function<void(short)>> fn;
        int watchFd = -1;  // its copy in the integration descriptor's set
    };
    struct DateTimer {
        int fd;  // owned
        uint64_t sourceId;
        std::chrono::system_clock::time_point date;
        std::shared_ptr<std::function<void()>> fn;
    };

    RunLoop();
    void close();
    // Aborts (with assertions on) when a call that only the owner may make
    // comes from another thread while the owner lives.
    void assertOwner();
    bool isClosed();
    bool runRound(Clock::time_point deadline);
    Clock::time_point nextWake(Clock::time_point deadline);
    bool hasPosted();
    void drainWakeup();
    // Tries for the wake descriptor while the loop lacks it; answers whether it has it now.
    bool takeWakeFd();
    void watchWakeFd();
    bool runPosted();
    bool runDueTimers();
    bool fireTimer(uint64_t id);
    void serveDateTimer(uint64_t id);
    void watchSource(FdSource& source);
    void unwatchSource(FdSource& source);

    // -1 while the loop lacks it (post() reads it from any thread); wakeErrno_ says why.
    std::atomic<int> wakeFd_{-1};
    int wakeErrno_ = 0;
    const std::thread::id owner_ = std::this_thread::get_id();
    std::mutex queueMutex_;
    std::deque<std::function<void()>> queue_;
    bool closed_ = false;

    uint64_t nextId_ = 1;
    std::map<uint64_t, Timer> timers_;
    std::map<uint64_t, FdSource> sources_;
    std::map<uint64_t, DateTimer> dateTimers_;
    // Counts poll calls, so a round can tell that a nested run has already
    // consumed the readiness it saw.
    uint64_t pollCount_ = 0;
    // An epoll set of the wake descriptor and each source (by a duplicate, so two sources on
    // one descriptor stay apart); -1 until integrationDescriptor() is first asked for.
    int epollFd_ = -1;
};

}  // namespace tavi
