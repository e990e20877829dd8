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
//
// Usage: bench_change_detection [--files=N] [--default-sets=1] [benchmark flags]
// (default 1,000,000 files). --default-sets=1 links nine files in ten to the three default
// backup sets, as in a person's home, so every run also writes their category map.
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
#include "model/BackupSet.h"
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

// The active sets of a new configuration and, of every ten folders, the set each belongs to
// (-1: none) when --default-sets=1.
std::vector<std::shared_ptr<tavi::BackupSet>> gSets;
constexpr int kSetOfFolder[] = {1, 1, 1, 1, 1, 1, 2, 3, 3, -1};

std::vector<std::shared_ptr<tavi::BackupSet>> defaultSets() {
    std::vector<std::shared_ptr<tavi::BackupSet>> sets;
    for (const char* name : {"Documents", "Desktop", "Pictures"}) {
        sets.push_back(std::make_shared<tavi::BackupSet>(static_cast<int32_t>(sets.size() + 1),
                                                         name, std::vector<std::string>{}, true));
    }
    return sets;
}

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
    // As a full scan leaves it, so that the whole comparison looks for deletions too.
    gCache->markFilledByFullScan();
    tavi::SQLiteDatabase db;
    db.open(gRoot + "/cache.db");
    tavi::SQLiteTransaction transaction(db);
    auto folderInsert = db.prepareStatement("INSERT INTO paths VALUES (?)");
    auto fileInsert = db.prepareStatement(
        "INSERT INTO files (filename, path_id, size, dirty, filesystem) VALUES (?, ?, 16, NULL, "
        "1)");
    auto linkInsert = db.prepareStatement("INSERT INTO files_sets VALUES (?, ?)");
    for (int folder = 0; folder < gFolders; ++folder) {
        folderInsert.bindString(folderPath(folder), 1);
        folderInsert.executeUpdate();
        const int64_t folderId = db.lastRowId();
        const int set = gSets.empty() ? -1 : kSetOfFolder[folder % 10];
        for (int file = 0; file < kFilesPerFolder; ++file) {
            fileInsert.bindString(fileName(file), 1);
            fileInsert.bindInt64(folderId, 2);
            fileInsert.executeUpdate();
            if (set < 0) continue;
            linkInsert.bindInt64(db.lastRowId(), 1);
            linkInsert.bindInt64(set, 2);
            linkInsert.executeUpdate();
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
        tavi::ChangeDetection detection(*gCache, *gManifest, gSets, *folder, allowed);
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
    tavi::ChangeDetection(*gCache, *gManifest, gSets, *folder).run();
}

}  // namespace

int main(int argc, char** argv) {
    if (auto files = tavi::bench::takeNumberArgument(argc, argv, "files")) {
        gFolders = static_cast<int>(*files / kFilesPerFolder);
    }
    if (tavi::bench::takeNumberArgument(argc, argv, "default-sets").value_or(0) != 0) {
        gSets = defaultSets();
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
