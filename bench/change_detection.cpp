// Change detection over a catalogue of 1,000,000 files that the manifest
// holds, with 1% of them dirty (changed on disk) and with none dirty.
//
// The catalogue and the manifest are written straight into cache.db and
// manifest.db in a temporary folder on local disk; only the dirty files
// exist on disk (clean rows are never looked at). Everything is removed at
// exit.
//
// BM_ChangeDetection is a run whose scan cache's bookkeeping matches the
// manifest (every run but the first after a download or a full scan): one
// whole comparison before the measured runs makes it. BM_WholeComparison is
// that first run, the one after a download or a full scan.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "backup/ChangeDetection.h"
#include "backup/RunTemporaryFolder.h"
#include "foundation/FileManagerAdditions.h"
#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteTransaction.h"
#include "model/SQLiteManifest.h"
#include "model/ScanCache.h"

namespace {

namespace fs = std::filesystem;

// --files=N: N / 1000 folders of 1,000 files (default 1,000,000).
int gFolders = 1000;
constexpr int kFilesPerFolder = 1000;
// 1% of the files (a whole folder at least).
int dirtyFolders() {
    return std::max(1, gFolders / 100);
}
constexpr uint32_t kSentTime = 1600000000;

std::string gRoot;
std::unique_ptr<tavi::ScanCache> gCache;
std::unique_ptr<tavi::SQLiteManifest> gManifest;

std::string folderPath(int folder) {
    char text[64];
    std::snprintf(text, sizeof text, "/data/d%04d", folder);
    return gRoot + text;
}

std::string fileName(int file) {
    char text[32];
    std::snprintf(text, sizeof text, "file-%04d.dat", file);
    return text;
}

void fillCatalogue() {
    gCache = tavi::ScanCache::openAtPath(gRoot + "/cache.db");
    tavi::SQLiteDatabase db;
    db.open(gRoot + "/cache.db");
    tavi::SQLiteTransaction transaction(db);
    auto folderInsert = db.prepareStatement("INSERT INTO paths VALUES (?)");
    auto fileInsert = db.prepareStatement(
        "INSERT INTO files (filename, path_id, size, dirty, filesystem) VALUES (?, ?, 16, NULL, "
        "1)");
    for (int folder = 0; folder < gFolders; ++folder) {
        folderInsert.bindString(folderPath(folder), 1);
        folderInsert.executeUpdate();
        const int64_t folderId = db.lastRowId();
        for (int file = 0; file < kFilesPerFolder; ++file) {
            fileInsert.bindString(fileName(file), 1);
            fileInsert.bindInt64(folderId, 2);
            fileInsert.executeUpdate();
        }
    }
    transaction.commit();
}

void fillManifest() {
    gManifest = tavi::SQLiteManifest::open(gRoot + "/manifest.db");
    std::string text = "FILES\n";
    text.reserve(static_cast<size_t>(gFolders) * kFilesPerFolder * 120);
    char version[128];
    std::snprintf(version, sizeof version, "%u:%u:-1:16:-1:%s:16:0\nend\n\n", kSentTime, kSentTime,
                  "00112233445566778899aabbccddeeff01234567");
    for (int folder = 0; folder < gFolders; ++folder) {
        const std::string prefix = folderPath(folder) + "/";
        for (int file = 0; file < kFilesPerFolder; ++file) {
            text += prefix + fileName(file) + "\n" + version;
        }
    }
    gManifest->import(text);
}

// The dirty files exist, with a newer time than the versions sent.
void writeDirtyFiles() {
    for (int folder = 0; folder < dirtyFolders(); ++folder) {
        fs::create_directories(folderPath(folder));
        for (int file = 0; file < kFilesPerFolder; ++file) {
            std::ofstream(folderPath(folder) + "/" + fileName(file)) << "changed";
        }
    }
}

void setDirty(bool dirty) {
    tavi::SQLiteDatabase db;
    db.open(gRoot + "/cache.db");
    db.executeUpdate("UPDATE files SET dirty = NULL");
    if (dirty) {
        db.executeUpdate(
            "UPDATE files SET dirty = datetime('now') WHERE path_id IN (SELECT rowid FROM paths "
            "WHERE path < ?)",
            {folderPath(dirtyFolders())});
    }
}

void measure(benchmark::State& state, tavi::ChangeDetection::Selection allowed) {
    const bool dirty = state.range(0) != 0;
    setDirty(dirty);
    size_t records = 0;
    double wholeComparisons = 0;
    for (auto _ : state) {
        auto folder = tavi::RunTemporaryFolder::make();
        tavi::ChangeDetection detection(*gCache, *gManifest, {}, *folder, allowed);
        if (detection.run() != 0) state.SkipWithError("change detection failed");
        records = detection.records().size();
        if (detection.selection() == tavi::ChangeDetection::Selection::WholeComparison) {
            ++wholeComparisons;
        }
        state.PauseTiming();
        folder.reset();
        state.ResumeTiming();
    }
    state.counters["records"] = static_cast<double>(records);
    // 1 when every run compared everything, 0 when none did.
    state.counters["whole_comparisons"] =
        benchmark::Counter(wholeComparisons, benchmark::Counter::kAvgIterations);
}

void BM_ChangeDetection(benchmark::State& state) {
    measure(state, tavi::ChangeDetection::Selection::FromBookkeeping);
}
BENCHMARK(BM_ChangeDetection)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"dirty_percent"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WholeComparison(benchmark::State& state) {
    measure(state, tavi::ChangeDetection::Selection::WholeComparison);
}
BENCHMARK(BM_WholeComparison)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"dirty_percent"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The first run after the catalogue was filled compares everything and makes the bookkeeping.
void makeBookkeeping() {
    auto folder = tavi::RunTemporaryFolder::make();
    tavi::ChangeDetection(*gCache, *gManifest, {}, *folder).run();
}

}  // namespace

int main(int argc, char** argv) {
    if (auto files = tavi::bench::takeNumberArgument(argc, argv, "files")) {
        gFolders = static_cast<int>(*files / kFilesPerFolder);
    }
    char pattern[] = "/var/tmp/tavi-bench-XXXXXX";
    gRoot = mkdtemp(pattern);
    setenv("TAVI_ROOT", gRoot.c_str(), 1);
    fs::create_directories(gRoot + "/tmp");
    tavi::setTemporaryDirectory(gRoot + "/tmp");
    fillCatalogue();
    fillManifest();
    writeDirtyFiles();
    makeBookkeeping();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gCache.reset();
    gManifest.reset();
    fs::remove_all(gRoot);
    return 0;
}
