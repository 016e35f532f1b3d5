/*
 * vaskel: Cauchy Reed-Solomon erasure coding in bitmatrix form.
 *
 * k data devices (equal byte buffers) give m coding devices; any k of the
 * k + m rebuild the others. Every coding bit is an XOR of data bits, chosen by
 * a bitmatrix. Two ways in:
 *
 *   The plain API (first below): status-returning calls on one buffer per
 *   device, of any 64-bit size. They run the CPU engine (XOR programs made
 *   once per geometry and erasure pattern, on the widest vector unit the
 *   machine has, over every core), or a GPU engine when the library runs on
 *   a CUDA GPU and the call fits it. Start here.
 *
 *   The GPU staging API (last below): the vaskel_cuda_* engine calls, a
 *   process-wide GPU context, and the host helpers that stage data for them.
 *   32-bit sizes, chunk-major staging buffers, and a refusal ends the process.
 *   They run on CUDA device 0 when the library was built with CUDA and a
 *   device answers, and otherwise on the library's own CPU device, which runs
 *   the same kernels; the choice is made once per process.
 *
 * Terms used throughout:
 *   device      one of the k + m equal byte buffers of a coded object
 *               (Jerasure's word). What runs the GPU engines is "the GPU", or
 *               "the CPU device" where the library's stand-in runs them.
 *   k, m        data and coding devices. Device ids: data 0..k-1, coding
 *               k..k+m-1.
 *   w           word size in bits, 1 to 32; k + m may be at most 2^w.
 *   packetsize  bytes of a packet, a positive multiple of 8.
 *   stripe      w packets: w * packetsize bytes of one device. Packet x of a
 *               stripe belongs to bit-row x.
 *   size        bytes of every device: a whole number of stripes.
 *   bitmatrix   m*w rows by k*w columns of int, row-major: entry (i*w + x,
 *               j*w + y) set (any non-zero value) makes packet y of data
 *               device j part of the XOR that gives packet x of coding device
 *               i, in every stripe. vaskel_cauchy_bitmatrix makes the tools'.
 *   erasure list  an int array of device ids ended by -1: any order, an id
 *               given twice counts once, an empty list (just -1) asks for
 *               nothing.
 *
 * Threads: every call may be made from any thread. The calls that use the
 * process-wide GPU context (vaskel_cuda_init, vaskel_cuda_cleanup,
 * vaskel_cuda_set_device, vaskel_cuda_device_reset, the six vaskel_cuda_*
 * engine calls, and vaskel_encode and vaskel_decode when they run on a GPU)
 * run one at a time, each waiting for the one before it, so a cleanup or a
 * second init waits for the calls in flight. All other calls (the CPU
 * engine's, plans, host buffers, decoding helpers, printers) may run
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

/* The version of this header; vaskel_version() gives the library's, which a
 * program can compare with these when it starts. The build reads them from
 * here. */
#define VASKEL_VERSION_MAJOR 0
#define VASKEL_VERSION_MINOR 1
#define VASKEL_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* "MAJOR.MINOR.PATCH" of the library that is loaded. */
VASKEL_API const char *vaskel_version(void);

/* ======================================================================== */
/*                               Plain API                                  */
/* ======================================================================== */

/* Every call of this part returns VASKEL_OK (0) or one of the negative
 * statuses below, writes nothing when it refuses, never ends the process for
 * its parameters, and prints nothing unless the environment sets
 * VASKEL_VERBOSE (to anything but empty or "0"), or a plan's verbose option
 * (vaskel_plan_options) says so for its calls: then each refusal is one
 * line on standard error, "vaskel: <call>: <why>", naming the parameter out
 * of range and its value ("vaskel: vaskel_encode: packetsize (12) must be a
 * positive multiple of 8"). On a GPU, a failure of the CUDA runtime under
 * vaskel_encode or vaskel_decode still ends the process, as it does under the
 * GPU staging API.
 *
 * The checks come in this order, so the first fault found is the one told:
 * the geometry (VASKEL_ERR_PARAMETER), the pointers (VASKEL_ERR_NULL), the
 * erasure list (VASKEL_ERR_ERASURES, VASKEL_ERR_SINGULAR), then the buffers
 * and size (VASKEL_ERR_NULL, VASKEL_ERR_SIZE). */

#define VASKEL_OK 0
/* k or m below 1, k + m above INT32_MAX, w outside 1..32, packetsize not a
 * positive multiple of 8, a bitmatrix (or, to decode, the survivors' k*w by
 * k*w matrix) of 2^31 bytes or more, or a negative thread count. */
