#pragma once

#include <QLocale>
#include <QString>
#include <QTextDocument>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "model/Configuration.h"
#include "support/TestFiles.h"
#include "widgets/BackupServiceControl.h"
#include "widgets/DelayedCalls.h"
#include "widgets/PreferencesContext.h"
#include "widgets/StatusApplicationControl.h"

// Failure messages show Qt's texts as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace tavi {

// The text a tool tip shows: Qt reads it as markup when it looks like some.
inline QString toolTipText(const QString& tip) {
    QTextDocument document;
    if (Qt::mightBeRichText(tip)) {
        document.setHtml(tip);
    } else {
        document.setPlainText(tip);
    }
    return document.toPlainText();
}

// The locale that windows write dates and numbers in, for the life of the object.
class ScopedLocale {
  public:
    explicit ScopedLocale(const char* name) { QLocale::setDefault(QLocale(name)); }
    ~ScopedLocale() { QLocale::setDefault(previous_); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

  private:
    QLocale previous_;
};

// Counts the calls; `onReschedule` runs inside rescheduleNextBackup, so a test can see what
// was stored at that moment.
class FakeService : public BackupServiceControl {
  public:
    void configDidChange() override { ++configChanges; }
    void rescheduleNextBackup() override {
        ++reschedules;
        if (onReschedule) onReschedule();
    }
    int configChanges = 0;
    int reschedules = 0;
    std::function<void()> onReschedule;
};

// Delayed calls that run only when the test says so.
class FakeDelayedCalls : public DelayedCalls {
  public:
    struct Call {
        double seconds;
        std::function<void()> fn;
    };
    uint64_t schedule(double seconds, std::function<void()> fn) override {
        pending[nextId] = {seconds, std::move(fn)};
        return nextId++;
    }
    void cancel(uint64_t id) override {
        if (pending.erase(id)) ++cancelled;
    }
    // Runs every pending call, as if their time had come.
    void fireAll() {
        auto due = std::move(pending);
        pending.clear();
        for (auto& [id, call] : due) call.fn();
    }
    std::map<uint64_t, Call> pending;
    int cancelled = 0;
    uint64_t nextId = 1;
};

class FakeStatusApplication : public StatusApplicationControl {
  public:
    bool isLoginItem() override { return loginItem; }
    void setLoginItem(bool on) override { loginItem = on; }
    void launch() override { ++launches; }
    void quit() override { ++quits; }
    bool loginItem = false;
    int launches = 0;
    int quits = 0;
};

// A private TAVI_ROOT with its state.db, and fakes for everything else a pane uses.
class PreferencesFixture {
  public:
    PreferencesFixture() {
        context.makeConfiguration = [] { return Configuration::configuration("tavi-test"); };
        context.service = &service;
        context.delayedCalls = &delayedCalls;
        context.statusApplication = &statusApplication;
        config = Configuration::configuration("tavi-test");
    }

    ScopedTaviRoot root;
    FakeService service;
    FakeDelayedCalls delayedCalls;
    FakeStatusApplication statusApplication;
    PreferencesContext context;
    // The test's own view of state.db.
    std::unique_ptr<Configuration> config;
};

}  // namespace tavi
