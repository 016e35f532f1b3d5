import itertools

import numpy as np
import pytest

import vaskel
from conftest import on_threads_at_once

HEADER = vaskel.FRAGMENT_HEADER_SIZE

# k, m, w, packetsize, data length
GEOMETRIES = [
    (1, 1, 8, 8, 1000),
    (2, 2, 2, 8, 33),
    (4, 2, 8, 256, 4096 * 4),  # whole stripes, no padding
    (4, 2, 8, 256, 4096 * 4 + 1),
    (6, 3, 4, 64, 12345),
    (10, 4, 8, 256, 100_003),
    (3, 3, 16, 16, 777),
    (2, 1, 32, 8, 500),
]


def data_of(rng, length):
    return rng.integers(0, 256, length, dtype=np.uint8).tobytes()


@pytest.mark.parametrize("k,m,w,packetsize,length", GEOMETRIES)
def test_any_k_fragments_in_any_order_give_the_data_back(rng, k, m, w, packetsize, length):
    codec = vaskel.Codec(k, m, w, packetsize)
    data = data_of(rng, length)
    fragments = codec.encode(data)
    assert len(fragments) == k + m
    assert all(len(f) == codec.fragment_size(length) for f in fragments)
    subsets = list(itertools.combinations(range(k + m), k))
    for kept in subsets if len(subsets) <= 30 else [subsets[i] for i in rng.choice(len(subsets), 30, replace=False)]:
        chosen = [fragments[i] for i in kept]
        rng.shuffle(chosen)
        assert codec.decode(chosen) == data, kept
    assert codec.decode(fragments) == data


@pytest.mark.parametrize("k,m,w,packetsize,length", GEOMETRIES)
def test_reconstruct_gives_the_lost_fragments_byte_for_byte(rng, k, m, w, packetsize, length):
    codec = vaskel.Codec(k, m, w, packetsize)
    fragments = codec.encode(data_of(rng, length))
    for lost in ([0], [k + m - 1], list(range(m)), list(range(k, k + m)), [0, k + m - 1][:m]):
        kept = [f for i, f in enumerate(fragments) if i not in lost]
        assert codec.reconstruct(kept, lost) == [fragments[i] for i in lost]
    assert codec.reconstruct(fragments[:k], [k - 1]) == [fragments[k - 1]]  # one at hand is given back


def test_payloads_are_the_plan_s_devices(rng):
    k, m, w, packetsize = 4, 2, 8, 256
    data = data_of(rng, 3 * 4 * 2048 + 10)
    fragments = vaskel.Codec(k, m, w, packetsize).encode(data)
    size = len(fragments[0]) - HEADER
    devices = np.frombuffer(data + bytes(k * size - len(data)), np.uint8).reshape(k, size)
    coding = np.zeros((m, size), np.uint8)
    vaskel.Plan.encode(k, m, w, packetsize).run(devices, coding)
    assert [f[HEADER:] for f in fragments] == [bytes(r) for r in devices] + [bytes(r) for r in coding]
    info = vaskel.fragment_info(fragments[5])
    assert (info["k"], info["m"], info["w"], info["packetsize"], info["length"], info["index"]) == (4, 2, 8, 256, len(data), 5)
    assert len({vaskel.fragment_info(f)["object_id"] for f in fragments}) == 1


def test_every_kind_of_bytes_encodes_alike(rng):
    codec = vaskel.Codec(3, 2)
    data = data_of(rng, 9000)
    expected = codec.encode(data)
    array = np.frombuffer(data, np.uint8).reshape(90, 100)
    for given in (bytearray(data), memoryview(data), array, array.view(np.uint16)):
        assert codec.encode(given) == expected
    assert codec.decode([bytearray(f) for f in expected[2:]]) == data
    assert codec.decode(memoryview(f) for f in expected[1:4]) == data
    with pytest.raises(vaskel.ParameterError, match="C-contiguous"):
        codec.encode(array[:, ::2])


def test_empty_data():
    codec = vaskel.Codec(4, 2)
    fragments = codec.encode(b"")
    assert [len(f) for f in fragments] == [HEADER] * 6
    assert codec.decode(fragments[2:]) == b""


def flip(fragment, at):
    changed = bytearray(fragment)
    changed[at] ^= 0x10
    return bytes(changed)


@pytest.fixture
def object_and_codec(rng):
    codec = vaskel.Codec(4, 2, 8, 64)
    data = data_of(rng, 5000)
    return codec, data, codec.encode(data)


