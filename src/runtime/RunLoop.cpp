#include "runtime/RunLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <system_error>
#include <vector>

#include "runtime/ThreadRecord.h"

namespace tavi {

namespace {

// Keeps a timer or source out of nested runs while its callback runs; the
// entry may be removed by the callback itself.
template <typename Map>
class BusyMark {
  public:
    BusyMark(Map& map, uint64_t id) : map_(map), id_(id) { map_.at(id).busy = true; }
    ~BusyMark() {
        if (auto it = map_.find(id_); it != map_.end()) it->second.busy = false;
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

  private:
    Map& map_;
    uint64_t id_;
};

RunLoop::Clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<RunLoop::Clock::duration>(
        std::chrono::duration<double>(std::max(seconds, 0.0)));
}

// Arms fd for the date on the real-time clock; the fd reports ECANCELED when
// that clock jumps.
void armDateTimer(int fd, std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    // The kernel refuses dates before 1970, and a zero date disarms: both have
    // passed, so the earliest date it takes serves them.
    auto sinceEpoch = std::max(date.time_since_epoch(), system_clock::duration(1));
    auto secs = duration_cast<seconds>(sinceEpoch);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(secs.count());
    spec.it_value.tv_nsec =
        static_cast<long>(duration_cast<nanoseconds>(sinceEpoch - secs).count());
    if (timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }
}

}  // namespace

// Owns the thread's loop and closes it as the thread exits.
class RunLoopHolder {
  public:
    RunLoopHolder() {
        // Make the thread record first so it outlives the loop: the record's
        // exit hooks then see the loop already closed.
        ThreadRecord::current();
        loop.reset(new RunLoop());
    }
    ~RunLoopHolder() { loop->close(); }
    std::shared_ptr<RunLoop> loop;
};

std::shared_ptr<RunLoop> RunLoop::currentShared() {
    thread_local RunLoopHolder holder;
    return holder.loop;
}

RunLoop& RunLoop::current() {
    return *currentShared();
}

RunLoop::RunLoop() {
    takeWakeFd();
}

RunLoop::~RunLoop() {
    for (auto& [id, source] : sources_) unwatchSource(source);
    if (epollFd_ >= 0) ::close(epollFd_);
    for (const auto& [id, t] : dateTimers_) ::close(t.fd);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool RunLoop::takeWakeFd() {
    if (wakeFd_ >= 0) return true;
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        wakeErrno_ = errno;
        return false;
    }
    wakeErrno_ = 0;
    wakeFd_ = fd;
    watchWakeFd();
    return true;
}

std::optional<std::string> RunLoop::wakeProblem() {
    assertOwner();
    if (wakeFd_ >= 0) return std::nullopt;
    return "eventfd: " + std::system_category().message(wakeErrno_);
}

void RunLoop::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(queueMutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
    // The dropped calls are destroyed here, outside the lock.
}

void RunLoop::assertOwner() {
    assert(std::this_thread::get_id() == owner_ || isClosed());
}

bool RunLoop::isClosed() {
    std::lock_guard lock(queueMutex_);
    return closed_;
}

bool RunLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(queueMutex_);
        if (closed_) return false;
        queue_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    // A full counter (never reached in practice) still leaves the loop awake. Without the
    // descriptor the owner's bounded poll finds the call.
    if (const int fd = wakeFd_; fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
    return true;
}

uint64_t RunLoop::addTimer(double seconds, bool repeats, std::function<void()> fn) {
    assertOwner();
    uint64_t id = nextId_++;
    auto interval = toDuration(seconds);
    timers_.emplace(id, Timer{Clock::now() + interval, interval, repeats, false,
                              std::make_shared<std::function<void()>>(std::move(fn))});
    return id;
}

uint64_t RunLoop::addDateTimer(std::chrono::system_clock::time_point date,
                               std::function<void()> fn) {
    assertOwner();
    int fd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    try {
        armDateTimer(fd, date);
    } catch (...) {
        ::close(fd);
        throw;
    }
    uint64_t id = nextId_++;
    uint64_t sourceId = addFdSource(fd, POLLIN, [this, id](short) { serveDateTimer(id); });
    dateTimers_.emplace(
        id, DateTimer{fd, sourceId, date, std::make_shared<std::function<void()>>(std::move(fn))});
    return id;
}

void RunLoop::cancelTimer(uint64_t id) {
    assertOwner();
    timers_.erase(id);
    auto it = dateTimers_.find(id);
    if (it == dateTimers_.end()) return;
    removeFdSource(it->second.sourceId);
    ::close(it->second.fd);
    dateTimers_.erase(it);
}

void RunLoop::serveDateTimer(uint64_t id) {
    auto it = dateTimers_.find(id);
    if (it == dateTimers_.end()) return;
    uint64_t expirations;
    if (::read(it->second.fd, &expirations, sizeof expirations) == sizeof expirations) {
        auto fn = it->second.fn;
        cancelTimer(id);
        (*fn)();
    } else if (errno == ECANCELED) {
        // The clock jumped, and this read dropped any expiry that had come
        // before it. Arming again makes the fd ready at once when the date has
        // passed, and otherwise at the date on the clock as it now is.
        armDateTimer(it->second.fd, it->second.date);
    }
}

uint64_t RunLoop::addFdSource(int fd, short pollEvents, std::function<void(short)> fn) {
    assertOwner();
    uint64_t id = nextId_++;
    auto [it, added] = sources_.emplace(
        id, FdSource{fd, pollEvents, false,
                     std::make_shared<std::function<void(short)>>(std::move(fn))});
    watchSource(it->second);
    return id;
}

void RunLoop::removeFdSource(uint64_t id) {
    assertOwner();
    auto it = sources_.find(id);
    if (it == sources_.end()) return;
    unwatchSource(it->second);
    sources_.erase(it);
}

int RunLoop::integrationDescriptor() {
    assertOwner();
    if (epollFd_ >= 0) return epollFd_;
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    watchWakeFd();
    for (auto& [id, source] : sources_) watchSource(source);
    return epollFd_;
}

void RunLoop::watchWakeFd() {
    if (epollFd_ < 0 || wakeFd_ < 0) return;
    epoll_event wake{};
    wake.events = EPOLLIN;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
}

std::optional<RunLoop::Clock::time_point> RunLoop::nextTimerDue() const {
    std::optional<Clock::time_point> due;
    for (const auto& [id, t] : timers_) {
        if (!t.busy && (!due || t.due < *due)) due = t.due;
    }
    return due;
}

void RunLoop::watchSource(FdSource& source) {
    if (epollFd_ < 0) return;
    // poll's and epoll's flags share their values for the readiness a source can ask for.
    epoll_event event{};
    event.events = static_cast<uint32_t>(source.events) & (EPOLLIN | EPOLLPRI | EPOLLOUT);
    source.watchFd = ::fcntl(source.fd, F_DUPFD_CLOEXEC, 0);
    if (source.watchFd < 0) return;
    // A regular file cannot be watched (EPERM); poll calls it always ready, so the host's
    // next round after any other wake serves it.
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, source.watchFd, &event) != 0) {
        ::close(source.watchFd);
        source.watchFd = -1;
    }
}

