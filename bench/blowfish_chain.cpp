// Blowfish is only reachable through libcrypto's deprecated low-level API.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>

#include <memory>

#include "runtime/Bytes.h"
#include "transfer/Encrypter.h"
#include "transfer/QVRBlowfishFilterOutputStream.h"
#include "transfer/QVRDataInputStream.h"
#include "transfer/QVRNullOutputStream.h"
#include "transfer/Sha0.h"

namespace {

constexpr size_t kSize = 16 << 20;

tavi::Bytes sampleData() {
    tavi::Bytes data(kSize);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    return data;
}

const tavi::Bytes kKey(56, 0x5a);

// The ceiling for everything else: BF_ecb_encrypt over the bytes in memory.
void BM_RawBlowfishEcb(benchmark::State& state) {
    tavi::Bytes in = sampleData();
    tavi::Bytes out(in.size());
    BF_KEY key;
    BF_set_key(&key, static_cast<int>(kKey.size()), kKey.data());
    for (auto _ : state) {
        for (size_t at = 0; at < in.size(); at += 8) {
            BF_ecb_encrypt(in.data() + at, out.data() + at, &key, BF_ENCRYPT);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_RawBlowfishEcb)->Unit(benchmark::kMillisecond);

void BM_EncrypterOneShot(benchmark::State& state) {
    tavi::Bytes in = sampleData();
    tavi::Encrypter encrypter(kKey);
    for (auto _ : state) benchmark::DoNotOptimize(encrypter.encryptData(in, true));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_EncrypterOneShot)->Unit(benchmark::kMillisecond);

// The stream copy loop (4096-byte pieces) through the Blowfish filter.
void BM_BlowfishFilterCopy(benchmark::State& state) {
    tavi::Bytes in = sampleData();
    for (auto _ : state) {
        tavi::QVRDataInputStream source(in);
        tavi::QVRBlowfishFilterOutputStream filter(std::make_shared<tavi::QVRNullOutputStream>(),
                                                   kKey);
        filter.writeStream(source);
        filter.close();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BlowfishFilterCopy)->Unit(benchmark::kMillisecond);

void BM_Sha0(benchmark::State& state) {
    tavi::Bytes in = sampleData();
    for (auto _ : state) benchmark::DoNotOptimize(tavi::Sha0::digest(in.data(), in.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
