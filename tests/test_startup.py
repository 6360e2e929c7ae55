"""Module start-up: creation and execution steps, native_exports and its binding by importers,
and the BLAS forwarders."""

import ctypes
import importlib
import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest
import scipy.linalg.blas

from conftest import BEST_LEVEL, load

aux = load("auxkit")
ft = load("_frametest")
AUX_PATH = f"tamul.{BEST_LEVEL}.auxkit"

EXPECTED_KEYS = [
    "norm", "random_normal", "random_uniform",
    "get_thread_offset[int32]", "get_thread_offset[0]", "get_thread_offset[int64]", "get_thread_offset[1]",
    "srand", "rand", "randint",
    "bin_count_nogil[int32]", "bin_count_nogil[0]", "bin_count_nogil[uint32]", "bin_count_nogil[1]",
    "bin_count_nogil[int64]", "bin_count_nogil[2]", "bin_count_nogil[uint64]", "bin_count_nogil[3]",
    "get_thread_offsets[int32]", "get_thread_offsets[0]", "get_thread_offsets[int64]", "get_thread_offsets[1]",
    "sgemm", "sgemv", "partial_distances",
    "max_heap_pop", "max_heap_sort", "min_heap_pop", "min_heap_sort",
    "max_heap_replace_top", "min_heap_replace_top",
]

capsule_name = ctypes.pythonapi.PyCapsule_GetName
capsule_name.restype = ctypes.c_char_p
capsule_name.argtypes = [ctypes.py_object]
capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype = ctypes.c_void_p
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]


def signature(key):
    return capsule_name(aux.native_exports[key]).decode()


def run_python(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, timeout=120)


def test_native_exports_has_its_keys_in_order():
    assert list(aux.native_exports) == EXPECTED_KEYS
    entry_points = {capsule_pointer(c, capsule_name(c)) for c in aux.native_exports.values()}
    assert len(entry_points) == 23


def test_variant_keys_share_entry_points_and_signatures():
    exports = aux.native_exports
    for name, types_ in [("get_thread_offset", ["int32", "int64"]),
                         ("bin_count_nogil", ["int32", "uint32", "int64", "uint64"])]:
        for i, t in enumerate(types_):
            named, numbered = exports[f"{name}[{t}]"], exports[f"{name}[{i}]"]
            assert capsule_pointer(named, capsule_name(named)) == capsule_pointer(numbered, capsule_name(numbered))
        assert len({signature(f"{name}[{t}]") for t in types_}) == 1


def test_module_globals():
    assert aux.np is np
    import socket
    import threading
    assert aux.threading is threading
    assert aux.set_wakeup_fd is __import__("signal").set_wakeup_fd
    assert aux.socketpair is socket.socketpair


def test_reimport_gives_the_same_object():
    del sys.modules[AUX_PATH]
    try:
        again = importlib.import_module(AUX_PATH)
    finally:
        sys.modules[AUX_PATH] = aux
    assert again is aux


def fake_kernel(monkeypatch, table):
    path = "tamul_fake_kernel"
    module = types.ModuleType(path)
    module.native_exports = table
    monkeypatch.setitem(sys.modules, path, module)
    return path


def test_importer_binds_through_type_naming_keys(monkeypatch):
    path = fake_kernel(monkeypatch, dict(aux.native_exports))
    assert ft.bind_from(path) == 7


def test_importer_falls_back_to_numbered_keys(monkeypatch):
    table = {k: v for k, v in aux.native_exports.items() if not k.endswith(("int32]", "int64]"))}
    path = fake_kernel(monkeypatch, table)
    assert ft.bind_from(path) == 7


def test_importer_fails_when_both_keys_are_missing(monkeypatch):
    table = dict(aux.native_exports)
    del table["bin_count_nogil[uint64]"], table["bin_count_nogil[3]"]
    path = fake_kernel(monkeypatch, table)
    with pytest.raises(ImportError, match=r"tamul_fake_kernel.*bin_count_nogil\[3\]"):
        ft.bind_from(path)
    del table["srand"]
    with pytest.raises(ImportError, match="srand"):
        ft.bind_from(path)


