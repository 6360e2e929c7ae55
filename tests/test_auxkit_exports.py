"""auxkit's native exports: the random generator, the id-key heaps, partial distances and the
norm, thread row ranges, and bin_count_nogil."""

import ctypes
import sys

import numpy as np
import pytest

from native import RowRange, SPANS, entry, ptr, span

U64P = ctypes.POINTER(ctypes.c_uint64)
U32P = ctypes.POINTER(ctypes.c_uint32)
F32P = ctypes.POINTER(ctypes.c_float)

srand = entry("srand", ctypes.c_uint64, ctypes.c_uint64)
rand = entry("rand", ctypes.c_uint32, U64P)
randint = entry("randint", ctypes.c_uint32, ctypes.c_uint32, U64P)
random_uniform = entry("random_uniform", ctypes.c_float, U64P)
random_normal = entry("random_normal", ctypes.c_float, U64P)


def draws(fn, seed, n, *args):
    state = ctypes.c_uint64(srand(seed))
    return [fn(*args, ctypes.byref(state)) for _ in range(n)], state.value


# --- random generator ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "seed, state, values",
    [(0, 1876011003808476466, [3894649422, 2055130073, 2315086854]),
     (42, 10915315373440060052, [3270867926, 1795671209, 1924641435])],
)
def test_srand_and_rand(seed, state, values):
    assert srand(seed) == state
    assert draws(rand, seed, 3)[0] == values


def test_randint_uniform_normal_examples():
    assert draws(randint, 42, 5, 10)[0] == [7, 4, 4, 2, 9]
    uniform = draws(random_uniform, 42, 3)[0]
    assert uniform == [np.float32(0.7615582942962646), np.float32(0.41808727383613586), np.float32(0.4481154978275299)]
    normal = draws(random_normal, 42, 3)[0]
    np.testing.assert_allclose(normal, [-0.642473, -0.128221, -0.241339], atol=5e-7)


def test_randint_zero_and_one_bounds_take_one_step():
    for bound in (0, 1):
        state = ctypes.c_uint64(srand(7))
        assert randint(bound, ctypes.byref(state)) == 0
        assert state.value == (srand(7) * 6364136223846793005 + 1442695040888963407) % 2**64


def state_drawing(x):
    """A state whose next rand() returns x: search a few steps from fixed seeds is too slow, so
    invert the output: pick old with rotation 0 (top 5 bits 0) and ((old >> 18) ^ old) >> 27 == x."""
    # With the top five bits zero the rotation is 0; choose bits so that the xorshift yields x.
    # old = (hi << 27) | lo27, and ((old >> 18) ^ old) >> 27 == ((old >> 45) ^ (old >> 27)) & mask.
    # Solve bit by bit from the top: bits 58..27 of old determine x.
    old = 0
    for bit in range(31, -1, -1):
        want = (x >> bit) & 1
        upper = (old >> (bit + 45)) & 1 if bit + 45 < 59 else 0
        old |= (want ^ upper) << (bit + 27)
    return old


@pytest.mark.parametrize("x, expected", [(2**32 - 128, 1.0), (2**32 - 1, 1.0), (2**32 - 129, np.float32(0.99999994)), (0, 0.0)])
def test_random_uniform_edges(x, expected):
    state = ctypes.c_uint64(state_drawing(x))
    probe = ctypes.c_uint64(state.value)
    assert rand(ctypes.byref(probe)) == x
    assert random_uniform(ctypes.byref(state)) == expected


def test_random_normal_redraws_a_zero():
    state = ctypes.c_uint64(state_drawing(0))
    value = random_normal(ctypes.byref(state))
    assert np.isfinite(value)


def test_streams_fork_by_copying_the_state():
    a, _ = draws(rand, 5, 4)
    b, _ = draws(rand, 5, 4)
    assert a == b


# --- heaps ---------------------------------------------------------------------------------------

HEAP_ARGS = (U32P, F32P, ctypes.c_uint32)
REPLACE_ARGS = (U32P, F32P, ctypes.c_uint32, ctypes.c_float, ctypes.c_uint32)
HEAP = {name: entry(name, None, *HEAP_ARGS) for name in ("max_heap_pop", "max_heap_sort", "min_heap_pop", "min_heap_sort")}
HEAP.update({name: entry(name, None, *REPLACE_ARGS) for name in ("max_heap_replace_top", "min_heap_replace_top")})

a, b, c, d, e, x = 10, 11, 12, 13, 14, 99


