"""read_all_datasets of hdf5: raw reads, chunks and variable-length strings, checked byte for
byte against h5py's reading of the same files, plus malformed files, read failures and
interruption.

Fixture files are written by h5py into temporary directories; the tests locate each dataset's
stored bytes with h5py's low-level API, as the Python layer does, and corrupt copies by patching
bytes at offsets found the same way.
"""

import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from conftest import BEST_LEVEL, load

h5py = pytest.importorskip("h5py")
hdf5 = load("hdf5")

U64 = np.uint64
THREAD_COUNTS = [0, 1, 2, 7]


def runtime_max_threads():
    """What num_threads = 0 resolves to: the OpenMP runtime's default team size."""
    env = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    return int(env) if env else len(os.sched_getaffinity(0))


def team(num_threads):
    return num_threads or runtime_max_threads()


def u64(values):
    return np.array(values, dtype=U64)


# --------------------------------------------------------------------------------------------
# Locating datasets and calling the reader


class Plan:
    """The arguments of one read_all_datasets call over one file, built from h5py's view of it."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.fixed = []  # (name, destination array, file offset)
        self.chunks = []  # (name, chunk offset tuple, file offset, size)
        self.vlen = []  # (name, file offset, number of strings)
        self.length_size = 8
        self.offset_size = 8
        with h5py.File(self.path, "r") as f:
            self.length_size = f.id.get_create_plist().get_sizes()[1]
            self.offset_size = f.id.get_create_plist().get_sizes()[0]

    def add_fixed(self, name):
        with h5py.File(self.path, "r") as f:
            dset = f[name]
            self.fixed.append((name, np.zeros(dset.shape, dset.dtype), dset.id.get_offset() or 0))
        return self

    def add_chunked(self, name):
        with h5py.File(self.path, "r") as f:
            dset = f[name]
            for i in range(dset.id.get_num_chunks()):
                info = dset.id.get_chunk_info(i)
                self.chunks.append((name, info.chunk_offset, info.byte_offset, info.size))
        return self

    def add_vlen(self, name):
        with h5py.File(self.path, "r") as f:
            dset = f[name]
            offset = dset.id.get_offset()
            self.vlen.append((name, 0 if offset is None else offset, dset.size))
        return self

    def arguments(self, num_threads):
        """Keyword arguments; chunk destinations point into self.chunk_buffer."""
        T = team(num_threads)
        sizes = [size for _, _, _, size in self.chunks]
        starts = np.concatenate([[0], np.cumsum(sizes, dtype=np.int64)]).astype(np.int64)
        self.chunk_buffer = np.zeros(max(int(starts[-1]), 1), np.uint8)
        base = self.chunk_buffer.ctypes.data
        self.chunk_starts = starts
        n = len(self.chunks)
        return dict(
            fd=self.fd,
            large_fixed_arrays=[a for _, a, _ in self.fixed],
            large_fixed_file_offsets=u64([o for _, _, o in self.fixed]),
            chunk_file_offsets=u64([o for _, _, o, _ in self.chunks]),
            chunk_byte_sizes=u64(sizes),
            chunk_destinations=u64([base + int(s) for s in starts[:-1]]),
            chunk_thread_boundaries=u64([n * t // T for t in range(T + 1)]),
            vlen_file_offsets=u64([o for _, o, _ in self.vlen]),
            vlen_num_strings=u64([k for _, _, k in self.vlen]),
            length_size=self.length_size,
            offset_size=self.offset_size,
            num_threads=num_threads,
        )

    def read(self, num_threads, **override):
        self.fd = os.open(self.path, os.O_RDONLY)
        try:
            kwargs = self.arguments(num_threads)
            kwargs.update(override)
            return hdf5.read_all_datasets(**kwargs)
        finally:
            os.close(self.fd)

    def chunk_bytes(self, k):
        return self.chunk_buffer[self.chunk_starts[k] : self.chunk_starts[k + 1]].tobytes()


def strings_of(offsets, data):
    assert offsets.dtype == np.int64 and data.dtype == np.uint8
    assert offsets[0] == 0 and np.all(np.diff(offsets) >= 0) and offsets[-1] <= len(data)
    raw = data.tobytes()
    return [raw[offsets[i] : offsets[i + 1]] for i in range(len(offsets) - 1)]


def h5py_strings(path, name):
    with h5py.File(path, "r") as f:
        return [s if isinstance(s, bytes) else s.encode() for s in f[name][()].ravel()]


def check_against_h5py(plan, result):
    offsets_list, data_list = result
    assert isinstance(offsets_list, list) and isinstance(data_list, list)
    assert len(offsets_list) == len(data_list) == len(plan.vlen)
    with h5py.File(plan.path, "r") as f:
        for name, array, _ in plan.fixed:
            assert array.tobytes() == f[name][()].tobytes(), name
        for k, (name, chunk_offset, _, size) in enumerate(plan.chunks):
            _, expected = f[name].id.read_direct_chunk(chunk_offset)
            assert plan.chunk_bytes(k) == expected, (name, chunk_offset)
    for (name, _, n), offsets, data in zip(plan.vlen, offsets_list, data_list):
        assert len(offsets) == n + 1
        assert strings_of(offsets, data) == h5py_strings(plan.path, name), name


def create_file(path, offset_size=8, length_size=8):
    if (offset_size, length_size) == (8, 8):
        return h5py.File(path, "w")
    fcpl = h5py.h5p.create(h5py.h5p.FILE_CREATE)
    fcpl.set_sizes(offset_size, length_size)
    fid = h5py.h5f.create(str(path).encode(), h5py.h5f.ACC_TRUNC, fcpl=fcpl)
    return h5py.File(fid)


def random_strings(rng, n, alphabet, max_length):
    lengths = rng.integers(0, max_length + 1, n)
    return ["".join(rng.choice(alphabet, k)) for k in lengths]


ASCII = list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-.")
UTF8 = list("aéßøλжй中文字😀🧬")


def write_fixture(path, offset_size=8, length_size=8):
    rng = np.random.default_rng(7)
    string_dtype = h5py.string_dtype()
    with create_file(path, offset_size, length_size) as f:
        f.create_dataset("float32", data=rng.standard_normal(100_003).astype(np.float32))
        f.create_dataset("int16_odd", data=np.arange(7, dtype=np.int16))
        f.create_dataset("empty", shape=(0,), dtype=np.float64)
        f.create_dataset(
            "chunked", data=rng.integers(0, 1 << 40, (300, 70)), chunks=(64, 16), dtype=np.int64
        )
        f.create_dataset("ascii", data=np.array(random_strings(rng, 300, ASCII, 30), object),
                         dtype=string_dtype)
        f.create_dataset("utf8", data=np.array(random_strings(rng, 200, UTF8, 12), object),
                         dtype=string_dtype)
        f.create_dataset("large", data=np.array(random_strings(rng, 12_345, ASCII, 40), object),
                         dtype=string_dtype)
        f.create_dataset("exactly_9999", data=np.array(random_strings(rng, 9_999, UTF8, 5), object),
                         dtype=string_dtype)
        f.create_dataset("exactly_10000",
                         data=np.array(random_strings(rng, 10_000, ASCII, 6), object),
                         dtype=string_dtype)
        f.create_dataset("no_strings", shape=(0,), dtype=string_dtype)
        # Written together, these two share global heap collections.
        first = f.create_dataset("shared_a", shape=(50,), dtype=string_dtype)
        second = f.create_dataset("shared_b", shape=(50,), dtype=string_dtype)
        for i in range(50):
            first[i] = f"a{i}-" + "x" * (i % 9)
            second[i] = f"b{i}"
    return path


@pytest.fixture(scope="module", params=[(8, 8), (4, 4)], ids=["sizes8", "sizes4"])
def fixture_file(request, tmp_path_factory):
    offset_size, length_size = request.param
    path = tmp_path_factory.mktemp("hdf5") / f"fixture_{offset_size}{length_size}.h5"
    return write_fixture(path, offset_size, length_size)


def full_plan(path):
    plan = Plan(path)
    for name in ["float32", "int16_odd", "empty"]:
        plan.add_fixed(name)
    plan.add_chunked("chunked")
    for name in ["ascii", "utf8", "large", "exactly_9999", "exactly_10000", "no_strings",
                 "shared_a", "shared_b"]:
        plan.add_vlen(name)
    return plan


# --------------------------------------------------------------------------------------------
# Results equal h5py's reading


@pytest.mark.parametrize("num_threads", THREAD_COUNTS)
def test_everything_matches_h5py(fixture_file, num_threads):
    plan = full_plan(fixture_file)
    assert plan.offset_size in (4, 8)
    check_against_h5py(plan, plan.read(num_threads))


def test_fixture_sizes_and_sharing(fixture_file):
    """The fixture exercises what it claims: 12-byte references in the small-size file, and
    two datasets referencing one collection."""
    plan = full_plan(fixture_file)
    ref_size = plan.offset_size + 8
    raw = fixture_file.read_bytes()

    def addresses(name):
        _, offset, n = next(v for v in plan.vlen if v[0] == name)
        fmt = "<I" if plan.offset_size == 4 else "<Q"
        return {struct.unpack_from(fmt, raw, offset + i * ref_size + 4)[0] for i in range(n)}

    assert addresses("shared_a") & addresses("shared_b")
    assert len(addresses("large")) > 1
    if plan.offset_size == 4:
        # Both heap headers are padded to 16 bytes: the first object's index sits at 16.
        address = min(addresses("ascii"))
        assert raw[address : address + 4] == b"GCOL"
        assert struct.unpack_from("<H", raw, address + 16)[0] != 0


def test_results_independent_of_threads(fixture_file):
    plan = full_plan(fixture_file)
    first = plan.read(1)
    for num_threads in (3, 16):
        other = plan.read(num_threads)
        for a, b in zip(first[0], other[0]):
            np.testing.assert_array_equal(a, b)
        for a, b, o in zip(first[1], other[1], first[0]):
            assert a[: o[-1]].tobytes() == b[: o[-1]].tobytes()


@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_boundaries_longer_than_the_team_are_read_in_part(fixture_file, num_threads):
    """With num_threads 0 the caller cannot know the team: boundaries for 4,096 threads that
    send every chunk to the first thread read the same as boundaries of the exact length."""
    plan = full_plan(fixture_file)
    n = len(plan.chunks)
    expected = plan.read(1)
    got = plan.read(num_threads, chunk_thread_boundaries=u64([0] + [n] * 4096))
    check_against_h5py(plan, got)
    for a, b in zip(expected[0], got[0]):
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_longer_counts_and_array_lists_are_read_in_part(fixture_file, num_threads):
    """One string count per dataset of vlen_file_offsets and one array per contiguous dataset
    are read; entries past those (here counts a reader must never follow) change nothing."""
    plan = full_plan(fixture_file)
    expected = plan.read(1)
    counts = [k for _, _, k in plan.vlen]
    arrays = [a for _, a, _ in plan.fixed]
    got = plan.read(num_threads, vlen_num_strings=u64(counts + [1 << 40, 12345]),
                    large_fixed_arrays=arrays + [np.zeros(3), "not an array"])
    check_against_h5py(plan, got)
    for a, b in zip(expected[0], got[0]):
        np.testing.assert_array_equal(a, b)
    # No string dataset at all: every count is surplus.
    assert hdf5.read_all_datasets(**base_arguments(vlen_num_strings=u64([1 << 40]))) == ([], [])


def test_data_array_length_is_sum_of_collection_sizes(fixture_file):
    plan = Plan(fixture_file).add_vlen("ascii")
    offsets, data = (r[0] for r in plan.read(2))
    raw = fixture_file.read_bytes()
    ref_size = plan.offset_size + 8
    _, base, n = plan.vlen[0]
    fmt = "<I" if plan.offset_size == 4 else "<Q"
    addrs = {struct.unpack_from(fmt, raw, base + i * ref_size + 4)[0] for i in range(n)}
    size_fmt = "<I" if plan.length_size == 4 else "<Q"
    total = sum(struct.unpack_from(size_fmt, raw, a + 8)[0] for a in addrs)
    assert len(data) == total >= offsets[-1]


@pytest.mark.parametrize("num_threads", [1, 5])
def test_nothing_to_read(num_threads):
    T = team(num_threads)
    result = hdf5.read_all_datasets(
        0, None, None, None, None, None, u64([0] * (T + 1)), None, None, 0, 0, num_threads
    )
    assert result == ([], [])


def test_dataset_without_strings_reads_nothing(tmp_path):
    # An invalid descriptor: any read would fail.
    result = hdf5.read_all_datasets(
        -1, [], u64([]), u64([]), u64([]), u64([]), u64([0, 0, 0]), u64([12345]), u64([0]), 0, 0, 2
    )
    (offsets,), (data,) = result
    assert offsets.tolist() == [0] and offsets.dtype == np.int64
    assert len(data) == 0 and data.dtype == np.uint8


def test_more_threads_than_bytes(tmp_path):
    path = tmp_path / "tiny.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=np.arange(3, dtype=np.uint8))
    plan = Plan(path).add_fixed("x")
    check_against_h5py(plan, plan.read(40))


def test_zero_size_chunks_are_skipped(tmp_path):
    path = tmp_path / "c.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=np.arange(64, dtype=np.int32))
        offset = f["x"].id.get_offset()
    dest = np.zeros(64, np.int32)
    fd = os.open(path, os.O_RDONLY)
    try:
        # The middle chunk has size 0, a destination of 0 and an offset past the end.
        hdf5.read_all_datasets(
            fd, [], u64([]),
            u64([offset, 1 << 60, offset + 128]), u64([128, 0, 128]),
            u64([dest.ctypes.data, 0, dest.ctypes.data + 128]),
            u64([0, 2, 3]), u64([]), u64([]), 8, 8, 2,
        )
    finally:
        os.close(fd)
    np.testing.assert_array_equal(dest, np.arange(64))


# --------------------------------------------------------------------------------------------
# Hand-made heaps: layouts written byte by byte


def heap_file(path, collections, references, offset_size=8, length_size=8, tail=b""):
    """A file holding global heap collections and one reference array.

    collections: list of lists of (index, data bytes); each becomes a collection at its own
    address, written with padded 16-byte headers. references: list of (collection number or
    None for address 0, object index). Returns (path, reference offset, collection addresses).
    """
    blob = bytearray(b"\xee" * 64)  # nothing valid at small addresses
    addresses = []
    for objects in collections:
        body = bytearray()
        for index, data in objects:
            header = struct.pack("<HHI", index, 1, 0) + len(data).to_bytes(length_size, "little")
            header = header.ljust(16, b"\0")
            body += header + data + b"\0" * (-len(data) % 8)
        body += b"\0" * 16  # free space object, index 0
        size = 16 + len(body)
        header = b"GCOL" + bytes([1, 0, 0, 0]) + size.to_bytes(length_size, "little")
        addresses.append(len(blob))
        blob += header.ljust(16, b"\0") + body
    ref_offset = len(blob)
    for collection, index in references:
        address = 0 if collection is None else addresses[collection]
        blob += struct.pack("<I", 0) + address.to_bytes(offset_size, "little")
        blob += struct.pack("<I", index)
    blob += tail
    path.write_bytes(bytes(blob))
    return path, ref_offset, addresses


def read_heap(path, ref_offset, n, offset_size=8, length_size=8, num_threads=1):
    T = team(num_threads)
    fd = os.open(path, os.O_RDONLY)
    try:
        result = hdf5.read_all_datasets(
            fd, [], u64([]), u64([]), u64([]), u64([]), u64([0] * (T + 1)),
            u64([ref_offset]), u64([n]), length_size, offset_size, num_threads,
        )
    finally:
        os.close(fd)
    (offsets,), (data,) = result
    return strings_of(offsets, data)


@pytest.mark.parametrize("sizes", [(8, 8), (4, 4), (2, 3), (5, 1)])
def test_hand_made_heap_layouts(tmp_path, sizes):
    offset_size, length_size = sizes
    objects = [(1, b"alpha"), (2, b"be\0ta\0"), (3, b"gamma\0\0"), (7, b""), (4, b"x" * 40)]
    refs = [(0, 1), (0, 2), (0, 3), (0, 7), (None, 0), (0, 4), (1, 1), (0, 1)]
    path, ref_offset, _ = heap_file(
        tmp_path / "h.bin", [objects, [(1, b"other")]], refs, offset_size, length_size
    )
    got = read_heap(path, ref_offset, len(refs), offset_size, length_size)
    # One trailing zero byte is dropped, inner and earlier ones stay; address 0 is empty.
    assert got == [b"alpha", b"be\0ta", b"gamma\0", b"", b"", b"x" * 40, b"other", b"alpha"]


def test_shared_heap_objects_fit_the_data_array(tmp_path):
    """Many elements naming one long object need more bytes than the collection holds."""
    big = bytes(range(256)) * 4
    refs = [(0, 1)] * 50 + [(0, 2)]
    path, ref_offset, _ = heap_file(tmp_path / "s.bin", [[(1, big), (2, b"end")]], refs)
    for num_threads in (1, 3):
        assert read_heap(path, ref_offset, len(refs), num_threads=num_threads) == [big] * 50 + [b"end"]


def test_collection_of_size_zero_gives_empty_strings(tmp_path):
    path, ref_offset, (address,) = heap_file(tmp_path / "z.bin", [[(1, b"abc")]], [(0, 1)] * 3)
    raw = bytearray(path.read_bytes())
    raw[address + 8 : address + 16] = bytes(8)
    path.write_bytes(bytes(raw))
    assert read_heap(path, ref_offset, 3) == [b""] * 3


# Faults in hand-made files: (name, how to break the file, words the ValueError must contain).
def _patch(raw, at, value, width=8):
    raw[at : at + width] = value.to_bytes(width, "little")


MALFORMED = [
    ("size_below_header", lambda raw, a, r: _patch(raw, a[0] + 8, 8), "smaller than its header"),
    ("size_past_eof", lambda raw, a, r: _patch(raw, a[0] + 8, 1 << 40), "past the end of the file"),
    ("size_huge", lambda raw, a, r: _patch(raw, a[0] + 8, (1 << 64) - 8), "past the end"),
    ("address_past_eof", lambda raw, a, r: _patch(raw, r + 4, len(raw) - 4), "past the end"),
    ("address_huge", lambda raw, a, r: _patch(raw, r + 4, (1 << 64) - 1), "past the end"),
    ("overlap", lambda raw, a, r: _patch(raw, a[0] + 8, a[1] - a[0] + 32), "next collection"),
    ("index_above_16_bits", lambda raw, a, r: _patch(raw, r + 12, 70_000, 4), "absent"),
    ("index_absent", lambda raw, a, r: _patch(raw, r + 12, 9, 4), "absent"),
    ("index_zero", lambda raw, a, r: _patch(raw, r + 12, 0, 4), "absent"),
    # The first object claims more bytes than the collection has: the walk stops there.
    ("object_past_end", lambda raw, a, r: _patch(raw, a[0] + 24, 1 << 62), "absent"),
    ("object_size_wraps", lambda raw, a, r: _patch(raw, a[0] + 24, (1 << 64) - 3), "absent"),
    # Free space right at the start: no objects.
    ("free_space_first", lambda raw, a, r: _patch(raw, a[0] + 16, 0, 2), "absent"),
    # Collection too small for one object: nothing recorded.
    ("no_room_for_object", lambda raw, a, r: _patch(raw, a[0] + 8, 24), "absent"),
]


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("name,corrupt,words", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_heaps(tmp_path, name, corrupt, words, num_threads):
    objects = [(1, b"first string"), (2, b"second"), (3, b"x" * 17)]
    path, ref_offset, addresses = heap_file(
        tmp_path / "m.bin", [objects, [(5, b"in the second")]], [(0, 1), (0, 2), (1, 5), (0, 3)]
    )
    raw = bytearray(path.read_bytes())
    corrupt(raw, addresses, ref_offset)
    path.write_bytes(bytes(raw))
    with pytest.raises(ValueError, match=words) as info:
        read_heap(path, ref_offset, 4, num_threads=num_threads)
    assert "vlen dataset 0" in str(info.value)


def test_absent_object_never_takes_another_collections_bytes(tmp_path):
    """One worker walks collection 0 (objects 1..3) and then collection 1 (object 1 only); an
    element of collection 1 naming object 3 must not get collection 0's object 3."""
    path, ref_offset, addresses = heap_file(
        tmp_path / "stale.bin",
        [[(1, b"a"), (2, b"b"), (3, b"secret")], [(1, b"c")]],
        [(0, 3), (1, 1), (1, 3)],
    )
    with pytest.raises(ValueError) as info:
        read_heap(path, ref_offset, 3, num_threads=1)
    message = str(info.value)
    assert "element 2" in message and "object 3" in message and str(addresses[1]) in message


