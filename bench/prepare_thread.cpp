// The prepare worker on 1 GiB of incompressible files against raw Blowfish
// on one core over the same number of bytes, in one run: Blowfish is the
// ceiling of the worker, whose reading thread enciphers while helper threads
// digest, erasure-code and write.
//
// The files (16 of 64 MiB) live in a temporary folder on local disk; a
// consumer takes each batch off the queue and deletes its fragment files, as
// the send thread would after an upload. Everything is removed at exit.
//
// Usage: bench_prepare_thread [--files=N] [benchmark flags]

// Blowfish is only reachable through libcrypto's deprecated low-level API.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "backup/PrepareFilesThread.h"
#include "backup/PreparedFileQueue.h"
#include "backup/RunTemporaryFolder.h"
#include "foundation/FileManagerAdditions.h"
#include "model/BackupNotifications.h"
#include "runtime/NotificationCenter.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSize = size_t{64} << 20;
const tavi::Bytes kKey(56, 0x5a);

int gFiles = 16;
std::string gFolder;
double gRawSeconds = 0;

tavi::Bytes sampleData(uint32_t seed) {
    return tavi::bench::incompressibleBytes(kFileSize, seed);
}

uint64_t totalBytes() {
    return uint64_t{kFileSize} * static_cast<uint64_t>(gFiles);
}

void BM_RawBlowfishEcb(benchmark::State& state) {
    tavi::Bytes in = sampleData(1);
    tavi::Bytes out(in.size());
    BF_KEY key;
    BF_set_key(&key, static_cast<int>(kKey.size()), kKey.data());
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int file = 0; file < gFiles; ++file) {
            for (size_t at = 0; at + 8 <= in.size(); at += 8) {
                BF_ecb_encrypt(in.data() + at, out.data() + at, &key, BF_ENCRYPT);
            }
        }
        benchmark::DoNotOptimize(out.data());
        gRawSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}
BENCHMARK(BM_RawBlowfishEcb)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

tavi::PreparedFileList records() {
    tavi::PreparedFileList files;
    for (int file = 0; file < gFiles; ++file) {
        auto record = std::make_shared<tavi::PreparedFile>();
        record->filename = gFolder + "/input-" + std::to_string(file);
        files.push_back(record);
    }
    return files;
}

// Takes the batches off the queue and deletes their fragment files.
void drain(tavi::PreparedFileQueue& queue) {
    while (auto batch = queue.pop()) {
        if (batch->empty()) return;
        for (const auto& file : *batch) {
            for (int i = 0; i < 12; ++i) fs::remove(file->segmentBasename + "." + std::to_string(i));
        }
    }
}

// Processor time of the calling thread.
double threadSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_PrepareThread(benchmark::State& state) {
    double seconds = 0;
    // The worker's own processor time, read on its thread as it finishes.
    double workerSeconds = 0;
    uint64_t token = tavi::NotificationCenter::defaultCenter().addObserver(
        tavi::QVRBackupAllFilesPreparedNotification, nullptr,
        [&](const tavi::Notification&) { workerSeconds += threadSeconds(); });
    for (auto _ : state) {
        std::shared_ptr<tavi::RunTemporaryFolder> folder = tavi::RunTemporaryFolder::make();
        auto queue = std::make_shared<tavi::PreparedFileQueue>();
        tavi::PrepareFilesThread worker(queue, kKey, records(), folder);
        auto start = std::chrono::steady_clock::now();
        worker.start();
        std::thread consumer([&] { drain(*queue); });
        int result = worker.wait();
        consumer.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (result != 0 || !worker.failures().empty()) state.SkipWithError("preparing failed");
    }
    tavi::NotificationCenter::defaultCenter().removeObserver(token);
    const double bytes = static_cast<double>(state.iterations() * totalBytes());
    if (gRawSeconds > 0) {
        const double raw = static_cast<double>(totalBytes()) / gRawSeconds;
        state.counters["share_of_raw"] = bytes / seconds / raw;
        // The same share had the worker not waited for a processor or a
        // helper: telling on a busy machine.
        state.counters["thread_share_of_raw"] = bytes / workerSeconds / raw;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes()));
}
BENCHMARK(BM_PrepareThread)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void makeInputFiles() {
    char pattern[] = "/var/tmp/tavi-bench-XXXXXX";
    gFolder = mkdtemp(pattern);
    for (int file = 0; file < gFiles; ++file) {
        tavi::Bytes data = sampleData(2463534242u + static_cast<uint32_t>(file));
        std::ofstream(gFolder + "/input-" + std::to_string(file), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
    }
    fs::create_directories(gFolder + "/tmp");
    tavi::setTemporaryDirectory(gFolder + "/tmp");
}

}  // namespace

int main(int argc, char** argv) {
    if (auto files = tavi::bench::takeNumberArgument(argc, argv, "files")) gFiles = int(*files);
    tavi::bench::pretendTheUserIsAway();
    makeInputFiles();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(gFolder);
    return 0;
}
