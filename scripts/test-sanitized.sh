#!/usr/bin/env bash
# Builds one level with AddressSanitizer and UndefinedBehaviorSanitizer into .venv-asan and runs
# the test suite against it. Arguments are passed to pytest; the exit code is pytest's.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# x86_64_v3 where the CPU runs it, else x86_64_v2.
levels="$(tamul_cpu_levels)"
if grep -qx x86_64_v3 <<<"$levels"; then
    level=x86_64_v3
elif grep -qx x86_64_v2 <<<"$levels"; then
    level=x86_64_v2
else
    echo "error: this CPU runs neither x86_64_v3 nor x86_64_v2" >&2
    exit 1
fi

libasan="$(gcc -print-file-name=libasan.so)"
libstdcxx="$(g++ -print-file-name=libstdc++.so)"
if [[ ! -e "$libasan" || ! -e "$libstdcxx" ]]; then
    echo "error: gcc's libasan.so or libstdc++.so not found" >&2
    exit 1
fi

venv="$TAMUL_ROOT/.venv-asan"
tamul_lock "$venv"
tamul_venv "$venv"
cd "$TAMUL_ROOT"
echo "building and installing tamul ($level, sanitized) into $venv"
tamul_pip "$venv" install --quiet \
    --config-settings=cmake.define.TAMUL_SANITIZE=ON \
    --config-settings=cmake.define.TAMUL_LEVELS="$level" \
    --config-settings=cmake.define.TAMUL_BUILD_TESTING=ON \
    '.[test]'

# The interpreter is not instrumented, so the sanitizer runtime is preloaded to come first, and
# libstdc++ with it: the interpreter does not link it, and without it loaded at start-up the
# runtime finds no __cxa_throw to wrap and aborts on the first C++ throw. CPython's allocations
# at exit look like leaks, hence no leak detection.
export LD_PRELOAD="$libasan:$libstdcxx"
export ASAN_OPTIONS=detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TAMUL_TEST_LEVEL="$level"
# A sanitizer report ends the process; capturing only Python's streams (not file descriptors)
# lets the report reach the terminal instead of dying with pytest's capture buffer.
exec "$venv/bin/python" -m pytest -q --capture=sys tests "$@"