def test_stale_entries_across_datasets(tmp_path):
    """The same check across two datasets read in one call."""
    path, ref_offset, _ = heap_file(
        tmp_path / "two.bin", [[(1, b"a"), (4, b"dataset zero")], [(1, b"b")]],
        [(0, 4), (1, 4)],
    )
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(ValueError, match="vlen dataset 1, element 0: object 4 is absent"):
            hdf5.read_all_datasets(fd, [], u64([]), u64([]), u64([]), u64([]), u64([0, 0]),
                                   u64([ref_offset, ref_offset + 16]), u64([1, 1]), 8, 8, 1)
    finally:
        os.close(fd)


def absent_objects_in_two_shares(tmp_path, num_strings):
    """(path, reference offset, count, message) of a dataset whose distinct collections fall
    half to each worker of a team of two, with an element naming an absent object in the last
    collection of worker 0 and in the first of worker 1. Worker 0's collections are large, so
    with an OS thread each worker 1 meets its fault long before worker 0 reaches its own."""
    per_worker = 8
    big = 1 << 20 if num_strings >= 1 << 15 else 16
    collections = [[(1, b"x" * big)]] * per_worker + [[(1, b"y")]] * per_worker
    refs = [(j % per_worker, 1) for j in range(num_strings - per_worker - 1)]
    first_fault = len(refs)
    refs.append((per_worker - 1, 9))
    refs += [(per_worker, 9)] + [(c, 1) for c in range(per_worker + 1, 2 * per_worker)]
    path, ref_offset, addresses = heap_file(tmp_path / "absent.bin", collections, refs)
    message = (f"vlen dataset 0, element {first_fault:,}: object 9 is absent from the global "
               f"heap collection at address {addresses[per_worker - 1]}")
    return path, ref_offset, len(refs), message


