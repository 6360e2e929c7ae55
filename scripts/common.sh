# Sourced by the scripts beside it: finds Python 3.12 and sets up the repository's venvs.

TAMUL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Prints the path of a working Python 3.12 interpreter. A pyenv shim named python3.12 may exist
# yet fail when that version is not selected, so each candidate is run, not just looked up.
tamul_find_python() {
    local candidate
    local candidates=(python3.12)
    mapfile -t -O 1 candidates < <(
        ls -d /root/.pyenv/versions/3.12*/bin/python3.12 \
              "${HOME:-/root}"/.pyenv/versions/3.12*/bin/python3.12 2>/dev/null | sort -V -r -u
    )
    candidates+=(/usr/local/bin/python3.12 /usr/bin/python3.12)
    for candidate in "${candidates[@]}"; do
        if "$candidate" -c 'import sys, venv, ensurepip; assert sys.version_info[:2] == (3, 12)' \
            >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "error: no working Python 3.12 found (tried: ${candidates[*]})" >&2
    return 1
}

# tamul_lock <path>: holds an exclusive lock on <path>.lock for the rest of the calling script,
# so two scripts never set up the same venv at once.
tamul_lock() {
    exec 9>"$1.lock"
    flock 9
}

# tamul_venv <dir>: creates the venv <dir> unless a working Python 3.12 one is there already.
tamul_venv() {
    local venv="$1"
    if [[ -x "$venv/bin/python" ]] &&
        "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
        return 0
    fi
    local python
    python="$(tamul_find_python)"
    echo "creating $venv with $python"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip
}

# tamul_pip <venv> <pip arguments...>
tamul_pip() {
    local venv="$1"
    shift
    "$venv/bin/python" -m pip --disable-pip-version-check "$@"
}

# Prints tamul's build, runtime, test and benchmark requirements from pyproject.toml, one per
# line, for a venv that builds with CMake directly instead of through pip.
tamul_requirements() {
    "$1/bin/python" - "$TAMUL_ROOT/pyproject.toml" <<'PY'
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    meta = tomllib.load(f)
requirements = meta["build-system"]["requires"] + meta["project"]["dependencies"]
requirements += meta["project"]["optional-dependencies"]["test"]
requirements += meta["project"]["optional-dependencies"]["bench"]
print("\n".join(requirements + ["cmake>=3.24", "ninja"]))
PY
}

# Prints the levels the CPU of this machine runs, lowest first, asking it as tamul._cpu does;
# for scripts that must choose a level before anything is built.
tamul_cpu_levels() {
    local probe
    probe="$(mktemp -d)"
    cat >"$probe/probe.c" <<'C'
#include <stdio.h>
int main(void) {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v2")) puts("x86_64_v2");
    if (__builtin_cpu_supports("x86-64-v3")) puts("x86_64_v3");
    if (__builtin_cpu_supports("x86-64-v4")) puts("x86_64_v4");
    return 0;
}
C
    local status=0
    gcc -o "$probe/probe" "$probe/probe.c" && "$probe/probe" || status=$?
    rm -rf "$probe"
    return $status
}
