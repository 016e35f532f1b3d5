// Placeholder until the sm engine lands.
#include "engines.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

void sm_encode(int, int, int, int *, char **, char **, int, int)
{
    refuse("vaskel_cuda_sm_bitmatrix_encode: the sm engine is not built yet");
}

int sm_decode(int, int, int, int *, int, int *, char **, char **, int, int)
{
    refuse("vaskel_cuda_sm_bitmatrix_decode: the sm engine is not built yet");
}

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
