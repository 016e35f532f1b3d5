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
 * parameters they cannot serve or when the runtime fails under them.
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

/* value itself when it is a multiple of multiple, else the next multiple
 * above value / multiple (quotient truncated toward zero). */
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
 * system) or host memory runs short; nothing is written then.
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

/* ---- Diagnostic printers (standard output) ------------------------------ */

VASKEL_API void vaskel_print_bitmatrix(int *matrix, int rows, int cols, int w);
VASKEL_API void print_data_and_coding(int k, int m, int w, int packetsize, char **data_ptrs,
                                      char **coding_ptrs);

#ifdef __cplusplus
}
#endif

#endif /* VASKEL_H */
