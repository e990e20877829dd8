// A full scan of a generated tree into an empty cache.db, beside find(1) walking the same tree.
//
//   bench_churn_full_scan [--files=N] [google benchmark flags]
//
// N files (default 1,000,000) in N/10 folders: 100 top folders, each with N/1000 subfolders of
// 10 files. Each run makes its own tree in a new folder under the temporary directory and
// removes it at its end.
//
// BM_ScanBesideFind pairs the two in each iteration, find first (warmed once before): wall and
// processor time of each, and their ratios. Both walk on one thread. On a shared machine add
// --benchmark_repetitions=5 and read the medians.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "model/ChurnMachine.h"
#include "model/ChurnOperation.h"
#include "model/ScanCache.h"

namespace {

long gFiles = 1000000;
// The run's own tree: made by its first benchmark in a folder of its own, removed as it ends.
// Two runs at once never share or remove each other's.
std::string gTree;
bool gTreeWhole = false;

// False when the file could not be made whole (out of space or inodes, say).
bool writeFile(const std::string& path, size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        perror(path.c_str());
        return false;
    }
    static const std::string bytes(4096, 'b');
    const bool written = write(fd, bytes.data(), size) == static_cast<ssize_t>(size);
    if (!written) perror(path.c_str());
    close(fd);
    return written;
}

// The tree's root; false (the benchmark then fails) when it could not be made whole.
bool ensureTree(benchmark::State& state) {
    if (gTree.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavi-bench-tree-XXXXXX");
        if (!mkdtemp(pattern.data())) {
            perror("mkdtemp");
            state.SkipWithError("cannot make the tree's folder");
            return false;
        }
        gTree = pattern;
        const long folders = gFiles / 10;
        const long perTop = folders / 100 > 0 ? folders / 100 : 1;
        long made = 0;
        gTreeWhole = true;
        for (long top = 0; made < gFiles && gTreeWhole; ++top) {
            for (long sub = 0; sub < perTop && made < gFiles && gTreeWhole; ++sub) {
                const std::string dir =
                    gTree + "/d" + std::to_string(top) + "/e" + std::to_string(sub);
                std::filesystem::create_directories(dir);
                for (int f = 0; f < 10 && made < gFiles && gTreeWhole; ++f, ++made) {
                    gTreeWhole = writeFile(dir + "/f" + std::to_string(f),
                                           static_cast<size_t>(made % 4096));
                }
            }
        }
    }
    if (!gTreeWhole) state.SkipWithError("the tree could not be made whole");
    return gTreeWhole;
}

const std::string& treeRoot() {
    return gTree;
}

void BM_Find(benchmark::State& state) {
    if (!ensureTree(state)) return;
    const std::string command = "find '" + treeRoot() + "' -printf '%s\\n' > /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
    }
    state.counters["files"] = static_cast<double>(gFiles);
}

void BM_ChurnFullScan(benchmark::State& state) {
    if (!ensureTree(state)) return;
    const std::string db = "/tmp/tavi-bench-cache-" + std::to_string(getpid()) + ".db";
    int64_t catalogued = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            std::filesystem::remove(db + suffix);
        }
        auto cache = tavi::ScanCache::openAtPath(db);
        if (!cache) {
            state.SkipWithError("cannot open cache.db");
            break;
        }
        state.ResumeTiming();
        {
            tavi::ChurnMachine machine(tavi::ChurnMachine::Threading::Manual);
            machine.addInclusionsToScanCache(cache.get());
            machine.addProcessOperation(
                std::make_shared<tavi::ChurnOperation>(treeRoot(), tavi::ChurnOperation::kTypeAdd));
            while (!(machine.runPass() && machine.isChurnFinished())) {
            }
            if (machine.failureCount() != 0) state.SkipWithError("the scan had failures");
        }
        state.PauseTiming();
        catalogued = cache->countFiles();
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(catalogued);
    if (catalogued != gFiles) state.SkipWithError("the scan did not catalogue every file of the tree");
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        std::filesystem::remove(db + suffix);
    }
}

std::optional<tavi::bench::CommandRun> runFind() {
    return tavi::bench::runCommand({"find", treeRoot(), "-printf", "%s\\n"});
}

// A full scan into an empty cache.db on the calling thread: wall and processor time, or nothing
// when it failed.
std::optional<tavi::bench::CommandRun> runScan(const std::string& db) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    auto cache = tavi::ScanCache::openAtPath(db);
    if (!cache) return std::nullopt;
    tavi::bench::CommandRun run;
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = tavi::bench::threadSeconds();
    {
        tavi::ChurnMachine machine(tavi::ChurnMachine::Threading::Manual);
        machine.addInclusionsToScanCache(cache.get());
        machine.addProcessOperation(
            std::make_shared<tavi::ChurnOperation>(treeRoot(), tavi::ChurnOperation::kTypeAdd));
        while (!(machine.runPass() && machine.isChurnFinished())) {
        }
        if (machine.failureCount() != 0) return std::nullopt;
    }
    run.cpu = tavi::bench::threadSeconds() - cpuStart;
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cache->countFiles() != gFiles) return std::nullopt;
    return run;
}

void BM_ScanBesideFind(benchmark::State& state) {
    if (!ensureTree(state)) return;
    const std::string db = "/tmp/tavi-bench-cache-" + std::to_string(getpid()) + ".db";
    runFind();
    tavi::bench::CommandRun find, scan;
    for (auto _ : state) {
        auto findNow = runFind();
        auto scanNow = runScan(db);
        if (!findNow || !scanNow) {
            state.SkipWithError("find or the scan failed");
            break;
        }
        find.wall += findNow->wall;
        find.cpu += findNow->cpu;
        scan.wall += scanNow->wall;
        scan.cpu += scanNow->cpu;
    }
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    const double iterations = static_cast<double>(state.iterations());
    state.counters["find_s"] = find.wall / iterations;
    state.counters["find_cpu_s"] = find.cpu / iterations;
    state.counters["scan_s"] = scan.wall / iterations;
    state.counters["scan_cpu_s"] = scan.cpu / iterations;
    state.counters["wall_ratio"] = scan.wall / find.wall;
    state.counters["cpu_ratio"] = scan.cpu / find.cpu;
    state.counters["files"] = static_cast<double>(gFiles);
}

BENCHMARK(BM_ScanBesideFind)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Find)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ChurnFullScan)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--files=", 8) == 0) {
            gFiles = std::max(10L, std::strtol(argv[i] + 8, nullptr, 10));
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!gTree.empty()) std::filesystem::remove_all(gTree);
    return 0;
}
