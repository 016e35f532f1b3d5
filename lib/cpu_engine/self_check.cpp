/*
 * Codes the same random sources twice, first with the portable interpreter into buffers of its
 * own, then with the generated code into the devices, and compares the output bytes. The fixed
 * seed gives each call with the same plan and form the same data, so a mismatch can be reproduced.
 */
#include "self_check.h"

#include <cstring>
#include <random>
#include <vector>

#include "plan.h"
#include "vector_paths.h"

namespace vaskel {
namespace cpu_engine {

bool agrees_with_interpreter(const Plan &plan, const GeneratedCode &code, GeneratedCode::Form form)
{
    const bool streamed = form == GeneratedCode::Form::streamed;
    const int64_t stripes = 2, stripe = plan.stripe(), size = stripes * stripe;
    const size_t devices = plan.source_devices.size() + plan.output_devices.size();
    const size_t sources = plan.source_devices.size();
    std::vector<std::vector<char>> storage(devices), expected(devices - sources);
    std::vector<char *> device(devices);
    std::mt19937_64 rng(0x5eed);
    for (size_t d = 0; d < devices; ++d) {
        storage[d].resize(size_t(size) + 128);
        const uintptr_t start = reinterpret_cast<uintptr_t>(storage[d].data());
        // Rounds up to the next 64-byte boundary: a start 16 bytes past one moves on by 48, an
        // aligned start by 0. The other offsets reach 56 at most, so the 128 spare bytes cover
        // both cases.
        device[d] = streamed && d >= sources ? storage[d].data() + (64 - start % 64) % 64
                                             : storage[d].data() + 8 * (d % 8);
        for (int64_t i = 0; i < size; i += 8) {
            const uint64_t bits = rng();
            std::memcpy(device[d] + i, &bits, 8);
        }
    }
    for (size_t o = 0; o < expected.size(); ++o) expected[o].assign(size_t(size), 0);

    const Program &program = plan.program;
    // The 8 extra bytes keep the buffer non-empty for a program without temporaries.
    std::vector<char> temps(size_t(program.temps) * size_t(plan.packetsize) + 8);
    std::vector<char *> rows(size_t(program.rows()));
    for (int64_t s = 0; s < stripes; ++s) {
        // Row r is packet r % w of device r / w: with w = 8, row 19 is packet 3 of device 2.
        for (int r = 0; r < program.sources; ++r)
            rows[size_t(r)] = device[size_t(r / plan.w)] + s * stripe + (r % plan.w) * plan.packetsize;
        for (int t = 0; t < program.temps; ++t)
            rows[size_t(program.sources + t)] = temps.data() + size_t(t) * size_t(plan.packetsize);
        for (int r = 0; r < program.outputs; ++r)
            rows[size_t(program.sources + program.temps + r)] =
                expected[size_t(r / plan.w)].data() + s * stripe + (r % plan.w) * plan.packetsize;
        run_ops_portable(program.ops.data(), program.ops.size(), program.operands.data(), rows.data(),
                         size_t(plan.packetsize), size_t(program.rows()));
    }
    code.run(device.data(), stripes, form);
    for (size_t o = 0; o < expected.size(); ++o)
        if (std::memcmp(device[sources + o], expected[o].data(), size_t(size)) != 0) return false;
    return true;
}

}  // namespace cpu_engine
}  // namespace vaskel