# Below 2**15 strings the reads are too small for a second OS thread: both workers run in turn
# on the calling thread. Above, each has its own.
@pytest.mark.parametrize("num_strings", [64, 40_000])
def test_absent_objects_report_the_first_in_share_order(tmp_path, num_strings):
    path, ref_offset, n, message = absent_objects_in_two_shares(tmp_path, num_strings)
    with pytest.raises(ValueError) as info:
        read_heap(path, ref_offset, n, num_threads=2)
    assert str(info.value) == message


def test_truncated_real_file(fixture_file, tmp_path):
    """A copy cut inside the heap: a clear ValueError, or an end of file for the references."""
    plan = Plan(fixture_file).add_vlen("large")
    raw = fixture_file.read_bytes()
    ref_size = plan.offset_size + 8
    _, base, n = plan.vlen[0]
    fmt = "<I" if plan.offset_size == 4 else "<Q"
    last = max(struct.unpack_from(fmt, raw, base + i * ref_size + 4)[0] for i in range(n))
    cut = tmp_path / "cut.h5"
    cut.write_bytes(raw[: last + 100])
    plan.path = cut
    with pytest.raises((ValueError, EOFError)) as info:
        plan.read(3)
    if info.type is ValueError:
        assert "corrupt global heap collection" in str(info.value)


