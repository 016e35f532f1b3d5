// Placeholder until the sssm engine lands.
#include "engines.h"

namespace vaskel {
namespace VASKEL_DEVICE_NS {

void sssm_encode(int, int, int, int *, char **, char **, int, int)
{
    refuse("vaskel_cuda_sssm_bitmatrix_encode: the sssm engine is not built yet");
}

int sssm_decode(int, int, int, int *, int, int *, char **, char **, int, int)
{
    refuse("vaskel_cuda_sssm_bitmatrix_decode: the sssm engine is not built yet");
}

}  // namespace VASKEL_DEVICE_NS
}  // namespace vaskel