def test_damaged_fragments_are_named_and_refused(object_and_codec):
    codec, data, f = object_and_codec
    cases = [
        ([flip(f[0], HEADER + 100)] + f[1:4], "fragment 0 \\(index 0\\) fails the CRC32C"),
        (f[:3] + [flip(f[5], len(f[5]) - 1)], "fragment 3 \\(index 5\\) fails"),
        (f[:3] + [f[4][:-1]], "truncated or extended"),
        (f[:3] + [f[4] + b"\0"], "truncated or extended"),
        (f[:3] + [f[4][:20]], "fewer than a fragment's 56-byte header"),
        ([b"\0" * len(f[0])] + f[1:4], "not a vaskel fragment"),
        (f[:3] + [flip(f[4], 40)], "damaged header"),  # the index field
        (f[:3] + [flip(f[4], 25)], "damaged header"),  # the length field
    ]
    for given, words in cases:
        with pytest.raises(vaskel.DamagedFragmentError, match=words):
            codec.decode(given)
        with pytest.raises(vaskel.DamagedFragmentError, match=words):
            codec.reconstruct(given, [5])


def test_fragments_of_another_object_or_codec_are_refused(rng, object_and_codec):
    codec, data, f = object_and_codec
    other = codec.encode(data[:-1] + bytes([data[-1] ^ 1]))  # same length, one bit apart
    with pytest.raises(vaskel.ForeignFragmentError, match="fragment 3 belongs to another object"):
        codec.decode(f[:3] + [other[3]])
    shorter = codec.encode(data[:4000])
    with pytest.raises(vaskel.ForeignFragmentError, match="4000 bytes"):
        codec.decode(f[:3] + [shorter[3]])
    with pytest.raises(vaskel.ForeignFragmentError, match="made by a codec of k 4, m 2, w 8, packetsize 64"):
        vaskel.Codec(4, 2, 8, 256).decode(f)


def test_too_few_fragments_are_refused(object_and_codec):
    codec, data, f = object_and_codec
    for given in ([], f[:3], [f[0]] * 4, f[3:]):
        with pytest.raises(vaskel.TooManyLossesError):
            codec.decode(given)
    with pytest.raises(vaskel.TooManyLossesError, match="indexes 0 1 2"):
        codec.reconstruct(f[:3], [5])


@pytest.mark.parametrize(
    "call,error,words",
    [
        (lambda c, f: c.decode(5), vaskel.ParameterError, "int, not a list"),
        (lambda c, f: c.decode([f[0], 5, f[2], f[3]]), vaskel.ParameterError, "fragment 1 is int"),
        (lambda c, f: c.decode(["x" * 100] + f[1:4]), vaskel.ParameterError, "fragment 0 is str"),
        (lambda c, f: c.encode("text"), vaskel.ParameterError, "str, not a buffer"),
        (lambda c, f: c.reconstruct(f, [6]), vaskel.ParameterError, "not a device id 0..5"),
        (lambda c, f: c.reconstruct(f, ["a"]), vaskel.ParameterError, "not an int"),
        (lambda c, f: c.fragment_size(-1), vaskel.ParameterError, "length"),
        (lambda c, f: vaskel.Codec(4, 2, 8, 12), vaskel.ParameterError, "packetsize"),
        (lambda c, f: vaskel.Codec(2**31 - 1, 2), vaskel.ParameterError, "k \\+ m \\(2147483649\\) must stay below 2\\^31"),
        (lambda c, f: vaskel.fragment_info(b"VSKF"), vaskel.DamagedFragmentError, "fewer than"),
    ],
)
def test_bad_arguments_are_refused(object_and_codec, call, error, words):
    codec, data, f = object_and_codec
    with pytest.raises(error, match=words):
        call(codec, f)


def test_threads_encode_and_decode_at_once(rng):
    codec = vaskel.Codec(6, 3, 8, 256)
    inputs = [data_of(rng, 300_000 + n) for n in range(8)]
    expected = [codec.encode(d) for d in inputs]

    def work(n):
        for _ in range(4):
            assert codec.encode(inputs[n]) == expected[n]
            assert codec.decode(expected[n][n % 4 : n % 4 + 6]) == inputs[n]

    on_threads_at_once(work, len(inputs))


