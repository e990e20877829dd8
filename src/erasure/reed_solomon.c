/*
 * Encodes and decodes Reed-Solomon fragments held in memory or streamed through file descriptors.
 * rs_init builds the (k+m) x k dispersal matrix once, and encoding and decoding only read it
 * afterwards. Encoding copies the block into k zero-padded data fragments and fills the m parity
 * fragments through combine, using matrix rows k..k+m-1. Decoding copies the data fragments when
 * all are present; otherwise it condenses the matrix to the present rows, inverts that, and runs
 * the inverse through combine. The file functions hold the context mutex across the whole stream
 * and call rs_encode or rs_decode, which lock it again.
 */
#include "erasure/reed_solomon.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "erasure/region.h"

/* These bounds size the stack arrays srcs, dsts, coeff and got; rs_init keeps k+m within
   Max_fragments, so every index fits. */
enum {
    Max_fragments = 254, /* largest dispersal matrix the field allows */
    Stripe = 4096,       /* bytes of every fragment combined while they sit in L1 */
};

rs* rs_init(int k, int m, int blocksize) {
    /* The test m > Max_fragments - k means k+m > 254 without adding, so a huge m cannot overflow;
       for example k=10, m=4 passes and gives a 14 x 10 matrix. */
    if (k < 1 || m < 0 || m > Max_fragments - k || blocksize < 0) {
        fprintf(stderr, "rs_init: invalid parameters k=%d m=%d block size=%d\n", k, m, blocksize);
        return NULL;
    }
    rs* ctx = calloc(1, sizeof *ctx);
    if (ctx == NULL) {
        perror("malloc - rs");
        return NULL;
    }
    ctx->k = k;
    ctx->m = m;
    ctx->blocksize = blocksize;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    /* Recursive, because rs_encode_file and rs_decode_file hold this mutex while rs_encode and
       rs_decode lock it again. */
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int failed = pthread_mutex_init(&ctx->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (failed) {
        fprintf(stderr, "rs_init: cannot create the mutex: %s\n", strerror(failed));
        free(ctx);
        return NULL;
    }
    ctx->matrix = gf_make_dispersal_matrix(k + m, k);
    if (ctx->matrix == NULL) {
        /* The mutex is already initialised at this point, so rs_free can destroy it. */
        rs_free(ctx);
        return NULL;
    }
    return ctx;
}

void rs_free(rs* ctx) {
    if (ctx == NULL) return;
    pthread_mutex_destroy(&ctx->mutex);
    free(ctx->matrix);
    free(ctx);
}

void print_vdm_matrix(rs* ctx) {
    if (ctx == NULL) return;
    gf_fprint_matrix(stdout, ctx->matrix, ctx->k + ctx->m, ctx->k);
}

/* dst[o] = XOR over s of coeff[o][s] * src[s] for every output o. Working in
 * stripes reads each source stripe from L1 for all outputs. */
static void combine(uint8_t* const* dst, const int* const* coeff, int nout,
                    const uint8_t* const* src, int nsrc, size_t len) {
    /* Each stripe is finished for every output before the next starts; with len 10000 the stripes
       are 4096, 4096 and 1808 bytes. */
    for (size_t off = 0; off < len; off += Stripe) {
        size_t n = len - off < Stripe ? len - off : Stripe;
        for (int o = 0; o < nout; o++) {
            /* The output is zeroed first because region_mul_xor only accumulates; a coefficient of
               0 adds nothing, so it is skipped. */
            memset(dst[o] + off, 0, n);
            for (int s = 0; s < nsrc; s++) {
                if (coeff[o][s] != 0) region_mul_xor(dst[o] + off, src[s] + off, n, coeff[o][s]);
            }
        }
    }
}

static void free_fragments(unsigned char** frags, int n) {
    for (int i = 0; i < n; i++) free(frags[i]);
    free(frags);
}

/* n buffers of size bytes; an empty fragment still gets a valid buffer. */
static unsigned char** alloc_fragments(int n, size_t size) {
    /* calloc leaves every slot NULL, so free_fragments can release a partly filled array after a
       failed malloc. */
    unsigned char** frags = calloc((size_t)n, sizeof *frags);
    if (frags == NULL) {
        perror("allocating buffer array");
        return NULL;
    }
    for (int i = 0; i < n; i++) {
        frags[i] = malloc(size > 0 ? size : 1);
        if (frags[i] == NULL) {
            perror("allocating buffer");
            free_fragments(frags, n);
            return NULL;
        }
    }
    return frags;
}

static unsigned char** encode_locked(const rs* ctx, const unsigned char* data, size_t len,
                                     size_t fragsize) {
    int k = ctx->k, n = ctx->k + ctx->m;
    unsigned char** frags = alloc_fragments(n, fragsize);
    if (frags == NULL) return NULL;
    const uint8_t* srcs[Max_fragments];
    for (int i = 0; i < k; i++) {
        size_t off = (size_t)i * fragsize;
        /* take is how much of data falls in fragment i; with len 10, k 3 and fragsize 4 the
           fragments take 4, 4 and 2 bytes, and the last gets 2 zero bytes; with len 0 every
           fragment is all padding. */
        size_t take = off >= len ? 0 : (len - off < fragsize ? len - off : fragsize);
        if (take > 0) memcpy(frags[i], data + off, take);
        memset(frags[i] + take, 0, fragsize - take);
        srcs[i] = frags[i];
    }
    const int* coeff[Max_fragments];
    /* Parity row j starts at j*k in the row-major matrix; rows 0..k-1 are the identity, so the
       data fragments need no arithmetic. */
    for (int j = k; j < n; j++) coeff[j - k] = ctx->matrix + j * k;
    combine(frags + k, coeff, ctx->m, srcs, k, fragsize);
    return frags;
}

unsigned char** rs_encode(rs* ctx, const unsigned char* data, int length, int* fragsize) {
    if (ctx == NULL || fragsize == NULL || length < 0 || (data == NULL && length > 0)) {
        fprintf(stderr, "rs_encode: invalid arguments\n");
        return NULL;
    }
    /* Ceiling division: length 10 with k 3 gives fragments of 4 bytes; length 0 gives 0. */
    size_t size = ((size_t)length + (size_t)ctx->k - 1) / (size_t)ctx->k;
    pthread_mutex_lock(&ctx->mutex);
    unsigned char** frags = encode_locked(ctx, data, (size_t)length, size);
    pthread_mutex_unlock(&ctx->mutex);
    *fragsize = frags != NULL ? (int)size : 0;
    return frags;
}

/* Rebuilds the missing data fragments into out from the present ones. */
static int rebuild(const rs* ctx, unsigned char* const* fragments, int* exists, uint8_t* out,
                   size_t fragsize) {
    int k = ctx->k;
    /* Condensing picks k present fragments, and row_identities names the fragment behind each
       condensed row. */
    Condensed_Matrix* cm = gf_condense_dispersal_matrix(ctx->matrix, exists, k + ctx->m, k);
    if (cm == NULL) return 0;
    /* Row l of the inverse gives data fragment l as a combination of the k fragments named by
       row_identities, which is why srcs follows that order. */
    int* inv = gf_invert_matrix(cm->condensed_matrix, k);
    if (inv != NULL) {
        const uint8_t* srcs[Max_fragments];
        uint8_t* dsts[Max_fragments];
        const int* coeff[Max_fragments];
        int nout = 0;
        for (int l = 0; l < k; l++) {
            srcs[l] = fragments[cm->row_identities[l]];
            /* Condensing keeps present data rows in place, so a present data fragment l sits at
               row l and is copied; only the missing ones are computed. */
            if (cm->row_identities[l] == l) {
                memcpy(out + (size_t)l * fragsize, fragments[l], fragsize);
            } else {
                dsts[nout] = out + (size_t)l * fragsize;
                coeff[nout++] = inv + l * k;
            }
        }
        combine(dsts, coeff, nout, srcs, k, fragsize);
    } else {
        fprintf(stderr, "\n\nError -- matrix unvertible\n");
    }
    free(inv);
    free(cm->condensed_matrix);
    free(cm->row_identities);
    free(cm);
    return inv != NULL;
}

static unsigned char* decode_locked(const rs* ctx, unsigned char* const* fragments,
                                    size_t fragsize) {
    int k = ctx->k, n = ctx->k + ctx->m;
    int* exists = calloc((size_t)n, sizeof *exists);
    if (exists == NULL) {
        perror("malloc - exists");
        return NULL;
    }
    int present = 0, data_present = 0;
    for (int i = 0; i < n; i++) {
        exists[i] = fragments[i] != NULL;
        present += exists[i];
        if (i < k) data_present += exists[i];
    }
    unsigned char* out = NULL;
    if (present < k) {
        fprintf(stderr, "Only %d fragments -- need %d.  Sorry\n", present, k);
    } else if ((out = malloc(k * fragsize > 0 ? k * fragsize : 1)) == NULL) {
        perror("malloc - data");
    } else if (data_present == k) {
        for (int i = 0; i < k; i++) memcpy(out + (size_t)i * fragsize, fragments[i], fragsize);
    } else if (!rebuild(ctx, fragments, exists, out, fragsize)) {
        free(out);
        out = NULL;
    }
    free(exists);
    return out;
}

unsigned char* rs_decode(rs* ctx, unsigned char* const* fragments, int fragsize, int* outlen) {
    /* *outlen is cleared before the checks, so a non-NULL outlen reads 0 on every failure. */
    if (outlen != NULL) *outlen = 0;
    if (ctx == NULL || fragments == NULL || outlen == NULL || fragsize < 0 ||
        fragsize > INT_MAX / ctx->k) {
        fprintf(stderr, "rs_decode: invalid arguments\n");
        return NULL;
    }
    pthread_mutex_lock(&ctx->mutex);
    unsigned char* out = decode_locked(ctx, fragments, (size_t)fragsize);
    pthread_mutex_unlock(&ctx->mutex);
    /* The length counts the encoder's padding; k=3 and fragsize 4 give 12 bytes even when only 10
       were encoded. */
    if (out != NULL) *outlen = ctx->k * fragsize;
    return out;
}

/* Reads until size bytes or the end of input; -1 on a read error. */
static ssize_t read_full(int fd, unsigned char* buf, size_t size) {
    size_t got = 0;
    /* Only the end of input or an error ends the loop early, so a short count means the input is
       exhausted. */
    while (got < size) {
        ssize_t r = read(fd, buf + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

/* 1 when all size bytes were written. */
static int write_all(int fd, const unsigned char* buf, size_t size) {
    while (size > 0) {
        ssize_t w = write(fd, buf, size);
        if (w < 0 && errno == EINTR) continue;
        /* A write of 0 bytes is taken as failure, so the loop cannot spin without progress. */
        if (w <= 0) return 0;
        buf += w;
        size -= (size_t)w;
    }
    return 1;
}

/* Encodes one block and appends fragment i to out[i]; 0 after a message. */
static int encode_block(rs* ctx, const unsigned char* block, int len, const int* out) {
    int fragsize;
    unsigned char** frags = rs_encode(ctx, block, len, &fragsize);
    if (frags == NULL) {
        fprintf(stderr, "encoding file\n");
        return 0;
    }
    int n = ctx->k + ctx->m, ok = 1;
    /* Writing stops at the first failure, and the outputs before it already hold this block's
       fragment. */
    for (int i = 0; i < n && ok; i++) ok = write_all(out[i], frags[i], (size_t)fragsize);
    if (!ok) perror("write error");
    free_fragments(frags, n);
    return ok;
}

static int encode_file_locked(rs* ctx, int in, const int* out) {
    unsigned char* block = malloc((size_t)ctx->blocksize);
    if (block == NULL) {
        perror("allocating buffer");
        return 0;
    }
    int ok = 1;
    for (;;) {
        ssize_t n = read_full(in, block, (size_t)ctx->blocksize);
        if (n < 0) {
            perror("read error");
            ok = 0;
            break;
        }
        if (n == 0) break;
        ok = encode_block(ctx, block, (int)n, out);
        /* read_full returns short only at the end of input, so no further read is needed. */
        if (!ok || n < ctx->blocksize) break; /* a short block: the input has ended */
    }
    free(block);
    return ok;
}

int rs_encode_file(rs* ctx, int in, int* out) {
    /* rs_init accepts a block size of 0, but the file functions need at least one byte per read. */
    if (ctx == NULL || out == NULL || ctx->blocksize < 1) {
        fprintf(stderr, "rs_encode_file: invalid arguments\n");
        return 0;
    }
    pthread_mutex_lock(&ctx->mutex);
    int ok = encode_file_locked(ctx, in, out);
    pthread_mutex_unlock(&ctx->mutex);
    return ok;
}

/* One pass of rs_decode_file: reads a fragment slice from every live input,
 * drops the inputs that ended early and writes the decoded block. Returns 1
 * to go on, 0 at the common end of the inputs, -1 on failure. */
static int decode_pass(rs* ctx, const int* in, unsigned char** bufs, size_t slice, int out) {
    int n = ctx->k + ctx->m;
    /* got starts at 0 for inputs that are skipped; s becomes the longest slice read in this pass. */
    size_t got[Max_fragments] = {0}, s = 0;
    for (int i = 0; i < n; i++) {
        /* A NULL buffer marks an input that is missing or was dropped in an earlier pass, and it
           is never read again. */
        if (bufs[i] == NULL) continue;
        ssize_t r = read_full(in[i], bufs[i], slice);
        if (r < 0) return -1;
        got[i] = (size_t)r;
        if (got[i] > s) s = got[i];
    }
    /* Every live input returned nothing, which is the common end of the inputs and ends decoding
       cleanly. */
    if (s == 0) return 0;
    for (int i = 0; i < n; i++) {
        /* An input shorter than the longest is freed and set to NULL, so rs_decode treats it as
           missing from now on. */
        if (bufs[i] != NULL && got[i] < s) {
            free(bufs[i]);
            bufs[i] = NULL;
        }
    }
    int len;
    unsigned char* data = rs_decode(ctx, bufs, (int)s, &len);
    if (data == NULL) return -1;
    /* A full slice is one whole block: leave out its padding. */
    size_t keep = (size_t)len < (size_t)ctx->blocksize ? (size_t)len : (size_t)ctx->blocksize;
    /* With block size 10 and k 3, a full slice of 4 decodes to 12 bytes and only 10 are written. */
    int ok = write_all(out, data, keep);
    free(data);
    return ok ? 1 : -1;
}

static int decode_file_locked(rs* ctx, const int* in, int out) {
    int n = ctx->k + ctx->m;
    /* rs_encode_file cuts blocks into fragments of ceil(blocksize / k). */
    size_t slice = ((size_t)ctx->blocksize + (size_t)ctx->k - 1) / (size_t)ctx->k;
    int present = 0;
    /* A negative descriptor marks a missing fragment. */
    for (int i = 0; i < n; i++) present += in[i] >= 0;
    /* Too few inputs would otherwise read as an empty file, decoded "successfully". */
    if (present < ctx->k) {
        fprintf(stderr, "Only %d fragments -- need %d.  Sorry\n", present, ctx->k);
        return 0;
    }
    unsigned char** bufs = calloc((size_t)n, sizeof *bufs);
    /* state is 1 to go on, 0 at the clean end and -1 on failure; the calloc lets free_fragments
       release a partly allocated set. */
    int state = bufs != NULL ? 1 : -1;
    for (int i = 0; i < n && state > 0; i++) {
        /* Missing inputs keep a NULL buffer, which is how decode_pass knows to skip them. */
        if (in[i] >= 0 && (bufs[i] = malloc(slice)) == NULL) state = -1;
    }
    while (state > 0) state = decode_pass(ctx, in, bufs, slice, out);
    if (bufs != NULL) free_fragments(bufs, n);
    /* Only reaching the common end counts as success; any failed pass leaves state at -1. */
    return state == 0;
}

int rs_decode_file(rs* ctx, int* in, int out) {
    /* Unlike the other entry points, this check returns 0 without printing a message. */
    if (ctx == NULL || in == NULL || ctx->blocksize < 1) return 0;
    pthread_mutex_lock(&ctx->mutex);
    int ok = decode_file_locked(ctx, in, out);
    pthread_mutex_unlock(&ctx->mutex);
    return ok;
}
