#!/usr/bin/env python3
"""Mutation fuzzer for one extension module: records the calls a test file makes, replays them
with mutated arguments in child processes, and keeps every call that crashed or hung.

    # 1. record the calls tests/test_knn.py makes to tamul.<level>.knn
    PYTHONPATH=build/x/python python scripts/fuzz.py record knn tests/test_knn.py
    # 2. replay them mutated (under a sanitized build: preload the runtime as
    #    scripts/test-sanitized.sh does; this script adds the ASAN_OPTIONS it needs)
    PYTHONPATH=build/x-asan/python LD_PRELOAD=... python scripts/fuzz.py run knn --calls 20000
    # 3. rerun one kept call in this process, to debug it
    PYTHONPATH=build/x-asan/python LD_PRELOAD=... python scripts/fuzz.py replay fuzz-out/knn/crash-0.pkl

Recordings and findings go to fuzz-out/<module>/ (not committed). A child process runs the
mutated calls one after another and writes each call to a file before making it, so when the child
dies (signal, sanitizer report), the parent keeps that call, reports it and starts a new child. A
call that runs longer than --hang-seconds is sent SIGINT: a KeyboardInterrupt is a fine outcome
(a mutated size or iteration count may ask for hours of work), no answer within as long again is
a hang, kept like a crash. Python exceptions are the expected outcome of most mutations and are only
counted by type.

Mutations, 1 to 3 per call: arrays change length (shorter, empty, longer), element type, layout
(non-contiguous, Fortran order, read-only, another dimension count), or get extreme values at a few
places (-1, 0, type limits, NaN, infinities); integers become values near the limits of 32 and 64
bits, negatives or another type; floats become NaN, infinities, 0 or huge; None becomes an array
and arrays become None. `num_threads` gets its own table of counts.
"""

import argparse
import os
import pickle
import random
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz-out"
MAX_CALLS_PER_FUNCTION = 300
MAX_ARGUMENT_BYTES = 64 << 20

# Sanitized children: oversized requests fail like any allocation failure instead of aborting,
# and a report ends the child so the parent sees it.
ASAN_DEFAULTS = "detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096"
UBSAN_DEFAULTS = "halt_on_error=1:print_stacktrace=1"


def best_level():
    from tamul import _cpu

    chosen = os.environ.get("TAMUL_TEST_LEVEL")
    return chosen or list(_cpu.supported_levels())[-1]


def load_module(module, level):
    import importlib

    return importlib.import_module(f"tamul.{level}.{module}")


# ---------------------------------------------------------------------------------- recording


class Recorder:
    """Stands in for a function object: records each call, then makes it."""

    def __init__(self, name, fn, sink):
        self._name, self._fn, self._sink = name, fn, sink

    def __getattr__(self, attribute):
        return getattr(self._fn, attribute)

    def __call__(self, *args, **kwargs):
        calls = self._sink.setdefault(self._name, [])
        if len(calls) < MAX_CALLS_PER_FUNCTION:
            try:
                blob = pickle.dumps((args, kwargs), protocol=pickle.HIGHEST_PROTOCOL)
                if len(blob) <= MAX_ARGUMENT_BYTES:
                    calls.append(blob)
            except Exception:  # an argument that cannot be pickled (an axes object, a lambda)
                pass
        return self._fn(*args, **kwargs)


def record(module, test_paths, level, extra_pytest_args):
    import pytest

    sink = {}
    mod = load_module(module, level)
    for name in dir(mod):
        fn = getattr(mod, name)
        if callable(fn) and not name.startswith("_") and type(fn).__name__ == "builtin_function_or_method":
            setattr(mod, name, Recorder(name, fn, sink))
    status = pytest.main(["-q", "-p", "no:cacheprovider", *extra_pytest_args, *test_paths])
    out = OUT / module
    out.mkdir(parents=True, exist_ok=True)
    with open(out / "calls.pkl", "wb") as f:
        pickle.dump({"level": level, "calls": sink}, f)
    total = sum(len(v) for v in sink.values())
    print(f"recorded {total} calls of {len(sink)} functions ({', '.join(sorted(sink))}) "
          f"to {out / 'calls.pkl'}; pytest exit status {int(status)}")


# ---------------------------------------------------------------------------------- mutation

