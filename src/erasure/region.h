/* Internal: multiplication of byte regions by a field constant.
 *
 * Three kernels give identical bytes: a scalar one through a 64 KiB product
 * table, and SSSE3 and AVX2 ones that look up the low and high nibble of each
 * byte in two 16-byte tables with a byte shuffle. region_setup() picks the
 * widest one the processor has. The environment variable SHARD_SIMD, read
 * once at that point, caps the choice: "scalar", "ssse3" or "avx2"; tests
 * use it to run every kernel on one machine. */
#pragma once

#include <stddef.h>
#include <stdint.h>

/* Fills the product tables from mul and chooses the kernel; called once
 * while the field tables are built, before any other routine here. */
void region_setup(int (*mul)(int, int));

/* dst = c * src over len bytes; dst may equal src. */
void region_mul(uint8_t* dst, const uint8_t* src, size_t len, int c);

/* dst ^= c * src over len bytes. */
void region_mul_xor(uint8_t* dst, const uint8_t* src, size_t len, int c);
