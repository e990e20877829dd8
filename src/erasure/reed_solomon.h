/* Systematic Reed-Solomon erasure codec over GF(2^8): a block is cut into k
 * zero-padded data fragments plus m parity fragments, and any k of the k+m
 * fragments rebuild it.
 *
 * Buffers returned by the library belong to the caller and are freed with
 * free(): each fragment, then the array. No function ends the process: a
 * failure prints a message on standard error and returns NULL or 0. Calls on
 * one context are serialised by its mutex; different contexts share only the
 * read-only field tables. */
#pragma once

#include <pthread.h>

#include "erasure/galois.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The first three fields are read directly by callers; keep them first. */
typedef struct rs {
    int k;                 /* data fragments */
    int m;                 /* parity fragments */
    int blocksize;         /* read size of rs_encode_file */
    int* matrix;           /* (k+m) x k dispersal matrix */
    pthread_mutex_t mutex; /* recursive: the file functions call the buffer ones */
} rs;

/* k in 1..254, m >= 0 with k+m <= 254, blocksize >= 0; NULL otherwise. */
SHARD_API rs* rs_init(int k, int m, int blocksize);

/* k+m fragments of ceil(length/k) bytes each (*fragsize); NULL on failure.
 * A length of 0 gives k+m empty fragments. */
SHARD_API unsigned char** rs_encode(rs* ctx, const unsigned char* data, int length, int* fragsize);

/* Rebuilds k*fragsize bytes (encoder padding included) from any k of the
 * k+m fragments (NULL where missing); the fragments are not changed. NULL
 * with *outlen 0 on failure. */
SHARD_API unsigned char* rs_decode(rs* ctx, unsigned char* const* fragments, int fragsize,
                                   int* outlen);

/* Encodes in from end to end, blocksize bytes a block, appending fragment i
 * of every block to out[i]; 1 on success, 0 on failure. */
SHARD_API int rs_encode_file(rs* ctx, int in, int* out);

/* Decodes what rs_encode_file wrote (in[i] = -1 for a missing fragment) to
 * out; a fragment that ends early counts as missing from then on. 1 when
 * every input reached its end, 0 on failure (fewer than k inputs included). */
SHARD_API int rs_decode_file(rs* ctx, int* in, int out);

SHARD_API void rs_free(rs* ctx);

/* Prints the dispersal matrix on standard output. */
SHARD_API void print_vdm_matrix(rs* ctx);

#ifdef __cplusplus
}
#endif
