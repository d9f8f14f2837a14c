#!/usr/bin/env python3
"""The program as its users meet it: the real binary on a real pseudo-terminal.

The cases live in tests/cases/, one file for each thing they prove, each with its CASES
(harness.Cases); every file there is found by itself. Each case starts the binary on a fresh
pty (harness.PtyRun), types at its prompts and compares every byte the terminal received
with the expected screen.

    e2e.py BINARY CASE...  run these cases (ctest runs each on its own, in parallel)
    e2e.py --list          the case names, one a line
    e2e.py --cmake-list    the same as one CMake list, for tests/cases.cmake
"""
import importlib
import os
import pkgutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402


def groups():
    """The files of tests/cases/, by name."""
    return sorted(m.name for m in pkgutil.iter_modules([os.path.join(HERE, "cases")]))


def all_cases():
    return harness.joined(("tests/cases/%s.py" % group, getattr(
        importlib.import_module("cases." + group), "CASES", None)) for group in groups())


def main():
    cases = all_cases()
    if harness.listed(cases):
        return 0
    if len(sys.argv) < 3:
        raise SystemExit(__doc__.split("\n\n")[-1].rstrip())
    binary = os.path.abspath(sys.argv[1])
    return max(harness.run_case(cases, name, binary) for name in sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