@pytest.mark.parametrize("n", [3, (1 << 32) - 1])
def test_reference_array_past_end_of_file(tmp_path, n):
    """A dataset claiming more references than the file holds ends in EOFError, without
    scratch arrays sized by the claim."""
    path, ref_offset, _ = heap_file(tmp_path / "r.bin", [[(1, b"a")]], [(0, 1), (0, 1)])
    with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
        read_heap(path, ref_offset, n, num_threads=2)


def test_contiguous_past_end_of_file(tmp_path):
    path = tmp_path / "short.bin"
    path.write_bytes(b"0123456789")
    dest = np.full(16, 0xAA, np.uint8)
    before = open_descriptors()
    fd = os.open(path, os.O_RDONLY)
    try:
        with pytest.raises(EOFError, match=r"^pread\(\) reached unexpected EOF$"):
            hdf5.read_all_datasets(fd, [dest], u64([4]), None, None, None, u64([0, 0]), None,
                                   None, 8, 8, 1)
        # The bytes before the end were written.
        assert dest[:6].tobytes() == b"456789"
        exact = np.zeros(6, np.uint8)
        hdf5.read_all_datasets(fd, [exact], u64([4]), None, None, None, u64([0, 0]), None, None,
                               8, 8, 1)
        assert exact.tobytes() == b"456789"
    finally:
        os.close(fd)
    assert open_descriptors() == before  # the channel's sockets are closed on failure too


