#!/usr/bin/env bash
# Our declarations of Ceph's plugin interface (ceph_interface.h) against the
# DWARF of the installed Ceph: the virtual functions of the interface, in
# slot order and with their parameter types, and every size and offset the
# plugin relies on, as the header itself lays them out for the release it is
# built for (a probe compiled from it prints them, and gdb reads our slots
# from the probe's own DWARF). Needs gdb and ceph-base-dbg; where either is
# missing it skips (status 77), whatever gdb answers.
# Usage: dwarf_abi.sh ceph_interface.h PLUGIN_DIR CEPH_MAJOR
set -euo pipefail
header=$1
plugin=$2/libec_jerasure.so
major=$3
command -v gdb > /dev/null || { echo "no gdb: skipped"; exit 77; }
[ -f "$plugin" ] || { echo "no $plugin: skipped"; exit 77; }
# gdb's status says nothing about the DWARF: it fails on a library without
# symbols as on a missing type. Only the answer counts.
ask() { timeout 120 gdb -batch "$@" "$plugin" 2>&1 || true; }
# gdb writes a type it has only a declaration of with its class key, and an
# empty parameter list as (void) where the DWARF says so: neither is ABI.
slots() { grep -E '^\s*(virtual|~)' | sed -E 's/^\s+//; s/^virtual //; s/\(void\)/()/; s/\b(class|struct) //g'; }
dwarf=$(ask -ex 'ptype ceph::ErasureCodeInterface')
grep -q 'virtual int init' <<< "$dwarf" || { echo "no DWARF for $plugin (ceph-base-dbg): skipped"; exit 77; }
theirs=$(slots <<< "$dwarf")

# What our declarations lay out, from the header as the plugin compiles it.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cat > "$scratch/probe.cpp" <<PROBE
#include "$(realpath "$header")"
#include <cstdio>
struct Probe final : ceph::ErasureCodePlugin {  // makes the compiler describe the interface's types
    int factory(const std::string &, ceph::ErasureCodeProfile &, ceph::ErasureCodeInterfaceRef *, std::ostream *) override
    {
        return 0;
    }
};
int main() {
    Probe probe;
    (void)probe;
    std::printf("sizeof('ceph::buffer::v15_2_0::list')\\t%zu\n", sizeof(ceph::bufferlist));
    std::printf("sizeof('ceph::buffer::v15_2_0::ptr')\\t%zu\n", sizeof(ceph::bufferptr));
    std::printf("sizeof(ceph::ErasureCodeInterface)\\t%zu\n", sizeof(ceph::ErasureCodeInterface));
    std::printf("sizeof(ceph::ErasureCodePlugin)\\t%zu\n", sizeof(ceph::ErasureCodePlugin));
#ifdef VASKEL_CEPH_RULE_MAX_SIZE
    std::printf("&((CrushWrapper*)0)->crush\\t%#zx\n", ceph_crush::kMapInWrapper);
    std::printf("&((struct crush_map*)0)->rules\\t%#zx\n", offsetof(ceph_crush::Map, rules));
    std::printf("&((struct crush_map*)0)->max_rules\\t%#zx\n", offsetof(ceph_crush::Map, max_rules));
    std::printf("&((struct crush_rule*)0)->mask.max_size\\t%#zx\n",
                offsetof(ceph_crush::Rule, mask) + offsetof(ceph_crush::RuleMask, max_size));
#endif
#if VASKEL_CEPH_MAJOR >= 20
    std::printf("sizeof(shard_id_set)\\t%zu\n", sizeof(shard_id_set));
    std::printf("sizeof(mini_flat_map<shard_id_t, ceph::buffer::v15_2_0::ptr, signed char>)\\t%zu\n",
                sizeof(shard_id_map<ceph::bufferptr>));
    std::printf("sizeof(mini_flat_map<shard_id_t, ceph::buffer::v15_2_0::ptr, signed char>::iterator)\\t%zu\n",
                sizeof(shard_id_map<ceph::bufferptr>::iterator));
#endif
    std::printf("library\\t%zu\n", offsetof(ceph::ErasureCodePlugin, library));
}
PROBE
if ! "${CXX:-c++}" -std=c++17 -g -fno-eliminate-unused-debug-types -Wno-invalid-offsetof -DVASKEL_CEPH_MAJOR="$major" \
     -o "$scratch/probe" "$scratch/probe.cpp" > "$scratch/probe.log" 2>&1; then
  cat "$scratch/probe.log"
  echo "FAILED: $header does not compile for Ceph $major"
  exit 1
fi
"$scratch/probe" > "$scratch/facts"

# The virtual functions in declaration order, which is their slot order.
ours=$(timeout 120 gdb -batch -ex 'ptype ceph::ErasureCodeInterface' "$scratch/probe" 2>&1 | slots || true)
if [ -z "$ours" ] || [ "$theirs" != "$ours" ]; then
  echo "FAILED: the slots differ (theirs, ours)"
  diff <(echo "$theirs") <(echo "$ours") || true
  exit 1
fi

expect() {  # gdb expression, the value our declarations give it
  local got
  got=$(ask -ex "print $1" | tail -1 | sed -E 's/^\$[0-9]+ = (\([^)]*\) )?//; s/ <.*//')
  [ "$got" = "$2" ] || { echo "FAILED: $1 is $got in the DWARF, our declarations say $2"; exit 1; }
}
layouts=0
while IFS=$'\t' read -r expression value; do
  [ "$expression" = library ] && library=$value && continue
  expect "$expression" "$value"
  layouts=$((layouts + 1))
done < "$scratch/facts"
ptype=$(ask -ex 'ptype /o ceph::ErasureCodePlugin')
grep -qE "^/\*\s+$((library))\s+\|\s+8 \*/\s+void \*library;" <<< "$ptype" ||
  { echo "FAILED: library is not at offset $((library)) in the DWARF"; exit 1; }
echo "the destructor and $(($(grep -c . <<< "$ours") - 1)) virtual functions (slots 0 to $(grep -c . <<< "$ours")) and $((layouts + 1)) layouts of Ceph $major agree with the DWARF of $plugin"
