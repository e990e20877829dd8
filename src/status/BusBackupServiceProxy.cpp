#include "status/BusBackupServiceProxy.h"

#include <QCoreApplication>

#include "foundation/QVRException.h"
#include "foundation/QVRLog.h"
#include "backup/client/BackupServiceClient.h"
#include "platform/bus/BusNames.h"

namespace tavi {

std::unique_ptr<BackupServiceProxy> BusBackupServiceProxy::connect(Handlers handlers) {
    try {
        std::unique_ptr<BusBackupServiceProxy> proxy(new BusBackupServiceProxy(std::move(handlers)));
        if (!proxy->client_->serviceRunning()) {
            QVRLogDebug("Backup service not running");
            return nullptr;
        }
        proxy->registerWithService();
        return proxy;
    } catch (const QVRException& e) {
        if (e.name() == kAccessDeniedError) throw;
        QVRLogDebug("Could not connect to the backup service: %s (%s)", e.reason().c_str(),
                    e.name().c_str());
        return nullptr;
    }
}

BusBackupServiceProxy::BusBackupServiceProxy(Handlers handlers)
    : handlers_(std::move(handlers)), client_(std::make_unique<BackupServiceClient>(kTimeout)) {}

BusBackupServiceProxy::~BusBackupServiceProxy() = default;

void BusBackupServiceProxy::onMainThread(std::function<void()> fn) {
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
    client_->addNotifyObject(
        {[this](const ClientNotification& notification) {
             onMainThread([handler = handlers_.notification, notification] {
                 if (handler) handler(notification);
             });
         },
         [this] { onMainThread([handler = handlers_.restartForUpdate] { if (handler) handler(); }); },
         [this] { onMainThread([handler = handlers_.died] { if (handler) handler(); }); }});
}

bool BusBackupServiceProxy::startBackup() {
    return client_->startBackup();
}

bool BusBackupServiceProxy::cancelBackup() {
    return client_->cancelBackup();
}

bool BusBackupServiceProxy::backupRunning() {
    return client_->backupRunning();
}

std::optional<BackupStatus> BusBackupServiceProxy::backupStatus() {
    return client_->backupStatus();
}

std::string BusBackupServiceProxy::watchProblem() {
    return client_->watchProblem();
}

}  // namespace tavi