@pytest.mark.parametrize(
    "routine, keys, ids, extra, size, out_keys, out_ids",
    [
        ("max_heap_replace_top", [5, 3, 4], [a, b, c], (d, 1.0), 3, [4, 3, 1], [c, b, d]),
        ("max_heap_replace_top", [5, 3, 3], [a, b, c], (x, 3.0), 3, [3, 3, 3], [c, b, x]),
        ("max_heap_sort", [5, 3, 4], [a, b, c], (), 3, [3, 4, 5], [b, c, a]),
        ("max_heap_sort", [1, 1, 1, 1], [a, b, c, d], (), 4, [1, 1, 1, 1], [b, d, c, a]),
        ("min_heap_sort", [1, 2, 3], [a, b, c], (), 3, [3, 2, 1], [c, b, a]),
        ("max_heap_pop", [9, 7, 8, 1, 7], [a, b, c, d, e], (), 5, [8, 7, 7, 1, 7], [c, b, e, d, e]),
        ("max_heap_replace_top", [5], [a], (d, 1.0), 1, [1], [d]),
        ("max_heap_pop", [5], [a], (), 1, [5], [a]),
        ("min_heap_sort", [5], [a], (), 1, [5], [a]),
        ("max_heap_pop", [5], [a], (), 0, [5], [a]),
        ("max_heap_replace_top", [5], [a], (d, 1.0), 0, [5], [a]),
        ("max_heap_sort", [5], [a], (), 0, [5], [a]),
    ],
)
def test_heap_examples(routine, keys, ids, extra, size, out_keys, out_ids):
    k = np.array(keys, np.float32)
    i = np.array(ids, np.uint32)
    HEAP[routine](ptr(i), ptr(k), *extra, size)
    assert k.tolist() == out_keys
    assert i.tolist() == out_ids


def test_heap_keeps_k_smallest():
    rng = np.random.default_rng(3)
    values = rng.random(1000).astype(np.float32)
    k = 10
    keys = np.full(k, np.finfo(np.float32).max, np.float32)
    ids = np.zeros(k, np.uint32)
    for j, v in enumerate(values):
        if v < keys[0]:
            HEAP["max_heap_replace_top"](ptr(ids), ptr(keys), j, float(v), k)
    HEAP["max_heap_sort"](ptr(ids), ptr(keys), k)
    order = np.argsort(values, kind="stable")[:k]
    assert ids.tolist() == order.tolist()
    assert keys.tolist() == values[order].tolist()


# --- distances ---------------------------------------------------------------------------------

partial_distances = entry("partial_distances", None, F32P, F32P, F32P, F32P, *(ctypes.c_uint32,) * 4)
norm = entry("norm", ctypes.c_float, SPANS[np.dtype(np.float32)])


def test_partial_distances_example():
    X = np.array([[1, 0]], np.float32)
    Y = np.array([[1, 0], [0, 2]], np.float32)
    out = np.full(3, 9, np.float32)
    partial_distances(ptr(X), ptr(Y), ptr(np.array([1, 4], np.float32)), ptr(out), 1, 2, 3, 2)
    assert out.tolist() == [-1, 4, 9]


