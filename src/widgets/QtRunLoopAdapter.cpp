/*
 * Serves the main thread's RunLoop from inside Qt's event loop, and lets other threads run code
 * there and wait for it. serve runs one pass of the loop when the loop's descriptor is readable or
 * its next timer is due. armTimer then aims the single Qt timer at the loop's next deadline, both
 * after each pass and around each Qt wait. The file-scope pointer holds the one adapter; install
 * sets it and the destructor clears it.
 */
#include "widgets/QtRunLoopAdapter.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <future>

namespace tavi {

namespace {

QtRunLoopAdapter* installed = nullptr;

}  // namespace

QtRunLoopAdapter& QtRunLoopAdapter::install() {
    if (!installed) installed = new QtRunLoopAdapter();
    return *installed;
}

QtRunLoopAdapter* QtRunLoopAdapter::instance() {
    return installed;
}

// Parented to the application, which deletes it. The adapter must be built on the thread it
// serves, because loop_ and thread_ are both taken from the calling thread.
QtRunLoopAdapter::QtRunLoopAdapter()
    : QObject(QCoreApplication::instance()),
      loop_(RunLoop::currentShared()),
      thread_(std::this_thread::get_id()),
      notifier_(loop_->integrationDescriptor(), QSocketNotifier::Read) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { serve(); });
    connect(&timer_, &QTimer::timeout, this, [this] { serve(); });
    // Timers added by Qt-side code are seen before Qt waits again, and at the next pass of a
    // loop that processes events without waiting.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] { armTimer(); });
    connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] { armTimer(); });
    armTimer();
}

QtRunLoopAdapter::~QtRunLoopAdapter() {
    if (installed == this) installed = nullptr;
}

// serving_ blocks re-entry, so a nested Qt loop inside runOnce, such as a modal dialog, cannot
// start another pass. The notifier is disabled during the pass so it does not fire meanwhile.
void QtRunLoopAdapter::serve() {
    if (serving_) return;
    serving_ = true;
    notifier_.setEnabled(false);
    loop_->runOnce(RunLoop::Clock::now());
    notifier_.setEnabled(true);
    serving_ = false;
    armTimer();
}

void QtRunLoopAdapter::armTimer() {
    // While a pass runs, arming is left to the armTimer call at the end of serve.
    if (serving_) return;
    std::optional<RunLoop::Clock::time_point> due = loop_->nextTimerDue();
    if (!due) {
        timer_.stop();
        return;
    }
    // Rounding up with ceil keeps the timer from firing before the deadline: 1.2 ms away becomes 2
    // ms. A deadline already past clamps to 0, and one far off clamps to a day.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - RunLoop::Clock::now());
    int ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 24 * 3600 * 1000));
    // A running timer that already fires at the same millisecond is left alone rather than
    // restarted.
    if (!timer_.isActive() || timer_.remainingTime() != ms) timer_.start(ms);
}

bool QtRunLoopAdapter::postAndWait(std::function<void()> fn) {
    QtRunLoopAdapter* adapter = installed;
    if (!adapter) return false;
    // On the main thread fn runs inline. Posting and then waiting here would block the only thread
    // that serves the loop.
    if (std::this_thread::get_id() == adapter->thread_) {
        fn();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    bool posted = adapter->loop_->post([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    // A refused post returns false without waiting.
    if (!posted) return false;
    try {
        finished.get();
        return true;
    } catch (const std::future_error&) {
        return false;  // the loop was closed with the call still queued
    }
}

}  // namespace tavi
