#!/usr/bin/env python3
"""The release as an administrator makes it, and as a third party checks it, in rooms: the
throwaway PKI and time-stamp server (pki.py), the release fixture built once (fixture.py), the
checks of what it made (checks.py) and the attack table (attacks.py), each case a ctest test
of its own (tests/release/CMakeLists.txt).

    run.py WORK --pki      the certificates, in WORK/certs (WORK made anew)
    run.py WORK --fixture  the releases every case looks at, in WORK
    run.py WORK CASE...    run these cases
    run.py --list          the case names, one a line (--cmake-list: as one CMake list)

NLW_WINDOWS_BUILD is the tested Windows build: its wine prefix, stand-ins and verinfo.exe.
"""
import os
import shutil
import sys

import attacks
import checks
import fixture
import pki
import shapes

sys.path.insert(0, os.path.join(fixture.ROOT, "tests"))
import harness  # noqa: E402


def main():
    cases = harness.joined([("checks.py", checks.CASES), ("attacks.py", attacks.CASES),
                           ("shapes.py", shapes.CASES)])
    if harness.listed(cases):
        return 0
    if len(sys.argv) < 3:
        raise SystemExit(__doc__.split("\n\n")[1].rstrip())
    work = os.path.abspath(sys.argv[1])
    if sys.argv[2] == "--pki":
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(os.path.join(work, "certs"))
        pki.make_certificates(os.path.join(work, "certs"))
        return 0
    if sys.argv[2] == "--fixture":
        return fixture.build(work, os.path.abspath(os.environ["NLW_WINDOWS_BUILD"]))
    fx = fixture.load(work)
    return max(harness.run_case(cases, name, fx) for name in sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
