"""tamul: the compiled core of a single-cell RNA-seq analysis package.

Each extension module is built once per x86-64 instruction-set level and lives in the subpackage
of that level: ``tamul.x86_64_v2``, ``tamul.x86_64_v3`` and ``tamul.x86_64_v4``. Importing a level
the CPU cannot run may kill the process, so ask ``tamul._cpu.supported_levels()`` first; this
package imports no level module by itself.
"""
