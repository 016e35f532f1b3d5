// A plan's straight-line XOR program: what is computed for every stripe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vaskel {
namespace cpu_engine {

// Rows of one stripe, as the program names them: the source packets first
// (k*w of them), then the temporaries, then the output packets.
struct Op {
    int32_t dst;    // row written
    int32_t first;  // its operands: Program::operands[first, first + count)
    int32_t count;  // 0 writes zeros
};

struct Program {
    int sources = 0;
    int temps = 0;
    int outputs = 0;
    std::vector<Op> ops;
    std::vector<int32_t> operands;

    int rows() const { return sources + temps + outputs; }
    // Memory operations per stripe: a load per operand, a store per op.
    size_t memory_ops() const { return operands.size() + ops.size(); }
    // XORs of whole packets per stripe.
    size_t xors() const;
};

// The program computing output row r as the XOR of the sources whose bits are
// set in row r of `matrix` (outputs rows by sources entries, 0 or 1). With
// `optimise`, sums shared by several rows are computed once into temporaries.
Program make_program(const std::vector<uint8_t> &matrix, int outputs, int sources, bool optimise);

// Set bits of the matrix less one per row with any: the XORs of the
// one-XOR-per-bit program.
size_t plain_xors(const std::vector<uint8_t> &matrix, int outputs, int sources);

}  // namespace cpu_engine
}  // namespace vaskel
