// The check a plan's generated code passes before its first use.
#pragma once

#include "generated_code.h"

namespace vaskel {
namespace cpu_engine {

struct Plan;

// One form of the code against the portable interpreter, on two stripes of
// random data (a fault of the step from one stripe to the next shows in the
// second), every device at its own odd 8-byte offset and the outputs
// prefilled with random bytes; the outputs on 64-byte boundaries for the
// streamed form.
bool agrees_with_interpreter(const Plan &plan, const GeneratedCode &code, GeneratedCode::Form form);

}  // namespace cpu_engine
}  // namespace vaskel
