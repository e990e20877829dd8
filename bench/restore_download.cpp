// A restore from tavi-testserver on loopback against raw Blowfish decryption
// of the same bytes on one core: decryption is the ceiling, and receiving,
// TLS and the file writes should cost little beside it. Each restore is paired
// with a raw decryption of the server's stored bytes just before it, so that
// the share holds on a machine whose load changes. The client's peak resident
// memory is taken for each restore; it should not grow with the file.
//
// Usage: bench_restore_download [--restore-mib=N,M,...] [--home-mib=N] [benchmark flags]
// (default 64 and 256 MiB; TAVI_RESTORE_MIB works as well). On a busy
// machine add --benchmark_repetitions=5 and read the medians.
//
// --home-mib=N adds BM_RestoreHome: N MiB of files (half in 64 MiB files, a
// quarter in 4 MiB files, a quarter in 256 KiB files) restored four ways in
// each iteration, back to back: by restic from a local repository of the
// same plain files (when restic is installed; bench/restore_vs_restic.sh
// installs it), by the client as it runs, by the client deciphering on its
// restore thread alone, and by the client without a key, which writes what
// it receives: that last one is the ceiling the test server, TLS and the
// writes allow. Wall time, processor time (all threads of the client; the
// restic process) and peak memory of each.

// Blowfish is only reachable through libcrypto's deprecated low-level API.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "foundation/QVRLog.h"
#include "testserver/TestServerProcess.h"
#include "transfer/Encrypter.h"
#include "transfer/KorvelClient.h"
#include "transfer/KorvelRestoreDownload.h"
#include "transfer/KorvelTestItems.h"

namespace {

namespace fs = std::filesystem;

const tavi::Bytes kKey(56, 0x5a);

std::vector<size_t> gSizesMiB{64, 256};
std::unique_ptr<tavi::testing::TestServerProcess> gServer;
std::string gCaCertificates;
fs::path gWork;
std::map<size_t, fs::path> gStoredFiles;  // by size in MiB: the server's copy
uint32_t gBackupTime = 0;                  // the newest upload's, at which restores ask
size_t gHomeMiB = 0;
std::vector<std::pair<std::string, size_t>> gHomeFiles;  // manifest path, plain size
bool gHaveRestic = false;

using tavi::bench::processSeconds;
using tavi::bench::resetPeakResident;
using tavi::bench::statusBytes;
using tavi::bench::threadSeconds;

// The file's stored form: sample bytes enciphered and padded as a backup stores them.
tavi::Bytes storedBytes(size_t mib) {
    uint32_t seed = 2463534242u;
    return *tavi::Encrypter(kKey).encryptData(tavi::bench::incompressibleBytes(mib << 20, seed),
                                              true);
}

std::string pathOf(size_t mib) {
    return "/bench/restore-" + std::to_string(mib);
}

std::unique_ptr<tavi::KorvelClient> makeClient() {
    auto client = std::make_unique<tavi::KorvelClient>(
        std::string("https://") + tavi::testing::kDataHost + ":443", tavi::testing::kEmail,
        tavi::testing::kPassword, tavi::testing::kMachine);
    client->setConnectTo("127.0.0.1", gServer->korvelPort());
    client->setCACertificates(gCaCertificates);
    // The upload that sets the restores up is not what is measured: no pacing.
    auto clock = tavi::QVRBandwidthThrottlingHelper::Clock::system();
    clock.sleepMs = [](int64_t) { return true; };
    client->setBandwidthOptionsSource([] { return tavi::QVRBandwidthThrottlingHelper::Options{}; },
                                      clock);
    return client;
}

void startServerWithFiles() {
    gServer = std::make_unique<tavi::testing::TestServerProcess>(std::vector<std::string>{}, -1);
    gServer->registerMachine(1);
    gCaCertificates = tavi::readFile(gServer->caPath());
    gWork = gServer->folder() / "work";
    fs::create_directories(gWork);
    auto client = makeClient();
    for (size_t mib : gSizesMiB) {
        tavi::Bytes stored = storedBytes(mib);
        auto item = std::make_shared<tavi::test::TestUploadItem>(
            gWork, pathOf(mib), std::string(stored.begin(), stored.end()));
        tavi::KorvelClient::Error error;
        if (!client->backupFiles({item}, error)) {
            throw std::runtime_error("upload failed: " + (error ? error->message() : ""));
        }
        gBackupTime = std::max(gBackupTime, item->backupTime());
        for (int k = 0; k < 12; ++k) fs::remove(item->segmentBasename() + "." + std::to_string(k));
        const auto& hash = item->contentHash();
        gStoredFiles[mib] = gServer->store() / "contents" / hash.substr(0, 2) / hash / "data";
    }
}

struct Seconds {
    double wall = 0;
    double thread = 0;
};

template <typename Work>
Seconds timed(Work work) {
    auto start = std::chrono::steady_clock::now();
    double threadStart = threadSeconds();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            threadSeconds() - threadStart};
}