def test_encode_into_reused_buffers_gives_encode_s_fragments(rng):
    codec = vaskel.Codec(4, 2, 8, 64)
    first, second = data_of(rng, 5000), data_of(rng, 5000)
    out = [bytearray(codec.fragment_size(5000)) for _ in range(6)]
    codec.encode_into(first, out)
    assert [bytes(f) for f in out] == codec.encode(first)
    views = [memoryview(f) for f in out]
    codec.encode_into(second, views)
    assert [bytes(f) for f in out] == codec.encode(second)
    block = np.zeros((6, codec.fragment_size(5000)), np.uint8)
    codec.encode_into(first, list(block))
    assert codec.decode(list(block[2:])) == first


@pytest.mark.parametrize(
    "make,words",
    [
        (lambda n: [bytearray(n)] * 5, "5 buffers for the k \\+ m 6"),
        (lambda n: [bytearray(n) for _ in range(5)] + [bytearray(n - 1)], "fragments\\[5\\] has"),
        (lambda n: [bytearray(n) for _ in range(5)] + [bytes(n)], "read-only"),
        (lambda n: [bytearray(n)] * 6, "fragments\\[0\\] overlaps fragments\\[1\\]"),
        (lambda n: bytearray(6 * n), "not a list"),
    ],
)
def test_encode_into_refuses_buffers_it_cannot_fill(make, words):
    codec = vaskel.Codec(4, 2, 8, 64)
    with pytest.raises(vaskel.ParameterError, match=words):
        codec.encode_into(bytes(5000), make(codec.fragment_size(5000)))


def test_encode_into_refuses_to_write_over_its_data():
    codec = vaskel.Codec(2, 1, 8, 8)
    n = codec.fragment_size(100)
    block = bytearray(3 * n + 100)
    out = [memoryview(block)[i * n:(i + 1) * n] for i in range(3)]
    with pytest.raises(vaskel.ParameterError, match="overlaps the data"):
        codec.encode_into(memoryview(block)[3 * n - 50:3 * n + 50], out)


def crc32c(data, crc=0):
    """CRC32C bit by bit: slow and obvious."""
    crc ^= 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def forged(fragment, offset, fmt, value):
    """The fragment with one header field changed and the header's CRC made right again."""
    import struct

    header = bytearray(fragment[:HEADER])
    struct.pack_into(fmt, header, offset, value)
    struct.pack_into("<I", header, 48, crc32c(header[:48]))
    return bytes(header) + fragment[HEADER:]


def test_the_header_is_as_documented(object_and_codec):
    import struct

    codec, data, f = object_and_codec
    magic, version, size, k, m, w, packetsize, length, _, index, piece_crc, header_crc, zero = struct.unpack(
        "<4sHHIIIIQQIIII", f[3][:HEADER])
    assert (magic, version, size, k, m, w, packetsize, length, index, zero) == (b"VSKF", 1, HEADER, 4, 2, 8, 64,
                                                                                 len(data), 3, 0)
    assert piece_crc == crc32c(f[3][HEADER:]) and header_crc == crc32c(f[3][:48])


@pytest.mark.parametrize(
    "offset,fmt,value,error,words",
    [
        (24, "<Q", 2**63 - 1, vaskel.ForeignFragmentError, "another object"),  # length, with a right header CRC
        (24, "<Q", 2**64 - 1, vaskel.ForeignFragmentError, "another object"),
        (40, "<I", 99, vaskel.DamagedFragmentError, "index 99"),
        (8, "<I", 2**32 - 1, vaskel.ForeignFragmentError, "made by a codec"),
        (32, "<Q", 12345, vaskel.ForeignFragmentError, "another object"),
        (4, "<H", 2, vaskel.Error, "version"),
    ],
)
def test_forged_headers_are_refused(object_and_codec, offset, fmt, value, error, words):
    codec, data, f = object_and_codec
    with pytest.raises(error, match=words):
        codec.decode(f[:3] + [forged(f[3], offset, fmt, value)])
    alone = forged(f[0], offset, fmt, value)  # first: its length is the object's
    with pytest.raises(vaskel.Error):
        codec.decode([alone] + f[1:4])