def test_importer_refuses_a_signature_one_character_off(monkeypatch):
    table = dict(aux.native_exports)
    good = signature("srand")
    bad = ctypes.create_string_buffer((good[:-1] + "]").encode())
    table["srand"] = capsule_new(capsule_pointer(table["srand"], good.encode()), ctypes.addressof(bad), None)
    path = fake_kernel(monkeypatch, table)
    with pytest.raises(TypeError) as info:
        ft.bind_from(path)
    assert "srand" in str(info.value) and good in str(info.value)


def test_importer_needs_native_exports(monkeypatch):
    module = types.ModuleType("tamul_empty_kernel")
    monkeypatch.setitem(sys.modules, "tamul_empty_kernel", module)
    with pytest.raises(AttributeError):
        ft.bind_from("tamul_empty_kernel")


def native(key, restype, *argtypes):
    capsule = aux.native_exports[key]
    address = capsule_pointer(capsule, capsule_name(capsule))
    return ctypes.CFUNCTYPE(restype, *argtypes)(address)


def test_sgemm_forwarder_equals_scipy():
    rng = np.random.default_rng(0)
    m, n, k = 2, 3, 4
    A = np.asfortranarray(rng.standard_normal((k, m)), dtype=np.float32)  # op(A) = A^T is m x k
    B = np.asfortranarray(rng.standard_normal((k, n)), dtype=np.float32)
    C = np.asfortranarray(rng.standard_normal((m, n)), dtype=np.float32)
    expected = scipy.linalg.blas.sgemm(1.5, A, B, beta=0.5, c=C.copy(), trans_a=1)
    fp = ctypes.POINTER(ctypes.c_float)
    i, f = ctypes.c_int, ctypes.c_float
    sgemm = native("sgemm", None, ctypes.c_char, ctypes.c_char, i, i, i, f, fp, i, fp, i, f, fp, i)
    out = C.copy(order="F")
    ptr = lambda a: a.ctypes.data_as(fp)
    sgemm(b"T", b"N", m, n, k, 1.5, ptr(A), k, ptr(B), k, 0.5, ptr(out), m)
    np.testing.assert_array_equal(out, expected)


def test_sgemv_forwarder_equals_scipy():
    rng = np.random.default_rng(1)
    A = np.asfortranarray(rng.standard_normal((3, 2)), dtype=np.float32)
    x = rng.standard_normal(3).astype(np.float32)
    y = np.ones(2, np.float32)
    expected = scipy.linalg.blas.sgemv(2.0, A, x, beta=1.0, y=y.copy(), trans=1)
    fp = ctypes.POINTER(ctypes.c_float)
    i, f = ctypes.c_int, ctypes.c_float
    sgemv = native("sgemv", None, ctypes.c_char, i, i, f, fp, i, fp, i, f, fp, i)
    ptr = lambda a: a.ctypes.data_as(fp)
    sgemv(b"T", 3, 2, 2.0, ptr(A), 3, ptr(x), 1, 1.0, ptr(y), 1)
    np.testing.assert_array_equal(y, expected)


def test_second_interpreter_is_refused():
    result = run_python(f"""
        import {AUX_PATH}
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, "import {AUX_PATH}")
        except Exception as e:
            print("FAILED:", e)
    """)
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in result.stdout, result.stderr


def test_second_module_object_is_refused():
    result = run_python(f"""
        import importlib.util
        spec = importlib.util.find_spec("{AUX_PATH}")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        spec.loader.exec_module(first)   # the same object again: nothing happens
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            print("REFUSED:", e)
    """)
    assert "REFUSED: Module 'auxkit' has already been imported. Re-initialisation is not supported." in result.stdout, result.stderr


MODULES = ["auxkit", "csrkit", "hdf5", "cellcheck", "varsel", "kmeans", "knn", "snn", "leiden",
           "embed", "harmonize", "groupstat", "depthscale", "doublets", "labels"]

