"""What importing the package does before any level module is loaded."""

import os
import subprocess
import sys

import pytest

from conftest import BEST_LEVEL

# Imports the package, then a module that links the OpenMP runtime (already loaded or not).
PROBE = ("import importlib, os, tamul; print(os.environ.get('OMP_WAIT_POLICY')); "
         f"importlib.import_module('tamul.{BEST_LEVEL}.auxkit')")


def run_probe(**env):
    environ = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    environ.update(env, OMP_DISPLAY_ENV="VERBOSE")
    done = subprocess.run([sys.executable, "-c", PROBE], env=environ, capture_output=True,
                          text=True, timeout=60, check=True)
    return done.stdout.strip(), done.stderr


# The runtime shows its choice as the spin count of a waiting thread: 0 when it sleeps at once.
@pytest.mark.parametrize("env,spin_count,seen_after", [
    ({}, "0", "None"),                                              # our default; env restored
    ({"OMP_WAIT_POLICY": "ACTIVE"}, "30000000000", "ACTIVE"),      # the user's choice stands
    ({"GOMP_SPINCOUNT": "1000"}, "1000", "None"),                   # a spin count is a choice too
])
def test_openmp_threads_wait_passively_unless_the_user_chose(env, spin_count, seen_after):
    stdout, stderr = run_probe(**env)
    assert stdout == seen_after
    assert f"GOMP_SPINCOUNT = '{spin_count}'" in stderr