// Raw BF_decrypt over the server's stored bytes of the file, in memory.
Seconds rawDecryption(size_t mib) {
    std::ifstream in(gStoredFiles.at(mib), std::ios::binary);
    tavi::Bytes stored((std::istreambuf_iterator<char>(in)), {});
    tavi::Bytes plain(stored.size());
    BF_KEY key;
    BF_set_key(&key, static_cast<int>(kKey.size()), kKey.data());
    auto seconds = timed([&] {
        for (size_t at = 0; at + 8 <= stored.size(); at += 8) {
            BF_ecb_encrypt(stored.data() + at, plain.data() + at, &key, BF_DECRYPT);
        }
        benchmark::DoNotOptimize(plain.data());
    });
    return seconds;
}

// A fresh client per restore, as the restore application makes one.
void BM_Restore(benchmark::State& state) {
    const size_t mib = static_cast<size_t>(state.range(0));
    const fs::path out = gWork / "out";
    Seconds raw, restore;
    double peak = 0;
    double growth = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Seconds rawNow = rawDecryption(mib);
        raw.wall += rawNow.wall;
        raw.thread += rawNow.thread;
        fs::remove_all(out);
        fs::create_directories(out);
        tavi::test::TestRestoreRequest request(gBackupTime);
        request.add(pathOf(mib), (out / "file").string());
        tavi::KorvelClient::Error error;
        bool ok = false;
        double before = statusBytes("VmRSS");
        resetPeakResident();
        state.ResumeTiming();

        Seconds restoreNow = timed([&] {
            auto client = makeClient();
            ok = client->restoreFiles(request, kKey, out.string(), error);
        });

        state.PauseTiming();
        restore.wall += restoreNow.wall;
        restore.thread += restoreNow.thread;
        peak = std::max(peak, statusBytes("VmHWM"));
        growth = std::max(growth, statusBytes("VmHWM") - before);
        if (!ok || request.left() != 0 || fs::file_size(out / "file") != (mib << 20)) {
            state.SkipWithError("the restore failed");
        }
        state.ResumeTiming();
    }
    const double bytes = static_cast<double>(state.iterations() * (mib << 20));
    state.counters["raw_MBps"] = bytes / raw.wall / 1e6;
    state.counters["share_of_raw"] = raw.wall / restore.wall;
    // The same share counting only the processor time of the decrypting
    // thread and of the restoring one, which waits for the server as well:
    // steadier on a busy machine.
    state.counters["thread_share_of_raw"] = raw.thread / restore.thread;
    state.counters["peak_rss_mib"] = peak / (1 << 20);
    state.counters["rss_growth_mib"] = growth / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Half of the bytes in 64 MiB files, a quarter in 4 MiB and a quarter in 256 KiB files.
void planHome() {
    const size_t total = gHomeMiB << 20;
    const std::vector<std::pair<size_t, size_t>> shares = {
        {total / 2, 64u << 20}, {total / 4, 4u << 20}, {total - total / 2 - total / 4, 256u << 10}};
    for (const auto& [bytes, fileSize] : shares) {
        for (size_t made = 0; made < bytes; made += fileSize) {
            gHomeFiles.emplace_back("/home/f" + std::to_string(gHomeFiles.size()),
                                    std::min(fileSize, bytes - made));
        }
    }
}

fs::path resticRepository() {
    return gWork / "restic-repo";
}

std::vector<std::string> restic(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"restic", "--quiet", "-r", resticRepository().string()});
    return arguments;
}

// The home's files: stored on the test server as a backup stores them, and in a local restic
// repository as plain files.
void storeHome() {
    planHome();
    const fs::path plainRoot = gWork / "home-plain";
    auto client = makeClient();
    uint32_t seed = 88172645u;
    tavi::KorvelClient::UploadBatch batch;
    size_t batchBytes = 0;
    auto send = [&] {
        tavi::KorvelClient::Error error;
        if (!batch.empty() && !client->backupFiles(batch, error)) {
            throw std::runtime_error("upload failed: " + (error ? error->message() : ""));
        }
        for (const auto& item : batch) {
            gBackupTime = std::max(gBackupTime, item->backupTime());
            for (int k = 0; k < 12; ++k) {
                fs::remove(item->segmentBasename() + "." + std::to_string(k));
            }
        }
        batch.clear();
        batchBytes = 0;
    };
    const tavi::Encrypter encrypter(kKey);
    for (const auto& [path, size] : gHomeFiles) {
        const tavi::Bytes plain = tavi::bench::incompressibleBytes(size, seed);
        const fs::path onDisk = plainRoot / path.substr(1);
        fs::create_directories(onDisk.parent_path());
        std::ofstream(onDisk, std::ios::binary)
            .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(size));
        const tavi::Bytes stored = *encrypter.encryptData(plain, true);
        batch.push_back(std::make_shared<tavi::test::TestUploadItem>(
            gWork, path, std::string(stored.begin(), stored.end())));
        batchBytes += size;
        if (batchBytes >= (64u << 20)) send();
    }
    send();
    gHaveRestic = tavi::bench::runCommand({"restic", "version"}).has_value();
    if (!gHaveRestic) return;
    setenv("RESTIC_PASSWORD", "bench", 1);
    setenv("RESTIC_CACHE_DIR", (gWork / "restic-cache").c_str(), 1);
    if (!tavi::bench::runCommand(restic({"init"})) || !tavi::bench::runCommand(restic({"backup", plainRoot.string()}))) {
        throw std::runtime_error("restic could not store the files");
    }
}