def test_bad_descriptor_is_oserror():
    dest = np.zeros(4, np.uint8)
    with pytest.raises(OSError) as info:
        hdf5.read_all_datasets(-1, [dest], u64([0]), None, None, None, u64([0, 0]), None, None,
                               8, 8, 1)
    assert type(info.value) is OSError
    assert info.value.args == ("pread() failed: " + os.strerror(9),)


def test_module_globals():
    assert hdf5.threading is threading
    assert hdf5.set_wakeup_fd is signal.set_wakeup_fd
    assert hdf5.socketpair is socket.socketpair
    assert not hasattr(hdf5, "os")
    assert callable(hdf5.read_all_datasets)


# --------------------------------------------------------------------------------------------
# Argument checks


def base_arguments(**override):
    kwargs = dict(
        fd=0, large_fixed_arrays=[], large_fixed_file_offsets=u64([]),
        chunk_file_offsets=u64([]), chunk_byte_sizes=u64([]), chunk_destinations=u64([]),
        chunk_thread_boundaries=u64([0, 0]), vlen_file_offsets=u64([]),
        vlen_num_strings=u64([]), length_size=8, offset_size=8, num_threads=1,
    )
    kwargs.update(override)
    return kwargs


def _readonly(a):
    a.flags.writeable = False
    return a


