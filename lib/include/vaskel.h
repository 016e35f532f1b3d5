/*
 * vaskel: Cauchy Reed-Solomon erasure coding in bitmatrix form on the GPU.
 *
 * Every coding bit is an XOR of data bits. The engines stream devices through
 * the GPU in chunks of w * packetsize * 4096 bytes over four streams. They run
 * on CUDA device 0 when the library was built with CUDA and a device answers,
 * and on the library's own CPU device otherwise; the choice is made once per
 * process and is the same for every call below.
 *
 * Coding parameters: k data devices, m coding devices, word size w (bits),
 * packetsize (bytes, a multiple of 8), size (bytes per device, a multiple of
 * w * packetsize). A bitmatrix is m*w rows by k*w columns of int 0/1,
 * row-major. An erasure list is an int array of device ids (data 0..k-1,
 * coding k..k+m-1) ended by -1.
 *
 * Calls that cannot return an error (the encoders, the context calls) print one
 * line on standard error and end the process with status 1 when they are given
 * parameters they cannot serve or when the runtime fails under them. A NULL
 * pointer where an array or a matrix is required is such a parameter; the
 * decoders and helpers refuse it with their failure value instead.
 *
 * Threads: every call may be made from any thread. The calls that use the
 * process-wide GPU context (vaskel_cuda_init, vaskel_cuda_cleanup,
 * vaskel_cuda_set_device, vaskel_cuda_device_reset, the six vaskel_cuda_*
 * engine calls, and vaskel_encode and vaskel_decode when they run on a GPU)
 * run one at a time, each waiting for the one before it, so a cleanup or a
 * second init waits for the calls in flight. An engine call that comes after
 * a cleanup finds no context and is refused as ever. All other calls (the CPU
 * engine's, host buffers, decoding preparation, printers) may run
 * concurrently with anything, on buffers the caller does not share.
 */
#ifndef VASKEL_H
#define VASKEL_H

#include <stdbool.h>
#include <stdint.h>

#if defined(_WIN32)
#define VASKEL_API
#else
#define VASKEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- GPU context ------------------------------------------------------ */

/* Makes the process-wide context: four streams, and per stream slot one buffer
 * for a chunk of each of the k data devices and one for a chunk of each of the
 * m coding devices. The bitmatrix is accepted and not used. May be called
 * again after vaskel_cuda_cleanup, with other parameters; a second call
 * without cleanup replaces the context. */
VASKEL_API void vaskel_cuda_init(int k, int m, int w, int packetsize, int *bitmatrix);
VASKEL_API void vaskel_cuda_cleanup(void);

/* Selects the GPU the context will be made on (CUDA device numbering; the CPU
 * device accepts 0) and resets it at the end of a run. Both follow the device
 * choice described above. Return 0 on success. */
VASKEL_API int vaskel_cuda_set_device(int device);
VASKEL_API int vaskel_cuda_device_reset(void);

/* 1 when the calls run on a CUDA GPU, 0 when they run on the CPU device. */
VASKEL_API int vaskel_cuda_uses_gpu(void);

/* ---- Host buffers ------------------------------------------------------ */

/* kind 0: page-locked memory (write-combined when wc is true); any other kind:
 * ordinary heap memory. Release with the kind it was allocated with. Return 0
 * on success, the runtime's status (or -1 for the heap) otherwise. */
VASKEL_API int mallocHost(void **ptr, unsigned int size, int kind, bool wc);
VASKEL_API int freeHost(void *ptr, int kind);

/* value itself when it is a multiple of multiple (or multiple is not
 * positive), else the next multiple above value / multiple (quotient truncated
 * toward zero); INT64_MAX when that multiple does not fit in 64 bits. */
VASKEL_API int64_t roundUpToNearestValue(int64_t value, int multiple);

/* Pads size input bytes with zeros to k devices of whole stripes (w *
 * packetsize bytes) in one page-locked block. *data_ptrs receives a malloc'd
 * array of k device pointers into that block (entry 0 is the block: release it
 * with freeHost(entry0, 0), then free the array); *size_per_split receives the
 * bytes per device. */