struct RestoreFigures {
    double wall = 0;
    double cpu = 0;
    // Of the restoring thread alone, which receives and writes: the critical path.
    double threadCpu = 0;
    double peakGrowth = 0;
};

// One restore of the home by the client into a fresh folder; false when it failed.
bool restoreHome(const std::optional<tavi::Bytes>& key, int workers, RestoreFigures& figures) {
    const fs::path out = gWork / "home-out";
    fs::remove_all(out);
    fs::create_directories(out);
    tavi::test::TestRestoreRequest request(gBackupTime);
    for (const auto& [path, size] : gHomeFiles) request.add(path, (out / path.substr(1)).string());
    const double before = statusBytes("VmRSS");
    resetPeakResident();
    const double cpuStart = processSeconds();
    tavi::KorvelClient::Error error;
    bool ok = false;
    const Seconds seconds = timed([&] {
        auto client = makeClient();
        ok = tavi::KorvelRestoreDownload(*client, request, key, out.string(), workers).run(error);
    });
    figures.wall += seconds.wall;
    figures.cpu += processSeconds() - cpuStart;
    figures.threadCpu += seconds.thread;
    figures.peakGrowth = std::max(figures.peakGrowth, statusBytes("VmHWM") - before);
    return ok && request.left() == 0;
}

bool resticRestore(RestoreFigures& figures) {
    const fs::path out = gWork / "restic-out";
    fs::remove_all(out);
    auto run = tavi::bench::runCommand(restic({"restore", "latest", "--target", out.string()}));
    if (!run) return false;
    figures.wall += run->wall;
    figures.cpu += run->cpu;
    figures.peakGrowth = std::max(figures.peakGrowth, run->peakBytes);
    return true;
}

void BM_RestoreHome(benchmark::State& state) {
    RestoreFigures parallel, oneThread, transport, resticFigures;
    const int workers = tavi::KorvelRestoreDownload::defaultDecipherWorkers();
    for (auto _ : state) {
        if (gHaveRestic && !resticRestore(resticFigures)) state.SkipWithError("restic failed");
        if (!restoreHome(kKey, workers, parallel)) state.SkipWithError("the restore failed");
        state.PauseTiming();
        if (!restoreHome(kKey, 0, oneThread) || !restoreHome(std::nullopt, 0, transport)) {
            state.SkipWithError("a restore failed");
        }
        state.ResumeTiming();
    }
    const double bytes = static_cast<double>(state.iterations() * (gHomeMiB << 20));
    auto report = [&](const std::string& name, const RestoreFigures& figures) {
        state.counters[name + "_MBps"] = bytes / figures.wall / 1e6;
        state.counters[name + "_cpu_s"] = figures.cpu / static_cast<double>(state.iterations());
        state.counters[name + "_peak_mib"] = figures.peakGrowth / (1 << 20);
        if (figures.threadCpu > 0) {
            state.counters[name + "_thread_cpu_s"] =
                figures.threadCpu / static_cast<double>(state.iterations());
        }
    };
    report("client", parallel);
    report("one_thread", oneThread);
    report("no_key", transport);
    if (gHaveRestic) {
        report("restic", resticFigures);
        state.counters["client_vs_restic"] = resticFigures.wall / parallel.wall;
    }
    state.counters["workers"] = workers;
    state.counters["files"] = static_cast<double>(gHomeFiles.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Takes --restore-mib=N,M,... out of the arguments.
void readSizeArgument(int& argc, char** argv) {
    auto parse = [](const std::string& list) {
        std::vector<size_t> sizes;
        std::istringstream in(list);
        for (std::string item; std::getline(in, item, ',');) sizes.push_back(std::stoul(item));
        return sizes;
    };
    if (const char* env = std::getenv("TAVI_RESTORE_MIB")) gSizesMiB = parse(env);
    const std::string flag = "--restore-mib=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind(flag, 0) == 0) {
            gSizesMiB = parse(arg.substr(flag.size()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
}

}  // namespace

int main(int argc, char** argv) {
    readSizeArgument(argc, argv);
    if (auto mib = tavi::bench::takeNumberArgument(argc, argv, "home-mib")) gHomeMiB = *mib;
    tavi::QVRLogSetPriority(tavi::QVRLogLevelWarning);
    startServerWithFiles();
    auto* restore = benchmark::RegisterBenchmark("BM_Restore", BM_Restore);
    for (size_t mib : gSizesMiB) restore->Arg(static_cast<int64_t>(mib));
    restore->ArgName("mib")->Unit(benchmark::kMillisecond)->UseRealTime();
    if (gHomeMiB > 0) {
        storeHome();
        benchmark::RegisterBenchmark("BM_RestoreHome", BM_RestoreHome)
            ->Unit(benchmark::kSecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    gServer.reset();
    return 0;
}
