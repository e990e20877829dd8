/*
 * Implements arithmetic on the values 0..255 as a field, where addition is XOR and multiplication
 * and division use log and antilog tables built once on first use. On top of that come matrix
 * tools for erasure coding: a Vandermonde-based dispersal matrix whose first rows are reduced to
 * the identity, condensing the rows that still exist into a square matrix, and inverting and
 * multiplying square matrices. It also reads and writes matrices as text. The public calls
 * validate their values, so the unchecked mul and divide always index within the tables. Matrices
 * are row-major int arrays from malloc, and the caller frees them.
 */
#include "erasure/galois.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "erasure/region.h"

/* Modar_nw counts the field's values. Modar_nwm1 counts the non-zero values and is the period of
   the logs. Modar_poly is XORed in whenever doubling carries past 255. */
enum {
    Modar_nw = 256,
    Modar_nwm1 = 255,
    Modar_poly = 0435,
    /* Largest matrix dimension: a Vandermonde row per non-zero element. */
    Max_dim = Modar_nwm1 - 1,
};

/* B_TO_J[b] = log of b (255 for 0). J_TO_B points 255 entries into a
 * 3 x 256 allocation so that sums and differences of two logs index it
 * without reduction: J_TO_B[j] = 2^(j mod 255) for j in -255..509. */
static int* B_TO_J;
static int* J_TO_B;
static int* J_TO_B_orig;
/* Set only after both tables are filled and region_setup has run; gf_modar_setup returns it. */
static int gf_already_setup;
/* pthread_once runs build_tables at most once per process. A failed setup is never retried, and
   every later gf_modar_setup keeps returning 0. */
static pthread_once_t setup_once = PTHREAD_ONCE_INIT;

/* Unchecked product of two field elements, for callers that validated them. */
static int mul(int a, int b) {
    /* Zero has no log, since its B_TO_J entry is the 255 placeholder, so it is handled first.
       Otherwise the two logs add to 0..508, which is inside J_TO_B's range. Example: mul(2, 4) =
       J_TO_B[1 + 2] = 8. */
    if (a == 0 || b == 0) return 0;
    return J_TO_B[B_TO_J[a] + B_TO_J[b]];
}

/* b must be non-zero, which the callers check. The difference of logs may be negative, which the
   offset J_TO_B allows: divide(2, 8) = J_TO_B[1 - 3] = J_TO_B[-2], the same value as J_TO_B[253]. */
static int divide(int a, int b) {
    if (a == 0) return 0;
    return J_TO_B[B_TO_J[a] - B_TO_J[b]];
}

static int fill_tables(void) {
    /* Every log starts at the 255 placeholder, so the loop below can detect a value reached twice. */
    for (int i = 0; i < Modar_nw; i++) {
        B_TO_J[i] = Modar_nwm1;
        J_TO_B_orig[i] = 0;
    }
    /* b steps through the powers of 2 by shifting. A carry past 255 is folded back into 0..255
       with Modar_poly. If a power repeats within 255 steps, 2 does not reach every non-zero value,
       so the message is printed and setup fails. */
    int b = 1;
    for (int j = 0; j < Modar_nwm1; j++) {
        if (B_TO_J[b] != Modar_nwm1) {
            fprintf(stderr, "Error: j=%d, b=%d, B->J[b]=%d, J->B[j]=%d (0%o)\n", j, b, B_TO_J[b],
                    J_TO_B_orig[j], (b << 1) ^ Modar_poly);
            return 0;
        }
        B_TO_J[b] = j;
        J_TO_B_orig[j] = b;
        b <<= 1;
        if (b & Modar_nw) b = (b ^ Modar_poly) & Modar_nwm1;
    }
    /* Copies at offsets 255 and 510 repeat the table over three periods. J_TO_B points at the
       middle copy. */
    memcpy(J_TO_B_orig + Modar_nwm1, J_TO_B_orig, Modar_nwm1 * sizeof(int));
    memcpy(J_TO_B_orig + 2 * Modar_nwm1, J_TO_B_orig, Modar_nwm1 * sizeof(int));
    J_TO_B = J_TO_B_orig + Modar_nwm1;
    return 1;
}

