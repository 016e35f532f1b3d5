// vaskelEncoder filename k m [w packetsize size_per_split]
//
// Cuts a file (or, given -SIZE, a zero-filled input of SIZE bytes) into k
// padded data devices, computes m Cauchy Reed-Solomon coding devices on the
// GPU, reports the timings and, for a file, writes the devices and a metadata
// file into ./Coding.
#include "arguments.h"
#include "encode_run.h"

int main(int argc, char **argv) { return encode_run(parse_arguments(argc, argv)); }
