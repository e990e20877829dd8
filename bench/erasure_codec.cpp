// Throughput of libshard's rs_encode and rs_decode with the backup service's
// 9 + 3 layout, counted in input (encode) or output (decode) bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "erasure/reed_solomon.h"

namespace {

// A fixed seed makes every call, and so every run, produce the same bytes; each byte is the low 8
// bits of one 32-bit mt19937 draw.
std::vector<unsigned char> randomData(size_t n) {
    std::mt19937 gen(42);
    std::vector<unsigned char> data(n);
    for (auto& b : data) b = static_cast<unsigned char>(gen());
    return data;
}

// Frees each fragment buffer and then the pointer array; callers pass 12, the 9 data plus 3 parity
// fragments of rs_init(9, 3, ...).
void freeFragments(unsigned char** frags, int n) {
    for (int i = 0; i < n; i++) std::free(frags[i]);
    std::free(frags);
}

void BM_Encode(benchmark::State& state) {
    rs* ctx = rs_init(9, 3, 4608);
    auto data = randomData(static_cast<size_t>(state.range(0)));
    int fragsize = 0;
    for (auto _ : state) {
        unsigned char** frags =
            rs_encode(ctx, data.data(), static_cast<int>(data.size()), &fragsize);
        benchmark::DoNotOptimize(frags);
        // Freeing inside the loop keeps memory flat across iterations, and its cost falls within
        // the timed region.
        freeFragments(frags, 12);
    }
    // Counts input bytes, e.g. Arg(1 << 20) adds 1,048,576 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    rs_free(ctx);
}
BENCHMARK(BM_Encode)->Arg(4608)->Arg(1 << 20);

// range(1) data fragments are missing (their place taken by parity).
void BM_Decode(benchmark::State& state) {
    rs* ctx = rs_init(9, 3, 4608);
    auto data = randomData(static_cast<size_t>(state.range(0)));
    int fragsize = 0;
    // Encoding happens once, outside the timed loop, so only rs_decode is measured.
    unsigned char** frags = rs_encode(ctx, data.data(), static_cast<int>(data.size()), &fragsize);
    std::vector<unsigned char*> present(frags, frags + 12);
    // With range(1) = 3, slots 0, 3 and 6 become null, as many losses as there are parity
    // fragments; frags keeps every pointer for freeing.
    for (int i = 0; i < state.range(1); i++) present[i * 3] = nullptr;
    int outlen = 0;
    for (auto _ : state) {
        unsigned char* out = rs_decode(ctx, present.data(), fragsize, &outlen);
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    // outlen is whatever the last rs_decode call wrote, counted as output bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * outlen);
    freeFragments(frags, 12);
    rs_free(ctx);
}
BENCHMARK(BM_Decode)->ArgsProduct({{4608, 1 << 20}, {0, 3}});

}  // namespace

BENCHMARK_MAIN();
