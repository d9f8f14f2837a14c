#!/usr/bin/env python3
"""Runs a command with the clock moved to a given moment, in a given time zone: libfaketime
(Debian's faketime) for the command and every child that keeps its environment.

    clock.py WHEN ZONE COMMAND...

WHEN is 'YYYY-MM-DD HH:MM:SS' in ZONE, or '+Ny', N years from now. The clock runs on from
there; the monotonic clock is left alone, so timeouts and timings stay true. Before the
command runs, a child asks for the time: if libfaketime did not move it, nothing runs.
"""
import datetime
import os
import shutil
import subprocess
import sys
import time
import zoneinfo

YEAR = 365.25 * 24 * 3600


def moment(when, zone):
    if when.startswith("+") and when.endswith("y"):
        return time.time() + float(when[1:-1]) * YEAR
    local = datetime.datetime.strptime(when, "%Y-%m-%d %H:%M:%S")
    return local.replace(tzinfo=zoneinfo.ZoneInfo(zone)).timestamp()


def main():
    if len(sys.argv) < 4:
        raise SystemExit(__doc__.split("\n\n")[1].strip())
    when, zone, command = sys.argv[1], sys.argv[2], sys.argv[3:]
    if not shutil.which("faketime"):
        raise SystemExit("clock.py: no faketime (scripts/deps test installs it)")
    target = moment(when, zone)
    moved = ["faketime", "-m", "--exclude-monotonic", "-f", "%+d" % round(target - time.time())]
    env = dict(os.environ, TZ=zone)
    seen = float(subprocess.run(moved + [sys.executable, "-c", "import time; print(time.time())"],
                                env=env, capture_output=True, text=True, check=True).stdout)
    shown = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(target))
    if abs(seen - target) > 60:
        raise SystemExit("clock.py: the clock is not moved to %s: a child saw %s" % (
            shown, time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seen))))
    print("clock.py: at %s (%s, TZ=%s)" % (shown, when, zone), flush=True)
    return subprocess.run(moved + command, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