@pytest.mark.parametrize("num_x, num_y, stride, dims", [(5, 7, 9, 3), (1, 4, 0, 3), (3, 2, 2, 0), (0, 3, 3, 2), (3, 0, 3, 2)])
def test_partial_distances_against_numpy(num_x, num_y, stride, dims):
    rng = np.random.default_rng(num_x * 10 + dims)
    X = rng.standard_normal((num_x, dims)).astype(np.float32)
    Y = rng.standard_normal((num_y, dims)).astype(np.float32)
    norms = (Y.astype(np.float64) ** 2).sum(1).astype(np.float32)
    rows = max(num_x, 1)
    width = max(stride, num_y, 1)
    out = np.full(rows * width + 1, 7, np.float32)
    partial_distances(ptr(X), ptr(Y), ptr(norms), ptr(out), num_x, num_y, stride, dims)
    if num_x == 0 or num_y == 0:
        assert (out == 7).all()
        return
    step = stride if num_x > 1 else width
    got = np.stack([out[i * step: i * step + num_y] for i in range(num_x)])
    np.testing.assert_allclose(got, norms[None, :] - 2 * X @ Y.T, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("values, expected", [([], 0.0), ([3, 4], 5.0), ([1, 2, 3, 4, 5], np.float32(np.sqrt(np.float32(55))))])
def test_norm(values, expected):
    x = np.array(values, np.float32)
    assert norm(span(x)) == expected


def reference_norm(x):
    """The norm's arithmetic step by step in float32: every square rounded before it is added."""
    f = np.float32
    lanes = [f(0)] * 4
    whole = len(x) // 4 * 4
    for m in range(0, whole, 4):
        for j in range(4):
            lanes[j] = f(lanes[j] + f(x[m + j] * x[m + j]))
    s = f(f(lanes[0] + lanes[2]) + f(lanes[1] + lanes[3])) if whole else f(0)
    for k in range(whole, len(x)):
        s = f(s + f(x[k] * x[k]))
    return np.sqrt(s)


def test_norm_rounds_every_square_on_every_level():
    # A fused multiply-add would give 3.1511714 here.
    x = np.array([-1.2654215097427368, -0.6232744455337524, 0.04132597893476486, -2.32503080368042,
                  -0.218791663646698, -1.2459110021591187, -0.7322673797607422, -0.5442590117454529,
                  -0.3163001537322998], np.float32)
    assert norm(span(x)) == reference_norm(x) == np.float32(3.1511717)
    for n in (1, 3, 4, 7, 64, 1001):
        y = np.random.default_rng(n).standard_normal(n).astype(np.float32)
        assert norm(span(y)) == reference_norm(y)


# --- thread row ranges ------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize(
    "indptr, T, ranges",
    [
        ([0, 2, 2, 2, 4], 2, [(0, 1), (1, 4)]),
        ([0, 3, 10], 2, [(0, 2), (2, 2)]),
        ([0, 5, 10], 4, [(0, 1), (1, 1), (1, 2), (2, 2)]),
        ([0, 1, 2], 4, [(0, 0), (0, 0), (0, 0), (0, 2)]),
        ([0, 0, 0], 3, [(0, 0), (0, 0), (0, 2)]),
        ([0, 4, 9], 1, [(0, 2)]),
        ([0], 3, [(0, 0)] * 3),
        ([10, 12, 14, 16], 2, [(0, 0), (0, 3)]),
        ([0, 1, 2, 3, 4, 5, 6], 3, [(0, 2), (2, 4), (4, 6)]),
    ],
)
def test_thread_offsets(dtype, indptr, T, ranges):
    key = "int32" if dtype is np.int32 else "int64"
    array = np.array(indptr, dtype)
    one = entry(f"get_thread_offset[{key}]", RowRange, SPANS[array.dtype], ctypes.c_uint32, ctypes.c_uint32)
    got = [(r.first, r.second) for r in (one(span(array), t, T) for t in range(T))]
    assert got == ranges
    many = entry(f"get_thread_offsets[{key}]", None, SPANS[array.dtype], U32P, ctypes.c_uint32)
    out = np.full(T + 1, 77, np.uint32)
    many(span(array), ptr(out), T)
    assert out.tolist() == [r[0] for r in ranges] + [ranges[-1][1]]


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
def test_thread_offsets_without_threads_or_pointers_do_nothing_harmful(dtype):
    key = "int32" if dtype is np.int32 else "int64"
    one = entry(f"get_thread_offset[{key}]", RowRange, SPANS[np.dtype(dtype)], ctypes.c_uint32, ctypes.c_uint32)
    r = one(span(np.array([0, 3], dtype)), 0, 0)
    assert (r.first, r.second) == (0, 0)
    r = one(span(np.array([], dtype)), 0, 2)
    assert (r.first, r.second) == (0, 0)


# --- bin_count_nogil -------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", [np.int32, np.uint32, np.int64, np.uint64])
@pytest.mark.parametrize("num_threads", [0, 1, 4, 64])
def test_bin_count_nogil_counts(dtype, num_threads):
    key = np.dtype(dtype).name
    fn = entry(f"bin_count_nogil[{key}]", None, SPANS[np.dtype(dtype)], SPANS[np.dtype(np.uint32)], ctypes.c_uint32)
    arr = np.random.default_rng(1).integers(0, 17, 1000).astype(dtype)
    counts = np.full(17, 5, np.uint32)
    fn(span(arr), span(counts), num_threads)
    assert counts.tolist() == np.bincount(arr, minlength=17).tolist()


@pytest.mark.parametrize("num_threads", [1, 3])
def test_bin_count_nogil_skips_bad_values_and_reports_once(num_threads):
    fn = entry("bin_count_nogil[int64]", None, SPANS[np.dtype(np.int64)], SPANS[np.dtype(np.uint32)], ctypes.c_uint32)
    arr = np.array([0, -1, 2, 9, 2, 1], np.int64)
    counts = np.zeros(3, np.uint32)
    seen = []
    old = sys.unraisablehook
    sys.unraisablehook = seen.append
    try:
        fn(span(arr), span(counts), num_threads)
    finally:
        sys.unraisablehook = old
    assert counts.tolist() == [1, 1, 2]
    assert len(seen) == 1 and seen[0].exc_type is ValueError
    assert seen[0].object.endswith(".auxkit.bin_count_nogil")