#define VASKEL_ERR_PARAMETER (-1)
#define VASKEL_ERR_NULL (-2)      /* a NULL pointer where an array or a buffer is needed */
#define VASKEL_ERR_SIZE (-3)      /* size negative or not a whole number of stripes */
#define VASKEL_ERR_ERASURES (-4)  /* an erasure id outside 0..k+m-1, or more than m devices lost */
#define VASKEL_ERR_SINGULAR (-5)  /* the surviving devices do not determine the lost ones */
#define VASKEL_ERR_MEMORY (-6)    /* host memory ran short */
#define VASKEL_ERR_FIELD (-7)     /* k + m above the 2^w points of GF(2^w) */
#define VASKEL_ERR_DEVICE (-8)    /* the GPU runtime failed */

/* The text of a status above ("unknown status" for any other number). */
VASKEL_API const char *vaskel_strerror(int status);

/* ---- The coding matrix --------------------------------------------------- */

/* Fills bitmatrix (m*w*k*w ints, every one overwritten) with the tools'
 * Cauchy bitmatrix: element (i, j) of the m by k coding matrix is
 * 1 / (i XOR (m + j)) in GF(2^w), in Jerasure's binary form, so any k of the
 * k + m devices rebuild the others.
 *   k, m  1 or more; m*w*k*w at most INT32_MAX (VASKEL_ERR_PARAMETER)
 *   w     1 to 32 (VASKEL_ERR_PARAMETER), with k + m <= 2^w (VASKEL_ERR_FIELD) */
VASKEL_API int vaskel_cauchy_bitmatrix(int k, int m, int w, int *bitmatrix);

/* ---- Encoding and decoding ------------------------------------------------ */

/* Computes the m coding devices from the k data devices. The bytes are those
 * of jerasure_bitmatrix_encode for the same bitmatrix, except that a row
 * without a set bit gives a packet of zeros.
 *   k, m, w, packetsize  as under Terms above (VASKEL_ERR_PARAMETER)
 *   bitmatrix    m*w by k*w ints; read during the call, not kept
 *   data_ptrs    k pointers to size bytes each; read only
 *   coding_ptrs  m pointers to size bytes each; all size bytes of every one
 *                are overwritten
 *   size         bytes of every device, 0 or more, a whole number of stripes,
 *                any int64_t (VASKEL_ERR_SIZE); 0 writes nothing
 * Buffers may have any alignment (64 bytes, as vaskel_alloc gives, is the
 * fastest) and must not overlap one another. Runs on the CPU engine, or on a
 * GPU with the gm engine where the library runs on one and the call fits it
 * (staging done inside, in calls of 32-bit sizes); the bytes are the same. */
VASKEL_API int vaskel_encode(int k, int m, int w, const int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                             int64_t size, int packetsize);

/* Rebuilds in place the devices an erasure list names from the others.
 *   erasures     an erasure list (see Terms): at most m distinct ids, each in
 *                0..k+m-1 (VASKEL_ERR_ERASURES); an empty list writes nothing
 *   data_ptrs, coding_ptrs  all k and all m buffers of size bytes, lost ones
 *                included (VASKEL_ERR_NULL); what a lost buffer holds on entry
 *                is never read, and the size bytes of every lost buffer are
 *                overwritten; the survivors are read only
 * VASKEL_ERR_SINGULAR when the survivors do not determine the lost devices,
 * which a Cauchy bitmatrix never gives for m or fewer lost. The rest as
 * vaskel_encode; the bytes are those of jerasure_bitmatrix_decode. */
VASKEL_API int vaskel_decode(int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                             char **coding_ptrs, int64_t size, int packetsize);

/* As vaskel_encode and vaskel_decode, always on the CPU engine. Plans of
 * the geometries and erasure patterns met are kept (within the budget of
 * vaskel_set_plan_cache_bytes), so that repeated calls with the same ones pay
 * for planning once. */
VASKEL_API int vaskel_cpu_encode(int k, int m, int w, const int *bitmatrix, char **data_ptrs, char **coding_ptrs,
                                 int64_t size, int packetsize);
VASKEL_API int vaskel_cpu_decode(int k, int m, int w, const int *bitmatrix, const int *erasures, char **data_ptrs,
                                 char **coding_ptrs, int64_t size, int packetsize);