VASKEL_API void paddingZeroAndSplitData(const char *data, int64_t size, int k, int w, int packetsize,
                                        char ***data_ptrs, int64_t *size_per_split);

/* ---- Engines ------------------------------------------------------------ */

/* Encoders: data_ptrs[0] and coding_ptrs[0] are chunk-major staging buffers
 * (chunk c of data device j at (c*k + j) * chunk, of coding device i at
 * (c*m + i) * chunk). Only element 0 of each array is read. */
VASKEL_API void vaskel_cuda_gm_bitmatrix_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs,
                                                char **coding_ptrs, int size, int packetsize);
VASKEL_API void vaskel_cuda_sm_bitmatrix_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs,
                                                char **coding_ptrs, int size, int packetsize);
VASKEL_API void vaskel_cuda_sssm_bitmatrix_encode(int k, int m, int w, int *bitmatrix, char **data_ptrs,
                                                  char **coding_ptrs, int size, int packetsize);

/* Decoders: one buffer of size bytes per device. Erased devices are rebuilt in
 * place from the survivors. Return 0 on success, -1 when the erasures cannot be
 * decoded (an id outside 0..k+m-1, more than m devices lost, a singular
 * system), an array or one of the k + m device buffers is NULL, or host
 * memory runs short; nothing is written then.
 * row_k_ones is accepted and not read. */
VASKEL_API int vaskel_cuda_gm_bitmatrix_decode(int k, int m, int w, int *bitmatrix, int row_k_ones,
                                               int *erasures, char **data_ptrs, char **coding_ptrs,
                                               int size, int packetsize);
VASKEL_API int vaskel_cuda_sm_bitmatrix_decode(int k, int m, int w, int *bitmatrix, int row_k_ones,
                                               int *erasures, char **data_ptrs, char **coding_ptrs,
                                               int size, int packetsize);
VASKEL_API int vaskel_cuda_sssm_bitmatrix_decode(int k, int m, int w, int *bitmatrix, int row_k_ones,
                                                 int *erasures, char **data_ptrs, char **coding_ptrs,
                                                 int size, int packetsize);

/* ---- Decoding preparation (host) ---------------------------------------- */

/* k+m erased flags (malloc'd; free them), or NULL when an id lies outside
 * 0..k+m-1, fewer than k devices survive, or memory is short. */
VASKEL_API int *vaskel_erasures_to_erased(int k, int m, int *erasures);

/* Inverts the rows x rows GF(2) matrix mat into inv: 0, or -1 when it is
 * singular. mat is overwritten. */
VASKEL_API int vaskel_invert_bitmatrix(int *mat, int *inv, int rows);

/* Fills src_ids with the first k surviving ids and decoding_bitmatrix (k*w by
 * k*w) with the matrix that rebuilds the data devices from them: 0, or -1 when
 * fewer than k of the k+m flags are survivors, the survivors cannot be
 * inverted or memory is short. */
VASKEL_API int vaskel_make_decoding_bitmatrix(int k, int m, int w, int *bitmatrix, int *erased,
                                              int *decoding_bitmatrix, int *src_ids);

/* ---- Plain coding calls -------------------------------------------------- */

/* One buffer of size bytes per device (size a whole number of stripes of
 * w * packetsize bytes; any int64_t size). The bytes are those of
 * jerasure_bitmatrix_encode and jerasure_bitmatrix_decode for the same
 * bitmatrix (any non-zero entry a set bit), except that a row of the
 * bitmatrix without a set bit gives a packet of zeros.
 *
 * Every call below returns 0 or one of the negative statuses, writes nothing
 * when it refuses, and prints nothing on standard error unless the
 * environment sets VASKEL_VERBOSE. None ends the process for its parameters;
 * on a GPU, a failure of the CUDA runtime under vaskel_encode or
 * vaskel_decode still ends it, as it does under the engine calls. */

