// How the run lays the devices out: bytes per device.
#pragma once

#include <cstdint>

struct Parameters;

// Bytes of every device for data_size input bytes: a given size_per_split,
// or the input cut into k and rounded up to whole stripes. Any number: the
// run streams them segment by segment.
int64_t device_bytes(const Parameters &p, int64_t data_size);