INT_EDGES = [0, 1, -1, 2, 3, 7, 8, 63, 64, 255, 256, 1023, 65535, 65536, 2**31 - 1, 2**31,
             2**32 - 1, 2**32, 2**32 + 1, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**31), -(2**63)]
THREAD_COUNTS = [0, 1, 2, 3, 8, 17, 64, 257, 4096, 2**31 - 1, 2**32 - 1, 2**32, -1]
FLOAT_EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-45, 1e-300, 1e30, 1e308, -1e308, float("nan"),
               float("inf"), float("-inf"), 3.4e38, 2.0**31, 2.0**32]
DTYPES = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64,
          np.uint64, np.float16, np.float32, np.float64, np.complex64, object]


def extreme_values(dtype):
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        vals = [0, 1, info.max, info.min, info.max - 1]
        if dtype.kind == "i":
            vals += [-1, -2]
        return vals
    if dtype.kind == "f":
        info = np.finfo(dtype)
        return [0.0, -0.0, np.nan, np.inf, -np.inf, info.max, -info.max, info.tiny, -1.0]
    if dtype.kind == "b":
        return [True, False]
    return [0]


def mutate_array(a, rng, pool):
    choice = rng.randrange(12)
    if choice == 0 and a.ndim >= 1 and a.shape[0] > 0:  # shorter
        cut = rng.choice([0, 1, a.shape[0] // 2, a.shape[0] - 1])
        return a[:cut].copy()
    if choice == 1 and a.ndim >= 1:  # longer
        extra = rng.choice([1, 2, a.shape[0] + 1])
        pad = np.zeros((extra,) + a.shape[1:], dtype=a.dtype)
        return np.concatenate([a, pad])
    if choice == 2:  # element type
        dtype = rng.choice(DTYPES)
        try:
            return a.astype(dtype)
        except Exception:
            return np.zeros(a.shape, dtype=dtype)
    if choice == 3 and a.ndim >= 1 and a.shape[0] >= 2:  # strided view
        return a[::2]
    if choice == 4 and a.ndim == 2:  # Fortran order / transposed
        return np.asfortranarray(a) if rng.random() < 0.5 else a.T
    if choice == 5:  # read-only
        b = a.copy()
        b.flags.writeable = False
        return b
    if choice == 6:  # another dimension count
        if a.ndim >= 2:
            return a.reshape(-1).copy()
        return a.reshape(1, -1).copy() if rng.random() < 0.5 else np.asarray(a.flat[0] if a.size else 0)
    if choice == 7 and a.ndim == 2:  # other column count
        cols = rng.choice([0, 1, a.shape[1] + 1, max(a.shape[1] - 1, 0)])
        return np.zeros((a.shape[0], cols), dtype=a.dtype)
    if choice == 8:  # an array of another argument
        others = [p for p in pool if isinstance(p, np.ndarray) and p is not a]
        if others:
            return rng.choice(others).copy()
    if choice == 9 and a.size:  # permuted values
        b = a.copy()
        flat = b.reshape(-1)
        rng_np = np.random.default_rng(rng.randrange(2**32))
        rng_np.shuffle(flat)
        return b
    # extreme values at a few places
    if a.size == 0:
        return np.zeros((rng.choice([1, 5]),) + a.shape[1:], dtype=a.dtype)
    b = a.copy()
    flat = b.reshape(-1)
    values = extreme_values(b.dtype)
    for _ in range(rng.choice([1, 1, 2, 5])):
        try:
            flat[rng.randrange(flat.size)] = rng.choice(values)
        except Exception:
            pass
    return b


def mutate_value(name, value, rng, pool):
    if isinstance(value, np.ndarray):
        if rng.random() < 0.08:
            return None
        return mutate_array(value, rng, pool)
    if name == "num_threads" and rng.random() < 0.8:
        return rng.choice(THREAD_COUNTS)
    if isinstance(value, bool):
        return rng.choice([not value, 2, None, 1.5])
    if isinstance(value, (int, np.integer)):
        r = rng.random()
        if r < 0.6:
            return rng.choice(INT_EDGES)
        if r < 0.8:
            return int(value) + rng.choice([-1, 1, -int(value) - 1, int(value)])
        return rng.choice([float(value), None, str(value), np.float64(value), np.int64(value) if abs(int(value)) < 2**63 else 0])
    if isinstance(value, (float, np.floating)):
        r = rng.random()
        if r < 0.8:
            return rng.choice(FLOAT_EDGES)
        return rng.choice([None, int(value) if np.isfinite(value) else 0, "x"])
    if value is None:
        arrays = [p for p in pool if isinstance(p, np.ndarray)]
        if arrays and rng.random() < 0.7:
            return mutate_array(rng.choice(arrays), rng, pool)
        return rng.choice([0, -1, 1.0, "x"])
    if isinstance(value, (list, tuple)):
        items = list(value)
        r = rng.random()
        if r < 0.3 and items:
            items.pop(rng.randrange(len(items)))
        elif r < 0.5 and items:
            items.append(items[rng.randrange(len(items))])
        elif items:
            i = rng.randrange(len(items))
            items[i] = mutate_value("", items[i], rng, pool)
        return type(value)(items) if isinstance(value, tuple) else items
    if isinstance(value, str):
        return rng.choice(["", value * 3, "\x00", 0])
    return value


def mutate_call(args, kwargs, rng):
    args = list(args)
    kwargs = dict(kwargs)
    slots = [("pos", i) for i in range(len(args))] + [("kw", k) for k in kwargs]
    pool = list(args) + list(kwargs.values())
    if not slots:
        return args, kwargs
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3])):
        kind, key = rng.choice(slots)
        if kind == "pos":
            args[key] = mutate_value("", args[key], rng, pool)
        else:
            kwargs[key] = mutate_value(key, kwargs[key], rng, pool)
    if rng.random() < 0.03 and args:  # one argument too few or too many
        if rng.random() < 0.5:
            args.pop()
        else:
            args.append(args[-1])
    return args, kwargs


