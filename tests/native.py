"""Calling auxkit's native exports from tests through ctypes, as another module's native code
would: the capsule's pointer cast to the entry point's C signature."""

import ctypes

import numpy as np

from conftest import load

aux = load("auxkit")

_name = ctypes.pythonapi.PyCapsule_GetName
_name.restype = ctypes.c_char_p
_name.argtypes = [ctypes.py_object]
_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_pointer.restype = ctypes.c_void_p
_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class RowRange(ctypes.Structure):
    _fields_ = [("first", ctypes.c_uint32), ("second", ctypes.c_uint32)]


def span_type(ctype):
    class Span(ctypes.Structure):
        _fields_ = [("data", ctypes.POINTER(ctype)), ("size", ctypes.c_uint64)]

    return Span


CTYPES = {
    np.dtype(np.int32): ctypes.c_int32,
    np.dtype(np.uint32): ctypes.c_uint32,
    np.dtype(np.int64): ctypes.c_int64,
    np.dtype(np.uint64): ctypes.c_uint64,
    np.dtype(np.float32): ctypes.c_float,
}
SPANS = {dtype: span_type(ctype) for dtype, ctype in CTYPES.items()}


def span(array):
    """A Span passed by value over a C-contiguous array (kept alive by the caller)."""
    assert array.flags.c_contiguous
    ctype = CTYPES[array.dtype]
    return SPANS[array.dtype](array.ctypes.data_as(ctypes.POINTER(ctype)), array.size)


def entry(key, restype, *argtypes):
    capsule = aux.native_exports[key]
    address = _pointer(capsule, _name(capsule))
    return ctypes.CFUNCTYPE(restype, *argtypes)(address)


def ptr(array):
    return array.ctypes.data_as(ctypes.POINTER(CTYPES[array.dtype]))