#define VASKEL_OK 0
#define VASKEL_ERR_PARAMETER (-1) /* k, m, w, packetsize or a thread count out of range */
#define VASKEL_ERR_NULL (-2)      /* a NULL pointer where an array or a buffer is needed */
#define VASKEL_ERR_SIZE (-3)      /* size negative or not a whole number of stripes */
#define VASKEL_ERR_ERASURES (-4)  /* an erasure id outside 0..k+m-1, or more than m devices lost */
#define VASKEL_ERR_SINGULAR (-5)  /* the surviving devices do not determine the lost ones */
#define VASKEL_ERR_MEMORY (-6)    /* host memory ran short */
#define VASKEL_ERR_FIELD (-7)     /* k + m above the 2^w points of GF(2^w) */
#define VASKEL_ERR_DEVICE (-8)    /* the GPU runtime failed */

typedef struct vaskel_plan vaskel_plan;

/* The text of a status above ("unknown status" for any other number). */
VASKEL_API const char *vaskel_strerror(int status);

/* The tools' Cauchy bitmatrix: element (i, j) of the m by k coding matrix is
 * 1 / (i XOR (m + j)) in GF(2^w), in Jerasure's binary form (m*w by k*w
 * entries 0/1). Needs 1 <= w <= 32, k + m <= 2^w. */
VASKEL_API int vaskel_cauchy_bitmatrix(int k, int m, int w, int *bitmatrix);

/* Computes the m coding devices from the k data devices: on the CPU device
 * with the CPU engine, on a GPU with a GPU engine (staging done inside). */
VASKEL_API int vaskel_encode(int k, int m, int w, const int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                             int64_t size, int packetsize);

/* Rebuilds the devices the erasure list names in place from the others;
 * every one of the k + m buffers must be given. */
VASKEL_API int vaskel_decode(int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                             char **coding_ptrs, int64_t size, int packetsize);

/* As vaskel_encode and vaskel_decode, always on the CPU engine. Plans of
 * recent geometries and erasure patterns are kept, so that repeated calls
 * with the same ones pay for planning once. */
VASKEL_API int vaskel_cpu_encode(int k, int m, int w, const int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                                 int64_t size, int packetsize);
VASKEL_API int vaskel_cpu_decode(int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                                 char **coding_ptrs, int64_t size, int packetsize);

/* CPU engine plans: made once, run on any number of buffers, by any number of
 * threads at once; the bitmatrix and erasure list are read while the plan is
 * made and not kept. *plan is set only on success. */
VASKEL_API int vaskel_plan_encode(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix, int packetsize);
VASKEL_API int vaskel_plan_decode(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix,
                                  const int *erasures, int packetsize);
/* Encodes, or rebuilds the plan's lost devices, on buffers of size bytes. */
VASKEL_API int vaskel_plan_run(const vaskel_plan *plan, char **data_ptrs, char **coding_ptrs, int64_t size);
/* As vaskel_plan_run, on at most threads threads, the calling one included,
 * whatever vaskel_set_threads says: 1 codes on the calling thread alone and
 * starts no thread of the library's (for hosts with threads of their own, such
 * as a storage daemon's); 0 follows vaskel_set_threads; negative is refused. */
VASKEL_API int vaskel_plan_run_threads(const vaskel_plan *plan, char **data_ptrs, char **coding_ptrs, int64_t size,
                                       int threads);
/* Accepts NULL. */
VASKEL_API void vaskel_plan_free(vaskel_plan *plan);

/* Threads a CPU engine call may use: 0 (the default) for every core the
 * process may run on. Process-wide; vaskel_plan_run_threads sets it per call. */
VASKEL_API int vaskel_set_threads(int threads);

/* "CPU device", or the name of the GPU the calls run on. */
VASKEL_API const char *vaskel_device_name(void);

/* ---- Diagnostic printers (standard output) ------------------------------ */

VASKEL_API void vaskel_print_bitmatrix(int *matrix, int rows, int cols, int w);
VASKEL_API void print_data_and_coding(int k, int m, int w, int packetsize, char **data_ptrs,
                                      char **coding_ptrs);

#ifdef __cplusplus
}
#endif

#endif /* VASKEL_H */
