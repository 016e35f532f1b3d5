import numpy as np
import pytest

import vaskel
from conftest import encoded, on_threads_at_once, random_devices, reference_coding

# k, m, w, packetsize, stripes
GEOMETRIES = [
    (1, 1, 1, 8, 3),
    (2, 2, 2, 8, 5),
    (4, 2, 8, 256, 4),
    (6, 3, 4, 64, 7),
    (10, 4, 8, 256, 3),
    (3, 2, 16, 8, 2),
    (2, 3, 32, 16, 1),
    (5, 5, 8, 1024, 2),
]


@pytest.mark.parametrize("k,m,w,packetsize,stripes", GEOMETRIES)
def test_encode_codes_the_bitmatrix(rng, k, m, w, packetsize, stripes):
    data, coding = encoded(rng, k, m, w, packetsize, stripes)
    expected = reference_coding(data, vaskel.cauchy_bitmatrix(k, m, w), k, m, w, packetsize)
    assert np.array_equal(coding, expected)


def loss_patterns(k, m):
    devices = k + m
    yield [0]
    yield [devices - 1]
    yield list(range(min(m, k)))  # data only
    yield list(range(k, k + m))  # every coding device
    yield sorted({0, devices - 1} | set(range(k, k + m - 2)))[:m]  # data and coding together


@pytest.mark.parametrize("k,m,w,packetsize,stripes", GEOMETRIES)
def test_decode_rebuilds_every_pattern_of_up_to_m_losses(rng, k, m, w, packetsize, stripes):
    data, coding = encoded(rng, k, m, w, packetsize, stripes)
    for lost in loss_patterns(k, m):
        d, c = data.copy(), coding.copy()
        for id in lost:
            (d[id] if id < k else c[id - k])[:] = 0xA5
        plan = vaskel.Plan.decode(k, m, w, packetsize, lost)
        assert plan.erasures == tuple(lost) and plan.decoding
        plan.run(d, c)
        assert np.array_equal(d, data) and np.array_equal(c, coding), lost