# Damage that leaves k good fragments is skipped with a warning by design.
@pytest.mark.filterwarnings("ignore::vaskel.DamagedFragmentWarning")
def test_random_damage_is_refused_or_decoded_right(rng, object_and_codec):
    codec, data, f = object_and_codec
    for _ in range(300):
        given = [bytearray(x) for x in f[:5]]
        victim = given[int(rng.integers(5))]
        if rng.random() < 0.5:
            del victim[int(rng.integers(len(victim))):]
        else:
            victim[int(rng.integers(len(victim)))] ^= 1 << int(rng.integers(8))
        try:
            assert codec.decode(given) == data
        except vaskel.Error:
            pass


def test_threads_split_an_encode_into_spans_with_the_same_bytes(rng):
    codec = vaskel.Codec(4, 2, 8, 256)
    data = data_of(rng, 40 * 2**20 + 12345)  # up to 10 spans of 4 MiB
    expected = codec.encode(data, threads=1)
    for threads in (2, 3, 7, 64):
        assert codec.encode(data, threads=threads) == expected, threads
    out = [bytearray(len(expected[0])) for _ in range(6)]
    codec.encode_into(data, out, threads=5)
    assert [bytes(f) for f in out] == expected
    try:
        vaskel.set_threads(3)
        assert codec.encode(data) == expected
    finally:
        vaskel.set_threads(0)
    assert codec.decode(expected[2:]) == data
    with pytest.raises(vaskel.ParameterError, match="threads"):
        codec.encode(data, threads=-1)


