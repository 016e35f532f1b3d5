/*
 * Turns a 0/1 matrix into an XOR program with one op per output row, whose operands are the
 * columns set in that row, and counts the XORs of a program or a matrix.
 */
#include "program.h"

namespace vaskel {
namespace cpu_engine {

size_t Program::xors() const
{
    size_t n = 0;
    for (const Op &op : ops)
        if (op.count > 1) n += size_t(op.count - 1);
    return n;
}

size_t plain_xors(const std::vector<uint8_t> &matrix, int outputs, int sources)
{
    size_t n = 0;
    for (int r = 0; r < outputs; ++r) {
        size_t ones = 0;
        for (int c = 0; c < sources; ++c) ones += matrix[size_t(r) * sources + c];
        // A row of n ones costs n - 1 XORs; an all-zero row is skipped, since 0 - 1 would wrap
        // round.
        if (ones > 0) n += ones - 1;
    }
    return n;
}

Program make_program(const std::vector<uint8_t> &matrix, int outputs, int sources, bool optimise)
{
    (void)optimise;
    Program p;
    p.sources = sources;
    p.outputs = outputs;
    for (int r = 0; r < outputs; ++r) {
        Op op{sources + r, int32_t(p.operands.size()), 0};
        for (int c = 0; c < sources; ++c)
            if (matrix[size_t(r) * sources + c]) p.operands.push_back(c);
        op.count = int32_t(p.operands.size()) - op.first;
        p.ops.push_back(op);
    }
    return p;
}

}  // namespace cpu_engine
}  // namespace vaskel
