// Looking at what a plan runs: a short text of its program and code, and
// its generated bodies written out as raw machine code that a disassembler
// reads (objdump -D -b binary -m i386:x86-64 FILE).
#pragma once

#include <cstdint>
#include <string>

#include "plan.h"

namespace vaskel {
namespace cpu_engine {

// The plan's name in the files of its code: its kind and geometry, the
// devices it rebuilds, and a hash of the rows it computes, e.g.
// "decode-k10-m4-w8-p2048-lost-0-12-5f3a9c01".
std::string plan_name(const Plan &plan);

// What the plan runs, a line a fact: its kind (update_of: an update plan's
// data device, else -1), geometry, program, window, its code's forms and
// sizes or why the interpreter runs it, and, with buffers (data_ptrs and
// coding_ptrs not null), the form a run on them takes now. Status of the
// buffers' checks, as check_run.
int describe_plan(const Plan &plan, int update_of, CodeChoice choice, char **data_ptrs, char **coding_ptrs,
                  int64_t size, std::string *text);

// Writes each form of the plan's code into directory as
// "<plan name>.<form>.bin"; the reason where it cannot (no code, a file
// that cannot be written), else empty.
std::string dump_code(const Plan &plan, const GeneratedCode &code, const std::string &directory);

// As dump_code into the directory VASKEL_DUMP names, if set and not empty;
// a failure is told under VASKEL_VERBOSE.
void dump_code_if_asked(const Plan &plan, const GeneratedCode &code);

}  // namespace cpu_engine
}  // namespace vaskel
