/* Encodes one small object with the gm engine and checks one coding byte. */
#include <stdio.h>
#include <string.h>
#include <vaskel.h>
#ifdef WITH_CUDART
#include <cuda_runtime_api.h>
#endif

/* Runs the plain C calling sequence: host buffers, context, encode, cleanup, then a verdict as the
   exit status. */
int main(void)
{
#ifdef WITH_CUDART
    /* The program's own libcudart and vaskel's CPU device do not collide. */
    int devices = 0;
    cudaError_t status = cudaGetDeviceCount(&devices);
    if (status == cudaSuccess && devices > 0)
        printf("libcudart: %d device(s)\n", devices);
    else
        printf("libcudart: no GPU is present (%s); vaskel runs on its CPU device, as expected\n",
               cudaGetErrorString(status));
#endif
    enum { k = 2, m = 1, w = 1, packetsize = 8, size = 64 };
    /* One bit-row with both entries set, so the coding device is the XOR of the two data devices. */
    int bitmatrix[2] = {1, 1};
    const int chunk = w * packetsize * 4096;
    char *data = NULL, *coding = NULL;
    if (mallocHost((void **)&data, k * chunk, 0, false) || mallocHost((void **)&coding, m * chunk, 0, false)) return 1;
    memset(data, 0x0f, chunk);
    /* Device 1 starts a whole chunk in, at 1 * 8 * 4096 = 32768, though only 64 bytes of each
       device are coded. */
    memset(data + chunk, 0xf0, chunk);
    vaskel_cuda_init(k, m, w, packetsize, bitmatrix);
    vaskel_cuda_gm_bitmatrix_encode(k, m, w, bitmatrix, &data, &coding, size, packetsize);
    vaskel_cuda_cleanup();
    /* 0x0f ^ 0xf0 is 0xff; the first and last coded bytes are looked at. */
    int ok = (unsigned char)coding[0] == 0xff && (unsigned char)coding[size - 1] == 0xff;
    printf("consumer: %s on the %s\n", ok ? "coded" : "WRONG BYTES", vaskel_cuda_uses_gpu() ? "GPU" : "CPU device");
    freeHost(data, 0);
    freeHost(coding, 0);
    return ok ? 0 : 1;
}
