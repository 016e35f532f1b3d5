// The name of a function of this process, for messages that must name a
// kernel: read from the symbol table of the object that holds it, so that
// hidden and file-local kernels are found too. Only for the paths that end
// the process; it reads a file.
#pragma once

#include <string>

namespace vaskel {
namespace cpu_runtime {

// The demangled name of the function at `address`, or "at <address>" where
// the object keeps no symbol table.
std::string function_name(const void *address);

}  // namespace cpu_runtime
}  // namespace vaskel
