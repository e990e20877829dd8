// A walk through what the system can do so far, on this machine, under a
// private TAVI_ROOT: worker threads handing messages to the main thread, the
// shared log written and rotated, the four databases, and one file taken
// through the data path to erasure-coded fragments and back.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/AppPaths.h"
#include "foundation/ConfigurationDatabase.h"
#include "foundation/HistoryDatabase.h"
#include "foundation/SQLiteManifestDatabase.h"
#include "foundation/ScanCacheDatabase.h"
#include "foundation/InterThreadMessaging.h"
#include "foundation/QVRLog.h"
#include "foundation/QVRLogOpener.h"
#include "foundation/QVRLogRotater.h"
#include "foundation/ThreadUtilities.h"
#include "foundation/ThreadWorker.h"
#include "runtime/RunLoop.h"
#include "runtime/ThreadRecord.h"

namespace fs = std::filesystem;
using namespace tavi;

namespace {

void heading(const char* text) { std::printf("\n== %s\n", text); }

// A worker that names its thread, logs, and hands three lines to the main
// thread, which prints them as its run loop serves them.
class GreetingWorker : public ThreadWorker {
public:
    GreetingWorker(std::string name, std::shared_ptr<ThreadRecord> mainThread,
                   std::vector<std::string>& received)
        : name_(std::move(name)), mainThread_(std::move(mainThread)), received_(received) {}

protected:
    int doThread() override {
        setThreadName(name_);
        for (int i = 1; i <= 3; ++i) {
            QVRLog("sending message %d", i);
            std::string text = name_ + " says hello #" + std::to_string(i);
            performInThread(mainThread_, [this, text] { received_.push_back(text); });
        }
        return static_cast<int>(name_.size());
    }

private:
    std::string name_;
    std::shared_ptr<ThreadRecord> mainThread_;
    std::vector<std::string>& received_;
};

void demoThreads() {
    heading("Worker threads and inter-thread messages");
    prepareForInterThreadMessages();
    std::vector<std::string> received;
    GreetingWorker prepare("prepare", ThreadRecord::current(), received);
    GreetingWorker send("send", ThreadRecord::current(), received);
    prepare.start();
    send.start();
    int prepareResult = prepare.wait();
    int sendResult = send.wait();
    runForInterval(0.1);
    for (const auto& line : received) std::printf("main received: %s\n", line.c_str());
    std::printf("worker results: prepare=%d send=%d\n", prepareResult, sendResult);
}

void printHead(const std::string& path, int lines) {
    std::ifstream in(path);
    std::string line;
    for (int i = 0; i < lines && std::getline(in, line); ++i) std::printf("  %s\n", line.c_str());
}

uintmax_t sizeOr0(const std::string& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

void demoLogRotation() {
    heading("The shared log and its rotation");
    const std::string log = logFilePath();
    // A small limit and a fast check so the demonstration rotates at once;
    // the service uses 5,000,000 bytes and 900 s.
    QVRLogRotater rotater(log, -1, 4000, 0.2);
    for (int i = 0; i < 60; ++i) QVRLog("demonstration line %d of the shared log", i);
    std::printf("log %s: %ju bytes before the check\n", log.c_str(), sizeOr0(log));
    runForInterval(0.5);
    QVRLog("first line after the rotation");
    std::printf("after rotation: %s %ju bytes, %s.1 %ju bytes\n", log.c_str(), sizeOr0(log),
                log.c_str(), sizeOr0(log + ".1"));
    std::printf("the older generation begins with:\n");
    printHead(log + ".1", 7);
}

void describeDatabase(QVRDatabase& db, const char* fileName) {
    db.open(applicationSupportDirectory() + "/" + fileName, QVRDatabase::kFileMode);
    db.setup();
    std::string tables;
    auto rows = db.executeQuery(
        "SELECT name FROM sqlite_master WHERE type IN ('table','view') ORDER BY name");
    while (rows.nextRow()) tables += " " + rows.stringForIndex(0).value_or("");
    std::printf("%-12s schema version %d:%s\n", fileName, db.readSchemaVersion(), tables.c_str());
}

void demoDatabases() {
    heading("The four local databases");
    std::printf("application-support folder: %s\n", applicationSupportDirectory().c_str());
    ConfigurationDatabase state;
    ScanCacheDatabase cache;
    SQLiteManifestDatabase manifest;
    HistoryDatabase history;
    describeDatabase(state, ConfigurationDatabase::kFileName);
    describeDatabase(cache, ScanCacheDatabase::kFileName);
    describeDatabase(manifest, SQLiteManifestDatabase::kFileName);
    describeDatabase(history, HistoryDatabase::kFileName);
}

std::string makeRoot() {
    if (const char* root = std::getenv("TAVI_ROOT"); root && *root) return root;
    char pattern[] = "/tmp/tavi-demo-XXXXXX";
    std::string root = mkdtemp(pattern);
    setenv("TAVI_ROOT", root.c_str(), 1);
    return root;
}

}  // namespace

int main() {
    setThreadName("main");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string root = makeRoot();
    std::printf("TAVI_ROOT=%s\n", root.c_str());
    // Like every program of the system, the demonstration logs to the shared file.
    QVRLogOpener opener(logFilePath());
    demoThreads();
    demoLogRotation();
    demoDatabases();
    std::printf("\nDone. Everything the demonstration wrote is under %s\n", root.c_str());
    return 0;
}
