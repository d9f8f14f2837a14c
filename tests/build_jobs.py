#!/usr/bin/env python3
"""How many jobs scripts/build asks cmake for: CMAKE_BUILD_PARALLEL_LEVEL when the caller sets
it (a shared machine), else every core. scripts/build passes -j itself, which would win over the
variable, so the variable must reach that -j. A stand-in cmake first on PATH records its calls."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
STANDIN = """#!/bin/sh
printf '%s\\n' "$*" >> "$NLW_CMAKE_CALLS"
"""


def build_call(level):
    """The arguments of the one `cmake --build` that scripts/build runs with `level` (None:
    the variable unset)."""
    with tempfile.TemporaryDirectory() as d:
        cmake = os.path.join(d, "bin", "cmake")
        os.makedirs(os.path.dirname(cmake))
        with open(cmake, "w") as f:
            f.write(STANDIN)
        os.chmod(cmake, 0o755)
        env = {k: v for k, v in os.environ.items() if k != "CMAKE_BUILD_PARALLEL_LEVEL"}
        env.update(PATH=os.path.dirname(cmake) + os.pathsep + env["PATH"],
                   NLW_CMAKE_CALLS=os.path.join(d, "calls"))
        if level is not None:
            env["CMAKE_BUILD_PARALLEL_LEVEL"] = level
        subprocess.run([os.path.join(ROOT, "scripts", "build"), "--target", "netzlaufwerk",
                        os.path.join(d, "tree")], env=env, check=True)
        with open(env["NLW_CMAKE_CALLS"]) as f:
            calls = f.read().splitlines()
    return [c.split() for c in calls if c.startswith("--build ")]


class BuildJobs(unittest.TestCase):
    def test_jobs(self):
        tree = ["--target", "netzlaufwerk"]
        cores = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
        for level, jobs in [("3", "3"), ("1", "1"), (None, cores), ("", cores)]:
            with self.subTest(level=level):
                calls = build_call(level)
                self.assertEqual(len(calls), 1, calls)
                self.assertEqual(calls[0][2:], ["-j", jobs] + tree, calls)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
