// A 2 GiB file with one changed 256 KiB block: what preparing it as a patch
// against its block signature costs (bytes prepared for upload, time)
// against preparing it whole.
//
// The file lives in a temporary folder on local disk and is removed at exit
// with the fragment files. Usage: bench_patch_upload [--mib=N]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "backup/PrepareFilesThread.h"
#include "backup/PreparedFileQueue.h"
#include "backup/RunTemporaryFolder.h"
#include "foundation/FileManagerAdditions.h"
#include "transfer/RDiffSignature.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kPiece = size_t{4} << 20;
constexpr uint64_t kBlock = 262144;
const tavi::Bytes kKey(56, 0x5a);

uint64_t gSize = uint64_t{2048} << 20;
std::string gFolder;
std::string gFile;
// The signature of the version sent whole, the baseline of the patch.
std::shared_ptr<tavi::RDiffSignature> gBaseline;

void writeAt(uint64_t offset, uint64_t length, uint32_t seed) {
    int fd = open(gFile.c_str(), O_WRONLY | O_CREAT, 0600);
    for (uint64_t at = 0; at < length; at += kPiece) {
        tavi::Bytes piece = tavi::bench::incompressibleBytes(kPiece, seed);
        size_t count = static_cast<size_t>(std::min<uint64_t>(kPiece, length - at));
        if (pwrite(fd, piece.data(), count, static_cast<off_t>(offset + at)) < 0) break;
    }
    close(fd);
}

// Prepares the file once, as the record says, and answers the record.
tavi::PreparedFilePtr prepare(tavi::PreparedFile::BackupType type, double& seconds) {
    auto record = std::make_shared<tavi::PreparedFile>();
    record->filename = gFile;
    record->backupType = type;
    record->oldRDiffSignature = gBaseline;
    std::shared_ptr<tavi::RunTemporaryFolder> folder = tavi::RunTemporaryFolder::make();
    auto queue = std::make_shared<tavi::PreparedFileQueue>();
    tavi::PrepareFilesThread worker(queue, kKey, {record}, folder);
    auto start = std::chrono::steady_clock::now();
    worker.start();
    bool ok = worker.wait() == 0 && worker.failures().empty();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return ok ? record : nullptr;
}

void report(benchmark::State& state, const tavi::PreparedFilePtr& record, double seconds) {
    if (!record) {
        state.SkipWithError("preparing failed");
        return;
    }
    state.SetIterationTime(seconds);
    state.counters["bytes_prepared"] = static_cast<double>(record->patchInfo->patchSize());
}

void BM_FullUpload(benchmark::State& state) {
    for (auto _ : state) {
        double seconds = 0;
        auto record = prepare(tavi::PreparedFile::BackupType::Full, seconds);
        report(state, record, seconds);
        if (!record) return;
        // What the send thread stores once the server acknowledged the upload.
        gBaseline = record->newRDiffSignature;
        gBaseline->setFileSize(record->patchInfo->fileSize());
    }
}
BENCHMARK(BM_FullUpload)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_PatchOfOneBlock(benchmark::State& state) {
    if (!gBaseline) {
        state.SkipWithError("no baseline");
        return;
    }
    writeAt(gSize / 2, kBlock, 99);
    for (auto _ : state) {
        double seconds = 0;
        auto record = prepare(tavi::PreparedFile::BackupType::Patch, seconds);
        report(state, record, seconds);
        if (record && record->patchInfo->compressedSize() != 0) state.SkipWithError("not a patch");
    }
}
BENCHMARK(BM_PatchOfOneBlock)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    if (auto mib = tavi::bench::takeNumberArgument(argc, argv, "mib")) gSize = *mib << 20;
    tavi::bench::pretendTheUserIsAway();
    char pattern[] = "/var/tmp/tavi-bench-XXXXXX";
    gFolder = mkdtemp(pattern);
    gFile = gFolder + "/large.bin";
    writeAt(0, gSize, 2463534242u);
    fs::create_directories(gFolder + "/tmp");
    tavi::setTemporaryDirectory(gFolder + "/tmp");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(gFolder);
    return 0;
}
