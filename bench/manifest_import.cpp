// Import of a large text manifest into manifest.db, and folder listings.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "model/SQLiteManifest.h"

namespace {

constexpr int kFiles = 1000000;
constexpr int kBigFolderFiles = 10000;
constexpr int kFilesPerFolder = 1000;
constexpr uint32_t kFirstBackup = 1600000000;
constexpr uint32_t kSecondBackup = 1700000000;
// Every version carries this same fixed hash string.
const char kHash[] = "00112233445566778899aabbccddeeff01234567";

// kFiles files with two versions each: kBigFolderFiles in "/bench/big",
// the others kFilesPerFolder to a folder.
std::string generatedManifest() {
    std::string text = "FILES\n";
    // About 200 bytes per file are reserved up front, so appending a million files does not keep
    // reallocating.
    text.reserve(size_t{kFiles} * 200);
    char line[256];
    for (int i = 0; i < kFiles; ++i) {
        // Files 0 to 9,999 go to /bench/big; file 123456 goes to /bench/d00123/file-0123456.dat,
        // because 123456 / 1000 = 123.
        int n = i < kBigFolderFiles
                    ? std::snprintf(line, sizeof line, "/bench/big/file-%07d.dat\n", i)
                    : std::snprintf(line, sizeof line, "/bench/d%05d/file-%07d.dat\n",
                                    i / kFilesPerFolder, i);
        text.append(line, static_cast<size_t>(n));
        for (uint32_t btime : {kFirstBackup, kSecondBackup}) {
            // The fourth field is i plus btime % 7, which is 4 for kFirstBackup and 6 for
            // kSecondBackup, so file 10 gets 14 and 16.
            n = std::snprintf(line, sizeof line, "%u:%u:-1:%d:-1:%s:%d:0\n", btime, btime - 5,
                              i + static_cast<int>(btime % 7), kHash, i);
            text.append(line, static_cast<size_t>(n));
        }
        text += "end\n\n";
    }
    text += "\nUSER\n_hash|abababababababababababababababababababab\n";
    return text;
}

std::string temporaryFolder() {
    // mkdtemp replaces the X's in place; if it fails, the plain "/tmp" is returned instead.
    char pattern[] = "/tmp/tavi-bench-XXXXXX";
    return mkdtemp(pattern) ? pattern : "/tmp";
}

const std::string& manifestText() {
    // The function-local static builds the text once, on the first call, and both benchmarks share
    // it.
    static const std::string text = generatedManifest();
    return text;
}

void BM_ImportManifest(benchmark::State& state) {
    const std::string& text = manifestText();
    std::string folder = temporaryFolder();
    for (auto _ : state) {
        // Deleting the old database and opening a new one stay outside the timing, so each timed
        // import starts from an empty database.
        state.PauseTiming();
        std::filesystem::remove(folder + "/manifest.db");
        auto manifest = tavi::SQLiteManifest::open(folder + "/manifest.db");
        state.ResumeTiming();
        manifest->import(text);
    }
    // Two versions per file gives 2,000,000 versions per iteration, reported as a rate over the
    // measured time.
    state.counters["versions_per_s"] = benchmark::Counter(
        2.0 * kFiles * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ImportManifest)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// The listed manifest, imported once for every listing and removed at exit.
std::string listingFolder;
// A global, so the imported database lasts across every listing run; main destroys it after all
// benchmarks.
std::unique_ptr<tavi::SQLiteManifest> listingManifest;

void BM_ListBigFolder(benchmark::State& state) {
    // The import runs only on the first call and outside the timed loop.
    if (!listingManifest) {
        listingFolder = temporaryFolder();
        listingManifest = tavi::SQLiteManifest::open(listingFolder + "/manifest.db");
        listingManifest->import(manifestText());
    }
    tavi::SQLiteManifest* manifest = listingManifest.get();
    // Arg 1 asks for 1600000001, a time after the first backup and before the second.
    const int64_t epoch = state.range(0) == 0 ? tavi::kEpochLatest : kFirstBackup + 1;
    size_t entries = 0;
    for (auto _ : state) {
        entries = manifest->filesForDirectory("/bench/big", epoch).size();
        benchmark::DoNotOptimize(entries);
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ListBigFolder)->Arg(0)->Arg(1)->ArgNames({"at_t"})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (listingManifest) {
        // The manifest object is destroyed before its folder is deleted.
        listingManifest.reset();
        std::filesystem::remove_all(listingFolder);
    }
    return 0;
}
