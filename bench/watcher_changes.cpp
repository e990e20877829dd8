// The scan cache kept current by the file-system watcher and the scan-cache updater.
//
//   bench_watcher_changes [--files=N] [--backend=fanotify|inotify] [google benchmark flags]
//
// A tree of N empty files (default 200,000) in folders of 100 is generated once under /tmp,
// selected, scanned fully into a cache.db of its own (TAVI_ROOT is a fresh folder) and marked
// clean; then the watcher (fanotify as root unless --backend says otherwise) and the updater run
// as the service runs them, and:
// - HundredChanges: 100 files of the tree are rewritten; the time until cache.db marks all 100
//   dirty;
// - OutsideChurn/R: a child process rewrites R files a second outside the selection for 5 s
//   (R = 0: the machine's own activity alone); the service's processor time over that time
//   (cpu_percent, of one core);
// - Checkout: a child process writes 50,000 new files in 500 new folders inside the selection;
//   the time until cache.db holds all of them (write_seconds: how long the writing took);
// - BusyWriter/F/H: a watcher of its own on a folder of F files, which a child process keeps open
//   and appends to in turn, 10,000 writes a second for 5 s (a database, a mailbox, a log). Its
//   events are taken as the updater takes them: every batch waiting, at once (H = 0), or only
//   after the writer is done, as while a run holds the scan-cache lock (H = 1). Counters: the
//   writes made, the events delivered and the takes that got some (the updater applies each take
//   in one transaction), the most events waiting at once, the process's processor time
//   (cpu_percent, of one core) and its peak resident memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/ScanCacheLock.h"
#include "backup/ScanCacheUpdater.h"
#include "backup/WatcherService.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteResultSet.h"
#include "model/BackupFilesystem.h"
#include "model/Configuration.h"
#include "model/ScanCache.h"
#include "model/SelectionState.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

long gFiles = 200000;
std::string gBackend = "automatic";
constexpr char kServiceName[] = "TaviBackup";

std::string benchRoot() {
    return "/tmp/tavi-bench-watch-" + std::to_string(gFiles);
}
std::string treeRoot() {
    return benchRoot() + "/tree";
}
std::string outsideRoot() {
    return benchRoot() + "/outside";
}
std::string busyRoot() {
    return benchRoot() + "/busy";
}

// In place, without truncating: ext4 flushes a file that was truncated and written again when it
// is closed, which would measure the disk rather than the watcher.
void rewrite(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return;
    if (write(fd, "x", 1) < 0) perror(path.c_str());
    close(fd);
}

std::string treeFile(long index) {
    return treeRoot() + "/d" + std::to_string(index / 100) + "/f" + std::to_string(index % 100);
}

// Made once; a marker beside the tree says that it is complete.
void ensureTree() {
    const std::string marker = benchRoot() + ".complete";
    if (fs::exists(marker)) return;
    fs::remove_all(benchRoot());
    for (long i = 0; i < gFiles; ++i) {
        if (i % 100 == 0) fs::create_directories(treeRoot() + "/d" + std::to_string(i / 100));
        rewrite(treeFile(i));
    }
    fs::create_directories(outsideRoot());
    for (int i = 0; i < 1000; ++i) rewrite(outsideRoot() + "/o" + std::to_string(i));
    rewrite(marker);
}

tavi::WatcherService::DeviceOpener opener() {
    using Backend = tavi::FileSystemEventDevice::Backend;
    const Backend backend = gBackend == "fanotify"  ? Backend::Fanotify
                            : gBackend == "inotify" ? Backend::Inotify
                                                    : Backend::Automatic;
    return [backend](const tavi::FileSystemEventDevice::Scope& scope, int* error) {
        return tavi::FileSystemEventDevice::open(scope, error, backend);
    };
}

// The service's part: a catalogue of the tree, the watcher and the updater.
class Service {
  public:
    Service() {
        ensureTree();
        taviRoot_ = "/tmp/tavi-bench-watch-root-" + std::to_string(getpid());
        fs::remove_all(taviRoot_);
        fs::create_directories(taviRoot_);
        setenv("TAVI_ROOT", taviRoot_.c_str(), 1);
        auto configuration = tavi::Configuration::configuration(kServiceName, std::nullopt);
        configuration->backupFilesystem().setNodeAtPath(treeRoot(), tavi::kSelectionStateIncluded);
        configuration->save();
        configuration->performFullScanAndSaveToScanCache();
        cachePath_ = configuration->scanCache()->dbPath();
        cache_.open(cachePath_);
        watcher_ = std::make_unique<tavi::WatcherService>(opener());
        watcher_->start();
        updater_ = std::make_unique<tavi::ScanCacheUpdater>(*watcher_, lock_, [] {
            return tavi::Configuration::configuration(kServiceName, std::nullopt);
        });
        updater_->start();
        // Watching once a change made now reaches the cache.
        const std::string probe = treeFile(0);
        markClean();
        while (count("SELECT COUNT(*) FROM files WHERE dirty IS NOT NULL") == 0) {
            rewrite(probe);
            std::this_thread::sleep_for(50ms);
        }
    }