# One small call per module, made on the module object of the first import after the repeated
# import was answered: whatever that import did, the module still computes with the entry points,
# NumPy table and function objects it set up the first time. `m` is the module.
STILL_COMPUTES = {
    "auxkit": """
        out = np.zeros(3, np.uint8)
        m.greater_than_or_equal(np.array([1, 5, 3], np.int32), 3, out, 2)
        assert out.tolist() == [0, 1, 1]
        # The modules that bind from the kernel import after it, and one calls what it bound.
        for other in MODULES[1:]:
            importlib.import_module(f"tamul.{level}.{other}")
        Aj = np.array([1, 0, 1, 0, 1, 0], np.int32)
        importlib.import_module(f"tamul.{level}.csrkit").csr_sort_indices(
            3, np.array([0, 2, 4, 6], np.int32), Aj, np.zeros(6, np.uint32), 3)
        assert Aj.tolist() == [0, 1, 0, 1, 0, 1]
    """,
    "csrkit": """
        Aj = np.array([1, 0, 1, 0, 1, 0], np.int32)
        m.csr_sort_indices(3, np.array([0, 2, 4, 6], np.int32), Aj, np.zeros(6, np.uint32), 3)
        assert Aj.tolist() == [0, 1, 0, 1, 0, 1]
    """,
    "hdf5": """
        u64 = lambda v: np.array(v, np.uint64)
        (offsets,), (data,) = m.read_all_datasets(-1, [], u64([]), u64([]), u64([]), u64([]),
                                                  u64([0, 0, 0]), u64([12345]), u64([0]), 0, 0, 2)
        assert offsets.tolist() == [0] and offsets.dtype == np.int64 and data.dtype == np.uint8
    """,
    "cellcheck": """
        mask = np.zeros(2, np.uint8)
        m.mito_mask_csr(np.array([1, 3, 4], np.float32), np.array([0, 1, 0], np.int32),
                        np.array([0, 2, 3], np.int32), np.array([0, 1], np.uint8), 0.5, mask, 2)
        assert mask.tolist() == [0, 1]
    """,
    "varsel": """
        mean, var, nonzero = np.zeros(2, np.float32), np.zeros(2, np.float32), np.zeros(2, np.uint32)
        m.gene_mean_and_variance_csr(np.array([1, 3, 4], np.float32), np.array([0, 1, 0], np.int32),
                                     np.array([0, 2, 3], np.int32), None, 2, 2, mean, var, nonzero, 2)
        assert mean.tolist() == [2.5, 1.5] and nonzero.tolist() == [2, 1]
    """,
    "kmeans": """
        X = np.array([[0, 0], [0, 1], [10, 10], [10, 11]], np.float32)
        labels = np.zeros(4, np.uint32)
        m.kmeans(X, labels, np.zeros((2, 2), np.float32), np.zeros((2, 2), np.float32),
                 np.zeros(2, np.uint32), np.zeros(4, np.float32), None, False, 5, 10, 1e-4, 2.0,
                 64, 0, False, 1)
        assert labels[0] == labels[1] != labels[2] == labels[3]
    """,
    "knn": """
        X = np.array([[0, 0], [1, 0], [3, 0], [6, 0]], np.float32)
        neighbors, distances = np.zeros((4, 1), np.uint32), np.zeros((4, 1), np.float32)
        m.knn_self(X, np.arange(4, dtype=np.uint32), X.mean(0, keepdims=True),
                   np.array([4], np.uint32), neighbors, distances, (X ** 2).sum(1),
                   np.zeros((4, 1), np.float32), np.zeros((4, 1), np.uint32), 1, 1, 64, 16, False, 1)
        assert neighbors.ravel().tolist() == [1, 0, 1, 2]
        assert distances.ravel().tolist() == [1, 1, 4, 9]
    """,
    "snn": """
        indptr = np.zeros(4, np.int64)
        indices, data = m.snn(np.array([[1], [0], [0]], np.uint32), None, indptr, 1, "neighbors", 1)
        assert indptr.tolist() == [0, 2, 4, 6] and indices.dtype == np.uint32
    """,
    "leiden": """
        # Two triangles.
        indptr = np.array([0, 2, 4, 6, 8, 10, 12], np.int32)
        indices = np.array([1, 2, 0, 2, 0, 1, 4, 5, 3, 5, 3, 4], np.int32)
        communities = np.zeros(6, np.uint32)
        m.leiden(np.ones(12, np.float32), indices, indptr, None, communities, 1.0, 1, 0, False)
        assert communities.tolist() == [0, 0, 0, 1, 1, 1]
    """,
    "embed": """
        weights = np.zeros(4, np.float32)
        m.umap_fuzzy_weights(np.array([[0.5, 1.0], [0.2, 0.4]], np.float32), weights, 1)
        assert weights[0] == weights[2] == 1 and 0 < weights[1] < 1
    """,
    "harmonize": """
        out = np.zeros((1, 2), np.float32)
        m.normalize_rows(np.array([[3, 4]], np.float32), out, 1)
        np.testing.assert_allclose(out, [[0.6, 0.8]], rtol=1e-6)
    """,
    "groupstat": """
        flags = np.ones((1, 3), bool)
        m.pareto_front(np.array([[0.5, 0.6, 0.4]], np.float32),
                       np.array([[2.0, 1.0, 1.5]], np.float32), flags, 1)
        assert flags.tolist() == [[True, True, False]]
    """,
    "depthscale": """
        # Proportional samples: every factor is 1, the depth scales are the library sizes.
        scales = np.zeros(2, np.float32)
        m.calc_depthscale(np.array([[1, 2, 3, 4], [2, 4, 6, 8]], np.float64), 0.3, 0.05, -1e10, 0,
                          scales, np.array([10.0, 20.0]), 1)
        assert scales.tolist() == [10, 20]
    """,
    "doublets": """
        S = np.zeros((2, 2), np.float32)
        m.compute_S(np.array([[0, 3], [0, 0]], np.uint32), np.array([0.5, 0.5], np.float32), 4, S, 1)
        assert np.isfinite(S[0, 1]) and S[0, 1] != 0
    """,
    "labels": """
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots()
        m.label(ax, np.array([0.0, 1.0]), np.array([0.0, 1.0]), ["a", "b"])
        assert sorted(t.get_text() for t in ax.texts) == ["a", "b"]
    """,
}