void RunLoop::unwatchSource(FdSource& source) {
    if (source.watchFd < 0) return;
    // Closing the last duplicate would not take it out of the set while the caller's
    // descriptor still refers to the same open file.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, source.watchFd, nullptr);
    ::close(source.watchFd);
    source.watchFd = -1;
}

void RunLoop::runFor(double seconds) {
    auto deadline = Clock::now() + toDuration(seconds);
    do {
        runOnce(deadline);
    } while (Clock::now() < deadline);
}

bool RunLoop::runOnce(Clock::time_point deadline) {
    assertOwner();
    // A round can wake without work (a post already served by a nested run),
    // so keep going until something ran or the deadline passed.
    while (true) {
        if (runRound(deadline)) return true;
        if (Clock::now() >= deadline) return false;
    }
}

bool RunLoop::hasPosted() {
    std::lock_guard lock(queueMutex_);
    return !queue_.empty();
}

RunLoop::Clock::time_point RunLoop::nextWake(Clock::time_point deadline) {
    auto due = nextTimerDue();
    return due ? std::min(deadline, *due) : deadline;
}

bool RunLoop::runRound(Clock::time_point deadline) {
    const bool wakeable = takeWakeFd();
    // poll skips a negative descriptor.
    std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
    std::vector<uint64_t> ids;
    for (const auto& [id, s] : sources_) {
        if (s.busy) continue;
        fds.push_back({s.fd, s.events, 0});
        ids.push_back(id);
    }
    auto wait = hasPosted() ? Clock::duration::zero()
                            : std::max(nextWake(deadline) - Clock::now(), Clock::duration::zero());
    if (!wakeable) wait = std::min<Clock::duration>(wait, kUnwokenPollLimit);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    timespec timeout{static_cast<time_t>(secs.count()),
                     static_cast<long>(std::chrono::nanoseconds(wait - secs).count())};
    int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
    uint64_t round = ++pollCount_;
    if (ready > 0 && (fds[0].revents & POLLIN)) drainWakeup();

    bool ran = runPosted();
    ran = runDueTimers() || ran;
    for (size_t i = 0; ready > 0 && i < ids.size(); ++i) {
        if (pollCount_ != round) break;  // a nested run has polled since
        if (fds[i + 1].revents == 0) continue;
        auto it = sources_.find(ids[i]);
        if (it == sources_.end()) continue;
        auto fn = it->second.fn;
        BusyMark mark(sources_, ids[i]);
        (*fn)(fds[i + 1].revents);
        ran = true;
    }
    return ran;
}

void RunLoop::drainWakeup() {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_.load(), &count, sizeof count);
}

bool RunLoop::runPosted() {
    // Only what was queued when the round began, so a call that posts again
    // cannot starve timers and sources. Calls are taken one by one so a
    // nested run continues in the same order.
    size_t count;
    {
        std::lock_guard lock(queueMutex_);
        count = queue_.size();
    }
    bool ran = false;
    for (size_t i = 0; i < count; ++i) {
        std::function<void()> fn;
        {
            std::lock_guard lock(queueMutex_);
            if (queue_.empty()) break;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
        ran = true;
    }
    return ran;
}

bool RunLoop::runDueTimers() {
    auto now = Clock::now();
    std::vector<std::pair<Clock::time_point, uint64_t>> due;
    for (const auto& [id, t] : timers_) {
        if (!t.busy && t.due <= now) due.emplace_back(t.due, id);
    }
    std::sort(due.begin(), due.end());
    bool ran = false;
    for (const auto& [when, id] : due) ran = fireTimer(id) || ran;
    return ran;
}

bool RunLoop::fireTimer(uint64_t id) {
    auto it = timers_.find(id);
    // Cancelled, or entered by a nested run, since the round collected it.
    if (it == timers_.end() || it->second.busy) return false;
    auto fn = it->second.fn;
    if (!it->second.repeats) {
        timers_.erase(it);
        (*fn)();
        return true;
    }
    Timer& t = it->second;
    auto now = Clock::now();
    t.due += t.interval;
    if (t.due <= now) t.due = now + t.interval;  // skip the beats that were missed
    BusyMark mark(timers_, id);
    (*fn)();
    return true;
}

}  // namespace tavi