    ~Service() {
        updater_.reset();
        watcher_.reset();
        fs::remove_all(taviRoot_);
    }

    int64_t count(const std::string& sql, const std::vector<tavi::SQLiteValue>& args = {}) {
        auto rows = cache_.executeQuery(sql, args);
        return rows.nextRow() ? rows.longLongForIndex(0) : 0;
    }

    void markClean() { cache_.executeUpdate("UPDATE files SET dirty = NULL"); }

    // Seconds until the query counts `wanted`.
    double waitForCount(const std::string& sql, int64_t wanted, Clock::time_point since,
                        const std::vector<tavi::SQLiteValue>& args = {}) {
        while (count(sql, args) != wanted) std::this_thread::sleep_for(2ms);
        return std::chrono::duration<double>(Clock::now() - since).count();
    }

  private:
    std::string taviRoot_;
    std::string cachePath_;
    tavi::SQLiteDatabase cache_;
    tavi::ScanCacheLock lock_;
    std::unique_ptr<tavi::WatcherService> watcher_;
    std::unique_ptr<tavi::ScanCacheUpdater> updater_;
};

Service& service() {
    static Service instance;
    return instance;
}

double processSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <typename Work>
pid_t inChild(Work work) {
    const pid_t child = fork();
    if (child == 0) {
        work();
        _exit(0);
    }
    return child;
}

// The busy writer's part, in a child process: `files` files kept open, written in turn at
// `perSecond` writes a second for 5 s, paced in 10 ms slices; how many writes it managed.
long writeBusily(int files, long perSecond) {
    std::vector<int> descriptors;
    for (int i = 0; i < files; ++i) {
        const std::string path = busyRoot() + "/db" + std::to_string(i);
        descriptors.push_back(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0644));
    }
    const char line[64] = "a row appended by a writer that keeps its file open\n";
    long written = 0;
    const auto begin = Clock::now();
    for (int slice = 0; slice < 500 && Clock::now() - begin < 5s; ++slice) {
        for (long i = 0; i < perSecond / 100; ++i, ++written) {
            if (write(descriptors[written % files], line, sizeof line) < 0) perror("write");
        }
        std::this_thread::sleep_until(begin + (slice + 1) * 10ms);
    }
    for (int fd : descriptors) close(fd);
    return written;
}

// Takes what the watcher has waiting as the updater does: everything, in one take.
size_t takeWaiting(tavi::WatcherService& watcher, std::chrono::milliseconds wait, bool& sawMarker,
                   const std::string& marker) {
    size_t taken = 0;
    for (auto batch = watcher.getChanges(wait); batch; batch = watcher.getChanges(0ms)) {
        taken += batch->size();
        for (const auto& event : *batch) sawMarker |= event.src == marker;
    }
    return taken;
}

