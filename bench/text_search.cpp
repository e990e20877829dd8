// A metadata query's content search over an adversarial file: the pattern "aaa...ab" over
// content "aaa..." (no match), so that every position of the content is a near match that fails
// only at the pattern's last character. Case-insensitive, as a plain word of a query set is
// searched. A search that compares the pattern at every position costs content times pattern
// here; the content search must stay linear in both.
//
//   bench_text_search [--pattern-kib=N] [--content-kib=N] [google benchmark flags]
//
// By default a 64 KiB pattern over 8 MiB of content. Read the processor time; on a shared
// machine add --benchmark_repetitions=5 and read the median.

#include <benchmark/benchmark.h>

#include <string>

#include "BenchSupport.h"
#include "platform/mdquery/TextPattern.h"

namespace {

size_t gPatternBytes = 64 * 1024;
size_t gContentBytes = 8 * 1024 * 1024;

void BM_AdversarialContentSearch(benchmark::State& state) {
    const std::string pattern = std::string(gPatternBytes - 1, 'a') + "b";
    const std::string content(gContentBytes, 'a');
    const tavi::TextPattern search({pattern}, {.caseInsensitive = true});
    for (auto _ : state) {
        if (search.occursIn(content)) {
            state.SkipWithError("found a pattern that the content does not hold");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gContentBytes));
    state.counters["pattern_kib"] = static_cast<double>(gPatternBytes >> 10);
    state.counters["content_kib"] = static_cast<double>(gContentBytes >> 10);
}
BENCHMARK(BM_AdversarialContentSearch)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (auto kib = tavi::bench::takeNumberArgument(argc, argv, "pattern-kib")) {
        gPatternBytes = *kib << 10;
    }
    if (auto kib = tavi::bench::takeNumberArgument(argc, argv, "content-kib")) {
        gContentBytes = *kib << 10;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