/* ---- Plans ------------------------------------------------------------------ */

/* A CPU engine plan: a geometry (and, to decode, an erasure pattern) made
 * into an XOR program once, then run on any number of buffers, by any number
 * of threads at once; a plan never changes. */
typedef struct vaskel_plan vaskel_plan;

/* Makes a plan that encodes, or one that rebuilds the devices of `erasures`.
 * Parameters and statuses as vaskel_encode and vaskel_decode; the bitmatrix
 * and the erasure list are read during the call, not kept. *plan is set only
 * on success; release it with vaskel_plan_free. */
VASKEL_API int vaskel_plan_encode(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix, int packetsize);
VASKEL_API int vaskel_plan_decode(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix,
                                  const int *erasures, int packetsize);

/* What a plan does that the environment decides for the whole process
 * otherwise, set per plan. Each field is VASKEL_PLAN_DEFAULT (-1: as the
 * environment says), 0 or 1. vaskel_plan_options_init fills every field
 * with VASKEL_PLAN_DEFAULT; set the ones you want after it.
 *   generated_code  1: the plan's runs use its generated machine code where
 *                   the machine runs it (x86-64 with AVX2), whatever
 *                   VASKEL_JIT says; 0: they never do (the interpreter's
 *                   bytes are the same); default: as VASKEL_JIT says
 *   verbose         1: the plan's refusals, and those of the call that makes
 *                   it, are told on standard error as under VASKEL_VERBOSE;
 *                   0: never told, whatever VASKEL_VERBOSE says; default: as
 *                   VASKEL_VERBOSE says */
#define VASKEL_PLAN_DEFAULT (-1)
typedef struct vaskel_plan_options {
    int generated_code;
    int verbose;
} vaskel_plan_options;

/* Accepts NULL (and does nothing). */
VASKEL_API void vaskel_plan_options_init(vaskel_plan_options *options);

/* As vaskel_plan_encode and vaskel_plan_decode, with the plan's options
 * (NULL: every one the default). A field outside -1..1 is refused
 * (VASKEL_ERR_PARAMETER), after the geometry's checks. The options are read
 * during the call, not kept. */
VASKEL_API int vaskel_plan_encode_with(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix, int packetsize,
                                       const vaskel_plan_options *options);
VASKEL_API int vaskel_plan_decode_with(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix,
                                       const int *erasures, int packetsize, const vaskel_plan_options *options);

/* Encodes, or rebuilds the plan's lost devices, on buffers of size bytes:
 * data_ptrs, coding_ptrs and size as vaskel_encode (or vaskel_decode). */
VASKEL_API int vaskel_plan_run(const vaskel_plan *plan, char **data_ptrs, char **coding_ptrs, int64_t size);

/* As vaskel_plan_run, on at most threads threads, the calling one included,
 * whatever vaskel_set_threads says: 1 codes on the calling thread alone and
 * starts no thread of the library's (for hosts with threads of their own, such
 * as a storage daemon's); 0 follows vaskel_set_threads; negative is refused
 * (VASKEL_ERR_PARAMETER). */
VASKEL_API int vaskel_plan_run_threads(const vaskel_plan *plan, char **data_ptrs, char **coding_ptrs, int64_t size,
                                       int threads);

/* What a plan runs, as a few lines of text ("name: value"), for people:
 * its kind (encode, decode of which lost devices, update of which data
 * device), geometry, XOR program (XORs, loads and stores a stripe,
 * temporaries) and the interpreter's window; then its generated machine
 * code (AVX2 or AVX-512VL, its size in bytes and each form's: in_place,
 * streamed for outputs stored around the caches, crowded for devices at one
 * offset of their pages) or, where none runs it, why. With buffers
 * (data_ptrs or coding_ptrs not NULL; checked as vaskel_plan_run checks
 * them, an update plan's not read), also the form a run on them takes now.
 * Changes nothing: a decode plan's code is made once the plan has coded
 * enough to repay it. The text is NUL-terminated in text[0, capacity);
 * VASKEL_ERR_SIZE when it did not fit whole (as much as fits is there);
 * 1024 bytes hold it unless many devices are lost. Lines may be added. */
VASKEL_API int vaskel_plan_describe(const vaskel_plan *plan, char **data_ptrs, char **coding_ptrs, int64_t size,
                                    char *text, int64_t capacity);

