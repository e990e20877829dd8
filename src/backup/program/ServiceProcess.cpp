#include "ServiceProcess.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backup/BackupService.h"
#include "backup/SystemdRunLauncher.h"
#include "backup/UpdateCheck.h"
#include "foundation/InterThreadMessaging.h"
#include "foundation/AppPaths.h"
#include "foundation/QVRLog.h"
#include "foundation/QVRLogOpener.h"
#include "foundation/ThreadUtilities.h"
#include "backup/bus/BackupServiceBusAdaptor.h"
#include "platform/bus/BusNames.h"
#include "platform/bus/LogindIdleSource.h"
#include "platform/bus/LogindPowerHold.h"
#include "runtime/RunLoop.h"

namespace tavi {

namespace {

constexpr char kNameTakenError[] = "org.freedesktop.DBus.Error.FileExists";
constexpr int kBusLostStatus = 2;

sigset_t exitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Why the service stops before it serves: on standard error, for whoever started it, and in
// the log file, where the administrator of a service started in the background looks.
void reportNotServing(int priority, const std::string& reason) {
    QVRLogPriority(priority, "%s", reason.c_str());
    QVRLogOpener logFile(logFilePath());
    QVRLogPriority(priority, "%s", reason.c_str());
}

// The connection that owns the service's name, or nothing (reported) when the process must
// not go on.
std::unique_ptr<sdbus::IConnection> takeServiceName() {
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& e) {
        reportNotServing(QVRLogLevelError,
                         "Could not connect to the system bus: " + e.getMessage() +
                             " (the service needs a running system bus), exiting");
        return nullptr;
    }
    try {
        connection->requestName(kBackupServiceBusName);
    } catch (const sdbus::Error& e) {
        if (e.getName() == kNameTakenError) {
            reportNotServing(QVRLogLevelWarning, "Backup is already running, exiting");
        } else {
            reportNotServing(QVRLogLevelError, std::string("Could not register ") +
                                                   kBackupServiceBusName + ": " +
                                                   e.getMessage() + ", exiting");
        }
        return nullptr;
    }
    return connection;
}

}  // namespace

int ServiceProcess::run() {
    // Before any thread exists, so every thread inherits the mask.
    sigset_t signals = exitSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    auto connection = takeServiceName();
    if (!connection) return 1;
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        // Blocked and never read, a stop would go unseen: the signals end the process instead.
        QVRLogError("Could not get the signal descriptor (%s); a stop ends the service at once",
                    strerror(errno));
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
    LogindIdleSource::install();

    // Both ways out run here, on the main thread: the stop cancels a run the normal way.
    std::unique_ptr<BackupService> service;
    bool doExit = false;
    bool stopped = false;
    int exitStatus = 0;
    auto exitWith = [&](int status) {
        if (doExit) return;
        doExit = true;
        exitStatus = status;
        stopped = service->stopService();
    };

    BackupService::Options options;
    // The service thread takes the connection over when it starts serving. A bus that goes
    // away (its daemon stopped or restarted) ends the process with a failure, so the unit's
    // Restart=on-failure starts it again on the new bus.
    auto handOver = std::make_shared<std::unique_ptr<sdbus::IConnection>>(std::move(connection));
    auto mainThread = ThreadRecord::current();
    options.remoteInterface = [handOver, mainThread, &exitWith](BackupService& service) {
        return std::make_unique<BackupServiceBusAdaptor>(
            std::move(*handOver), service, [mainThread, &exitWith](const std::string& reason) {
                QVRLogError("Lost the system bus (%s), stopping the service", reason.c_str());
                performInThread(mainThread, [&exitWith] { exitWith(kBusLostStatus); });
            });
    };
    // A sleep or shutdown cancels the run, as a client's cancel does.
    options.holdPowerForRun = [] {
        return std::shared_ptr<void>(LogindPowerHold::take([] { globalBackupCancelled = true; }));
    };
    // The run's update check addresses the service, so it is made once the service exists
    // and before any run; it outlives the service, whose stop ends the runs that use it.
    std::unique_ptr<UpdateCheck> updateCheck;
    options.checkForUpdate = [&updateCheck] { return updateCheck->checkForUpdate(); };
    service = std::make_unique<BackupService>(std::move(options));
    updateCheck = std::make_unique<UpdateCheck>(
        UpdateCheck::hooksForService(*service, std::make_shared<SystemdRunLauncher>()));
    service->startService();

    RunLoop& loop = RunLoop::current();
    if (signalFd >= 0) {
        loop.addFdSource(signalFd, POLLIN, [&](short) {
            signalfd_siginfo info{};
            while (read(signalFd, &info, sizeof info) == sizeof info) {
            }
            QVRLogNotice("signal received, shutting down cleanly");
            exitWith(0);
        });
    }
    while (!doExit) loop.runOnce(RunLoop::Clock::time_point::max());
    if (!stopped) {
        fflush(nullptr);
        std::quick_exit(exitStatus);
    }
    service.reset();
    if (signalFd >= 0) close(signalFd);
    return exitStatus;
}

}  // namespace tavi