BAD_ARGUMENTS = [
    ("fixed_not_contiguous", dict(large_fixed_arrays=[np.zeros((4, 4))[:, 1]],
                                  large_fixed_file_offsets=u64([0])), ValueError, "C-contiguous"),
    ("fixed_read_only", dict(large_fixed_arrays=[_readonly(np.zeros(4))],
                             large_fixed_file_offsets=u64([0])), ValueError, "read-only"),
    ("fixed_not_array", dict(large_fixed_arrays=[b"abcd"], large_fixed_file_offsets=u64([0])),
     TypeError, "NumPy array"),
    ("fixed_entry_none", dict(large_fixed_arrays=[None], large_fixed_file_offsets=u64([0])),
     AttributeError, "nbytes"),
    ("fixed_list_none", dict(large_fixed_arrays=None, large_fixed_file_offsets=u64([0])),
     TypeError, "'NoneType' object is not subscriptable"),
    ("fixed_tuple", dict(large_fixed_arrays=(np.zeros(4),)), TypeError, "expected list"),
    ("fixed_too_few", dict(large_fixed_arrays=[np.zeros(4)], large_fixed_file_offsets=u64([0, 8])),
     ValueError, "fewer than"),
    ("boundaries_too_few", dict(chunk_thread_boundaries=u64([0])), ValueError, "need 2"),
    ("fixed_objects", dict(large_fixed_arrays=[np.empty(4, dtype=object)],
                           large_fixed_file_offsets=u64([0])), ValueError, "Python objects"),
    ("fixed_record_with_objects",
     dict(large_fixed_arrays=[np.zeros(2, dtype=[("a", "i8"), ("b", "O")])],
          large_fixed_file_offsets=u64([0])), ValueError, "Python objects"),
    ("boundaries_none", dict(chunk_thread_boundaries=None), ValueError, "need 2"),
    ("boundaries_decrease", dict(chunk_thread_boundaries=u64([1, 0]), chunk_file_offsets=u64([0]),
                                 chunk_byte_sizes=u64([0]), chunk_destinations=u64([0])),
     ValueError, "decreases"),
    ("boundaries_past_arrays", dict(chunk_thread_boundaries=u64([0, 2]),
                                    chunk_file_offsets=u64([0, 0]), chunk_byte_sizes=u64([1, 1]),
                                    chunk_destinations=u64([1])), ValueError, "chunk arrays"),
    ("null_destination", dict(chunk_thread_boundaries=u64([0, 1]), chunk_file_offsets=u64([0]),
                              chunk_byte_sizes=u64([8]), chunk_destinations=u64([0])),
     ValueError, "destination address 0"),
    ("vlen_counts_mismatch", dict(vlen_file_offsets=u64([0, 0]), vlen_num_strings=u64([1])),
     ValueError, "vlen_num_strings has 1 entries, fewer than the 2 of vlen_file_offsets"),
    ("vlen_too_many_strings", dict(vlen_file_offsets=u64([0]), vlen_num_strings=u64([1 << 32])),
     ValueError, "4,294,967,296 strings"),
    ("length_size_zero", dict(vlen_file_offsets=u64([0]), vlen_num_strings=u64([1]),
                              length_size=0), ValueError, "length_size"),
    ("offset_size_nine", dict(vlen_file_offsets=u64([0]), vlen_num_strings=u64([1]),
                              offset_size=9), ValueError, "offset_size"),
    ("offsets_wrong_type", dict(large_fixed_file_offsets=np.zeros(0, np.int64)), ValueError,
     "dtype mismatch"),
    ("offsets_read_only", dict(vlen_file_offsets=_readonly(u64([]))), ValueError, "read-only"),
    ("offsets_2d", dict(chunk_byte_sizes=np.zeros((1, 1), U64)), ValueError, "dimensions"),
    ("num_threads_negative", dict(num_threads=-1), OverflowError, ""),
    ("length_size_negative", dict(length_size=-1), OverflowError, ""),
    ("fd_too_large", dict(fd=1 << 31), OverflowError, ""),
]


@pytest.mark.parametrize("override,error,words", [b[1:] for b in BAD_ARGUMENTS],
                         ids=[b[0] for b in BAD_ARGUMENTS])
def test_bad_arguments(override, error, words):
    with pytest.raises(error, match=words or None):
        hdf5.read_all_datasets(**base_arguments(**{"fd": -1, **override}))


def test_sizes_unchecked_without_strings():
    # No string dataset has strings: length_size and offset_size are not used.
    hdf5.read_all_datasets(**base_arguments(vlen_file_offsets=u64([0]), vlen_num_strings=u64([0]),
                                            length_size=0, offset_size=99))


def test_argument_count_and_keywords():
    with pytest.raises(TypeError):
        hdf5.read_all_datasets(*base_arguments().values(), 1)
    with pytest.raises(TypeError):
        hdf5.read_all_datasets(**base_arguments(bogus=1))
    positional = list(base_arguments().values())
    assert hdf5.read_all_datasets(*positional) == ([], [])


# --------------------------------------------------------------------------------------------
# Read failures and retries, driven by a preloaded pread shim in a subprocess

SHIM_SOURCE = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* SHIM_PLAN: comma-separated outcomes for successive preads on SHIM_FD: e<N> fails with errno
   N, s returns a one-byte short read, ok passes through; afterwards everything passes through.
   SHIM_MAX caps every read on SHIM_FD at that many bytes, and SHIM_DELAY_US makes each one
   take that long. usleep is recorded in SHIM_LOG instead of sleeping; so is every pread on
   SHIM_FD. */
static int next_token(char* out, size_t n) {
    static const char* cursor = NULL;
    static int started = 0;
    if (!started) { cursor = getenv("SHIM_PLAN"); started = 1; }
    if (!cursor || !*cursor) return 0;
    size_t k = strcspn(cursor, ",");
    if (k >= n) k = n - 1;
    memcpy(out, cursor, k); out[k] = 0;
    cursor += k; if (*cursor == ',') ++cursor;
    return 1;
}

static void log_line(const char* fmt, long a, long b) {
    const char* path = getenv("SHIM_LOG");
    if (!path) return;
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, fmt, a, b);
    fclose(f);
}

