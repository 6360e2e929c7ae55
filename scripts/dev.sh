#!/usr/bin/env bash
# Quick rebuild while working: configures a CMake build once (one level, x86_64_v3 unless
# $TAMUL_LEVELS says otherwise) in build/dev or $TAMUL_BUILD_DIR, then builds incrementally.
# TAMUL_SANITIZE=ON configures the build with AddressSanitizer and UndefinedBehaviorSanitizer
# (use its own $TAMUL_BUILD_DIR; run Python with the LD_PRELOAD of scripts/test-sanitized.sh).
# Arguments are build targets (default: all), e.g. `scripts/dev.sh auxkit_x86_64_v3`.
# Run the tests against the build with the PYTHONPATH it prints.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build_dir="$(realpath -m "${TAMUL_BUILD_DIR:-$TAMUL_ROOT/build/dev}")"

# The venv holds the build tools and what the tests need, not tamul itself. It is shared by all
# build dirs and refreshed only when pyproject.toml changes.
venv="$TAMUL_ROOT/.venv-dev"
(
    tamul_lock "$venv"
    tamul_venv "$venv"
    stamp="$venv/.tamul-requirements"
    mapfile -t requirements < <(tamul_requirements "$venv")
    if [[ ! -f "$stamp" || "$(cat "$stamp")" != "${requirements[*]}" ]]; then
        echo "installing build and test requirements into $venv"
        tamul_pip "$venv" install --quiet "${requirements[@]}"
        echo "${requirements[*]}" >"$stamp"
    fi
)
export PATH="$venv/bin:$PATH"

# Configure once; again only when $TAMUL_LEVELS asks for other levels than the build dir has.
cache="$build_dir/CMakeCache.txt"
configure=0
if [[ ! -f "$cache" ]]; then
    configure=1
elif [[ -n "${TAMUL_LEVELS:-}" ]] && ! grep -qxF "TAMUL_LEVELS:STRING=$TAMUL_LEVELS" "$cache"; then
    configure=1
fi
if ((configure)); then
    cmake -S "$TAMUL_ROOT" -B "$build_dir" -G Ninja \
        -DCMAKE_BUILD_TYPE=Release \
        -DTAMUL_LEVELS="${TAMUL_LEVELS:-x86_64_v3}" \
        -DTAMUL_SANITIZE="${TAMUL_SANITIZE:-OFF}" \
        -DTAMUL_BUILD_TESTING=ON \
        -DPython_EXECUTABLE="$venv/bin/python"
fi

targets=()
if (($#)); then
    targets=(--target "$@")
fi
cmake --build "$build_dir" "${targets[@]}"

echo
echo "PYTHONPATH=$build_dir/python"
echo "tests: PYTHONPATH=$build_dir/python $venv/bin/python -m pytest tests"
