"""Every refusal names the parameter, its value and its bound, in the C
library's words where the library has them: one table, each whole message."""

import re

import pytest

import vaskel

CODEC = vaskel.Codec(4, 2, 8, 64)
DATA = bytes(range(256)) * 20
FRAGMENTS = CODEC.encode(DATA)


def writable():
    return [bytearray(f) for f in FRAGMENTS]


P = vaskel.ParameterError
REFUSALS = [
    (lambda: vaskel.Codec(4, 2, packetsize=12), P,
     "Codec(k 4, m 2, w 8, packetsize 12): packetsize (12) must be a positive multiple of 8"),
    (lambda: vaskel.Codec(0, 2), P, "Codec(k 0, m 2, w 8, packetsize 256): k (0) must be 1 or more"),
    (lambda: vaskel.Codec(4, -1), P, "Codec(k 4, m -1, w 8, packetsize 256): m (-1) must be 1 or more"),
    (lambda: vaskel.Codec(4, 2, 33), P, "Codec(k 4, m 2, w 33, packetsize 256): w (33) must be 1 to 32"),
    (lambda: vaskel.Codec(4, 2, 8, 2**31), P,
     "Codec(k 4, m 2, w 8, packetsize 2147483648): packetsize (2147483648) must stay below 2^31"),
    (lambda: vaskel.Codec(2**40, 2), P,
     "Codec(k 1099511627776, m 2, w 8, packetsize 256): k + m (1099511627778) must stay below 2^31"),
    (lambda: vaskel.Codec(30000, 30000, 32), P,
     "Codec(k 30000, m 30000, w 32, packetsize 256): k (30000) makes the bitmatrix (m*w by k*w ints) "
     "3686400000000 bytes; at most 17 keeps it below 2^31 with m 30000 and w 32"),
    (lambda: vaskel.Plan.encode(4, 2, 8, 0), P,
     "Plan.encode(k 4, m 2, w 8, packetsize 0): packetsize (0) must be a positive multiple of 8"),
    (lambda: vaskel.Plan.encode(300, 10, 8, 8), P,
     "Plan.encode(k 300, m 10, w 8, packetsize 8): k + m (310) must be at most 2^w (256) for the Cauchy "
     "bitmatrix; w 9 holds them"),
    (lambda: vaskel.Plan.decode(1000, 1, 32, 8, [0], bitmatrix=[1] * (32 * 32000)), P,
     "Plan.decode(k 1000, m 1, w 32, packetsize 8): k (1000) makes the survivors' matrix (k*w by k*w ints) "
     "4096000000 bytes to decode; at most 724 keeps it below 2^31 with w 32"),
    (lambda: vaskel.cauchy_bitmatrix(3, 2, 2), P,
     "cauchy_bitmatrix(k 3, m 2, w 2): k + m (5) must be at most 2^w (4) for the Cauchy bitmatrix; w 3 holds them"),
    (lambda: vaskel.set_threads(-1), P, "set_threads: threads (-1) must be 0 or more"),
    (lambda: CODEC.encode(DATA, threads=-2), P, "Codec.encode: threads (-2) must be 0 or more"),
    (lambda: CODEC.encode(DATA, threads=2**31), P, "Codec.encode: threads (2147483648) must be 0 or more and below 2^31"),
    (lambda: vaskel.Plan.encode(4, 2, 8, 8).run(bytearray(64 * 4), bytearray(64 * 2), threads=-1), P,
     "Plan.run: threads (-1) must be 0 or more"),
    (lambda: CODEC.encode(DATA, rows=[6]), P, "Codec.encode: rows holds 6, not a device id 0..5"),
    (lambda: CODEC.update(writable(), 5119, b"xy"), P,
     "Codec.update: bytes [5119, 5121) must lie within the object's 5120 bytes (an update keeps its length)"),
    (lambda: CODEC.update(writable(), -1, b"xy"), P,
     "Codec.update: bytes [-1, 1) must lie within the object's 5120 bytes (an update keeps its length)"),
    (lambda: CODEC.update(FRAGMENTS, 0, b"xy"), P,
     "Codec.update: fragments[0] is read-only (bytes): the engine writes it; pass a bytearray or a writable array"),
    (lambda: CODEC.update(writable()[::-1], 0, b"xy"), P,
     "Codec.update: fragments[0] holds the fragment of index 5; pass the k + m fragments in index order"),
    (lambda: CODEC.update(writable()[:5], 0, b"xy"), P, "Codec.update: 5 buffers for the k + m 6 fragments"),
    (lambda: CODEC.decode(FRAGMENTS, ranges=[(0, 5), (10, 5120)]), P,
     "Codec.decode: ranges[1] (10, 5120) must have 0 <= start <= end < 5120, the object's length (both ends inclusive)"),
    (lambda: CODEC.decode(FRAGMENTS, ranges=[(7, 6)]), P,
     "Codec.decode: ranges[0] (7, 6) must have 0 <= start <= end < 5120, the object's length (both ends inclusive)"),
    (lambda: CODEC.decode(FRAGMENTS, ranges=[(1, 2, 3)]), P, "Codec.decode: ranges[0] is tuple, not a (start, end) pair"),
    (lambda: CODEC.fragments_needed([0, 1], exclude=[5]), vaskel.TooManyLossesError,
     "Codec.fragments_needed: 3 fragments are left (indexes 2 3 4) of the k + m 6; decoding needs k 4"),
    (lambda: CODEC.fragments_needed([9]), P, "Codec.fragments_needed: missing holds 9, not a device id 0..5"),
    (lambda: CODEC.check_fragment(FRAGMENTS[2][:-1]), vaskel.DamagedFragmentError,
     "Codec.check_fragment: the fragment (index 2) holds 1535 bytes of its piece, not the 1536 of an object of "
     "5120 bytes: truncated or extended"),
    (lambda: vaskel.Codec(4, 2, 8, 256).check_fragment(FRAGMENTS[2]), vaskel.ForeignFragmentError,
     "Codec.check_fragment: the fragment was made by a codec of k 4, m 2, w 8, packetsize 64, not this codec's "
     "k 4, m 2, w 8, packetsize 256"),
    (lambda: vaskel.Plan.update(4, 2, 8, 8, 4), P,
     "Plan.update(k 4, m 2, w 8, packetsize 8): device (4) must be a data device, 0 to k - 1 (3)"),
    (lambda: vaskel.Plan.update(4, 2, 8, 8, 0).run_update(bytes(9), [bytearray(64)] * 2, 56), P,
     "Plan.run_update: bytes [56, 65) must lie within the devices' 64 bytes"),
    (lambda: vaskel.Plan.update(4, 2, 8, 8, 0).run_update(bytes(8), [bytearray(64), bytearray(64)], threads=-1), P,
     "Plan.run_update: threads (-1) must be 0 or more"),
    (lambda: vaskel.Plan.update(4, 2, 8, 8, 0).run(bytearray(256), bytearray(128)), P,
     "Plan.run: the plan is an update plan: run_update runs it"),
    (lambda: vaskel.Plan.encode(4, 2, 8, 8).run_update(bytes(8), [bytearray(64)] * 2), P,
     "Plan.run_update: the plan is no update plan (Plan.update makes one)"),
    (lambda: vaskel.encode_file("x", 4, 2, coding_dir="a", spread=["b", "c"]), P,
     "coding_dir and spread are each a place for the pieces: give one of them"),
    (lambda: vaskel.encode_file("x", 4, 2, spread=["a,b"]), P,
     "spread holds 'a,b': the tools' --spread list is split at commas"),
    (lambda: vaskel.encode_file("x", 4, 2, spread="a"), P, "spread is str, not a list of directories"),
]


@pytest.mark.parametrize("call,error,message", REFUSALS, ids=[r[2][:60] for r in REFUSALS])
def test_refusals_name_the_parameter_and_its_bound(call, error, message):
    with pytest.raises(error, match="^" + re.escape(message) + "$"):
        call()


def test_a_refused_update_writes_nothing():
    given = writable()
    with pytest.raises(vaskel.ParameterError):
        CODEC.update(given, 5119, b"ab")
    assert [bytes(f) for f in given] == FRAGMENTS