static ssize_t shim(int fd, void* buf, size_t count, off_t offset,
                    ssize_t (*real)(int, void*, size_t, off_t)) {
    const char* target = getenv("SHIM_FD");
    if (target && fd == atoi(target)) {
        char token[32];
        log_line("pread %ld %ld\n", (long)count, (long)offset);
        if (next_token(token, sizeof token)) {
            if (token[0] == 'e') { errno = atoi(token + 1); return -1; }
            if (token[0] == 's' && count > 1) count = 1;
        }
        const char* max = getenv("SHIM_MAX");
        if (max && count > (size_t)atol(max)) count = (size_t)atol(max);
        const char* delay = getenv("SHIM_DELAY_US");
        if (delay) {
            long us = atol(delay);
            struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
            nanosleep(&ts, NULL);
        }
    }
    return real(fd, buf, count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t) = NULL;
    if (!real) real = dlsym(RTLD_NEXT, "pread");
    return shim(fd, buf, count, offset, real);
}
ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
    static ssize_t (*real)(int, void*, size_t, off_t) = NULL;
    if (!real) real = dlsym(RTLD_NEXT, "pread64");
    return shim(fd, buf, count, offset, real);
}
int usleep(useconds_t us) {
    log_line("sleep %ld %ld\n", (long)us, 0L);
    return 0;
}
"""

SHIM_SCRIPT = textwrap.dedent(
    """
    import os, sys, importlib
    import numpy as np
    hdf5 = importlib.import_module("tamul.{level}.hdf5")
    u64 = lambda v: np.array(v, dtype=np.uint64)
    path, size = sys.argv[1], int(sys.argv[2])
    fd = os.open(path, os.O_RDONLY)
    os.environ["SHIM_FD"] = str(fd)
    dest = np.zeros(size, np.uint8)
    try:
        hdf5.read_all_datasets(fd, [dest], u64([0]), None, None, None, u64([0, 0]), None, None,
                               8, 8, 1)
        print("ok", dest.tobytes() == open(path, "rb").read()[:size])
    except Exception as e:
        print(type(e).__name__, e.args)
    """
)


@pytest.fixture(scope="module")
def pread_shim(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler for the pread shim")
    directory = tmp_path_factory.mktemp("shim")
    source = directory / "shim.c"
    source.write_text(SHIM_SOURCE)
    library = directory / "shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(library), str(source), "-ldl"],
                   check=True)
    data = directory / "data.bin"
    data.write_bytes(bytes(range(256)) * 64)
    return library, data


def run_with_shim(pread_shim, plan, size=1000):
    library, data = pread_shim
    log = data.parent / f"log_{time.monotonic_ns()}.txt"
    env = dict(os.environ, SHIM_PLAN=plan, SHIM_LOG=str(log), PYTHONPATH=os.pathsep.join(sys.path))
    preload = [library.as_posix()]
    if os.environ.get("LD_PRELOAD"):  # a sanitizer runtime must stay first
        preload.insert(0, os.environ["LD_PRELOAD"])
    env["LD_PRELOAD"] = " ".join(preload)
    out = subprocess.run(
        [sys.executable, "-c", SHIM_SCRIPT.format(level=BEST_LEVEL), str(data), str(size)],
        env=env, capture_output=True, text=True, timeout=120,
    )
    assert out.returncode == 0, out.stderr
    lines = log.read_text().splitlines() if log.exists() else []
    sleeps = [int(line.split()[1]) for line in lines if line.startswith("sleep")]
    preads = [line for line in lines if line.startswith("pread")]
    return out.stdout.strip(), sleeps, preads


EAGAIN_SLEEPS = [(k + 2) * 1000 for k in range(50)]
EIO_SLEEPS = [(10 << k) * 1000 for k in range(1, 7)]

RETRY_CASES = [
    ("eintr", ",".join(["e4"] * 200), "ok True", []),
    ("eagain_50", ",".join(["e11"] * 50), "ok True", EAGAIN_SLEEPS),
    ("eagain_51_across_successes", ",".join(["e11"] * 25 + ["s"] + ["e11"] * 26), "OSError",
     EAGAIN_SLEEPS),
    ("eio_6", ",".join(["e5"] * 6), "ok True", EIO_SLEEPS),
    ("eio_7", ",".join(["e5"] * 7), "OSError", EIO_SLEEPS),
    ("other_errno", "e13", "OSError", []),
    ("short_reads", "s,s,s,ok,s", "ok True", []),
]


@pytest.mark.parametrize("plan,expected,sleeps", [c[1:] for c in RETRY_CASES],
                         ids=[c[0] for c in RETRY_CASES])
def test_retries(pread_shim, plan, expected, sleeps):
    stdout, slept, _ = run_with_shim(pread_shim, plan)
    assert stdout.startswith(expected), stdout
    assert slept == sleeps
    if expected == "OSError":
        errno = int(plan.split(",")[-1][1:])
        assert stdout == f"OSError ({('pread() failed: ' + os.strerror(errno))!r},)"


def test_short_reads_resume_at_the_right_offset(pread_shim):
    stdout, _, preads = run_with_shim(pread_shim, "s,s", size=100)
    assert stdout == "ok True"
    assert preads[:3] == ["pread 100 0", "pread 99 1", "pread 98 2"]


def test_end_of_file_after_available_bytes(pread_shim):
    _, data = pread_shim
    stdout, _, _ = run_with_shim(pread_shim, "", size=data.stat().st_size + 1)
    assert stdout == "EOFError ('pread() reached unexpected EOF',)"


def test_small_dataset_in_one_collection_takes_three_reads(pread_shim, tmp_path):
    library, _ = pread_shim
    path, ref_offset, _ = heap_file(tmp_path / "three.bin", [[(1, b"a"), (2, b"bc")]],
                                    [(0, 1), (0, 2), (0, 1)])
    script = textwrap.dedent(
        f"""
        import os, importlib
        import numpy as np
        hdf5 = importlib.import_module("tamul.{BEST_LEVEL}.hdf5")
        u64 = lambda v: np.array(v, dtype=np.uint64)
        fd = os.open({str(path)!r}, os.O_RDONLY)
        os.environ["SHIM_FD"] = str(fd)
        (o,), (d,) = hdf5.read_all_datasets(fd, [], None, None, None, None, u64([0, 0, 0]),
                                            u64([{ref_offset}]), u64([3]), 8, 8, 2)
        print(d.tobytes()[:o[-1]])
        """
    )
    log = tmp_path / "log.txt"
    env = dict(os.environ, SHIM_PLAN="", SHIM_LOG=str(log), PYTHONPATH=os.pathsep.join(sys.path))
    env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "b'abca'"
    assert len(log.read_text().splitlines()) == 3


# --------------------------------------------------------------------------------------------
# Interruption

# Chunks that all read 32 MiB pieces of /dev/zero into one buffer: as long a read as needed.
PIECE = 1 << 25


def zero_reader(num_chunks, num_threads=2):
    buffer = np.zeros(PIECE, np.uint8)
    T = team(num_threads)
    fd = os.open("/dev/zero", os.O_RDONLY)

    def read():
        return hdf5.read_all_datasets(
            fd, [], None, u64([0] * num_chunks), u64([PIECE] * num_chunks),
            u64([buffer.ctypes.data] * num_chunks),
            u64([num_chunks * t // T for t in range(T + 1)]), None, None, 8, 8, num_threads,
        )

    return read, lambda: os.close(fd)


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


@pytest.fixture
def wakeup_socket():
    """A wake-up descriptor of the test's own, as an event loop would install."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals need the main thread")
    r, w = socket.socketpair()
    w.setblocking(False)
    previous = signal.set_wakeup_fd(w.fileno())
    yield r, w
    signal.set_wakeup_fd(previous)
    r.close()
    w.close()