/* Writes each form of the plan's generated code into the directory as raw
 * machine code, "<kind>-k<k>-m<m>-w<w>-p<packetsize>[-lost-<ids>]-<hash of
 * the rows it computes>.<form>.bin" (an update plan's is named as an encode
 * of 1 + m sources: the delta and the coding devices), which
 * `objdump -D -b binary -m i386:x86-64` reads. VASKEL_ERR_PARAMETER when the
 * plan has no code now (nothing written; vaskel_plan_describe says why) or
 * a file cannot be written (told under VASKEL_VERBOSE). With VASKEL_DUMP=DIR
 * in the environment, every plan's code is written into DIR as it is made. */
VASKEL_API int vaskel_plan_dump_code(const vaskel_plan *plan, const char *directory);

/* ---- Parity updates ------------------------------------------------------- */

/* A write to one data device changes every coding device by the coding of
 * the write's delta alone (its old bytes XOR its new ones), so a small write
 * reads and writes the coding bytes it touches and none of the other data
 * devices. The coding devices then hold the bytes a re-encode of the new
 * data would give.
 *
 * vaskel_plan_update makes an update plan for data device `device` (0..k-1;
 * VASKEL_ERR_PARAMETER otherwise, after the geometry), with the bitmatrix of
 * the encode; the rest as vaskel_plan_encode. Such a plan runs only under
 * vaskel_plan_run_update (vaskel_plan_run refuses it, and it refuses other
 * plans, with VASKEL_ERR_PARAMETER).
 *
 * vaskel_plan_run_update applies the delta of bytes [offset, offset +
 * length) of the plan's data device:
 *   delta        length bytes, read only: byte b is the XOR of the old and
 *                new byte offset + b of the data device (NULL only when
 *                length is 0)
 *   coding_ptrs  the m coding devices, size bytes each, read and written in
 *                the stripes the range touches, in place
 *   size         bytes of every device, a whole number of stripes
 *   offset, length  any byte range inside the device: 0 <= offset, 0 <=
 *                length, offset + length <= size (VASKEL_ERR_SIZE); length
 *                0 writes nothing. A range need not start or end at a packet
 *                or stripe.
 *   threads      as vaskel_plan_run_threads
 * The delta must not overlap a coding buffer. Two updates of one stripe must
 * not run at once (each reads and writes the same coding packets); updates
 * of different data devices commute.
 *
 * vaskel_update does both at once, with a plan from the cache of recent
 * plans, on the threads vaskel_set_threads says. */
VASKEL_API int vaskel_plan_update(vaskel_plan **plan, int k, int m, int w, const int *bitmatrix, int device,
                                  int packetsize);
VASKEL_API int vaskel_plan_run_update(const vaskel_plan *plan, const char *delta, char **coding_ptrs, int64_t size,
                                      int64_t offset, int64_t length, int threads);
VASKEL_API int vaskel_update(int k, int m, int w, const int *bitmatrix, int device, const char *delta,
                             char **coding_ptrs, int64_t size, int64_t offset, int64_t length, int packetsize);

/* Accepts NULL. A plan may be freed while other plans of the same geometry
 * run. */
VASKEL_API void vaskel_plan_free(vaskel_plan *plan);

/* ---- Threads, memory, device ---------------------------------------------- */

/* Threads a CPU engine call may use, the calling one included: 0 (the
 * default) for every core the process may run on, negative refused
 * (VASKEL_ERR_PARAMETER). Process-wide; vaskel_plan_run_threads sets it per
 * call. */
VASKEL_API int vaskel_set_threads(int threads);

/* The bytes the process's plan cache may hold: the plans vaskel_cpu_encode,
 * vaskel_cpu_decode, vaskel_encode, vaskel_decode, vaskel_plan_encode and
 * vaskel_plan_decode find again for a geometry and erasure pattern they met
 * before (with their keys and generated code), the least recently used
 * leaving first; the plan of the latest call stays even beyond it. 32 MiB by
 * default: every pattern of 1 to 4 lost devices of k 10 m 4 w 8 (about
 * 10 MiB, 28 MiB with every pattern's generated code). Negative is refused
 * (VASKEL_ERR_PARAMETER). Plans in use are never freed under their users. */
VASKEL_API int vaskel_set_plan_cache_bytes(int64_t bytes);

