#!/usr/bin/env bash
# dwarf_abi.sh must fail on declarations that disagree with Ceph's DWARF and
# skip where no DWARF answers: planted faults in copies of our header.
# Usage: dwarf_abi_faults.sh ceph_interface.h PLUGIN_DIR CEPH_MAJOR
set -uo pipefail
check=$(dirname "$0")/dwarf_abi.sh
header=$1 plugins=$2 major=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$check" "$header" "$plugins" "$major" > "$scratch/log" 2>&1
status=$?
[ $status -eq 77 ] && { cat "$scratch/log"; exit 77; }
[ $status -eq 0 ] || { cat "$scratch/log"; echo "FAILED: the true header does not pass"; exit 1; }

expect_status() {  # what, status wanted, header, plugin dir
  "$check" "$3" "$4" "$major" > "$scratch/log" 2>&1
  local got=$?
  if [ $got -ne "$2" ]; then
    cat "$scratch/log"
    echo "FAILED: $1: status $got, not $2"
    exit 1
  fi
  echo "$1: status $got ($(tail -1 "$scratch/log"))"
}

# Two slots swapped: init after get_profile.
awk '/virtual int init\(/ { held = $0; next }
     { print } held && /virtual const ErasureCodeProfile &get_profile/ { print held; held = "" }' \
  "$header" > "$scratch/swapped.h"
cmp -s "$header" "$scratch/swapped.h" && { echo "FAILED: nothing swapped"; exit 1; }
expect_status "two slots swapped" 1 "$scratch/swapped.h" "$plugins"

# A parameter of another type (the same size, the same slot): only the
# DWARF's signature can tell.
sed -e 's/virtual unsigned int get_chunk_size(unsigned int object_size)/virtual unsigned int get_chunk_size(int object_size)/' \
  "$header" > "$scratch/retyped.h"
cmp -s "$header" "$scratch/retyped.h" && { echo "FAILED: nothing retyped"; exit 1; }
expect_status "a parameter retyped" 1 "$scratch/retyped.h" "$plugins"

# The registry's field moved, asserted as moved: it compiles, and only the
# DWARF can tell.
sed -e 's/^    void \*library = nullptr;/    void *moved = nullptr;\n&/' \
    -e 's/sizeof(ceph::ErasureCodePlugin) == 16/sizeof(ceph::ErasureCodePlugin) == 24/' \
  "$header" > "$scratch/grown.h"
grep -q 'moved = nullptr' "$scratch/grown.h" || { echo "FAILED: nothing moved"; exit 1; }
expect_status "the plugin's layout moved" 1 "$scratch/grown.h" "$plugins"

# Where our declarations set a CRUSH rule's max_size (Ceph 16): a crush_rule
# whose mask moved, asserted as moved.
if [ "$major" = 16 ]; then
  sed -e 's/^    uint32_t len;$/    uint32_t len, moved;/' \
      -e 's/offsetof(Rule, mask) == 4/offsetof(Rule, mask) == 8/' \
    "$header" > "$scratch/moved.h"
  grep -q 'len, moved' "$scratch/moved.h" || { echo "FAILED: nothing moved"; exit 1; }
  expect_status "a layout moved" 1 "$scratch/moved.h" "$plugins"
fi

# A plugin without DWARF (a library gdb finds no Ceph types in) skips.
mkdir "$scratch/bare"
cp "$(ldd /bin/true | awk '/libc.so/ { print $3 }')" "$scratch/bare/libec_jerasure.so"
expect_status "no DWARF" 77 "$header" "$scratch/bare"
