#pragma once

#include <QSettings>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QVRException.h"
#include "model/BackupNotifications.h"
#include "model/Configuration.h"
#include "model/HistoryEntry.h"
#include "model/HistoryStore.h"
#include "status/BackupServiceProxy.h"
#include "status/StatusAppContext.h"
#include "status/StatusAppController.h"
#include "support/ClockCalls.h"
#include "support/TestFiles.h"
#include "widgets/Alerts.h"
#include "widgets/DelayedCalls.h"
#include "widgets/WidgetTestSupport.h"

namespace tavi {

// The backup service as the test plays it: present or absent, with a status, counting calls.
// It answers each call at once, or, while it holds its name but answers nothing (`silent`),
// keeps the replies until answerHeldCalls().
struct FakeBackupService {
    bool present = false;
    // Present, but the bus refuses this user the service's methods.
    bool refuses = false;
    bool silent = false;
    std::optional<BackupStatus> status;
    bool statusRaises = false;
    // Why it does not watch the file system; "" while it does.
    std::string watchProblem;
    // Start Backup's answer: nothing once a run started, else why not.
    std::optional<std::string> startRefusal;
    int connects = 0;
    int statusCalls = 0;
    int starts = 0;
    int cancels = 0;
    BackupServiceProxy::Handlers handlers;
    std::vector<std::function<void()>> held;

    // Every call fails with this bus error (a time-out: NoReply).
    std::optional<std::string> failsWith;

    class Proxy : public BackupServiceProxy {
      public:
        explicit Proxy(FakeBackupService& service) : service_(service) {}
        void startBackup(Reply<std::optional<std::string>> reply) override {
            service_.answer(reply, [this] { return ++service_.starts, service_.startRefusal; });
        }
        void cancelBackup(Reply<bool> reply) override {
            service_.answer(reply, [this] { return ++service_.cancels, true; });
        }
        void backupStatus(Reply<std::optional<BackupStatus>> reply) override {
            service_.answer(reply, [this] {
                ++service_.statusCalls;
                if (service_.statusRaises) {
                    throw QVRException("org.freedesktop.DBus.Error.Failed", "no status");
                }
                return service_.status;
            });
        }
        void watchProblem(Reply<std::string> reply) override {
            service_.answer(reply, [this] { return service_.watchProblem; });
        }

      private:
        FakeBackupService& service_;
    };

    template <typename Answer, typename Body>
    void answer(BackupServiceProxy::Reply<Answer> reply, Body body) {
        auto call = [this, reply, body] {
            try {
                if (failsWith) throw QVRException(*failsWith, "no answer");
                reply(body(), nullptr);
            } catch (const QVRException& failure) {
                reply(Answer{}, &failure);
            }
        };
        if (silent) {
            held.push_back(call);
        } else {
            call();
        }
    }
    // The service wakes up and answers what it was asked meanwhile.
    void answerHeldCalls() {
        silent = false;
        for (auto& call : std::exchange(held, {})) call();
    }

    BackupServiceProxy::Connector connector() {
        return [this](BackupServiceProxy::Handlers given) -> std::unique_ptr<BackupServiceProxy> {
            ++connects;
            if (!present) return nullptr;
            if (refuses) {
                throw QVRException("org.freedesktop.DBus.Error.AccessDenied", "policy refuses");
            }
            handlers = std::move(given);
            return std::make_unique<Proxy>(*this);
        };
    }
    // What the service sends when it goes away.
    void vanish() {
        present = false;
        status.reset();
        auto died = handlers.died;
        handlers = {};
        if (died) died();
    }
    void send(const std::string& name, Dict userInfo = {}) {
        handlers.notification(ClientNotification{name, std::nullopt, std::move(userInfo)});
    }
};

// Records each alert and gives the programmed answer; `during` runs while the next alert is
// open (once), as a timer does inside a modal loop.
class RecordingAlerts : public Alerts {
  public:
    struct Shown {
        std::string key, title, text, defaultButton, alternate;
    };
    Answer runAlert(const std::string& key, const std::string& title, const std::string& text,
                    const std::string& defaultButton, const std::string& alternate) override {
        shown.push_back({key, title, text, defaultButton, alternate});
        if (auto running = std::exchange(during, nullptr)) running();
        return answer;
    }
    std::vector<Shown> shown;
    Answer answer = Answer::Alternate;
    std::function<void()> during;
};

// A status in the backing-up phase.
inline BackupStatus uploadingStatus(int64_t files, int64_t bytesToSend, int64_t bytesSent,
                                    float rate) {
    BackupStatus status;
    status.status = BackupStatus::kBackingUp;
    status.totalFilesToPrepare = files;
    status.totalBytesToPrepare = bytesToSend;
    status.totalBytesToSend = bytesToSend;
    status.totalBytesSent = bytesSent;
    status.totalBytesPerSecond = rate;
    return status;
}

// A private TAVI_ROOT with state.db and history.db, and fakes for everything else.
class StatusAppFixture {
  public:
    static constexpr double kEpoch = 1.7e9;
    static constexpr double kDay = 86400;

