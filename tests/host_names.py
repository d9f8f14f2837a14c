#!/usr/bin/env python3
"""One table of host names over both readers of the one rule: the build (cmake/host-name.cmake,
as CMake runs it) and the release's list (scripts/buildinfo.py).

    host_names.py [CMAKE]
"""
import os
import subprocess
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import buildinfo  # noqa: E402

CMAKE = sys.argv[1] if len(sys.argv) > 1 else "cmake"
LONGEST = ".".join(["a" * 63] * 3 + ["a" * 61])  # 253 characters

# name, verdict: "host", "reserved" (a host name kept for examples and tests) or "none"
ROWS = [
    ("fs.olm.internal", "host"),
    ("FS.Olm.Internal", "host"),
    ("fileserver", "host"),
    ("xn--bcher-kva.de", "host"),
    ("10.0.0.5", "host"),
    ("a" * 63 + ".olm.internal", "host"),
    (LONGEST, "host"),
    ("example.com.olm.internal", "host"),
    ("myexample.com", "host"),
    ("localhost.olm.internal", "host"),
    ("fs..olm.internal", "none"),
    (".olm.internal", "none"),
    ("fs.olm.internal.", "none"),
    ("-fs.olm.internal", "none"),
    ("fs-.olm.internal", "none"),
    ("fs.-olm.internal", "none"),
    ("fs_1.olm.internal", "none"),
    ("", "none"),
    (".", "none"),
    ("a" * 64 + ".olm.internal", "none"),
    (LONGEST + "a", "none"),
    ("fs.olm.internal\n", "none"),
    ("fs olm.internal", "none"),
    ("fs.olm.internal;calc", "none"),
    ("fs.olm.internal\";calc", "none"),
    ("fs.${HOME}.internal", "none"),
    ("gr\u00fcn.olm.internal", "none"),
    ("fs..example.com", "none"),
    ("example.com", "reserved"),
    ("fs.example.org", "reserved"),
    ("AD.EXAMPLE.NET", "reserved"),
    ("fs.olm.example", "reserved"),
    ("fs.test", "reserved"),
    ("fs.invalid", "reserved"),
    ("fs.localhost", "reserved"),
    ("localhost", "reserved"),
]


def by_release(name):
    problem = buildinfo.host_problem(name)
    return "host" if problem is None else "reserved" if "reserved" in problem else "none"


def by_build(name):
    r = subprocess.run([CMAKE, "-DHOST=" + name, "-P",
                        os.path.join(ROOT, "cmake", "host-name.cmake")],
                       capture_output=True, text=True, check=True)
    return r.stderr.strip()


class HostNames(unittest.TestCase):
    def test_both_readers_agree_with_the_table(self):
        for name, verdict in ROWS:
            with self.subTest(name=name):
                self.assertEqual(by_build(name), verdict, "the build")
                self.assertEqual(by_release(name), verdict, "the release's list")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
