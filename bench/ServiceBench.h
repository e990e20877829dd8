#pragma once

// The backup service in this process, with its watcher and scan-cache updater,
// backing up a generated tree to tavi-testserver on loopback. The benchmarks of
// whole runs use it:
//
//   ServiceBench bench;            // a TAVI_ROOT under /var/tmp and a server
//   bench.setUp(200000, false);    // the tree, the configuration, the service
//   RunTimes run = bench.backup(); // one run, start to finished
//
// bench.putMostFilesInTheDefaultSets() before setUp() lays the tree out as a person's home:
// nine folders in ten in the default sets' folders (Documents, Desktop, Pictures), which
// become the active sets.
//
// Everything (the root, the tree, the server's store) is removed by the
// destructor. Not thread-safe: one thread drives it.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backup/BackupService.h"
#include "foundation/Mutex.h"
#include "foundation/SQLiteTransaction.h"
#include "foundation/StringAdditions.h"
#include "model/BackupFilesystem.h"
#include "model/BackupNotifications.h"
#include "model/BackupSetFactory.h"
#include "model/Configuration.h"
#include "model/ReadIdentity.h"
#include "model/ScanCache.h"
#include "model/SettingsKeys.h"
#include "runtime/NotificationCenter.h"
#include "testserver/TestServerProcess.h"
#include "transfer/Encrypter.h"

namespace tavi::bench {

namespace fs = std::filesystem;

// When each notification of one run was last posted, from the start asked for.
struct RunTimes {
    using Clock = std::chrono::steady_clock;
    Clock::time_point start;
    std::map<std::string, Clock::time_point> posted;
    std::shared_ptr<const QVRError> error;
    BuildBackupSetTotals totals;

