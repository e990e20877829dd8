/*
 * Runs the backup service's calls off the main thread and brings every answer, failure and
 * notification back to it. connect makes the proxy and its client, checks that the service holds
 * its bus name, and only then starts the caller thread. Each public call goes through perform,
 * which queues a closure for serveCalls; that closure registers for notifications if needed, makes
 * the blocking client call and posts the reply through onMainThread. alive_ is the shared state
 * between the threads and the main loop: work queued on the main thread runs only while it has not
 * expired.
 */
#include "status/BusBackupServiceProxy.h"

#include <QCoreApplication>

#include "backup/client/BackupServiceClient.h"
#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "foundation/ThreadUtilities.h"

namespace tavi {

std::unique_ptr<BackupServiceProxy> BusBackupServiceProxy::connect(Handlers handlers) {
    try {
        std::unique_ptr<BusBackupServiceProxy> proxy(new BusBackupServiceProxy(std::move(handlers)));
        // The thread is started only after this check, so a nullptr return leaves no thread to
        // join.
        if (!proxy->client_->serviceRunning()) {
            QVRLogDebug("Backup service not running");
            return nullptr;
        }
        // The raw pointer stays valid for the thread's whole life because the destructor joins it
        // before any member goes.
        proxy->caller_ = std::thread([raw = proxy.get()] { raw->serveCalls(); });
        return proxy;
    } catch (const QVRException& e) {
        QVRLogDebug("Could not connect to the backup service: %s (%s)", e.reason().c_str(),
                    e.name().c_str());
        return nullptr;
    }
}

BusBackupServiceProxy::BusBackupServiceProxy(Handlers handlers)
    : handlers_(std::move(handlers)), client_(std::make_unique<BackupServiceClient>(kTimeout)) {}

BusBackupServiceProxy::~BusBackupServiceProxy() {
    {
        MutexLock lock(mutex_);
        // Set under the lock so serveCalls, waiting on queued_, cannot miss it between testing the
        // predicate and sleeping.
        stopping_ = true;
    }
    queued_.notify_all();
    // Waits only for the call in flight; calls still queued are dropped, and their replies never
    // come.
    if (caller_.joinable()) caller_.join();
}

void BusBackupServiceProxy::serveCalls() {
    setThreadName("service-calls");
    for (;;) {
        std::function<void()> call;
        {
            MutexLock lock(mutex_);
            lock.wait(queued_, [this]() NO_THREAD_SAFETY_ANALYSIS {
                return stopping_ || !calls_.empty();
            });
            // stopping_ wins over queued calls: once set, nothing more is taken from calls_.
            if (stopping_) return;
            call = std::move(calls_.front());
            calls_.pop_front();
        }
        // Runs outside the lock, so perform can queue more calls while a slow one waits up to
        // kTimeout.
        call();
    }
}

template <typename Answer>
void BusBackupServiceProxy::perform(std::function<Answer()> call, Reply<Answer> reply) {
    auto run = [this, call = std::move(call), reply = std::move(reply)] {
        try {
            // registered_ is set only after registerWithService returns; when it throws, the next
            // call tries again.
            if (!registered_) registerWithService();
            registered_ = true;
            // call() runs in the capture, on the caller thread, so only the finished answer is
            // copied to the main thread.
            onMainThread([reply, answer = call()] { reply(answer, nullptr); });
        } catch (const QVRException& e) {
            // The exception is copied into the closure, so the pointer given to reply stays valid
            // for the whole reply.
            onMainThread([reply, failure = e] { reply(Answer{}, &failure); });
        }
    };
    {
        MutexLock lock(mutex_);
        calls_.push_back(std::move(run));
    }
    queued_.notify_one();
}

void BusBackupServiceProxy::onMainThread(std::function<void()> fn) {
    // Only a weak reference is captured; once the proxy is destroyed on the main thread, closures
    // still queued find it expired and skip fn.
    std::weak_ptr<bool> alive = alive_;
    QMetaObject::invokeMethod(
        qApp,
        [alive, fn = std::move(fn)] {
            if (alive.lock()) fn();
        },
        Qt::QueuedConnection);
}

// Each handler is copied before it runs: it may drop this proxy.
void BusBackupServiceProxy::registerWithService() {
    // The three callbacks come from the client's own thread; each only copies a handler and posts
    // it to the main thread.
    client_->addNotifyObject(
        {[this](const ClientNotification& notification) {
             onMainThread([handler = handlers_.notification, notification] {
                 if (handler) handler(notification);
             });
         },
         [this] { onMainThread([handler = handlers_.restartForUpdate] { if (handler) handler(); }); },
         [this] { onMainThread([handler = handlers_.died] { if (handler) handler(); }); }});
}

void BusBackupServiceProxy::startBackup(Reply<std::optional<std::string>> reply) {
    perform<std::optional<std::string>>([this] { return client_->startBackupNamingRefusal(); },
                                        std::move(reply));
}

void BusBackupServiceProxy::cancelBackup(Reply<bool> reply) {
    perform<bool>([this] { return client_->cancelBackup(); }, std::move(reply));
}

void BusBackupServiceProxy::backupStatus(Reply<std::optional<BackupStatus>> reply) {
    perform<std::optional<BackupStatus>>([this] { return client_->backupStatus(); },
                                         std::move(reply));
}

void BusBackupServiceProxy::watchProblem(Reply<std::string> reply) {
    perform<std::string>([this] { return client_->watchProblem(); }, std::move(reply));
}

}  // namespace tavi
