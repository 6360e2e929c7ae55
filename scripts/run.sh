#!/usr/bin/env bash
# Installs tamul (every level) with what the demonstration needs into .venv, imports every module
# at every level this CPU can run, then runs the demonstration in scripts/demo.py: a synthetic
# data set (generated once, cached in demo-out/) analysed end to end, a table of the steps and a
# labelled UMAP in demo-out/umap.png. Arguments go to scripts/demo.py (--help lists them).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

venv="$TAMUL_ROOT/.venv"
tamul_lock "$venv"
tamul_venv "$venv"
cd "$TAMUL_ROOT"

# The demonstration's packages come from an extra of pyproject.toml: `demo` where it exists,
# else `test`, which holds them too.
extra="$("$venv/bin/python" - "$TAMUL_ROOT/pyproject.toml" <<'PY'
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    extras = tomllib.load(f)["project"].get("optional-dependencies", {})
print("demo" if "demo" in extras else "test")
PY
)"
echo "building and installing tamul[$extra] into $venv (the first build takes several minutes)"
tamul_pip "$venv" install --quiet ".[$extra]"

"$venv/bin/python" - <<'PY'
import importlib
import importlib.machinery
import pathlib
import sys

import tamul
from tamul import _cpu

package_dir = pathlib.Path(tamul.__file__).parent
suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
imported = 0
for level in _cpu.supported_levels():
    names = sorted(path.name[: -len(suffix)] for path in (package_dir / level).glob("*" + suffix))
    for name in names:
        importlib.import_module(f"tamul.{level}.{name}")
    if names:
        print(f"{level}: imported {', '.join(names)}")
    imported += len(names)
if not imported:
    sys.exit(f"no module of a level this CPU runs ({_cpu.supported_levels()}) is installed")
PY

exec "$venv/bin/python" "$TAMUL_ROOT/scripts/demo.py" "$@"
