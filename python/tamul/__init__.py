"""tamul: the compiled core of a single-cell RNA-seq analysis package.

Each extension module is built once per x86-64 instruction-set level and lives in the subpackage
of that level: ``tamul.x86_64_v2``, ``tamul.x86_64_v3`` and ``tamul.x86_64_v4``. Importing a level
the CPU cannot run may kill the process, so ask ``tamul._cpu.supported_levels()`` first; this
package imports no level module by itself.
"""

import ctypes as _ctypes
import os as _os


def _prefer_passive_waiting():
    """Loads the OpenMP runtime the extension modules link with its threads waiting passively.

    Waiting OpenMP threads spin by default. On a machine whose cores are all busy (a shared
    server, a thread pool of callers) the spinning threads take the cores the working ones need,
    and a call of microseconds can take a tenth of a second. Sleeping at once costs a few
    microseconds per region on an idle machine. The runtime reads its settings once, when it is
    loaded, so it is loaded here with OMP_WAIT_POLICY=PASSIVE unless the user chose a policy
    (OMP_WAIT_POLICY or GOMP_SPINCOUNT); the environment is restored at once, so other runtimes
    and child processes see it unchanged. A runtime already loaded keeps its settings.
    """
    if "OMP_WAIT_POLICY" in _os.environ or "GOMP_SPINCOUNT" in _os.environ:
        return
    _os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
    try:
        _ctypes.CDLL("libgomp.so.1")
    except OSError:
        pass
    finally:
        del _os.environ["OMP_WAIT_POLICY"]


_prefer_passive_waiting()
