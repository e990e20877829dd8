#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "foundation/Mutex.h"
#include "foundation/ThreadSafety.h"
#include "status/BackupServiceProxy.h"

namespace tavi {

class BackupServiceClient;

// The service on the system bus through BackupServiceClient. The calls run one after another
// on a caller thread of the proxy's own, each waiting at most 5 s, so a service that holds its
// name but answers nothing never stops the main thread; their replies are handed to the main
// thread's Qt loop. The registration for the service's notifications is made on that thread
// before the first call, and again before each call until it succeeds. The client's bus thread
// hands every notification, the relaunch request and the loss of the service (its name changed
// owner) to the main thread too; only signals of the name's owner at registration count.
//
// Made and destroyed on the main thread; the destructor waits for the call in flight (at most
// the time-out) and stops both threads before anything they could still hand over is dropped.
class BusBackupServiceProxy : public BackupServiceProxy {
  public:
    static constexpr std::chrono::seconds kTimeout{5};

    // The Connector of the status application: nullptr (logged at debug level) when there is
    // no system bus or no service owns its name. It asks only the bus, never the service: a
    // service that refuses this user raises AccessDenied in the replies.
    static std::unique_ptr<BackupServiceProxy> connect(Handlers handlers);
    ~BusBackupServiceProxy() override;

    void startBackup(Reply<std::optional<std::string>> reply) override;
    void cancelBackup(Reply<bool> reply) override;
    void backupStatus(Reply<std::optional<BackupStatus>> reply) override;
    void watchProblem(Reply<std::string> reply) override;

  private:
    explicit BusBackupServiceProxy(Handlers handlers);
    void registerWithService();

    // Runs `call` on the caller thread, registered first, and hands its answer or what it
    // raised to `reply` on the main thread.
    template <typename Answer>
    void perform(std::function<Answer()> call, Reply<Answer> reply);
    void serveCalls() EXCLUDES(mutex_);

    // Runs fn on the main thread unless the proxy is gone by then.
    void onMainThread(std::function<void()> fn);

    const Handlers handlers_;
    // Expires with the proxy; calls handed to the main thread check it there.
    const std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<BackupServiceClient> client_;
    // The caller thread's own.
    bool registered_ = false;

    Mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> calls_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::thread caller_;
};

}  // namespace tavi
