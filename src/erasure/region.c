/*
 * Multiplies byte regions by a field constant, either replacing the destination or XORing into it.
 * region_setup fills a full product table and per-constant nibble tables from the multiplication
 * it is given, then stores the chosen kernels in two function pointers. region_mul and
 * region_mul_xor only jump through those pointers, so region_setup must run first. The vector
 * kernels handle whole 16- or 32-byte chunks and leave the shorter tail to the scalar loop, so
 * every kernel writes the same bytes.
 */
#include "erasure/region.h"

#include <immintrin.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

/* product[c][x] = c*x; nibbles[c] = c*0..c*15 followed by c*0x00..c*0xF0. */
static uint8_t product[256][256];
/* The 32-byte alignment makes nibbles[c] and nibbles[c] + 16 16-byte aligned, which the aligned
   _mm_load_si128 loads require. */
static uint8_t nibbles[256][32] __attribute__((aligned(32)));

typedef void (*kernel_fn)(uint8_t* dst, const uint8_t* src, size_t len, int c);
/* Both pointers stay NULL until choose_kernels sets them. */
static kernel_fn kernel_mul;
static kernel_fn kernel_mul_xor;

/* Every wrapper passes a constant accumulate, so after forced inlining the per-byte branch folds
   away. */
static inline __attribute__((always_inline)) void scalar_run(uint8_t* dst, const uint8_t* src,
                                                             size_t len, int c, bool accumulate) {
    const uint8_t* row = product[c];
    for (size_t i = 0; i < len; i++) {
        dst[i] = (uint8_t)(row[src[i]] ^ (accumulate ? dst[i] : 0));
    }
}

static void scalar_mul(uint8_t* dst, const uint8_t* src, size_t len, int c) {
    scalar_run(dst, src, len, c, false);
}

static void scalar_mul_xor(uint8_t* dst, const uint8_t* src, size_t len, int c) {
    scalar_run(dst, src, len, c, true);
}

__attribute__((target("ssse3"))) static inline __attribute__((always_inline)) void ssse3_run(
    uint8_t* dst, const uint8_t* src, size_t len, int c, bool accumulate) {
    const __m128i lo = _mm_load_si128((const __m128i*)nibbles[c]);
    const __m128i hi = _mm_load_si128((const __m128i*)(nibbles[c] + 16));
    const __m128i mask = _mm_set1_epi8(0x0f);
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        __m128i x = _mm_loadu_si128((const __m128i*)(src + i));
        /* Field multiplication distributes over XOR, so c*x = c*(x & 0x0F) ^ c*(x & 0xF0); for x =
           0x35 the results are c*0x05 from lo and c*0x30 from hi. */
        __m128i p = _mm_xor_si128(_mm_shuffle_epi8(lo, _mm_and_si128(x, mask)),
                                  _mm_shuffle_epi8(hi, _mm_and_si128(_mm_srli_epi64(x, 4), mask)));
        if (accumulate) {
            p = _mm_xor_si128(p, _mm_loadu_si128((const __m128i*)(dst + i)));
        }
        _mm_storeu_si128((__m128i*)(dst + i), p);
    }
    /* Fewer than 16 bytes remain here; len 40 gives two vector steps and 8 scalar bytes. */
    scalar_run(dst + i, src + i, len - i, c, accumulate);
}

__attribute__((target("ssse3"))) static void ssse3_mul(uint8_t* dst, const uint8_t* src, size_t len,
                                                       int c) {
    ssse3_run(dst, src, len, c, false);
}

__attribute__((target("ssse3"))) static void ssse3_mul_xor(uint8_t* dst, const uint8_t* src,
                                                           size_t len, int c) {
    ssse3_run(dst, src, len, c, true);
}

__attribute__((target("avx2"))) static inline __attribute__((always_inline)) void avx2_run(
    uint8_t* dst, const uint8_t* src, size_t len, int c, bool accumulate) {
    /* The 256-bit shuffle looks up within each 128-bit lane, so the 16-byte table is copied into
       both lanes. */
    const __m256i lo = _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)nibbles[c]));
    const __m256i hi =
        _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i*)(nibbles[c] + 16)));
    const __m256i mask = _mm256_set1_epi8(0x0f);
    size_t i = 0;
    /* len 100 gives three 32-byte steps and 4 scalar bytes. */
    for (; i + 32 <= len; i += 32) {
        __m256i x = _mm256_loadu_si256((const __m256i*)(src + i));
        __m256i p = _mm256_xor_si256(
            _mm256_shuffle_epi8(lo, _mm256_and_si256(x, mask)),
            _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask)));
        if (accumulate) {
            p = _mm256_xor_si256(p, _mm256_loadu_si256((const __m256i*)(dst + i)));
        }
        _mm256_storeu_si256((__m256i*)(dst + i), p);
    }
    scalar_run(dst + i, src + i, len - i, c, accumulate);
}

__attribute__((target("avx2"))) static void avx2_mul(uint8_t* dst, const uint8_t* src, size_t len,
                                                     int c) {
    avx2_run(dst, src, len, c, false);
}

__attribute__((target("avx2"))) static void avx2_mul_xor(uint8_t* dst, const uint8_t* src,
                                                         size_t len, int c) {
    avx2_run(dst, src, len, c, true);
}

enum level { LEVEL_SCALAR, LEVEL_SSSE3, LEVEL_AVX2 };

static enum level level_cap(void) {
    const char* cap = getenv("SHARD_SIMD");
    /* An unset or unrecognised value sets no cap, so the processor alone decides. */
    if (cap == NULL) return LEVEL_AVX2;
    if (strcmp(cap, "scalar") == 0) return LEVEL_SCALAR;
    if (strcmp(cap, "ssse3") == 0) return LEVEL_SSSE3;
    return LEVEL_AVX2;
}

static void choose_kernels(void) {
    /* This fills the processor data that __builtin_cpu_supports reads, which may not be done yet
       if setup runs before constructors. */
    __builtin_cpu_init();
    enum level cap = level_cap();
    /* A kernel is chosen only when both the cap and the processor allow it; otherwise the next
       narrower one is tried. */
    if (cap >= LEVEL_AVX2 && __builtin_cpu_supports("avx2")) {
        kernel_mul = avx2_mul;
        kernel_mul_xor = avx2_mul_xor;
    } else if (cap >= LEVEL_SSSE3 && __builtin_cpu_supports("ssse3")) {
        kernel_mul = ssse3_mul;
        kernel_mul_xor = ssse3_mul_xor;
    } else {
        kernel_mul = scalar_mul;
        kernel_mul_xor = scalar_mul_xor;
    }
}

void region_setup(int (*mul)(int, int)) {
    for (int c = 0; c < 256; c++) {
        for (int x = 0; x < 256; x++) {
            /* Row c holds c times every byte value, so the scalar kernel needs one table read per
               byte. */
            product[c][x] = (uint8_t)mul(c, x);
        }
        for (int n = 0; n < 16; n++) {
            /* The nibble tables are taken from the product rows, so all kernels share one source
               for their results. */
            nibbles[c][n] = product[c][n];
            nibbles[c][16 + n] = product[c][n << 4];
        }
    }
    choose_kernels();
}

void region_mul(uint8_t* dst, const uint8_t* src, size_t len, int c) {
    /* c indexes the 256-row tables, so it must be in 0..255. */
    kernel_mul(dst, src, len, c);
}

void region_mul_xor(uint8_t* dst, const uint8_t* src, size_t len, int c) {
    kernel_mul_xor(dst, src, len, c);
}
