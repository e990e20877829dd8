// The prepare thread's whole chain beside libcrypto's one-block Blowfish call
// (BF_ecb_encrypt, block after block) over the same bytes in memory. Each
// iteration runs the reference just before the chain, so every repetition
// gives its own pair: share_of_raw is the chain's speed over the reference's
// in that repetition (thread_share_of_raw the same in processor time, the
// reference's against the chain's own thread's), reference_mb_s the reference's speed.
//
// Usage: bench_prepare_chain [--chain-mib=N] [benchmark flags]
// (default 256 MiB; TAVI_CHAIN_MIB works as well).

// Blowfish is only reachable through libcrypto's deprecated low-level API.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "runtime/Bytes.h"
#include "transfer/QVRBlowfishFilterOutputStream.h"
#include "transfer/QVRDataOutputStream.h"
#include "transfer/QVRFileInputStream.h"
#include "transfer/QVRPrepareFilterInputStream.h"
#include "transfer/QVRRDiffFilterInputStream.h"
#include "transfer/QVRRSOutputStream.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSignatureBlock = 262144;
const tavi::Bytes kKey(56, 0x5a);

size_t gSize = size_t{256} << 20;
std::string gFolder;
std::string gInput;

// Processor time of the chain's own thread, which does the encryption; its
// helpers do the digests, the codec and the writes.
using tavi::bench::threadSeconds;

tavi::Bytes sampleData() {
    uint32_t seed = 2463534242u;
    return tavi::bench::incompressibleBytes(gSize, seed);
}

// The reference: libcrypto's one-block call over `in`, block after block. Its seconds.
double referencePass(const tavi::Bytes& in, tavi::Bytes& out, const BF_KEY& key) {
    auto start = std::chrono::steady_clock::now();
    for (size_t at = 0; at + 8 <= in.size(); at += 8) {
        BF_ecb_encrypt(in.data() + at, out.data() + at, &key, BF_ENCRYPT);
    }
    benchmark::DoNotOptimize(out.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// file -> prepare filter -> block-digest filter -> Blowfish -> fragment writer
void BM_PrepareChain(benchmark::State& state) {
    const tavi::Bytes in = sampleData();
    tavi::Bytes out(in.size());
    BF_KEY key;
    BF_set_key(&key, static_cast<int>(kKey.size()), kKey.data());
    double referenceSeconds = 0;
    double referenceCpuSeconds = 0;
    double seconds = 0;
    double cpuSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double referenceCpuStart = threadSeconds();
        referenceSeconds += referencePass(in, out, key);
        referenceCpuSeconds += threadSeconds() - referenceCpuStart;
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        double cpuStart = threadSeconds();
        auto file = tavi::QVRFileInputStream::open(gInput, true);
        auto prepare = std::make_shared<tavi::QVRPrepareFilterInputStream>(file);
        auto digests = std::make_shared<tavi::QVRDataOutputStream>();
        tavi::QVRRDiffFilterInputStream digestFilter(prepare, kSignatureBlock, digests);
        auto writer = std::make_shared<tavi::QVRRSOutputStream>(gFolder + "/upload");
        tavi::QVRBlowfishFilterOutputStream encrypt(writer, kKey);
        encrypt.writeStream(digestFilter);
        bool ok = digestFilter.close() && encrypt.close() && prepare->close();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuSeconds += threadSeconds() - cpuStart;

        state.PauseTiming();
        if (!ok || writer->hash().empty()) state.SkipWithError("the chain failed");
        for (int i = 0; i < tavi::QVRRSOutputStream::kFragments; ++i) {
            fs::remove(gFolder + "/upload." + std::to_string(i));
        }
        state.ResumeTiming();
    }
    const double bytes = static_cast<double>(state.iterations() * gSize);
    state.counters["reference_mb_s"] = bytes / referenceSeconds / 1e6;
    state.counters["share_of_raw"] = referenceSeconds / seconds;
    // The same share in processor time, the reference's against the chain's own
    // thread's: telling on a busy machine, where either may wait for a processor.
    state.counters["thread_share_of_raw"] = referenceCpuSeconds / cpuSeconds;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PrepareChain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes --chain-mib=N out of the arguments.
void readSizeArgument(int& argc, char** argv) {
    if (const char* env = std::getenv("TAVI_CHAIN_MIB")) gSize = std::stoul(env) << 20;
    if (auto mib = tavi::bench::takeNumberArgument(argc, argv, "chain-mib")) gSize = *mib << 20;
}

void makeInputFile() {
    std::string pattern = (fs::temp_directory_path() / "tavi-chain-XXXXXX").string();
    gFolder = ::mkdtemp(pattern.data());
    gInput = gFolder + "/input";
    tavi::Bytes data = sampleData();
    std::ofstream(gInput, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
    readSizeArgument(argc, argv);
    tavi::bench::pretendTheUserIsAway();
    makeInputFile();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(gFolder);
    return 0;
}