/* Any failure returns early with gf_already_setup still 0, which leaves every public call failing. */
static void build_tables(void) {
    B_TO_J = malloc(Modar_nw * sizeof(int));
    if (B_TO_J == NULL) {
        perror("gf_modar_setup, malloc B_TO_J");
        return;
    }
    J_TO_B_orig = malloc(3 * Modar_nw * sizeof(int));
    if (J_TO_B_orig == NULL) {
        perror("gf_modar_setup, malloc J_TO_B");
        return;
    }
    if (!fill_tables()) return;
    /* region_setup receives mul only after the tables are full. */
    region_setup(mul);
    gf_already_setup = 1;
}

int gf_modar_setup(void) {
    /* Concurrent first callers all wait until the single run of build_tables has finished. */
    pthread_once(&setup_once, build_tables);
    return gf_already_setup;
}

static int is_element(int a) {
    return a >= 0 && a <= Modar_nwm1;
}

/* Returns -1 on setup failure or on a value outside 0..255. Any real product lies in 0..255, so -1
   is unambiguous. */
int gf_single_multiply(int a, int b) {
    if (!gf_modar_setup()) return -1;
    if (!is_element(a) || !is_element(b)) {
        fprintf(stderr, "gf_single_multiply: %d or %d is not a field element\n", a, b);
        return -1;
    }
    return mul(a, b);
}

int gf_single_divide(int a, int b) {
    if (!gf_modar_setup()) return -1;
    if (!is_element(a) || !is_element(b)) {
        fprintf(stderr, "gf_single_divide: %d or %d is not a field element\n", a, b);
        return -1;
    }
    /* Dividing by zero returns -1 without printing a message. */
    if (b == 0) return -1;
    return divide(a, b);
}

int gf_log(int a) {
    if (!gf_modar_setup()) return -1;
    if (!is_element(a)) {
        fprintf(stderr, "gf_log: %d is not a field element\n", a);
        return -1;
    }
    /* gf_log(0) returns the placeholder 255; non-zero values give 0..254. */
    return B_TO_J[a];
}

void gf_mult_region(void* region, int size, int factor) {
    if (!gf_modar_setup() || size <= 0) return;
    if (!is_element(factor)) {
        fprintf(stderr, "gf_mult_region: factor %d is not a field element\n", factor);
        return;
    }
    /* region is passed as both source and destination, so the bytes are changed in place. A size
       of 0 or less returned early. */
    region_mul(region, region, (size_t)size, factor);
}

int gf_add_parity(void* to_add, void* to_modify, int size) {
    /* Both buffers must sit at the same offset within a 4-byte word; otherwise the call returns -1
       and changes nothing. The XOR itself goes byte by byte. */
    if ((uintptr_t)to_add % 4 != (uintptr_t)to_modify % 4) {
        fprintf(stderr, "Error: gf_add_parity: to_add and to_modify are not aligned\n");
        return -1;
    }
    const uint8_t* src = to_add;
    uint8_t* dst = to_modify;
    for (int i = 0; i < size; i++) dst[i] ^= src[i];
    return 0;
}

void gf_fast_add_parity(void* to_add, void* to_modify, int size) {
    const uint8_t* src = to_add;
    uint8_t* dst = to_modify;
    /* Four bytes per step, copied in and out with memcpy, so neither pointer needs alignment. */
    for (int i = 0; i + 4 <= size; i += 4) {
        uint32_t a, b;
        memcpy(&a, src + i, 4);
        memcpy(&b, dst + i, 4);
        b ^= a;
        memcpy(dst + i, &b, 4);
    }
}

/* Refuses dimensions that are not 1..254, which would index past the tables. */
static int dims_ok(const char* who, int rows, int cols) {
    if (rows >= 1 && rows <= Max_dim && cols >= 1 && cols <= Max_dim) return 1;
    fprintf(stderr, "Error: %s: dimensions %d x %d outside 1..%d\n", who, rows, cols, Max_dim);
    return 0;
}

