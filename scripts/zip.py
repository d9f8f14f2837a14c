#!/usr/bin/env python3
"""The one zip writer of the release and of scripts/verify.

    zip.py write STAGE OUT EPOCH   every file under STAGE (what cmake --install staged)
    zip.py diff A B                 the first file in which two zips differ, if any

A zip's bytes depend on the files' bytes alone: names in sorted order, every time the
given one, MS-DOS attributes, and every file stored as it is: no compression library, whose
version would change the bytes, takes part (the few kB deflate would save are not worth it).
"""
import filecmp
import os
import sys
import time
import zipfile
import zlib


def write(stage, out, epoch):
    when = time.gmtime(max(epoch, 315532800))[:6]  # 1980-01-01 is the first a zip holds
    names = sorted(os.path.relpath(os.path.join(d, n), stage).replace(os.sep, "/")
                   for d, _, files in os.walk(stage) for n in files)
    if not names:
        sys.exit("zip.py: nothing staged in " + stage)
    with zipfile.ZipFile(out, "w") as z:
        for name in names:
            info = zipfile.ZipInfo(name, date_time=when)
            info.create_system = 0  # MS-DOS: no Unix owner or mode
            info.external_attr = 0x20  # archive
            info.compress_type = zipfile.ZIP_STORED
            with open(os.path.join(stage, name), "rb") as f:
                z.writestr(info, f.read())


def same(za, zb, name):
    """Whether a file is the same in both zips, read a piece at a time: a stranger's zip may
    unpack to far more than it takes."""
    with za.open(name) as f, zb.open(name) as g:
        while True:
            x, y = f.read(1 << 20), g.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def diff(a, b):
    """Prints the first differing file and returns 1, or returns 0 for byte-identical zips."""
    # A stranger's names are shown as every stranger's text is; write needs none of it.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from visible import visible
    if filecmp.cmp(a, b, shallow=False):
        return 0
    try:
        za, zb = zipfile.ZipFile(a), zipfile.ZipFile(b)
        for name in za.namelist() + zb.namelist():
            if name not in za.namelist() or name not in zb.namelist():
                print(visible(name) + " (in one zip only)")
                return 1
            if not same(za, zb, name):
                print(visible(name))
                return 1
    except (zipfile.BadZipFile, OSError, RuntimeError, NotImplementedError, EOFError,
            zlib.error) as ex:
        print("the zip itself (it cannot be read: %s)" % visible(str(ex)))
        return 1
    for ia, ib in zip(za.infolist(), zb.infolist()):
        if (ia.filename, ia.date_time, ia.external_attr, ia.compress_type) != \
                (ib.filename, ib.date_time, ib.external_attr, ib.compress_type):
            print(visible(ia.filename) + " (its order, time or attributes)")
            return 1
    print("the zip's own structure (same files, same bytes)")
    return 1


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "write":
        write(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "diff":
        return diff(sys.argv[2], sys.argv[3])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