@pytest.mark.parametrize("name", MODULES)
def test_import_after_removal_from_sys_modules(level, name):
    """An import that finds the module missing from sys.modules creates it again. The kernel
    hands back the module object it has; every other module makes a fresh one, which its
    execution step refuses. Either way the first module object stays the module: put back into
    sys.modules it serves a plain import, executing it again does nothing (its function objects
    stay the same objects), a second removal meets the same answer (the refusal did not forget
    the first object), and it still computes."""
    result = run_python(f"""
        import importlib, sys, traceback
        import numpy as np
        level, MODULES = {level!r}, {MODULES!r}
        path = f"tamul.{{level}}.{name}"
        m = importlib.import_module(path)
        functions = {{n: f for n, f in vars(m).items() if callable(f)}}

        def import_again():
            del sys.modules[path]
            try:
                again = importlib.import_module(path)
            except RuntimeError as e:
                named = f"init {{path}}" in "".join(traceback.format_tb(e.__traceback__))
                print(f"RuntimeError: {{e}} | traceback names init: {{named}}"
                      f" | left in sys.modules: {{path in sys.modules}}")
                sys.modules[path] = m
            else:
                print("same object" if again is m else "another object")

        import_again()
        import_again()
        assert importlib.import_module(path) is m
        m.__spec__.loader.exec_module(m)
        assert {{n: f for n, f in vars(m).items() if callable(f)}} == functions
        assert all(getattr(m, n) is f for n, f in functions.items())
    """ + textwrap.indent(textwrap.dedent(STILL_COMPUTES[name]), " " * 8) + """
        print("still computes")
    """)
    if name == "auxkit":
        outcome = "same object"
    else:
        outcome = (f"RuntimeError: Module '{name}' has already been imported. Re-initialisation "
                   "is not supported. | traceback names init: True | left in sys.modules: False")
    assert result.stdout.splitlines() == [outcome, outcome, "still computes"], result.stderr


def test_failed_start_up_names_the_module_and_can_be_retried():
    result = run_python(f"""
        import sys, traceback
        sys.modules["scipy.linalg.cython_blas"] = None
        try:
            import {AUX_PATH}
        except ImportError:
            print("".join(traceback.format_exc()))
        del sys.modules["scipy.linalg.cython_blas"]
        import {AUX_PATH} as aux
        print("RETRIED", len(aux.native_exports))
    """)
    assert f"init {AUX_PATH}" in result.stdout, result.stderr
    assert "RETRIED 31" in result.stdout, result.stderr
