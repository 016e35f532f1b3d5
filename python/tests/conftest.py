import threading

import numpy as np
import pytest

import vaskel


@pytest.fixture
def rng():
    return np.random.default_rng(20261222)


def reference_coding(data, bitmatrix, k, m, w, packetsize):
    """The coding devices as the bitmatrix defines them, one packet XOR at a time."""
    size = data.shape[1]
    stripes = size // (w * packetsize)
    packets = data.reshape(k, stripes, w, packetsize)
    coding = np.zeros((m, stripes, w, packetsize), dtype=np.uint8)
    bits = np.asarray(bitmatrix).reshape(m * w, k * w)
    for row in range(m * w):
        i, x = divmod(row, w)
        for column in np.flatnonzero(bits[row]):
            j, y = divmod(int(column), w)
            coding[i, :, x] ^= packets[j, :, y]
    return coding.reshape(m, size)


def random_devices(rng, count, size):
    return rng.integers(0, 256, (count, size), dtype=np.uint8)


def encoded(rng, k, m, w, packetsize, stripes):
    """Data devices and their coding devices, by the plan."""
    size = stripes * w * packetsize
    data = random_devices(rng, k, size)
    coding = np.zeros((m, size), dtype=np.uint8)
    vaskel.Plan.encode(k, m, w, packetsize).run(data, coding)
    return data, coding


def on_threads_at_once(work, count):
    """Runs work(n) for n in range(count), each on a thread of its own, all at
    once; an assertion or error on any thread fails the caller."""
    failures = []

    def guarded(n):
        try:
            work(n)
        except Exception as e:  # noqa: BLE001 - handed to the main thread
            failures.append(e)

    threads = [threading.Thread(target=guarded, args=(n,)) for n in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