void BM_BusyWriter(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const bool held = state.range(1) != 0;
    fs::create_directories(busyRoot());
    tavi::WatcherService watcher(opener());
    watcher.configureWithInfo({{"Include", tavi::List{tavi::Value(busyRoot())}}});
    watcher.start();
    watcher.waitUntilSetUp(60s);
    auto* written = static_cast<std::atomic<long>*>(mmap(nullptr, sizeof(std::atomic<long>),
                                                         PROT_READ | PROT_WRITE,
                                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    for (auto _ : state) {
        new (written) std::atomic<long>(0);
        size_t delivered = 0;
        size_t takes = 0;
        size_t mostWaiting = 0;
        bool sawMarker = false;
        const std::string marker = busyRoot() + "/marker-" + std::to_string(state.iterations());
        const double cpuBefore = processSeconds();
        const auto start = Clock::now();
        const pid_t writer = inChild([&] { *written = writeBusily(files, 10000); });
        while (waitpid(writer, nullptr, WNOHANG) == 0) {
            mostWaiting = std::max(mostWaiting, watcher.queuedEventCount());
            if (held) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            const size_t taken = takeWaiting(watcher, 10ms, sawMarker, marker);
            delivered += taken;
            takes += taken > 0;
        }
        // Everything the writer caused has been delivered once the marker made after it has.
        rewrite(marker);
        while (!sawMarker) {
            mostWaiting = std::max(mostWaiting, watcher.queuedEventCount());
            const size_t taken = takeWaiting(watcher, 100ms, sawMarker, marker);
            delivered += taken;
            takes += taken > 0;
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        state.counters["writes"] = static_cast<double>(written->load());
        state.counters["events"] = static_cast<double>(delivered);
        state.counters["takes"] = static_cast<double>(takes);
        state.counters["most_waiting"] = static_cast<double>(mostWaiting);
        state.counters["cpu_percent"] = 100 * (processSeconds() - cpuBefore) / wall;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        state.counters["peak_rss_mib"] = usage.ru_maxrss / 1024.0;
    }
    munmap(written, sizeof(std::atomic<long>));
}

void BM_HundredChanges(benchmark::State& state) {
    Service& s = service();
    for (auto _ : state) {
        s.markClean();
        const auto start = Clock::now();
        for (long i = 0; i < 100; ++i) rewrite(treeFile(i * (gFiles / 100)));
        state.SetIterationTime(
            s.waitForCount("SELECT COUNT(*) FROM files WHERE dirty IS NOT NULL", 100, start));
    }
}

// The writer's pace is kept in 10 ms slices for 5 s; what it managed is reported, since a busy
// machine may not give it the whole rate.
void BM_OutsideChurn(benchmark::State& state) {
    service();
    const long perSecond = state.range(0);
    auto* written = static_cast<std::atomic<long>*>(mmap(nullptr, sizeof(std::atomic<long>),
                                                         PROT_READ | PROT_WRITE,
                                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    for (auto _ : state) {
        new (written) std::atomic<long>(0);
        const double cpuBefore = processSeconds();
        const auto start = Clock::now();
        const pid_t writer = inChild([perSecond, written] {
            const auto begin = Clock::now();
            for (int slice = 0; slice < 500; ++slice) {
                for (long i = 0; i < perSecond / 100; ++i, ++*written) {
                    rewrite(outsideRoot() + "/o" + std::to_string(*written % 1000));
                }
                std::this_thread::sleep_until(begin + (slice + 1) * 10ms);
                if (Clock::now() - begin > 5s) break;
            }
        });
        waitpid(writer, nullptr, 0);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = 100 * (processSeconds() - cpuBefore) / wall;
        state.counters["files_per_second"] = static_cast<double>(written->load()) / wall;
    }
    munmap(written, sizeof(std::atomic<long>));
}

void BM_Checkout(benchmark::State& state) {
    Service& s = service();
    const std::string checkout = treeRoot() + "/checkout";
    const std::string counting =
        "SELECT COUNT(*) FROM files f JOIN paths p ON f.path_id = p.rowid WHERE "
        "substr(p.path, 1, length(?1)) = ?1";
    const std::vector<tavi::SQLiteValue> under = {tavi::SQLiteValue(checkout + "/")};
    for (auto _ : state) {
        const auto start = Clock::now();
        const pid_t writer = inChild([&] {
            for (int folder = 0; folder < 500; ++folder) {
                const std::string dir = checkout + "/m" + std::to_string(folder);
                fs::create_directories(dir);
                for (int f = 0; f < 100; ++f) rewrite(dir + "/g" + std::to_string(f));
            }
        });
        waitpid(writer, nullptr, 0);
        state.counters["write_seconds"] =
            std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(s.waitForCount(counting, 50000, start, under));
        state.PauseTiming();
        fs::remove_all(checkout);
        s.waitForCount(counting, 0, Clock::now(), under);
        state.ResumeTiming();
    }
}

}  // namespace

// First, before the tree's watcher exists, so that only its own watcher runs.
BENCHMARK(BM_BusyWriter)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Args({1, 0})
    ->Args({100, 0})
    ->Args({100, 1});
BENCHMARK(BM_HundredChanges)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OutsideChurn)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Arg(0)
    ->Arg(10000);
BENCHMARK(BM_Checkout)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0) gFiles = std::atol(argv[i] + 8);
        if (std::strncmp(argv[i], "--backend=", 10) == 0) gBackend = argv[i] + 10;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
