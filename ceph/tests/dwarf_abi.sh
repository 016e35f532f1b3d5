#!/usr/bin/env bash
# Our declarations of Ceph's plugin interface (ceph_interface.h) against the
# DWARF of the installed Ceph: the order of the interface's virtual
# functions, and every size and offset the plugin relies on, as the header
# itself lays them out (a probe compiled from it prints them). Needs gdb and
# ceph-base-dbg; where either is missing it skips (status 77), whatever gdb
# answers.
# Usage: dwarf_abi.sh ceph_interface.h PLUGIN_DIR
set -euo pipefail
header=$1
plugin=$2/libec_jerasure.so
command -v gdb > /dev/null || { echo "no gdb: skipped"; exit 77; }
[ -f "$plugin" ] || { echo "no $plugin: skipped"; exit 77; }
# gdb's status says nothing about the DWARF: it fails on a library without
# symbols as on a missing type. Only the answer counts.
ask() { timeout 120 gdb -batch "$@" "$plugin" 2>&1 || true; }
dwarf=$(ask -ex 'ptype ceph::ErasureCodeInterface')
grep -q 'virtual int init' <<< "$dwarf" || { echo "no DWARF for $plugin (ceph-base-dbg): skipped"; exit 77; }

# The virtual functions in declaration order, which is their slot order.
theirs=$(grep -E '^\s*(virtual|~)' <<< "$dwarf" | sed -E 's/\(.*//; s/.*[ *&]//')
ours=$(sed -n '/^class ErasureCodeInterface {/,/^};/p' "$header" | grep -E '^\s*virtual' |
  sed -E 's/\(.*//; s/.*[ *&]//')
if [ "$theirs" != "$ours" ]; then
  echo "FAILED: the slots differ"
  diff <(echo "$theirs") <(echo "$ours") || true
  exit 1
fi

# What our declarations lay out, from the header as the plugin compiles it.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat > "$scratch/probe.cpp" <<PROBE
#include "$(realpath "$header")"
#include <cstdio>
int main() {
    std::printf("%zu %zu %zu %zu %#zx %#zx %#zx %#zx %#zx\n", sizeof(ceph::bufferlist), sizeof(ceph::bufferptr),
                sizeof(ceph::ErasureCodeInterface), sizeof(ceph::ErasureCodePlugin), ceph_crush::kMapInWrapper,
                offsetof(ceph_crush::Map, rules), offsetof(ceph_crush::Map, max_rules),
                offsetof(ceph_crush::Rule, mask) + offsetof(ceph_crush::RuleMask, max_size),
                offsetof(ceph::ErasureCodePlugin, library));
}
PROBE
if ! "${CXX:-c++}" -std=c++17 -Wno-invalid-offsetof -o "$scratch/probe" "$scratch/probe.cpp" > "$scratch/probe.log" 2>&1; then
  cat "$scratch/probe.log"
  echo "FAILED: $header does not compile"
  exit 1
fi
read -r bufferlist bufferptr interface plugin_size map_in_wrapper rules max_rules max_size library < <("$scratch/probe")

expect() {  # gdb expression, the value our declarations give it
  local got
  got=$(ask -ex "print $1" | tail -1 | sed -E 's/^\$[0-9]+ = (\([^)]*\) )?//; s/ <.*//')
  [ "$got" = "$2" ] || { echo "FAILED: $1 is $got in the DWARF, our declarations say $2"; exit 1; }
}
expect "sizeof('ceph::buffer::v15_2_0::list')" "$bufferlist"
expect "sizeof('ceph::buffer::v15_2_0::ptr')" "$bufferptr"
expect "sizeof(ceph::ErasureCodeInterface)" "$interface"
expect "sizeof(ceph::ErasureCodePlugin)" "$plugin_size"
expect "&((CrushWrapper*)0)->crush" "$map_in_wrapper"
expect "&((struct crush_map*)0)->rules" "$rules"
expect "&((struct crush_map*)0)->max_rules" "$max_rules"
expect "&((struct crush_rule*)0)->mask.max_size" "$max_size"
ptype=$(ask -ex 'ptype /o ceph::ErasureCodePlugin')
grep -qE "^/\*\s+$((library))\s+\|\s+8 \*/\s+void \*library;" <<< "$ptype" ||
  { echo "FAILED: library is not at offset $((library)) in the DWARF"; exit 1; }
echo "the destructor and $(($(grep -c . <<< "$ours") - 1)) virtual functions (slots 0 to $(grep -c . <<< "$ours")) and 9 layouts agree with the DWARF of $plugin"
