// The engine's former pair search, as a reference for its programs.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu_engine/program.h"

namespace vaskel_test {

// make_program as it was: the same arguments, the same program.
vaskel::cpu_engine::Program reference_program(const std::vector<uint8_t> &matrix, int outputs, int sources,
                                              bool optimise);

}  // namespace vaskel_test
