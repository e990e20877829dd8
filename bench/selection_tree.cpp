// The selection tree of a wide selection: N rows of state.db's nodes table, all in one folder
// and in no order, loaded, turned into the path-node tree a full scan walks, and freed, as at
// every full scan and every start.
//
//   bench_selection_tree [google benchmark flags]
//
// With 10,000 and 100,000 rows, so that the growth shows. Read the processor time; on a shared
// machine add --benchmark_repetitions=5 and read the median.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/SQLiteDatabase.h"
#include "foundation/SQLiteTransaction.h"
#include "model/BackupFilesystem.h"

namespace {

// Names of mixed case, so that sorting has case-folded ties to break, stored shuffled.
void storeRows(tavi::SQLiteDatabase& stateDb, long rows) {
    stateDb.executeUpdate("CREATE TABLE nodes (path TEXT NOT NULL PRIMARY KEY, state INTEGER)");
    std::vector<std::string> paths;
    paths.reserve(static_cast<size_t>(rows));
    for (long row = 0; row < rows; ++row) {
        paths.push_back("/home/ann/Photos/" + std::string(row % 2 ? "IMG_" : "img_") +
                        std::to_string(row / 2) + ".jpg");
    }
    std::shuffle(paths.begin(), paths.end(), std::mt19937(1));
    tavi::SQLiteTransaction transaction(stateDb);
    tavi::SQLiteStatement insert = stateDb.prepareStatement("INSERT INTO nodes VALUES (?, 1)");
    for (const std::string& path : paths) {
        insert.bindString(path, 1);
        insert.executeUpdate();
    }
    insert.finalize();
    transaction.commit();
}

void BM_LoadBuildAndFree(benchmark::State& state) {
    const std::string file = "/tmp/tavi-bench-state-" + std::to_string(getpid()) + ".db";
    std::filesystem::remove(file);
    tavi::SQLiteDatabase stateDb;
    stateDb.open(file);
    const long rows = state.range(0);
    storeRows(stateDb, rows);
    size_t built = 0;
    for (auto _ : state) {
        tavi::BackupFilesystem selection;
        if (!selection.populateFromDatabase(stateDb)) {
            state.SkipWithError("cannot load the nodes");
            break;
        }
        const tavi::PathNode::Ptr tree = selection.generatePathNodeTree();
        const auto& home = tree->childrenLoadIfNecessary(false).front();
        const auto& ann = home->childrenLoadIfNecessary(false).front();
        built = ann->childrenLoadIfNecessary(false).front()->childrenLoadIfNecessary(false).size();
    }
    if (built != static_cast<size_t>(rows)) state.SkipWithError("the tree lacks rows");
    stateDb.close();
    std::filesystem::remove(file);
}

BENCHMARK(BM_LoadBuildAndFree)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
