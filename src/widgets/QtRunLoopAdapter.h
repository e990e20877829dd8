#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <functional>
#include <memory>
#include <thread>

#include "runtime/RunLoop.h"

namespace tavi {

// Serves the main thread's RunLoop from Qt's event loop, so posted calls (performInThread),
// RunLoop timers and fd sources of the main thread run while Qt runs: a QSocketNotifier on the
// loop's integration descriptor, and a precise single-shot QTimer set to the loop's next timer
// each time Qt is about to wait or wakes.
//
// Made once, on the main thread, after the QApplication; lives as long as it. The loop is not
// served from inside one of its own callbacks (a modal dialog opened by a posted call runs
// Qt's loop without it), so a callback never runs nested in itself.
class QtRunLoopAdapter : public QObject {
  public:
    // Installs the adapter for the calling thread's loop (the main thread's).
    static QtRunLoopAdapter& install();
    // The installed adapter, or nullptr.
    static QtRunLoopAdapter* instance();

    // Runs fn on the main thread and waits for it to finish: at once when called there,
    // otherwise through the main loop. False when the adapter is not installed or the main
    // thread's loop closed before fn ran.
    static bool postAndWait(std::function<void()> fn);

    ~QtRunLoopAdapter() override;

  private:
    QtRunLoopAdapter();
    void serve();
    void armTimer();

    std::shared_ptr<RunLoop> loop_;
    std::thread::id thread_;
    QSocketNotifier notifier_;
    QTimer timer_;
    bool serving_ = false;
};

}  // namespace tavi
