/* Arithmetic in GF(2^8) (polynomial 0x11D, primitive element 2) and the small
 * matrix toolkit the Reed-Solomon codec is built on.
 *
 * Elements are ints in 0..255; matrices are row-major int arrays that the
 * caller frees with free(). Every routine builds the process-wide tables on
 * first use. No routine ends the process: a failure prints a message on
 * standard error and returns the failure value documented below. */
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHARD_API __attribute__((visibility("default")))

/* The result of selecting the rows of the fragments that survive. */
typedef struct {
    int* condensed_matrix; /* k x k, row-major */
    int* row_identities;   /* k fragment numbers, one per condensed row */
} Condensed_Matrix;

/* Builds the log/antilog tables once per process; 1 when ready, 0 if not. */
SHARD_API int gf_modar_setup(void);

/* a*b; -1 when an argument is not a field element. */
SHARD_API int gf_single_multiply(int a, int b);

/* a/b; -1 when b is 0 or an argument is not a field element. */
SHARD_API int gf_single_divide(int a, int b);

/* The discrete logarithm of a (255 for 0); -1 when a is not a field element. */
SHARD_API int gf_log(int a);

/* Multiplies size bytes in place by factor (0..255; others are refused). */
SHARD_API void gf_mult_region(void* region, int size, int factor);

/* to_modify ^= to_add over size bytes; -1 when the two addresses differ
 * modulo 4 (nothing is changed then), else 0. */
SHARD_API int gf_add_parity(void* to_add, void* to_modify, int size);

/* to_modify ^= to_add over size rounded down to a multiple of 4. */
SHARD_API void gf_fast_add_parity(void* to_add, void* to_modify, int size);

/* rows x cols matrix with element (i, j) = i^j; NULL unless both are 1..254. */
SHARD_API int* gf_make_vandermonde(int rows, int cols);

/* The systematic (rows x cols) dispersal matrix: identity on top, parity
 * coefficients below; NULL on failure. */
SHARD_API int* gf_make_dispersal_matrix(int rows, int cols);

/* The rows of the first cols present fragments (exists[i] != 0), data rows
 * kept in place; NULL when fewer than cols are present. Free both arrays
 * and the record. */
SHARD_API Condensed_Matrix* gf_condense_dispersal_matrix(int* disp, int* exists, int rows,
                                                         int cols);

/* A new n x n inverse; NULL when singular. The argument is not changed. */
SHARD_API int* gf_invert_matrix(int* mat, int n);

/* A new n x n product a*b. */
SHARD_API int* gf_matrix_multiply(int* a, int* b, int n);

/* Prints the matrix with "%4d" per element; returns rows (-1 if refused). */
SHARD_API int gf_fprint_matrix(FILE* stream, int* m, int rows, int cols);

/* Writes rows, cols and the elements, one decimal number a line. */
SHARD_API void gf_write_matrix(FILE* stream, int* m, int rows, int cols);

/* Reads what gf_write_matrix wrote; NULL on malformed or short input. */
SHARD_API int* gf_read_matrix(FILE* stream, int* rows, int* cols);

#ifdef __cplusplus
}
#endif
