// A RemoteInterface for the service's tests: it records what the clients would have received
// and can hold the service thread or run queued calls on it.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "model/ClientNotification.h"
#include "backup/RemoteInterface.h"

namespace tavi {

// What the clients would have received, in order.
class RecordingClients : public RemoteInterface {
  public:
    struct Log {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<ClientNotification> received;
        bool released = false;
        std::vector<std::function<void()>> calls;
    };

    explicit RecordingClients(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    void notifyClients(const ClientNotification& notification) override {
        {
            std::lock_guard lock(log_->mutex);
            log_->received.push_back(notification);
        }
        log_->changed.notify_all();
        if (notification.name == kHoldingNotification) holdServiceThread();
        if (notification.name == kPerformingNotification) performQueued();
    }

    // A notification of this name runs the queued calls on the service thread.
    static constexpr char kPerformingNotification[] = "perform";

    // A notification of this name keeps the service thread until the log lets it go.
    static constexpr char kHoldingNotification[] = "hold";
    static void release(Log& log) {
        std::lock_guard lock(log.mutex);
        log.released = true;
        log.changed.notify_all();
    }

  private:
    void performQueued() {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(log_->mutex);
            calls.swap(log_->calls);
        }
        for (auto& call : calls) call();
    }
    void holdServiceThread() {
        std::unique_lock lock(log_->mutex);
        log_->changed.wait(lock, [&] { return log_->released; });
    }

    std::shared_ptr<Log> log_;
};

}  // namespace tavi