    // Seconds from the start (nothing given) or from one notification to another;
    // 0 when either was not posted.
    double seconds(const char* to, const char* from = nullptr) const {
        auto end = posted.find(to);
        auto begin = from ? posted.find(from) : posted.end();
        if (end == posted.end() || (from && begin == posted.end())) return 0;
        auto since = from ? begin->second : start;
        return std::chrono::duration<double>(end->second - since).count();
    }
};

// Runs `function` as the program's one benchmark, `iterations` times, each timed by the run
// itself (SetIterationTime).
inline void runBenchmark(const char* name, void (*function)(benchmark::State&),
                         int64_t iterations, int& argc, char** argv) {
    benchmark::RegisterBenchmark(name, function)
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

class ServiceBench {
  public:
    static constexpr int kFilesPerFolder = 1000;

    ServiceBench() {
        char pattern[] = "/var/tmp/tavi-bench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
        root_ = pattern;
        setenv("TAVI_ROOT", root_.c_str(), 1);
        server_ = std::make_unique<testing::TestServerProcess>(std::vector<std::string>{}, -1);
        fs::create_directories(root_ / "etc/tavi");
        fs::copy_file(server_->folder() / "deployment.conf", root_ / "etc/tavi/deployment.conf");
        source_ = root_ / "home/ann";
    }
    ~ServiceBench() {
        if (service_ && !service_->stopService()) {
            // A service that did not stop must not be destroyed: leave without it.
            fs::remove_all(root_);
            std::_Exit(1);
        }
        service_.reset();
        server_.reset();
        fs::remove_all(root_);
    }
    ServiceBench(const ServiceBench&) = delete;
    ServiceBench& operator=(const ServiceBench&) = delete;

    void putMostFilesInTheDefaultSets() { inDefaultSets_ = true; }

    const fs::path& source() const { return source_; }
    testing::TestServerProcess& server() { return *server_; }
    BackupService& service() { return *service_; }

    // The whole setup: the tree, the configuration, the server's versions of the tree when
    // `seedServer`, the service started. Its seconds.
    double setUp(int files, bool seedServer) {
        const auto started = RunTimes::Clock::now();
        makeTree(files);
        seedConfiguration();
        if (seedServer) seedServerWithTree();
        startService();
        return std::chrono::duration<double>(RunTimes::Clock::now() - started).count();
    }

    // `files` files of a few bytes each, in folders of kFilesPerFolder.
    void makeTree(int files) {
        char name[64];
        for (int i = 0; i < files; ++i) {
            if (i % kFilesPerFolder == 0) {
                const int folder = i / kFilesPerFolder;
                std::snprintf(name, sizeof name, "d%04d", folder);
                folder_ = parentOfFolder(folder) / name;
                fs::create_directories(folder_);
            }
            std::snprintf(name, sizeof name, "file-%04d.txt", i % kFilesPerFolder);
            std::ofstream(folder_ / name) << "small file " << i << "\n";
        }
    }

    // The selection (the whole tree), the generic key's encryption type and the account.
    void seedConfiguration() {
        auto config = Configuration::configuration();
        if (!config) throw std::runtime_error("no configuration");
        config->backupFilesystem().setNodeAtPath(source_.string(), 1);
        if (inDefaultSets_) {
            auto& sets = config->backupSets();
            sets.clear();
            for (size_t i = 0; i < std::size(kDefaultSets); ++i) {
                sets.push_back(makeBackupSet(static_cast<int32_t>(i + 1), kDefaultSets[i],
                                             std::nullopt, {(source_ / kDefaultSets[i]).string()},
                                             true));
            }
        }
        if (!config->save()) throw std::runtime_error("the selection was not saved");
        config->setIntSetting(0, QVREncryptionTypeKey);
        config->setUsername(testing::kEmail);
        config->setPassword(testing::kPassword);
        machineId_ = config->machineId();
    }

    // The server holds a version of every file of the tree as it is on disk (with no
    // content behind it), dated after the tree was made, and cache.db keeps the identity of
    // each file as the prepare worker keeps what it read: as if a first backup had sent them
    // all, so the first run downloads the manifest and finds nothing changed. Call before the
    // service starts.
    void seedServerWithTree() {
        const fs::path machine =
            server_->store() / "accounts" / shaHashUTF8(testing::kEmail) / machineId_;
        fs::create_directories(machine);
        std::ofstream versions(machine / "versions", std::ios::binary);
        const auto sent = static_cast<uint32_t>(std::time(nullptr));
        std::unique_ptr<ScanCache> cache = ScanCache::open();
        if (!cache) throw std::runtime_error("no scan cache");
        SQLiteTransaction identities = cache->transaction();
        const std::string content(40, 'a');
        char line[160];
        for (const auto& entry : fs::recursive_directory_iterator(source_)) {
            if (!entry.is_regular_file()) continue;
            struct stat info {};
            if (lstat(entry.path().c_str(), &info) != 0) throw std::runtime_error("lstat");
            const long long size = Encrypter::paddedSizeForSize(info.st_size);
            std::snprintf(line, sizeof line, "|%u:%u:-1:%lld:-1:%s:%lld:0\n", sent,
                          static_cast<uint32_t>(info.st_mtim.tv_sec), size, content.c_str(),
                          size);
            versions << entry.path().string() << line;
            cache->keepReadIdentity(entry.path().string(), sent, ReadIdentity::of(info));
        }
        identities.commit();
        std::ofstream(machine / "hash") << shaHashUTF8("seeded with the tree");
    }

    // The service with the watcher and the updater, as the installed one runs (without the
    // bus and without the log file).
    void startService() {
        BackupService::Options options;
        options.useLogFile = false;
        options.watchFileSystem = true;
        service_ = std::make_unique<BackupService>(std::move(options));
        service_->startService();
    }

    // One run from startBackup to the finished notification; each notification that
    // `onPosted` is given for calls it on the posting thread.
    RunTimes backup(const std::map<std::string, std::function<void()>>& onPosted = {}) {
        Mutex mutex;
        std::condition_variable finished;
        bool done = false;
        RunTimes times;
        std::vector<uint64_t> tokens;
        auto& center = NotificationCenter::defaultCenter();
        for (const char* name : kPhases) {
            std::function<void()> also;
            if (auto found = onPosted.find(name); found != onPosted.end()) also = found->second;
            tokens.push_back(center.addObserver(name, nullptr, [&, name, also](const Notification& n) {
                const auto now = RunTimes::Clock::now();
                {
                    MutexLock lock(mutex);
                    times.posted[name] = now;
                    if (std::string(name) == QVRBackupBuildBackupSetFinishedNotification) {
                        times.totals = totalsFromNotification(n);
                    }
                    if (std::string(name) == QVRBackupFinishedNotification) {
                        times.error = errorFromNotification(n);
                        done = true;
                    }
                }
                if (also) also();
                finished.notify_all();
            }));
        }
        // The previous run is released just after its finished notification.
        while (service_->backupRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        times.start = RunTimes::Clock::now();
        if (!service_->startBackup()) throw std::runtime_error("the run was not started");
        {
            MutexLock lock(mutex);
            lock.wait(finished, [&] { return done; });
        }
        for (uint64_t token : tokens) center.removeObserver(token);
        return times;
    }

  private:
    // The active sets of a new configuration, as the default-sets resource makes them.
    static constexpr const char* kDefaultSets[] = {"Documents", "Desktop", "Pictures"};

    // Of every ten folders six go to Documents, one to Desktop, two to Pictures and one
    // directly into the home, when the sets hold most files; all into the home otherwise.
    fs::path parentOfFolder(int folder) const {
        static constexpr int kSetOfFolder[] = {0, 0, 0, 0, 0, 0, 1, 2, 2, -1};
        const int set = inDefaultSets_ ? kSetOfFolder[folder % 10] : -1;
        return set < 0 ? source_ : source_ / kDefaultSets[set];
    }

    static constexpr const char* kPhases[] = {
        QVRBackupStartedNotification,
        QVRBackupLoadConfigurationStartedNotification,
        QVRBackupScanStartedNotification,
        QVRBackupScanFinishedNotification,
        QVRBackupGetManifestHashStartedNotification,
        QVRBackupGetManifestHashFinishedNotification,
        QVRBackupGetManifestStartedNotification,
        QVRBackupGetManifestFinishedNotification,
        QVRBackupBuildBackupSetStartedNotification,
        QVRBackupBuildBackupSetFinishedNotification,
        QVRBackupPrepareSendThreadsStartedNotification,
        QVRBackupSendPatchListStartedNotification,
        QVRBackupSendFileFinishedNotification,
        QVRBackupPrepareSendThreadsFinishedNotification,
        QVRBackupFinishedNotification,
    };

    fs::path root_;
    fs::path source_;
    fs::path folder_;
    std::string machineId_;
    bool inDefaultSets_ = false;
    std::unique_ptr<testing::TestServerProcess> server_;
    std::unique_ptr<BackupService> service_;
};

}  // namespace tavi::bench