# ---------------------------------------------------------------------------------- replay


def child(module, level, seed, calls_file, current_file, count):
    """Makes `count` mutated calls; writes each to `current_file` before making it."""
    with open(calls_file, "rb") as f:
        recorded = pickle.load(f)["calls"]
    names = sorted(n for n, v in recorded.items() if v)
    mod = load_module(module, level)
    rng = random.Random(seed)
    outcomes = {}
    for i in range(count):
        name = rng.choice(names)
        args, kwargs = pickle.loads(rng.choice(recorded[name]))
        args, kwargs = mutate_call(args, kwargs, rng)
        try:
            blob = pickle.dumps((name, args, kwargs), protocol=pickle.HIGHEST_PROTOCOL)
        except Exception:
            continue
        tmp = current_file + ".tmp"
        with open(tmp, "wb") as f:
            f.write(blob)
        os.replace(tmp, current_file)
        try:
            getattr(mod, name)(*args, **kwargs)
            outcome = "ok"
        except BaseException as e:  # KeyboardInterrupt too: a mutated call must not stop the run
            outcome = type(e).__name__
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    os.remove(current_file)
    print("OUTCOMES " + repr(outcomes), flush=True)


def run(module, level, total, per_child, seed, hang_seconds):
    out = OUT / module
    calls_file = out / "calls.pkl"
    if not calls_file.exists():
        sys.exit(f"no recording at {calls_file}: run `fuzz.py record {module} <tests>` first")
    if level is None:
        with open(calls_file, "rb") as f:
            level = pickle.load(f)["level"]
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [ASAN_DEFAULTS, os.environ.get("ASAN_OPTIONS", "")]))
    env["UBSAN_OPTIONS"] = os.environ.get("UBSAN_OPTIONS", UBSAN_DEFAULTS)
    findings = sorted(out.glob("crash-*.pkl")) + sorted(out.glob("hang-*.pkl"))
    kept = len(findings)
    done = 0
    totals = {}
    rng = random.Random(seed)
    started = time.time()
    while done < total:
        n = min(per_child, total - done)
        child_seed = rng.randrange(2**63)
        current = str(out / f"current-{os.getpid()}.pkl")
        cmd = [sys.executable, __file__, "_child", module, level, str(child_seed), str(calls_file),
               current, str(n)]
        # The child's output goes to files, not pipes: a verbose call that fills a pipe nobody
        # reads until the child exits would block and look like a hang.
        out_file, err_file = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        proc = subprocess.Popen(cmd, env=env, stdout=out_file, stderr=err_file,
                                start_new_session=True)
        last_mtime, last_change = None, time.time()
        hung = False
        interrupted_at = None
        while proc.poll() is None:
            time.sleep(0.2)
            try:
                mtime = os.stat(current).st_mtime_ns
            except FileNotFoundError:
                mtime = None
            if mtime != last_mtime:
                last_mtime, last_change, interrupted_at = mtime, time.time(), None
            elif interrupted_at is None and time.time() - last_change > hang_seconds:
                # A long call (a mutated iteration count) is fine if it answers Ctrl-C: the child
                # counts the KeyboardInterrupt and goes on with the next call.
                interrupted_at = time.time()
                os.kill(proc.pid, signal.SIGINT)
            elif interrupted_at is not None and time.time() - interrupted_at > hang_seconds:
                hung = True
                os.killpg(proc.pid, signal.SIGKILL)
                break
        proc.wait()
        out_file.seek(0)
        err_file.seek(0)
        stdout = out_file.read().decode(errors="replace")
        stderr = err_file.read().decode(errors="replace")
        out_file.close()
        err_file.close()
        for line in stdout.splitlines():
            if line.startswith("OUTCOMES "):
                for k, v in eval(line[len("OUTCOMES "):]).items():
                    totals[k] = totals.get(k, 0) + v
        if hung or proc.returncode != 0:
            kind = "hang" if hung else "crash"
            target = out / f"{kind}-{kept}.pkl"
            kept += 1
            if os.path.exists(current):
                os.replace(current, target)
                with open(target, "rb") as f:
                    name, args, kwargs = pickle.load(f)
                (out / f"{target.stem}.log").write_text(stderr[-20000:])
                print(f"{kind}: {name}{describe(args, kwargs)} -> {target} (exit {proc.returncode})")
                print("\n".join("    " + l for l in stderr.strip().splitlines()[-12:]))
            else:
                print(f"{kind}: child exited {proc.returncode} outside a call\n{stderr[-3000:]}")
            # The calls after the one that failed were not made: count only those made.
            done += max(1, n // 2)
        else:
            done += n
        rate = done / max(time.time() - started, 1e-9)
        print(f"  {done}/{total} calls, {rate:.0f}/s, outcomes {totals}", flush=True)
    print(f"done: {done} calls; {kept} findings kept in {out}")
    return kept


def describe(args, kwargs):
    def one(v):
        if isinstance(v, np.ndarray):
            return f"ndarray({v.dtype}, {v.shape}{'' if v.flags.c_contiguous else ', non-contiguous'}{'' if v.flags.writeable else ', read-only'})"
        return repr(v)[:60]

    parts = [one(a) for a in args] + [f"{k}={one(v)}" for k, v in kwargs.items()]
    return "(" + ", ".join(parts) + ")"


def replay(path, module, level):
    with open(path, "rb") as f:
        name, args, kwargs = pickle.load(f)
    if module is None:
        module = Path(path).resolve().parent.name
    mod = load_module(module, level or best_level())
    print(f"calling {module}.{name}{describe(args, kwargs)}", flush=True)
    result = getattr(mod, name)(*args, **kwargs)
    print("returned", repr(result)[:200])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "_child":
        _, _, module, level, seed, calls_file, current, count = sys.argv
        child(module, level, int(seed), calls_file, current, int(count))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("record", help="run test files and record the module's calls")
    p.add_argument("module")
    p.add_argument("tests", nargs="+")
    p.add_argument("--level", default=None)
    p.add_argument("--pytest-args", default="", help="extra pytest arguments, e.g. \"-k 'not slow'\"")
    p = sub.add_parser("run", help="replay recorded calls with mutated arguments")
    p.add_argument("module")
    p.add_argument("--calls", type=int, default=5000)
    p.add_argument("--per-child", type=int, default=500)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--hang-seconds", type=float, default=10.0,
                   help="a call making no progress this long gets SIGINT; one that ignores it this long again is a hang")
    p.add_argument("--level", default=None)
    p = sub.add_parser("replay", help="rerun one kept call in this process")
    p.add_argument("path")
    p.add_argument("--module", default=None)
    p.add_argument("--level", default=None)
    a = parser.parse_args()
    if a.command == "record":
        import shlex

        record(a.module, a.tests, a.level or best_level(), shlex.split(a.pytest_args))
    elif a.command == "run":
        sys.exit(1 if run(a.module, a.level, a.calls, a.per_child, a.seed, a.hang_seconds) else 0)
    else:
        replay(a.path, a.module, a.level)


if __name__ == "__main__":
    main()
