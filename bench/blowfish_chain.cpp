// Blowfish is only reachable through libcrypto's deprecated low-level API.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <benchmark/benchmark.h>
#include <endian.h>
#include <openssl/blowfish.h>

#include <cstring>
#include <memory>

#include "runtime/Bytes.h"
#include "transfer/Encrypter.h"
#include "transfer/QVRBlowfishFilterOutputStream.h"
#include "transfer/QVRDataInputStream.h"
#include "transfer/QVRNullOutputStream.h"
#include "transfer/Sha0.h"

namespace {

// 16 MiB (16,777,216 bytes), a multiple of the 8-byte Blowfish block, so every loop over it ends
// on a whole block.
constexpr size_t kSize = 16 << 20;

// Byte i is the low 8 bits of i*131+7 (i=1 gives 138). Since 131 is odd, the pattern repeats every
// 256 bytes, and every call gives the same data.
tavi::Bytes sampleData(size_t size = kSize) {
    tavi::Bytes data(size);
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
        // One BF_ecb_encrypt call per 8-byte block, with no stream or padding around it.
        for (size_t at = 0; at < in.size(); at += 8) {
            BF_ecb_encrypt(in.data() + at, out.data() + at, &key, BF_ENCRYPT);
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Bytes per iteration times iterations, so the report shows throughput comparable across the
    // benchmarks that use kSize.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_RawBlowfishEcb)->Unit(benchmark::kMillisecond);

// What Encrypter::cipherBlocks did before it interleaved blocks: libcrypto's block function
// on the two big-endian words of one block at a time.
void oneBlockCalls(const BF_KEY& key, uint8_t* data, size_t count, bool decrypt) {
    // The cipher function is chosen once, so the per-block loop pays only an indirect call.
    void (*const cipher)(BF_LONG*, const BF_KEY*) = decrypt ? BF_decrypt : BF_encrypt;
    for (size_t i = 0; i < count; ++i) {
        BF_LONG words[2];
        for (int w = 0; w < 2; ++w) {
            uint32_t word;
            std::memcpy(&word, data + i * 8 + w * 4, 4);
            // BF_encrypt and BF_decrypt work on native words, so each 4-byte half is loaded as a
            // big-endian word and stored back the same way.
            words[w] = be32toh(word);
        }
        cipher(words, &key);
        for (int w = 0; w < 2; ++w) {
            const uint32_t word = htobe32(static_cast<uint32_t>(words[w]));
            std::memcpy(data + i * 8 + w * 4, &word, 4);
        }
    }
}

// One chunk of a restore (64 KiB, deciphered in place) by the old one-block path and by
// Encrypter::cipherBlocks; argument 1 deciphers, 0 enciphers. Run them paired, e.g. with
// --benchmark_filter=Chunk --benchmark_repetitions=5 --benchmark_enable_random_interleaving.
constexpr size_t kChunk = 64 << 10;

void BM_OneBlockCallsChunk(benchmark::State& state) {
    tavi::Bytes data = sampleData(kChunk);
    BF_KEY key;
    BF_set_key(&key, static_cast<int>(kKey.size()), kKey.data());
    // The argument picks the direction, as the ->Arg(0)->Arg(1) registration below runs both.
    const bool decrypt = state.range(0) == 1;
    for (auto _ : state) {
        // kChunk / 8 = 8192 blocks, ciphered in place, so each iteration works on the previous
        // one's output. The cost does not depend on the bytes.
        oneBlockCalls(key, data.data(), kChunk / 8, decrypt);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_OneBlockCallsChunk)->Arg(0)->Arg(1);

void BM_CipherBlocksChunk(benchmark::State& state) {
    tavi::Bytes data = sampleData(kChunk);
    tavi::Encrypter encrypter(kKey);
    const bool decrypt = state.range(0) == 1;
    for (auto _ : state) {
        // Input and output are the same buffer, matching the in-place restore chunk that
        // BM_OneBlockCallsChunk times.
        encrypter.cipherBlocks(data.data(), data.data(), kChunk / 8, decrypt);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_CipherBlocksChunk)->Arg(0)->Arg(1);

void BM_EncrypterOneShot(benchmark::State& state) {
    tavi::Bytes in = sampleData();
    tavi::Encrypter encrypter(kKey);
    // DoNotOptimize keeps the returned bytes alive, so the call cannot be dropped.
    for (auto _ : state) benchmark::DoNotOptimize(encrypter.encryptData(in, true));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_EncrypterOneShot)->Unit(benchmark::kMillisecond);

// The stream copy loop (4096-byte pieces) through the Blowfish filter.
void BM_BlowfishFilterCopy(benchmark::State& state) {
    tavi::Bytes in = sampleData();
    for (auto _ : state) {
        // A fresh source and filter each iteration, so every pass copies all 16 MiB from the
        // start. The null output stream keeps the sink's cost out of the timing.
        tavi::QVRDataInputStream source(in);
        tavi::QVRBlowfishFilterOutputStream filter(std::make_shared<tavi::QVRNullOutputStream>(),
                                                   kKey);
        filter.writeStream(source);
        // close() is inside the timed loop, so whatever the filter does at the end of a stream is
        // counted.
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

// BENCHMARK_MAIN supplies main(), which parses the benchmark flags and runs every registered
// benchmark.
BENCHMARK_MAIN();