# Writes of an update, as (offset, length) of a data of `length` bytes whose
# pieces are `piece` bytes and stripes `stripe` bytes.
WRITES = {
    "whole object": lambda length, piece, stripe: (0, length),
    "first byte": lambda length, piece, stripe: (0, 1),
    "last byte": lambda length, piece, stripe: (length - 1, 1),
    "one packet": lambda length, piece, stripe: (min(stripe, length - 1), min(stripe // 8, length - min(stripe, length - 1))),
    "across stripes": lambda length, piece, stripe: (stripe // 2 + 3, min(2 * stripe, length - stripe // 2 - 3)),
    "across pieces": lambda length, piece, stripe: (min(length - 1, max(0, piece - 5)),
                                                    min(10 + stripe, length - min(length - 1, max(0, piece - 5)))),
}


@pytest.mark.parametrize("k,m,w,packetsize,length", GEOMETRIES)
def test_updates_give_the_fragments_of_a_reencode(rng, k, m, w, packetsize, length):
    codec = vaskel.Codec(k, m, w, packetsize)
    piece = codec.fragment_size(length) - HEADER
    for name, write in WRITES.items():
        data = data_of(rng, length)
        fragments = [bytearray(f) for f in codec.encode(data)]
        before = [bytes(f) for f in fragments]
        offset, count = write(length, piece, w * packetsize)
        new = data[:offset] + data_of(rng, count) + data[offset + count:]
        codec.update(fragments, offset, new[offset:offset + count])
        assert [bytes(f) for f in fragments] == codec.encode(new), name  # headers and CRCs too
        assert codec.decode(fragments[m:]) == new, name
        if k > 1 and before[k] != bytes(fragments[k]):
            with pytest.raises(vaskel.ForeignFragmentError, match="another object"):
                codec.decode([bytes(f) for f in fragments[1:k]] + [before[k]])


def test_updates_on_threads_and_of_numpy_buffers(rng):
    codec = vaskel.Codec(10, 4, 8, 2048)
    data = data_of(rng, 10 * 2**20 + 7)
    block = np.array([np.frombuffer(f, np.uint8) for f in codec.encode(data)])
    written = data_of(rng, 3 * 2**20)
    codec.update(list(block), 2**20 + 1, written, threads=4)
    new = data[:2**20 + 1] + written + data[2**20 + 1 + len(written):]
    assert [r.tobytes() for r in block] == codec.encode(new)


@pytest.mark.parametrize("k,m,w,packetsize,length", GEOMETRIES)
def test_ranges_are_slices_of_the_whole_decode(rng, k, m, w, packetsize, length):
    codec = vaskel.Codec(k, m, w, packetsize)
    data = data_of(rng, length)
    fragments = codec.encode(data)
    piece = len(fragments[0]) - HEADER
    ends = [(0, 0), (length - 1, length - 1), (0, length - 1), (min(length - 1, max(0, piece - 3)), min(length - 1, piece + 2))]
    for _ in range(6):
        a, b = sorted(int(x) for x in rng.integers(0, length, 2))
        ends.append((a, b))
    for kept in (range(k + m), range(m, k + m), sorted(int(i) for i in rng.choice(k + m, k, replace=False))):
        given = [fragments[i] for i in kept]
        assert codec.decode(given, ranges=ends) == [data[a:b + 1] for a, b in ends], list(kept)
    assert codec.decode(fragments, ranges=[]) == []


DAMAGE = {
    "a bit of the piece": lambda f: f[:HEADER + 7] + bytes([f[HEADER + 7] ^ 4]) + f[HEADER + 8:],
    "a bit of the header": lambda f: f[:25] + bytes([f[25] ^ 1]) + f[26:],
    "truncated": lambda f: f[:-1],
    "no header": lambda f: f[:20],
    "zeros": lambda f: bytes(len(f)),
}


@pytest.mark.parametrize("damage", DAMAGE.values(), ids=DAMAGE.keys())
def test_a_damaged_fragment_is_skipped_when_k_good_ones_are_given(object_and_codec, damage):
    codec, data, f = object_and_codec
    given = [f[0], damage(f[1]), f[2], f[3], f[4]]
    header_kept = damage in (DAMAGE["a bit of the piece"], DAMAGE["truncated"])
    with pytest.warns(vaskel.DamagedFragmentWarning, match="fragment 1 .*skipped") as caught:
        assert codec.decode(given) == data
    assert [(w.message.position, w.message.index) for w in caught] == [(1, 1 if header_kept else None)]
    with pytest.warns(vaskel.DamagedFragmentWarning):
        assert codec.reconstruct(given, [1, 5]) == [f[1], f[5]]
    with pytest.raises(vaskel.DamagedFragmentError, match="fragment 1 ") as refused:
        codec.decode(given[:4])
    assert (refused.value.position, refused.value.index) == (1, 1 if header_kept else None)
    with pytest.raises(vaskel.DamagedFragmentError) as refused:
        codec.check_fragment(damage(f[1]))
    assert (refused.value.position, refused.value.index) == (None, 1 if header_kept else None)


def test_check_fragment_gives_the_header_of_a_whole_fragment(object_and_codec):
    codec, data, f = object_and_codec
    for fragment in f:
        assert codec.check_fragment(fragment) == vaskel.fragment_info(fragment)


@pytest.mark.parametrize(
    "missing,exclude,needed",
    [
        ([], [], [0, 1, 2, 3]),
        ([1], [], [0, 2, 3, 4]),
        ([0, 3], [], [1, 2, 4, 5]),
        ([4], [0], [1, 2, 3, 5]),
        ([5, 4], [], [0, 1, 2, 3]),
    ],
)
def test_fragments_needed_are_those_decode_reads(object_and_codec, missing, exclude, needed):
    codec, data, f = object_and_codec
    assert codec.fragments_needed(missing, exclude) == needed
    assert codec.decode([f[i] for i in needed]) == data


@pytest.mark.parametrize("k,m,w,packetsize,length", GEOMETRIES)
def test_encode_of_some_rows_gives_those_fragments_of_a_whole_encode(rng, k, m, w, packetsize, length):
    codec = vaskel.Codec(k, m, w, packetsize)
    data = data_of(rng, length)
    whole = codec.encode(data)
    for rows in ([k + m - 1], list(range(k, k + m))[::-1], [0, k], []):
        assert codec.encode(data, rows=rows) == [whole[i] for i in rows]


def test_reused_fragments_are_only_those_no_one_holds(rng):
    codec = vaskel.Codec(4, 2, 8, 256)
    first, second, third = data_of(rng, 70_000), data_of(rng, 70_000), data_of(rng, 70_000)
    held = codec.encode(first, reuse=True)
    hash(held[0])
    ids = [id(f) for f in held]
    dropped = codec.encode(second, reuse=True)
    assert not set(ids) & {id(f) for f in dropped}  # held: never written over
    assert held == codec.encode(first)
    del held
    again = codec.encode(third, reuse=True)
    assert {id(f) for f in again} == set(ids)  # no one else held them
    assert again == codec.encode(third)
    assert hash(again[0]) == hash(bytes(again[0]))  # the hash of the bytes they hold now
    assert dropped == codec.encode(second)


def test_the_w_of_a_codec_is_raised_as_the_tools_raise_it():
    assert (vaskel.Codec(300, 10).w, vaskel.Codec(200, 56).w, vaskel.Codec(3, 2, 2).w, vaskel.Codec(3, 2, 1).w) == (9, 8, 3, 3)