def test_ctrl_c_raises_keyboard_interrupt_once(wakeup_socket):
    before = open_descriptors()
    read, close = zero_reader(5_000)  # minutes of reading if nothing stopped it
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            read()
        # No second KeyboardInterrupt is left pending.
        for _ in range(1000):
            time.sleep(0)
    finally:
        timer.cancel()
        close()
    assert time.monotonic() - start < 10
    r, w = wakeup_socket
    assert signal.set_wakeup_fd(w.fileno()) == w.fileno()  # restored
    assert open_descriptors() == before
    assert r.recv(16) == bytes([signal.SIGINT])  # the byte reached the previous descriptor


def test_signal_whose_handler_returns_does_not_abort(wakeup_socket):
    seen = []
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: seen.append(signum))
    read, close = zero_reader(256)  # 8 GiB of /dev/zero
    timers = [threading.Timer(d, os.kill, (os.getpid(), signal.SIGUSR1)) for d in (0.03, 0.12)]
    try:
        for t in timers:
            t.start()
        assert read() == ([], [])
        for t in timers:
            t.join()
        time.sleep(0.01)
    finally:
        close()
        signal.signal(signal.SIGUSR1, previous)
    assert seen == [signal.SIGUSR1] * 2


def test_off_main_thread_is_not_interrupted():
    seen = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: seen.append(signum))
    wakeup_before = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(wakeup_before)
    read, close = zero_reader(256)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(read()))
    try:
        worker.start()
        time.sleep(0.05)
        os.kill(os.getpid(), signal.SIGINT)
        worker.join()
    finally:
        close()
        signal.signal(signal.SIGINT, previous)
    assert outcome == [([], [])]
    assert seen == [signal.SIGINT]
    assert signal.set_wakeup_fd(wakeup_before) == wakeup_before


def test_reads_resume_exactly_after_a_handled_signal(pread_shim, tmp_path):
    """Slow reads of a few bytes each, interrupted twice by a signal whose handler returns:
    every chunk still holds exactly its own bytes, and nothing was read twice."""
    library, _ = pread_shim
    data = tmp_path / "data.bin"
    data.write_bytes(np.random.default_rng(3).integers(0, 256, 4000, dtype=np.uint8).tobytes())
    script = textwrap.dedent(
        f"""
        import os, signal, threading, importlib
        import numpy as np
        hdf5 = importlib.import_module("tamul.{BEST_LEVEL}.hdf5")
        u64 = lambda v: np.array(v, dtype=np.uint64)
        seen = []
        signal.signal(signal.SIGUSR1, lambda s, f: seen.append(s))
        fd = os.open({str(data)!r}, os.O_RDONLY)
        os.environ["SHIM_FD"] = str(fd)
        n, size = 20, 100
        dest = np.zeros(n * size, np.uint8)
        offsets = [(7 * k % n) * 200 for k in range(n)]
        for d in (0.05, 0.15):
            threading.Timer(d, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        hdf5.read_all_datasets(fd, [], None, u64(offsets), u64([size] * n),
                               u64([dest.ctypes.data + k * size for k in range(n)]),
                               u64([0, 8, n]), None, None, 8, 8, 2)
        raw = open({str(data)!r}, "rb").read()
        expected = b"".join(raw[o : o + size] for o in offsets)
        print(dest.tobytes() == expected, seen == [signal.SIGUSR1] * 2)
        """
    )
    log = tmp_path / "log.txt"
    env = dict(os.environ, SHIM_PLAN="", SHIM_MAX="7", SHIM_DELAY_US="2000", SHIM_LOG=str(log),
               PYTHONPATH=os.pathsep.join(sys.path))
    env["LD_PRELOAD"] = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(library)]))
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True True"
    # 20 chunks of 100 bytes in reads of at most 7 bytes: 15 reads each, none repeated.
    preads = [line for line in log.read_text().splitlines() if line.startswith("pread")]
    assert len(preads) == 20 * 15


@pytest.mark.parametrize("seed", range(4))
def test_random_corruption_never_crashes(fixture_file, tmp_path, seed):
    """Random bytes written over references, collection headers and objects of a real file:
    every call returns or raises ValueError or EOFError (the sanitizer build checks that no read
    or write leaves its buffer)."""
    plan = Plan(fixture_file).add_vlen("ascii").add_vlen("shared_a").add_vlen("shared_b")
    raw = fixture_file.read_bytes()
    ref_size = plan.offset_size + 8
    fmt = "<I" if plan.offset_size == 4 else "<Q"
    targets = []
    for _, base, n in plan.vlen:
        targets += [base + i * ref_size + k for i in range(n) for k in range(ref_size)]
        for i in range(n):
            address = struct.unpack_from(fmt, raw, base + i * ref_size + 4)[0]
            targets += range(address, address + 64)
    targets = np.unique(targets)
    rng = np.random.default_rng(seed)
    copy = tmp_path / "fuzz.h5"
    for _ in range(40):
        corrupted = bytearray(raw)
        for at in rng.choice(targets, rng.integers(1, 6)):
            corrupted[at] = rng.integers(0, 256)
        copy.write_bytes(bytes(corrupted))
        plan.path = copy
        try:
            offsets_list, data_list = plan.read(int(rng.integers(1, 5)))
        except (ValueError, EOFError):
            continue
        for offsets, data in zip(offsets_list, data_list):
            strings_of(offsets, data)
