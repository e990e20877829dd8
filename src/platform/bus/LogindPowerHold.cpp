/*
 * Holds logind inhibitor locks while a backup run lasts and watches for sleep or shutdown. take
 * builds the object, then start works in a fixed order: it opens a private connection, registers
 * both signal handlers, takes the idle block and the sleep:shutdown delay, and only then starts
 * the event loop that delivers signals. systemGoesDown runs on that loop's thread. It cancels the
 * run and drops the delay lock under delayMutex_, the only state it shares with the run's thread.
 */
#include "platform/bus/LogindPowerHold.h"

#include <sdbus-c++/sdbus-c++.h>

#include "foundation/QVRLog.h"
#include "platform/bus/BusEventLoop.h"

namespace tavi {

namespace {

constexpr char kLogindName[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kManagerInterface[] = "org.freedesktop.login1.Manager";
constexpr char kWho[] = "Tavi";
constexpr char kWhy[] = "A backup is running";

// Inhibit answers with a file descriptor, and the lock lasts as long as that descriptor stays
// open. Destroying the UnixFd that holds it therefore releases the lock.
sdbus::UnixFd inhibit(sdbus::IProxy& logind, const char* what, const char* mode) {
    sdbus::UnixFd fd;
    logind.callMethod("Inhibit")
        .onInterface(kManagerInterface)
        .withArguments(std::string(what), std::string(kWho), std::string(kWhy), std::string(mode))
        .storeResultsTo(fd);
    return fd;
}

}  // namespace

std::unique_ptr<LogindPowerHold> LogindPowerHold::take(std::function<void()> cancelRun) {
    std::unique_ptr<LogindPowerHold> hold(new LogindPowerHold(std::move(cancelRun)));
    try {
        hold->start();
        return hold;
    } catch (const sdbus::Error& e) {
        QVRLogWarning("Failed to register for power change notifications: %s",
                      e.getMessage().c_str());
        // A failure at any step of start gives nullptr. The half-built hold is destroyed on
        // return, closing whichever locks were already taken.
        return nullptr;
    }
}

LogindPowerHold::LogindPowerHold(std::function<void()> cancelRun)
    : cancelRun_(std::move(cancelRun)) {}

LogindPowerHold::~LogindPowerHold() {
    // No announcement is handled once the loop has left.
    loop_.reset();
    logind_.reset();
}

void LogindPowerHold::start() {
    connection_ = sdbus::createSystemBusConnection();
    logind_ = sdbus::createProxy(*connection_, kLogindName, kLogindPath);
    for (const char* signal : {"PrepareForSleep", "PrepareForShutdown"}) {
        logind_->uponSignal(signal).onInterface(kManagerInterface).call([this](bool starting) {
            systemGoesDown(starting);
        });
    }
    logind_->finishRegistration();
    idleBlock_ = std::make_unique<sdbus::UnixFd>(inhibit(*logind_, "idle", "block"));
    {
        MutexLock lock(delayMutex_);
        delay_ = std::make_unique<sdbus::UnixFd>(inhibit(*logind_, "sleep:shutdown", "delay"));
    }
    // Without the bus no announcement comes: the run goes on, as it does without logind.
    loop_ = std::make_unique<BusEventLoop>(*connection_, "logind", [](const std::string& reason) {
        QVRLogWarning("No more power change notifications: %s", reason.c_str());
    });
}

void LogindPowerHold::systemGoesDown(bool starting) {
    // logind also sends these signals with false on resume or when a shutdown is called off; only
    // the true announcement cancels the run.
    if (!starting) return;
    QVRLog("System is going to sleep, cancelling backup");
    cancelRun_();
    MutexLock lock(delayMutex_);
    delay_.reset();
}

}  // namespace tavi
