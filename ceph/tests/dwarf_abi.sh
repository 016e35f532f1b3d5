#!/usr/bin/env bash
# Our declarations of Ceph's plugin interface (ceph_interface.h) against the
# DWARF of the installed Ceph: the order of the interface's virtual
# functions, and every size and offset the plugin relies on. Needs gdb and
# ceph-base-dbg; without them it skips (status 77), as in CI, where the
# tests that call Ceph's own plugin through our slots stand in.
# Usage: dwarf_abi.sh ceph_interface.h PLUGIN_DIR
set -euo pipefail
header=$1
plugin=$2/libec_jerasure.so
command -v gdb > /dev/null || { echo "no gdb: skipped"; exit 77; }
ask() { timeout 120 gdb -batch "$@" "$plugin" 2>&1; }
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

expect() {  # gdb expression, the value it must print
  local got
  got=$(ask -ex "print $1" | tail -1 | sed -E 's/^\$[0-9]+ = (\([^)]*\) )?//; s/ <.*//')
  [ "$got" = "$2" ] || { echo "FAILED: $1 is $got, our declarations say $2"; exit 1; }
}
expect "sizeof('ceph::buffer::v15_2_0::list')" 32
expect "sizeof('ceph::buffer::v15_2_0::ptr')" 16
expect "sizeof(ceph::ErasureCodeInterface)" 8
expect "sizeof(ceph::ErasureCodePlugin)" 16
expect "&((CrushWrapper*)0)->crush" 0x180
expect "&((struct crush_map*)0)->rules" 0x8
expect "&((struct crush_map*)0)->max_rules" 0x14
expect "&((struct crush_rule*)0)->mask.max_size" 0x7
ptype=$(ask -ex 'ptype /o ceph::ErasureCodePlugin')
grep -qE '^/\*\s+8\s+\|\s+8 \*/\s+void \*library;' <<< "$ptype" || { echo "FAILED: library is not at offset 8"; exit 1; }
echo "the destructor and $(($(grep -c . <<< "$ours") - 1)) virtual functions (slots 0 to $(grep -c . <<< "$ours")) and 9 layouts agree with the DWARF of $plugin"
