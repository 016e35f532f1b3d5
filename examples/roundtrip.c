/* vaskel's plain API from start to end: make the Cauchy bitmatrix, encode k
 * data devices into m coding devices, lose two devices, rebuild them and
 * compare them with the originals.
 *
 * Against an installed vaskel:
 *     cc roundtrip.c $(pkg-config --cflags --libs vaskel) -o roundtrip
 *
 * Every call returns VASKEL_OK (0) or a negative status that vaskel_strerror
 * names; a refused call writes nothing and never ends the program. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vaskel.h>

/* Stops the example with the library's reason when a call refuses. */
static void check(int status, const char *call)
{
    if (status != VASKEL_OK) {
        fprintf(stderr, "%s: %s\n", call, vaskel_strerror(status));
        exit(1);
    }
}

enum {
    k = 4,           /* data devices */
    m = 2,           /* coding devices: any m of the k + m may be lost */
    w = 8,           /* word size: GF(2^8) holds up to 256 devices */
    packetsize = 256 /* bytes, a multiple of 8 */
};

int main(void)
{
    /* The library loaded may be newer than this header; a program can say so. */
    printf("vaskel %s (header %d.%d.%d)\n", vaskel_version(), VASKEL_VERSION_MAJOR, VASKEL_VERSION_MINOR,
           VASKEL_VERSION_PATCH);

    /* A device is a whole number of stripes of w * packetsize bytes. */
    const int64_t size = 64 * w * packetsize; /* 128 KiB */

    /* The coding matrix in binary form: m*w rows of k*w entries 0/1. */
    static int bitmatrix[m * w * k * w];
    check(vaskel_cauchy_bitmatrix(k, m, w, bitmatrix), "vaskel_cauchy_bitmatrix");

    /* One buffer per device (any alignment does; vaskel_alloc's 64 bytes
     * are the fastest); the data devices hold the bytes to protect, and a copy
     * of every device is kept to compare with at the end. */
    char *data[k], *coding[m], *copy[k + m];
    for (int i = 0; i < k + m; ++i) {
        void *device = NULL;
        check(vaskel_alloc(&device, size), "vaskel_alloc");
        copy[i] = malloc(size);
        if (copy[i] == NULL) return 1;
        if (i < k) data[i] = device;
        else coding[i - k] = device;
    }
    srand(1);
    for (int i = 0; i < k; ++i)
        for (int64_t b = 0; b < size; ++b) data[i][b] = (char)rand();

    check(vaskel_encode(k, m, w, bitmatrix, data, coding, size, packetsize), "vaskel_encode");
    printf("encoded %d data devices of %lld bytes into %d coding devices on the %s\n", k, (long long)size, m,
           vaskel_device_name());
    for (int i = 0; i < k + m; ++i) memcpy(copy[i], i < k ? data[i] : coding[i - k], size);

    /* Lose data device 1 and coding device 0. Devices are numbered 0..k-1
     * for data and k..k+m-1 for coding; the list ends with -1. */
    const int erasures[] = {1, k + 0, -1};
    memset(data[1], 0, size);
    memset(coding[0], 0, size);

    /* The lost devices are rebuilt in place from the survivors. */
    check(vaskel_decode(k, m, w, bitmatrix, erasures, data, coding, size, packetsize), "vaskel_decode");
    for (int i = 0; i < k + m; ++i) {
        if (memcmp(copy[i], i < k ? data[i] : coding[i - k], size) != 0) {
            fprintf(stderr, "device %d differs from the original\n", i);
            return 1;
        }
    }
    printf("rebuilt data device 1 and coding device 0: every device equals the original\n");

    /* Decoding the same losses again and again (block after block of a large
     * object, say): a plan does the planning once and runs on any buffers,
     * from any number of threads. */
    vaskel_plan *plan = NULL;
    check(vaskel_plan_decode(&plan, k, m, w, bitmatrix, erasures, packetsize), "vaskel_plan_decode");
    memset(data[1], 0, size);
    memset(coding[0], 0, size);
    check(vaskel_plan_run(plan, data, coding, size), "vaskel_plan_run");
    vaskel_plan_free(plan);
    if (memcmp(copy[1], data[1], size) != 0 || memcmp(copy[k], coding[0], size) != 0) {
        fprintf(stderr, "the plan rebuilt other bytes\n");
        return 1;
    }
    printf("the decode plan rebuilt them too\n");

    /* More than m losses cannot be rebuilt: the call says so and writes nothing. */
    const int too_many[] = {0, 1, 2, -1};
    const int status = vaskel_decode(k, m, w, bitmatrix, too_many, data, coding, size, packetsize);
    printf("three lost devices: %s\n", vaskel_strerror(status));
    if (status != VASKEL_ERR_ERASURES) return 1;

    for (int i = 0; i < k + m; ++i) {
        vaskel_free(i < k ? data[i] : coding[i - k]);
        free(copy[i]);
    }
    return 0;
}