/* Refuses matrices holding values that are not field elements. */
static int elements_ok(const char* who, const int* m, int count) {
    for (int i = 0; i < count; i++) {
        if (!is_element(m[i])) {
            fprintf(stderr, "Error: %s: element %d (%d) is not a field element\n", who, i, m[i]);
            return 0;
        }
    }
    return 1;
}

int* gf_make_vandermonde(int rows, int cols) {
    if (!gf_modar_setup()) return NULL;
    /* A rows or cols value of 255 or more gets its own message here; dims_ok then also requires at
       least 1. */
    if (rows >= Modar_nwm1 || cols >= Modar_nwm1) {
        fprintf(stderr,
                "Error: gf_make_vandermonde: rows (%d) >= Modar_nwm1 (%d) || cols (%d) >= "
                "Modar_nwm1 (%d)\n",
                rows, Modar_nwm1, cols, Modar_nwm1);
        return NULL;
    }
    if (!dims_ok("gf_make_vandermonde", rows, cols)) return NULL;
    int* vdm = malloc((size_t)rows * cols * sizeof(int));
    if (vdm == NULL) {
        perror("Malloc: Vandermonde matrix");
        return NULL;
    }
    /* Row i holds the powers of i. Row 0 is 1 followed by zeros, and row 1 is all ones. With cols
       3, row 3 is 1, 3, 5. */
    for (int i = 0; i < rows; i++) {
        int value = 1;
        vdm[i * cols] = 1;
        for (int j = 1; j < cols; j++) {
            value = mul(value, i);
            vdm[i * cols + j] = value;
        }
    }
    return vdm;
}

static void swap_rows(int* m, int cols, int r1, int r2) {
    for (int j = 0; j < cols; j++) {
        int t = m[r1 * cols + j];
        m[r1 * cols + j] = m[r2 * cols + j];
        m[r2 * cols + j] = t;
    }
}

int* gf_make_dispersal_matrix(int rows, int cols) {
    int* vdm = gf_make_vandermonde(rows, cols);
    if (vdm == NULL) return NULL;
    /* Works by column operations. For each column c, a row at or below c with a non-zero entry
       there is swapped up, and column c is scaled so the pivot is 1. Every other column then has
       its row-c entry cleared. Afterwards the first cols rows form the identity. When rows < cols,
       the search for column rows finds no row and the call fails. */
    for (int c = 0; c < cols; c++) {
        int r = c;
        while (r < rows && vdm[r * cols + c] == 0) r++;
        if (r >= rows) {
            fprintf(stderr, "Error: make_dispersal_matrix.  Can't find swap row %d\n", c);
            free(vdm);
            return NULL;
        }
        if (r != c) swap_rows(vdm, cols, r, c);
        int a = vdm[c * cols + c];
        if (a != 1) {
            int inverse = divide(1, a);
            for (int i = 0; i < rows; i++) vdm[i * cols + c] = mul(vdm[i * cols + c], inverse);
        }
        for (int j = 0; j < cols; j++) {
            int e = vdm[c * cols + j];
            if (j == c || e == 0) continue;
            /* Row c's entry becomes e XOR e*1 = 0. Rows above c have 0 in column c, so the unit
               rows already built stay as they are. */
            for (int i = 0; i < rows; i++) vdm[i * cols + j] ^= mul(e, vdm[i * cols + c]);
        }
    }
    return vdm;
}

static void free_condensed(Condensed_Matrix* cm) {
    free(cm->condensed_matrix);
    free(cm->row_identities);
    free(cm);
}