    StatusAppFixture()
        : settings(QString::fromStdString(root.path() + "/status.ini"), QSettings::IniFormat) {}

    // The program's own context, with fakes for all but how it runs a program.
    StatusAppContext context() {
        StatusAppContext context = StatusAppContext::standard(calls, settings);
        context.connect = service.connector();
        context.delayedCalls = &calls;
        context.alerts = &alerts;
        context.settings = &settings;
        context.now = [this] { return now(); };
        context.makeConfiguration = [] { return Configuration::configuration("tavi-status"); };
        context.openHistory = [] { return HistoryStore::open(); };
        context.postUserNotification = [this](const std::string& name, const std::string& text) {
            desktopNotifications.emplace_back(name, text);
        };
        context.openURL = [this](const std::string& url) {
            opened.push_back(url);
            return true;
        };
        context.launchProgram = [this](const std::string& path) {
            launched.push_back(path);
            return true;
        };
        // The program's own, recorded: a test waits for each run's status before its controller
        // goes.
        context.runProgram = [this, run = context.runProgram](const std::string& path,
                                                              std::function<void(int)> finished) {
            ran.push_back(path);
            run(path, [this, finished = std::move(finished)](int status) {
                statuses.push_back(status);
                finished(status);
            });
        };
        context.relaunchAndQuit = [this] { ++relaunches; };
        context.quit = [this] { ++quits; };
        context.systemTrayAvailable = [this] { return trayAvailable; };
        context.programFolder = root.path();
        context.pkexecPath = root.path() + "/pkexec";
        return context;
    }

    std::unique_ptr<StatusAppController> startedController() {
        auto controller = std::make_unique<StatusAppController>(context());
        controller->start();
        return controller;
    }

    double now() const { return kEpoch + calls.time; }

    // Records a run of `files` files that ended `daysAgo` days before the start of the clock.
    void addRun(double daysAgo, int32_t result, int64_t files = 3, int failures = 0) {
        auto history = HistoryStore::open();
        HistoryEntry entry;
        entry.startObservingCurrentBackup();
        postBuildBackupSetFinished({files, files * 1000, 0, 0, 0});
        PreparedFileList failed;
        for (int i = 0; i < failures; ++i) failed.push_back(std::make_shared<PreparedFile>());
        postPrepareSendThreadsFinished(failed);
        QVRError error = QVRError::errorForCode(result);
        entry.stopObservingCurrentBackupWithError(result ? &error : nullptr, history.get());
        history->db().executeUpdate(
            "UPDATE backups SET end_date = ? WHERE id = (SELECT max(id) FROM backups)",
            {static_cast<int64_t>(kEpoch - daysAgo * kDay)});
    }

    ScopedTaviRoot root;
    QSettings settings;
    ClockCalls calls;
    FakeBackupService service;
    RecordingAlerts alerts;
    std::vector<std::pair<std::string, std::string>> desktopNotifications;
    std::vector<std::string> opened;
    std::vector<std::string> launched;
    std::vector<std::string> ran;
    // The exit status of each program run, in the order they ended.
    std::vector<int> statuses;
    int relaunches = 0;
    int quits = 0;
    bool trayAvailable = true;
};

}  // namespace tavi
