// Backup runs of a configuration with many query-defined sets, all of them served by the
// process's one query host: the service in this process (watcher, scan-cache updater and its
// live queries included) against tavi-testserver on loopback, as bench_unchanged_run runs it.
// Each measured run is asked for a full scan, so that every set's query gathers its files
// within the run, besides the live queries of the updater.
//
// Two shapes:
//   --sets=N (default 500): small sets, each a name search ("file-00K*.txt") within one
//     folder of the tree. Compare total_s with --sets=0, the same run without sets.
//   --content=1: N (default 200) content-search sets, each looking for its own 16-byte text
//     within the whole tree, which holds three 8 MiB text files besides the small ones
//     (24 MiB of text). peak_rss_mib against rss_mib shows what the searches hold; the text
//     cache's budget is TextContentCache::kDefaultCapacity (32 MiB).
//   --tree=1: N (default: as many as the configuration keeps beside its own, 995) sets over one
//     tree of 5,000 folders (50 of 100, each holding
//     one file of its own; no other files unless --files is given), each a name search that
//     finds one file: what the host keeps per folder for its queries, beside the updater's
//     live queries of every set over every folder. start_peak_rss_mib is the peak of the
//     start and the first run, peak_rss_mib that of the measured runs.
//
// Usage: bench_query_sets [--sets=N] [--content=1 | --tree=1] [--files=N] [--runs=N] [--log=1]
//        [benchmark flags]
// (default 10,000 small files, 3 runs).

#include <benchmark/benchmark.h>

#include <cstdio>

#include "BenchSupport.h"
#include "ServiceBench.h"
#include "foundation/QVRLog.h"
#include "platform/mdquery/TextContentCache.h"

namespace {

using tavi::bench::RunTimes;

int gFiles = 10000;
int gRuns = 3;
int gSets = -1;
bool gContent = false;
bool gTree = false;
tavi::bench::ServiceBench* gBench = nullptr;

constexpr int kTextFiles = 3;
constexpr int kTreeFolders = 5000;
constexpr int kTreeFoldersPerTop = 100;

void writeTextFiles(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::string line = "the quick brown fox jumps over the lazy dog, again and again\n";
    for (int i = 0; i < kTextFiles; ++i) {
        std::ofstream out(folder / ("text-" + std::to_string(i) + ".txt"));
        for (size_t written = 0; written + line.size() <= tavi::TextContentCache::kMaxFileSize;
             written += line.size()) {
            out << line;
        }
    }
}

std::filesystem::path treeOf(const std::filesystem::path& source) { return source / "tree"; }

// Folder i is tree/tNN/fNNNN and holds "file-i.txt".
void writeFolderTree(const std::filesystem::path& tree) {
    char name[64];
    for (int i = 0; i < kTreeFolders; ++i) {
        std::snprintf(name, sizeof name, "t%02d/f%04d", i / kTreeFoldersPerTop, i);
        const auto folder = tree / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << "file " << i << "\n";
    }
}

// Sets with idents from 100 on, after the configuration's own.
void addQuerySets(const std::filesystem::path& source) {
    auto config = tavi::Configuration::configuration();
    auto& sets = config->backupSets();
    if (gSets < 0) gSets = int(tavi::Configuration::kMaxBackupSets - sets.size());
    const int folders = std::max(1, gFiles / tavi::bench::ServiceBench::kFilesPerFolder);
    char text[96];
    for (int i = 0; i < gSets; ++i) {
        std::vector<std::string> scopes;
        if (gContent) {
            std::snprintf(text, sizeof text, "kMDItemTextContent == \"needle-%09d\"c", i);
            scopes.push_back(source.string());
        } else if (gTree) {
            std::snprintf(text, sizeof text, "kMDItemFSName == \"file-%d.txt\"",
                          i * kTreeFolders / std::max(1, gSets));
            scopes.push_back(treeOf(source).string());
        } else {
            std::snprintf(text, sizeof text, "kMDItemFSName == \"file-00%d*.txt\"", i % 10);
            char folder[16];
            std::snprintf(folder, sizeof folder, "d%04d", i % folders);
            scopes.push_back((source / folder).string());
        }
        sets.push_back(tavi::makeBackupSet(100 + i, "query " + std::to_string(i), text,
                                           std::move(scopes), true));
    }
    if (!config->save()) throw std::runtime_error("the sets were not saved");
}

void BM_RunWithQuerySets(benchmark::State& state) {
    state.counters["rss_mib"] = tavi::bench::statusBytes("VmRSS") / 1048576;
    state.counters["start_peak_rss_mib"] = tavi::bench::statusBytes("VmHWM") / 1048576;
    tavi::bench::resetPeakResident();
    const double processorBefore = tavi::bench::processSeconds();
    double scans = 0;
    for (auto _ : state) {
        gBench->service().triggerFullScan();
        RunTimes run = gBench->backup();
        if (run.error) state.SkipWithError(run.error->message().c_str());
        scans += static_cast<double>(run.posted.count(tavi::QVRBackupScanStartedNotification));
        state.SetIterationTime(run.seconds(tavi::QVRBackupFinishedNotification));
    }
    state.counters["peak_rss_mib"] = tavi::bench::statusBytes("VmHWM") / 1048576;
    const auto iterations = static_cast<double>(state.iterations());
    // The whole service's threads, the query host's and the live queries' included.
    state.counters["processor_s"] = (tavi::bench::processSeconds() - processorBefore) / iterations;
    state.counters["full_scans"] = scans / iterations;
    state.counters["sets"] = gSets;
    state.counters["files"] = gFiles;
}

}  // namespace

int main(int argc, char** argv) {
    const auto files = tavi::bench::takeNumberArgument(argc, argv, "files");
    const bool filesGiven = files.has_value();
    if (files) gFiles = int(*files);
    if (auto runs = tavi::bench::takeNumberArgument(argc, argv, "runs")) gRuns = int(*runs);
    if (auto sets = tavi::bench::takeNumberArgument(argc, argv, "sets")) gSets = int(*sets);
    gContent = tavi::bench::takeNumberArgument(argc, argv, "content").value_or(0) != 0;
    gTree = tavi::bench::takeNumberArgument(argc, argv, "tree").value_or(0) != 0;
    if (gSets < 0 && !gTree) gSets = gContent ? 200 : 500;
    if (gTree && !filesGiven) gFiles = 0;
    if (tavi::bench::takeNumberArgument(argc, argv, "log").value_or(0) == 0) {
        tavi::QVRLogSetPriority(tavi::QVRLogLevelWarning);
    }
    tavi::bench::pretendTheUserIsAway();
    {
        tavi::bench::ServiceBench bench;
        gBench = &bench;
        bench.makeTree(gFiles);
        if (gContent) writeTextFiles(bench.source() / "texts");
        if (gTree) writeFolderTree(treeOf(bench.source()));
        bench.seedConfiguration();
        addQuerySets(bench.source());
        bench.seedServerWithTree();
        bench.startService();
        RunTimes first = bench.backup();
        std::fprintf(stderr, "the first run %.1f s (%s)\n",
                     first.seconds(tavi::QVRBackupFinishedNotification),
                     first.error ? first.error->message().c_str() : "succeeded");
        if (first.error) return 1;
        tavi::bench::runBenchmark("BM_RunWithQuerySets", BM_RunWithQuerySets, gRuns, argc, argv);
        gBench = nullptr;
    }
    return 0;
}