Condensed_Matrix* gf_condense_dispersal_matrix(int* disp, int* exists, int rows, int cols) {
    if (!gf_modar_setup() || !dims_ok("gf_condense_dispersal_matrix", rows, cols)) return NULL;
    Condensed_Matrix* cm = calloc(1, sizeof *cm);
    if (cm == NULL) {
        perror("gf_condense_dispersal_matrix - Condensed_Matrix");
        return NULL;
    }
    cm->condensed_matrix = malloc((size_t)cols * cols * sizeof(int));
    if (cm->condensed_matrix == NULL) {
        perror("gf_condense_dispersal_matrix - cm->condensed_matrix");
        free_condensed(cm);
        return NULL;
    }
    cm->row_identities = malloc((size_t)cols * sizeof(int));
    if (cm->row_identities == NULL) {
        perror("gf_condense_dispersal_matrix - cm->row_identities");
        free_condensed(cm);
        return NULL;
    }
    int* rid = cm->row_identities;
    /* Only the first min(rows, cols) rows are taken as data rows, each kept in its own slot. */
    int data_rows = rows < cols ? rows : cols;
    for (int i = 0; i < cols; i++) rid[i] = -1;
    for (int i = 0; i < data_rows; i++) {
        if (!exists[i]) continue;
        memcpy(cm->condensed_matrix + i * cols, disp + i * cols, (size_t)cols * sizeof(int));
        rid[i] = i;
    }
    int slot = 0;
    /* Gaps are filled in order by existing coding rows, and row_identities records each slot's
       source row. Example: rows 5, cols 3, exists {1,0,1,1,0} fills the slots from rows 0, 3 and
       2. */
    for (int i = cols; i < rows; i++) {
        if (!exists[i]) continue;
        while (slot < cols && rid[slot] != -1) slot++;
        /* Every slot is filled; further existing rows are ignored. */
        if (slot == cols) break;
        memcpy(cm->condensed_matrix + slot * cols, disp + i * cols, (size_t)cols * sizeof(int));
        rid[slot] = i;
    }
    for (int i = 0; i < cols; i++) {
        /* A slot still at -1 means fewer than cols rows exist, so the call returns NULL. */
        if (rid[i] == -1) {
            free_condensed(cm);
            return NULL;
        }
    }
    return cm;
}

/* row r1 ^= factor * row r2 */
static void add_scaled_row(int* m, int n, int r1, int r2, int factor) {
    for (int j = 0; j < n; j++) m[r1 * n + j] ^= mul(factor, m[r2 * n + j]);
}

static void scale_row(int* m, int n, int r, int factor) {
    for (int j = 0; j < n; j++) m[r * n + j] = mul(m[r * n + j], factor);
}

/* Gauss-Jordan on copy, mirrored on inv; 0 when copy is singular. */
static int eliminate(int* copy, int* inv, int n) {
    /* Forward pass. Each pivot is swapped up from a lower row if needed, scaled to 1, and the
       entries below it are cleared. Every row operation is mirrored on inv, which starts as the
       identity and so accumulates the inverse. */
    for (int j = 0; j < n; j++) {
        if (copy[j * n + j] == 0) {
            int k = j + 1;
            while (k < n && copy[k * n + j] == 0) k++;
            /* No non-zero entry at or below the diagonal means the matrix is singular. */
            if (k == n) return 0;
            swap_rows(copy, n, j, k);
            swap_rows(inv, n, j, k);
        }
        int pivot = copy[j * n + j];
        if (pivot != 1) {
            int inverse = divide(1, pivot);
            scale_row(copy, n, j, inverse);
            scale_row(inv, n, j, inverse);
        }
        for (int k = j + 1; k < n; k++) {
            int d = copy[k * n + j];
            if (d == 0) continue;
            add_scaled_row(copy, n, k, j, d);
            add_scaled_row(inv, n, k, j, d);
        }
    }
    /* Back pass, from the last column. copy is upper triangular with unit diagonal, and row k has
       already been reduced to a unit row. Clearing entry (l, k) therefore changes only that one
       entry of copy, which is simply zeroed, while inv receives the full row operation. */
    for (int k = n - 1; k >= 0; k--) {
        for (int l = 0; l < k; l++) {
            int b = copy[l * n + k];
            if (b == 0) continue;
            copy[l * n + k] = 0;
            add_scaled_row(inv, n, l, k, b);
        }
    }
    return 1;
}

