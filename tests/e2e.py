#!/usr/bin/env python3
"""The program as its users meet it: the real binary on a real pseudo-terminal.

The cases live in tests/cases/, one file for each thing they prove; each starts the binary on
a fresh pty (harness.PtyRun), types at its prompts and compares every byte the terminal
received with the expected screen.

    e2e.py BINARY CASE     run one case (ctest runs them in parallel)
    e2e.py --list          the case names
"""
import importlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

GROUPS = ["dialogue", "password", "survey", "input", "endings", "terminal", "memory"]


def all_cases():
    cases = {}
    for group in GROUPS:
        module = importlib.import_module("cases." + group)
        for name, fn in module.CASES.items():
            if name in cases:
                raise SystemExit("case %s is defined twice" % name)
            cases[name] = fn
    return cases


def main():
    cases = all_cases()
    if sys.argv[1:] == ["--list"]:
        print(";".join(cases))
        return 0
    binary, name = os.path.abspath(sys.argv[1]), sys.argv[2]
    return harness.run_case(cases, name, binary)


if __name__ == "__main__":
    sys.exit(main())
