/*
 * Test doubles and helpers for tests of the configuration window. FakeAlerts records every alert
 * it is asked to show and answers from queues the test fills beforehand. FakeAccountSignIn replays
 * scripted sign-in answers and can hold each one on a condition variable, so a test can inspect
 * the window while a request is still open. Its request list and its release and cancel state are
 * shared between the thread that signs in and the test thread, and one mutex guards them.
 * processEventsUntil pumps Qt events under a deadline, and writeDeploymentFile writes the settings
 * file the controller reads at start.
 */
#pragma once

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/AccountSignIn.h"
#include "config/ConfigAppShell.h"
#include "foundation/AppPaths.h"
#include "foundation/DeploymentSettings.h"
#include "support/TestFiles.h"
#include "widgets/Alerts.h"

namespace tavi {

// Records every alert and answers from a script (Default when the script is empty).
class FakeAlerts : public Alerts {
  public:
    // One record per alert, in the order shown; `other` stays empty for two-button alerts.
    struct Shown {
        std::string key;
        std::string title;
        std::string text;
        std::string alternate;
        std::string other;
    };
    Answer runAlert(const std::string& key, const std::string& title, const std::string& text,
                    const std::string&, const std::string& alternate = {}) override {
        // The alert is recorded before the hook runs, so onAlert already finds it in `shown`.
        shown.push_back({key, title, text, alternate, {}});
        if (onAlert) onAlert();
        // An empty queue answers Default, so a test queues answers only for alerts where it wants
        // another button.
        if (answers.empty()) return Answer::Default;
        Answer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    ThreeWayAnswer runThreeButtonAlert(const std::string& key, const std::string& title,
                                       const std::string& text, const std::string&,
                                       const std::string& alternate,
                                       const std::string& other) override {
        shown.push_back({key, title, text, alternate, other});
        // Three-button alerts take answers from their own queue and do not run onAlert.
        if (threeWayAnswers.empty()) return ThreeWayAnswer::Default;
        ThreeWayAnswer answer = threeWayAnswers.front();
        threeWayAnswers.pop_front();
        return answer;
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> result;
        for (const Shown& s : shown) result.push_back(s.title);
        return result;
    }
    std::vector<Shown> shown;
    std::deque<Answer> answers;
    std::deque<ThreeWayAnswer> threeWayAnswers;
    // Optional hook, run on each two-button alert after it is recorded.
    std::function<void()> onAlert;
};

// Answers each sign-in from a script. With `holdAnswers` a sign-in waits until release() or
// cancel(), so a test sees the window while the request runs.
class FakeAccountSignIn : public AccountSignIn {
  public:
    Answer signIn(const Request& request) override {
        std::unique_lock<std::mutex> lock(mutex_);
        requests.push_back(request);
        // Wakes waitForRequests, which counts requests under the same mutex.
        started_.notify_all();
        // Proceeds when holding is off, when a release is banked, or once cancel() has run. A
        // release() given before the request arrives is counted in releases_ and used up here, so
        // release may come first.
        released_.wait(lock, [&] { return !holdAnswers || releases_ > 0 || cancelled_; });
        if (releases_ > 0) --releases_;
        // cancelled_ is never reset, so every later sign-in also returns this error without
        // touching the script.
        if (cancelled_) return {QVRError::errorForCode(-9), 0, -1};
        // An empty script yields a default-constructed Answer.
        Answer answer = script.empty() ? Answer{} : script.front();
        if (!script.empty()) script.pop_front();
        return answer;
    }
    void cancel() override {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
        ++cancels;
        released_.notify_all();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++releases_;
        released_.notify_all();
    }
    // Blocks with no deadline until at least `count` sign-ins have entered signIn.
    void waitForRequests(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        started_.wait(lock, [&] { return requests.size() >= count; });
    }
    // Reads the count under the mutex, for use while a sign-in may still be running.
    size_t requestCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests.size();
    }

    bool holdAnswers = false;
    std::deque<Answer> script;
    std::vector<Request> requests;
    // Counts cancel() calls, including calls made when nothing was waiting.
    int cancels = 0;

  private:
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable released_;
    int releases_ = 0;
    bool cancelled_ = false;
};

// Serves Qt's events (and with them the main thread's run loop) until `done` holds; fails the
// test after a generous minute so a lost answer cannot hang the run.
inline bool processEventsUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // WaitForMoreEvents sleeps for at most 100 ms when the queue is empty, so done() is
        // checked again at least ten times a second even if no event arrives.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    }
    return true;
}

// A deployment file with a configuration key and the site's pages, under the test's TAVI_ROOT.
inline void writeDeploymentFile() {
    // The file goes under rootedPath, so it lands beneath the test's own root. The two generated
    // values have 56 and 40 characters.
    writeFile(rootedPath(DeploymentSettings::kDefaultPath),
              "root_admin_number=1234\nproduct_code_name=tavi\ndomain=tavi.test\n"
              "generic_key=" + std::string(56, 'g') +
                  "\nconfiguration_key=0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL"
                  "\nmanifest_hash_start=" + std::string(40, '0') +
                  "\ndownload_base_url=https://updates.tavi.test/\n"
                  "error_link_format=https://help.tavi.test/%@\n"
                  "support_email=help@tavi.test\nwebsite_url=https://www.tavi.test/\n"
                  "website_name=www.tavi.test\nregistration_url=https://www.tavi.test/join\n"
                  "registration_source=linux\n");
}

}  // namespace tavi