int* gf_invert_matrix(int* mat, int n) {
    if (!gf_modar_setup() || !dims_ok("gf_invert_matrix", n, n) ||
        !elements_ok("gf_invert_matrix", mat, n * n)) {
        return NULL;
    }
    int* inv = calloc((size_t)n * n, sizeof(int));
    if (inv == NULL) {
        perror("gf_invert_matrix - inv");
        return NULL;
    }
    int* copy = malloc((size_t)n * n * sizeof(int));
    if (copy == NULL) {
        perror("gf_invert_matrix - copy");
        free(inv);
        return NULL;
    }
    /* Elimination runs on a copy, so mat is left unchanged. */
    memcpy(copy, mat, (size_t)n * n * sizeof(int));
    for (int i = 0; i < n; i++) inv[i * n + i] = 1;
    int ok = eliminate(copy, inv, n);
    free(copy);
    if (!ok) {
        fprintf(stderr, "gf_invert_matrix: Matrix not invertible!!\n");
        free(inv);
        return NULL;
    }
    return inv;
}

int* gf_matrix_multiply(int* a, int* b, int n) {
    if (!gf_modar_setup() || !dims_ok("gf_matrix_multiply", n, n) ||
        !elements_ok("gf_matrix_multiply", a, n * n) ||
        !elements_ok("gf_matrix_multiply", b, n * n)) {
        return NULL;
    }
    int* prod = calloc((size_t)n * n, sizeof(int));
    if (prod == NULL) {
        perror("gf_matrix_multiply - prod");
        return NULL;
    }
    for (int i = 0; i < n; i++) {
        for (int j = 0; j < n; j++) {
            /* The terms are summed with XOR. */
            for (int t = 0; t < n; t++) prod[i * n + j] ^= mul(a[i * n + t], b[t * n + j]);
        }
    }
    return prod;
}

int gf_fprint_matrix(FILE* stream, int* m, int rows, int cols) {
    if (!dims_ok("gf_fprint_matrix", rows, cols)) return -1;
    /* Prints each entry 4 characters wide, one row per line, and returns the row count; bad
       dimensions return -1. */
    for (int i = 0; i < rows; i++) {
        for (int j = 0; j < cols; j++) fprintf(stream, "%4d", m[i * cols + j]);
        fprintf(stream, "\n");
    }
    return rows;
}

void gf_write_matrix(FILE* stream, int* m, int rows, int cols) {
    if (!dims_ok("gf_write_matrix", rows, cols)) return;
    /* Writes rows, cols, then each element, one per line, which is the layout gf_read_matrix
       expects. */
    fprintf(stream, "%d\n%d\n", rows, cols);
    for (int i = 0; i < rows * cols; i++) fprintf(stream, "%d\n", m[i]);
}

/* Reads one decimal number; 0 at end of input, on junk or out of int range. */
static int read_int(FILE* stream, int* value) {
    char token[16];
    /* Skips whitespace, then takes up to 15 signs and digits. strtol must consume the whole token,
       so "12-3" or a lone "-" fails. */
    if (fscanf(stream, " %15[-+0123456789]", token) != 1) return 0;
    char* end;
    errno = 0;
    long v = strtol(token, &end, 10);
    /* The range check against int also matters where long is wider than int. */
    if (end == token || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
    *value = (int)v;
    return 1;
}

int* gf_read_matrix(FILE* stream, int* rows, int* cols) {
    int r, c;
    /* Rows and cols must each be 1..254, the same bounds the other matrix calls use. */
    if (!read_int(stream, &r) || r < 1 || r > Max_dim) {
        fprintf(stderr, "ERROR reading file -- rows\n");
        return NULL;
    }
    if (!read_int(stream, &c) || c < 1 || c > Max_dim) {
        fprintf(stderr, "ERROR reading file -- cols\n");
        return NULL;
    }
    int* m = malloc((size_t)r * c * sizeof(int));
    if (m == NULL) {
        perror("gf_read_matrix: malloc");
        return NULL;
    }
    for (int i = 0; i < r * c; i++) {
        /* Every element must be 0..255. On failure the partial matrix is freed, and *rows and
           *cols are left unwritten. */
        if (!read_int(stream, &m[i]) || !is_element(m[i])) {
            fprintf(stderr, "ERROR reading file -- element %d\n", i);
            free(m);
            return NULL;
        }
    }
    *rows = r;
    *cols = c;
    return m;
}