/* size bytes of heap memory for a device buffer, aligned to 64 bytes (from
 * 2 MiB up to 2 MiB, and asked for on huge pages where the kernel offers
 * them), any int64_t size (unlike mallocHost): *ptr is set on success, to
 * NULL for size 0. VASKEL_ERR_NULL for a NULL ptr, VASKEL_ERR_SIZE for a negative size,
 * VASKEL_ERR_MEMORY when the memory is not there. Contents are not set.
 * Release with vaskel_free, which accepts NULL. */
VASKEL_API int vaskel_alloc(void **ptr, int64_t size);
VASKEL_API void vaskel_free(void *ptr);

/* "CPU device", or the name of the GPU the calls run on. */
VASKEL_API const char *vaskel_device_name(void);

/* ======================================================================== */
/*                  Decoding helpers and diagnostic printers                */
/* ======================================================================== */

/* Host functions over plain int arrays, in Jerasure's manner: they return
 * NULL or -1 on failure and print nothing. The plain API does all of this
 * inside; they are for callers who build their own decoders. */

/* k+m erased flags (malloc'd; free them): flag i is 1 when the erasure list
 * names device i. NULL when an id lies outside 0..k+m-1, fewer than k devices
 * survive, or memory is short. */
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

/* On standard output, for a person to read: a rows x cols matrix in blocks of
 * w by w, and the first stripe of every device as 32-bit words (every device
 * at least w * packetsize bytes). */
VASKEL_API void vaskel_print_bitmatrix(int *matrix, int rows, int cols, int w);
VASKEL_API void print_data_and_coding(int k, int m, int w, int packetsize, char **data_ptrs,
                                      char **coding_ptrs);

/* ======================================================================== */
/*                             GPU staging API                              */
/* ======================================================================== */

/* The engines stream devices through the GPU in chunks of w * packetsize *
 * 4096 bytes over four streams, with the memory of a process-wide context.
 * Their parameters are ints: size at most INT32_MAX, and every byte count
 * they form (the chunk, k or m chunks, the staging buffers, the bitmatrix)
 * below 2^31. Calls that cannot return an error (the encoders, the context
 * calls) print one line on standard error and end the process with status 1
 * when they are given parameters they cannot serve or when the runtime fails
 * under them; a NULL pointer where an array or a matrix is required is such a
 * parameter; the decoders and helpers refuse it with their failure value
 * instead. The names without the vaskel_ prefix are the staging helpers'
 * names of old, kept for their callers. */

/* ---- GPU context ------------------------------------------------------ */

/* Makes the process-wide context: four streams, and per stream slot one buffer
 * for a chunk of each of the k data devices and one for a chunk of each of the
 * m coding devices. The bitmatrix is accepted and not used. May be called
 * again after vaskel_cuda_cleanup, with other parameters; a second call
 * without cleanup replaces the context. Every engine call between init and
 * cleanup needs a context made for its k, m, w and packetsize. */
VASKEL_API void vaskel_cuda_init(int k, int m, int w, int packetsize, int *bitmatrix);
VASKEL_API void vaskel_cuda_cleanup(void);

/* Selects the GPU the context will be made on (CUDA device numbering; the CPU
 * device accepts 0) and resets it at the end of a run. Both follow the device
 * choice described at the top. Return 0 on success. */
VASKEL_API int vaskel_cuda_set_device(int device);
VASKEL_API int vaskel_cuda_device_reset(void);

/* 1 when the calls run on a CUDA GPU, 0 when they run on the CPU device. */
VASKEL_API int vaskel_cuda_uses_gpu(void);

/* ---- Host buffers for staging ------------------------------------------ */

/* kind 0: page-locked memory (write-combined when wc is true), which the
 * engines' asynchronous copies need to overlap kernels; any other kind:
 * ordinary heap memory. Below 4 GiB (an unsigned int size; vaskel_alloc has
 * no such bound). Release with the kind it was allocated with. Return 0 on
 * success, the runtime's status (or -1 for the heap) otherwise. */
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

/* Three engines compute the same bytes: gm (bitmatrix through a texture, data
 * from global memory; the fewest limits), sm (bitmatrix as byte masks in
 * constant memory, data staged in shared memory) and sssm (each row as a list
 * of its set bits in constant memory). */

/* Encoders: data_ptrs[0] and coding_ptrs[0] are chunk-major staging buffers
 * (chunk c of data device j at (c*k + j) * chunk, of coding device i at
 * (c*m + i) * chunk; a short last chunk still takes a whole chunk's place).
 * Only element 0 of each array is read. */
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

#ifdef __cplusplus
}
#endif

#endif /* VASKEL_H */
