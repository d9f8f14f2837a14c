#!/usr/bin/env python3
"""Which of the signature reader's checks its tables pin: each refuse_if(...) and raise of
scripts/authenticode.py replaced by pass, one at a time, in a copy of scripts/ and
tests/release/, and both tables (test_authenticode.py, test_publisher.py) run against it.
Prints the checks whose removal leaves both green, and their count. A tool to re-run after
changing the reader or its tables, not a test of its own.

    mutate_reader.py [-j JOBS] [LINE...]

LINE: only the checks that start on these lines of scripts/authenticode.py.
"""
import argparse
import ast
import os
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
READER = os.path.join(ROOT, "scripts", "authenticode.py")
TABLES = ("test_authenticode.py", "test_publisher.py")


def checks(source):
    """The reader's checks, in the order of their lines: (first line, last line)."""
    found = []
    for node in ast.walk(ast.parse(source)):
        call = isinstance(node, ast.Expr) and isinstance(node.value, ast.Call) and \
            getattr(node.value.func, "id", "") == "refuse_if"
        if call or isinstance(node, ast.Raise):
            found.append((node.lineno, node.end_lineno))
    return sorted(found)


def mutant(lines, first, last):
    """The reader with the check on lines first..last (1-based) replaced by pass."""
    out = list(lines)
    indent = out[first - 1][:len(out[first - 1]) - len(out[first - 1].lstrip())]
    out[first - 1] = indent + "pass"
    for k in range(first, last):
        out[k] = ""
    return "\n".join(out)


def green(source, work):
    """Whether both tables pass against the reader `source`. A run the machine's full disk
    breaks says nothing: it is run again."""
    for attempt in range(5):
        try:
            with tempfile.TemporaryDirectory(prefix="nlw-mutant-", dir=work) as d:
                shutil.copytree(os.path.join(ROOT, "scripts"), os.path.join(d, "scripts"))
                shutil.copytree(HERE, os.path.join(d, "tests", "release"),
                                ignore=shutil.ignore_patterns("__pycache__"))
                with open(os.path.join(d, "scripts", "authenticode.py"), "w") as f:
                    f.write(source)
                runs = [subprocess.run([sys.executable, t], cwd=os.path.join(d, "tests",
                                                                              "release"),
                                       capture_output=True) for t in TABLES]
            if not any(b"No space left on device" in r.stdout + r.stderr for r in runs):
                return all(r.returncode == 0 for r in runs)
        except (OSError, shutil.Error) as ex:
            if "No space left on device" not in str(ex):
                raise
        time.sleep(30)
    sys.exit("the disk stays full")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-j", type=int, default=5, help="mutants run at once (default 5)")
    parser.add_argument("lines", type=int, nargs="*")
    args = parser.parse_args()
    source = open(READER).read()
    lines = source.split("\n")
    targets = [c for c in checks(source) if not args.lines or c[0] in args.lines]
    with tempfile.TemporaryDirectory(prefix="nlw-mutate-") as work:
        if not green(source, work):
            sys.exit("the tables fail against the reader as it is: fix them first")
        with ThreadPoolExecutor(max_workers=args.j) as pool:
            alive = [c for c, g in zip(targets, pool.map(
                lambda c: green(mutant(lines, *c), work), targets)) if g]
    for first, _ in alive:
        print("%4d %s" % (first, lines[first - 1].strip()[:100]))
    print("%d of %d checks leave both tables green" % (len(alive), len(targets)))
    return 1 if alive else 0


if __name__ == "__main__":
    sys.exit(main())
