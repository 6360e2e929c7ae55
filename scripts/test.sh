#!/usr/bin/env bash
# Installs tamul (every level) with its test extras into .venv and runs the test suite.
# Arguments are passed to pytest; the exit code is pytest's.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

venv="$TAMUL_ROOT/.venv"
tamul_lock "$venv"
tamul_venv "$venv"
cd "$TAMUL_ROOT"
echo "building and installing tamul into $venv"
tamul_pip "$venv" install --quiet --config-settings=cmake.define.TAMUL_BUILD_TESTING=ON '.[test]'
exec "$venv/bin/python" -m pytest -q tests "$@"
