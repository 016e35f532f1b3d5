#!/usr/bin/env bash
# Through Ceph's own ceph-erasure-code-tool: the shards of vaskel equal
# jerasure cauchy_orig's over a table of profiles (objects that are not whole
# stripes), every loss pattern of a small profile decodes back to the object,
# and a mapped profile keeps data in its D shards and decodes.
# Usage: tool_shards.sh PLUGIN_DIR SCRATCH_DIR
set -euo pipefail
dir=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

tool() {  # the tool's own chatter about a missing ceph.conf goes to its log
  timeout 60 ceph-erasure-code-tool "$@" --erasure_code_dir="$dir" --crash_dir="$scratch/crash" 2>> tool.log
}

fail() { echo "FAILED: $*"; tail -20 tool.log 2>/dev/null; exit 1; }

# The stripe unit the tool accepts is the chunk of the smallest object
# (cauchy_orig's plugin asserts on objects under one alignment: ours is
# asked).
stripe_unit() { tool calc-chunk-size "$1" 1; }

encode() {  # profile, stripe unit, object, shard count: writes object.0 ...
  tool encode "$1" "$2" "$(seq -s, 0 $(($4 - 1)))" "$3" > /dev/null || fail "encode $1"
}

profiles=0
# Ceph 20's tool writes the data shards only, whatever it is asked for and
# whichever plugin codes: there the coding shards cannot be compared or
# decoded from through it (the plugin's unit tests compare them with
# jerasure's through the plugin interface).
coding_written=yes
# k m w packetsize per-chunk-alignment
while read -r k m w ps align; do
  n=$((k + m))
  ours="plugin=vaskel,k=$k,m=$m,w=$w,packetsize=$ps,vaskel-per-chunk-alignment=$align"
  theirs="plugin=jerasure,technique=cauchy_orig,k=$k,m=$m,w=$w,packetsize=$ps,jerasure-per-chunk-alignment=$align"
  su=$(stripe_unit "$ours")
  # Two and a half stripes and a few bytes: a short last stripe.
  size=$((k * su * 5 / 2 + 13))
  for s in $((k * su)) $size; do
    [ "$(tool calc-chunk-size "$ours" $s)" = "$(tool calc-chunk-size "$theirs" $s)" ] ||
      fail "$ours: chunk of $s bytes differs from cauchy_orig's"
  done
  head -c $size /dev/urandom > object
  cp object mine
  cp object jerasure
  encode "$ours" "$su" mine $n
  encode "$theirs" "$su" jerasure $n
  [ -f jerasure.$k ] || coding_written=""
  for ((i = 0; i < n; i++)); do
    [ -n "$coding_written" ] || [ "$i" -lt "$k" ] || { [ ! -f mine.$i ] || fail "$ours: a coding shard where cauchy_orig's tool wrote none"; continue; }
    cmp -s mine.$i jerasure.$i || fail "$ours: shard $i differs from cauchy_orig's"
  done
  rm -f mine* jerasure*
  profiles=$((profiles + 1))
done <<'EOF'
3 2 4 8 false
4 2 4 2048 true
5 3 7 16 true
5 3 7 24 false
4 2 8 2048 false
6 3 8 64 true
10 4 8 256 false
3 2 16 256 false
8 4 16 8 true
4 3 32 32 false
3 2 32 8 true
EOF

decodes=0
if [ -z "$coding_written" ]; then
  echo "$profiles profiles equal cauchy_orig's data shards; this ceph-erasure-code-tool writes no coding shards, so none is compared or decoded from"
  exit 0
fi
# Every pattern of one and two lost shards of k 3 m 2 w 4: the survivors
# give the object back.
small="plugin=vaskel,k=3,m=2,w=4,packetsize=8"
su=$(stripe_unit "$small")
head -c 1000 /dev/urandom > object
cp object coded
encode "$small" "$su" coded 5
for lost in 0 1 2 3 4 0,1 0,2 0,3 0,4 1,2 1,3 1,4 2,3 2,4 3,4; do
  rm -f coded
  left=$(for i in 0 1 2 3 4; do [[ ",$lost," == *",$i,"* ]] || echo $i; done | paste -sd,)
  tool decode "$small" "$su" "$left" coded > /dev/null || fail "decode with $lost lost"
  cmp -s -n 1000 coded object || fail "decode with $lost lost gives other bytes"
  decodes=$((decodes + 1))
done

# A mapping puts the data in its D shards (jerasure's plugin writes them
# elsewhere), and every two lost still decode.
mapped="plugin=vaskel,k=4,m=2,w=8,packetsize=64,mapping=_DD_DD"
su=$(stripe_unit "$mapped")
head -c $((4 * su)) /dev/urandom > object
cp object coded
encode "$mapped" "$su" coded 6
cmp -s -n "$su" coded.1 object || fail "mapping _DD_DD: shard 1 does not hold the first data chunk"
cmp -s coded.5 <(tail -c "$su" object) || fail "mapping _DD_DD: shard 5 does not hold the last data chunk"
for lost in 0,3 1,2 4,5 0,5 2,3; do
  rm -f coded
  left=$(for i in 0 1 2 3 4 5; do [[ ",$lost," == *",$i,"* ]] || echo $i; done | paste -sd,)
  tool decode "$mapped" "$su" "$left" coded > /dev/null || fail "mapping _DD_DD: decode with $lost lost"
  cmp -s coded object || fail "mapping _DD_DD: decode with $lost lost gives other bytes"
  decodes=$((decodes + 1))
done
echo "$profiles profiles equal cauchy_orig's shards; $decodes decodes gave the object back"
