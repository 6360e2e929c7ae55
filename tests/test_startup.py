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