def test_buffers_of_every_kind_code_alike(rng):
    k, m, w, packetsize = 3, 2, 8, 64
    size = 2 * w * packetsize
    data = random_devices(rng, k, size)
    expected = np.zeros((m, size), np.uint8)
    plan = vaskel.Plan.encode(k, m, w, packetsize)
    plan.run(data, expected)

    wide = np.zeros((m, size + 40), np.uint8)  # rows apart by more than their length
    plan.run([bytes(row) for row in data], wide[:, 16 : 16 + size])
    assert np.array_equal(wide[:, 16 : 16 + size], expected)
    assert not wide[:, :16].any() and not wide[:, 16 + size :].any()

    coding = [bytearray(size) for _ in range(m)]
    plan.run([memoryview(bytearray(row)) for row in data], [memoryview(c) for c in coding])
    assert [bytes(c) for c in coding] == [bytes(row) for row in expected]

    as_words = np.zeros((m, size // 8), np.uint64)  # items of 8 bytes: the row is its bytes
    plan.run(data.view(np.uint64), as_words)
    assert np.array_equal(as_words.view(np.uint8), expected)

    reversed_rows = np.zeros((m, size), np.uint8)[::-1]
    plan.run(data, reversed_rows)
    assert np.array_equal(reversed_rows, expected)


def test_the_given_bitmatrix_is_coded(rng):
    k, m, w, packetsize = 3, 2, 4, 8
    bits = rng.integers(0, 2, (m * w, k * w))
    data = random_devices(rng, k, 3 * w * packetsize)
    for given in (bits, bits.tolist(), bits.ravel().tolist()):
        coding = np.zeros((m, data.shape[1]), np.uint8)
        vaskel.Plan.encode(k, m, w, packetsize, bitmatrix=given).run(data, coding)
        assert np.array_equal(coding, reference_coding(data, bits, k, m, w, packetsize))


def test_empty_devices_code_nothing():
    plan = vaskel.Plan.encode(4, 2, 8, 256)
    plan.run(np.zeros((4, 0), np.uint8), np.zeros((2, 0), np.uint8))


BAD_RUNS = [
    # data, coding, words of the message
    (lambda: np.zeros((4, 2048), np.uint8)[:, ::2], lambda: np.zeros((2, 1024), np.uint8), "strided"),
    (lambda: np.asfortranarray(np.zeros((4, 2048), np.uint8)), lambda: np.zeros((2, 2048), np.uint8), "strided"),
    (lambda: np.zeros((3, 2048), np.uint8), lambda: np.zeros((2, 2048), np.uint8), "3 rows"),
    (lambda: np.zeros(4 * 2048, np.uint8), lambda: np.zeros((2, 2048), np.uint8), "1 dimensions"),
    (lambda: np.zeros((4, 2048), np.uint8), lambda: np.zeros((2, 4096), np.uint8), "same size"),
    (lambda: np.zeros((4, 1000), np.uint8), lambda: np.zeros((2, 1000), np.uint8), "whole number of stripes"),
    (lambda: np.zeros((4, 2048), np.uint8), lambda: [bytes(2048)] * 2, "read-only"),
    (lambda: np.zeros((4, 2048), np.uint8), lambda: [bytearray(2048), bytearray(1024)], "the first 2048"),
    (lambda: np.zeros((4, 2048), np.uint8), lambda: [bytearray(2048)] * 3, "holds 3 buffers"),
    (lambda: np.zeros((4, 2048), np.uint8), lambda: [bytearray(2048), 7], "int, not a buffer"),
    (lambda: "abcd", lambda: np.zeros((2, 2048), np.uint8), "str"),
    (lambda: None, lambda: np.zeros((2, 2048), np.uint8), "NoneType"),
]


@pytest.mark.parametrize("data,coding,words", BAD_RUNS)
def test_bad_buffers_are_refused(data, coding, words):
    with pytest.raises(vaskel.ParameterError, match=words):
        vaskel.Plan.encode(4, 2, 8, 256).run(data(), coding())


def test_overlapping_outputs_are_refused():
    block = np.zeros(6 * 2048, np.uint8)
    data = [block[j * 2048 : (j + 1) * 2048] for j in range(4)]
    with pytest.raises(vaskel.ParameterError, match=r"coding\[0\] overlaps data\[3\]"):
        vaskel.Plan.encode(4, 2, 8, 256).run(data, [block[3 * 2048 + 8 : 4 * 2048 + 8], block[5 * 2048 :]])
    coding = np.zeros((2, 2048), np.uint8)
    with pytest.raises(vaskel.ParameterError, match="overlaps"):
        vaskel.Plan.encode(4, 2, 8, 256).run(data, [coding[0], coding[0]])


@pytest.mark.parametrize(
    "make,error,words",
    [
        (lambda: vaskel.Plan.encode(0, 2, 8, 256), vaskel.ParameterError, "k \\(0\\) must be 1 or more"),
        (lambda: vaskel.Plan.encode(4, 2, 33, 256), vaskel.ParameterError, "w \\(33\\) must be 1 to 32"),
        (lambda: vaskel.Plan.encode(4, 2, 8, 100), vaskel.ParameterError, "packetsize"),
        (lambda: vaskel.Plan.encode(4, 2, 8, 2**40), vaskel.ParameterError, "packetsize 1099511627776"),
        (lambda: vaskel.Plan.encode(14, 4, 4, 8), vaskel.ParameterError, "2\\^w \\(16\\).*w 5 holds them"),
        (lambda: vaskel.Plan.encode(4, 2, 8, 256, bitmatrix=[[1] * 32] * 15), vaskel.ParameterError, "16 rows"),
        (lambda: vaskel.Plan.encode(4, 2, 8, 256, bitmatrix=[["x"] * 32] * 16), vaskel.ParameterError, "not an int"),
        (lambda: vaskel.Plan.decode(4, 2, 8, 256, [0, 1, 2]), vaskel.TooManyLossesError, "3 devices are lost"),
        (lambda: vaskel.Plan.decode(4, 2, 8, 256, [6]), vaskel.ParameterError, "not a device id 0..5"),
        (lambda: vaskel.Plan.decode(4, 2, 8, 256, [-1]), vaskel.ParameterError, "not a device id"),
        (lambda: vaskel.Plan.decode(4, 2, 8, 256, 3), vaskel.ParameterError, "int, not a sequence"),
        (lambda: vaskel.cauchy_bitmatrix(200, 100, 8), vaskel.ParameterError, "2\\^w \\(256\\).*w 9 holds them"),
        (lambda: vaskel.set_threads(-1), vaskel.ParameterError, "threads"),
    ],
)
def test_bad_parameters_are_refused_with_the_reason(make, error, words):
    with pytest.raises(error, match=words):
        make()


def test_errors_are_one_family():
    assert issubclass(vaskel.ParameterError, vaskel.Error) and issubclass(vaskel.ParameterError, ValueError)
    for cls in (vaskel.TooManyLossesError, vaskel.DamagedFragmentError, vaskel.ForeignFragmentError):
        assert issubclass(cls, vaskel.Error)
    assert issubclass(vaskel.OutOfMemoryError, MemoryError)


def test_threads_code_at_once_with_one_plan(rng):
    k, m, w, packetsize = 6, 3, 8, 256
    plan = vaskel.Plan.encode(k, m, w, packetsize)
    jobs = [random_devices(rng, k, 64 * w * packetsize) for _ in range(8)]
    expected = []
    for data in jobs:
        coding = np.zeros((m, data.shape[1]), np.uint8)
        plan.run(data, coding)
        expected.append(coding)
    results = [np.zeros_like(e) for e in expected]

    def work(n):
        for _ in range(5):
            plan.run(jobs[n], results[n])

    on_threads_at_once(work, len(jobs))
    for got, want in zip(results, expected):
        assert np.array_equal(got, want)


def test_set_threads_keeps_the_bytes(rng):
    data, coding = encoded(rng, 4, 2, 8, 256, 2048)  # 2 MiB a device: the engine splits it
    try:
        plan = vaskel.Plan.encode(4, 2, 8, 256)
        for threads in (1, 3):
            vaskel.set_threads(threads)
            for per_call in (0, 1, 2):
                again = np.zeros_like(coding)
                plan.run(data, again, threads=per_call)
                assert np.array_equal(again, coding)
    finally:
        vaskel.set_threads(0)
    with pytest.raises(vaskel.ParameterError, match="threads"):
        plan.run(data, coding, threads=-1)


@pytest.mark.parametrize("k,m,w,packetsize,stripes", GEOMETRIES)
def test_an_update_plan_gives_the_coding_of_a_reencode(rng, k, m, w, packetsize, stripes):
    data, coding = encoded(rng, k, m, w, packetsize, stripes)
    size, stripe = data.shape[1], w * packetsize
    # The whole device, one packet, a range across stripes at no packet's
    # offset, a single byte.
    writes = [(0, size), ((stripes - 1) * stripe + (w - 1) * packetsize, packetsize), (packetsize // 2 + 3, size - packetsize // 2 - 8),
              (size - 1, 1)]
    for device in (0, k - 1):
        plan = vaskel.Plan.update(k, m, w, packetsize, device)
        assert plan.device == device and "device=" in repr(plan)
        for offset, length in writes:
            new = data.copy()
            new[device, offset:offset + length] = random_devices(rng, 1, length)[0]
            delta = (data[device] ^ new[device])[offset:offset + length]
            updated = coding.copy()
            plan.run_update(delta, updated, offset)
            assert np.array_equal(updated, reference_coding(new, vaskel.cauchy_bitmatrix(k, m, w), k, m, w, packetsize))
            coding_list = [bytearray(row) for row in coding]
            plan.run_update(bytes(delta), coding_list, offset, threads=2)
            assert [bytes(r) for r in coding_list] == [r.tobytes() for r in updated]
