// How the run lays the devices out: bytes per device, and the limits the
// library puts on what one engine call may take.
#pragma once

#include <cstdint>

struct Parameters;

// Refuses, with the library's reason, what the coding parameters alone make
// too large for it: packetsize, the chunk, one chunk of all data or coding
// devices, and the bitmatrix. p.packetsize is not set yet.
void check_coding_byte_counts(const Parameters &p, int64_t packetsize);

// Bytes of every device for data_size input bytes: a given size_per_split,
// or the input cut into k and rounded up to whole stripes. Any number: the
// run streams them segment by segment.
int64_t device_bytes(const Parameters &p, int64_t data_size);

// Refuses, with the library's reason, segments of `segment_bytes` of every
// device that the gm engine could not take in one call.
void check_gm_segment(const Parameters &p, int64_t segment_bytes);
