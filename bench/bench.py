#!/usr/bin/env python3
"""Benchmark of netzlaufwerk (not a test): prints a table of figures.

    bench/bench.py [POSIX_BINARY] [WINDOWS_BUILD_DIR]

- key-to-echo latency in the password entry, through a pty (median, p99 over 600 keys)
- start-up to the first banner byte
- the program's own time around the survey and the two tools, against starting the same
  stand-ins directly
- peak memory at the closing prompt, against a minimal C++ program
- size and DLL imports of the Windows program; the released exe and zip (dist/), if made
"""
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import harness  # noqa: E402
from harness import BS, CLOSING, DRIVE, PtyRun, walk  # noqa: E402

ROOT = os.path.dirname(HERE)


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def ms(x):
    return "%.3f ms" % (x * 1000)


def peak_kb(pid, field="VmHWM:"):
    with open("/proc/%d/status" % pid) as f:
        return [int(l.split()[1]) for l in f if l.startswith(field)][0]


def echo_latency(binary, keys=600):
    run = PtyRun(binary)
    walk(run, until="password")
    times = []
    for i in range(keys):
        key, echo = (b"a", b"*") if i % 2 == 0 else (BS, harness.ERASE)
        want = run.out + echo
        t0 = time.perf_counter()
        run.send(key)
        while not run.out.endswith(want):
            run.pump(1)
        times.append(time.perf_counter() - t0)
    run.send(b"\r")
    walk(run, start="drive")
    return times


def startup(binary, runs=30):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        run = PtyRun(binary)
        while not run.out:
            run.pump(1)
        times.append(time.perf_counter() - t0)
        run.proc.kill()
        run.finish()
    return times


def phases(binary, runs=6):
    """Seconds from Enter after the password to the drive prompt (the survey) and from Enter
    after the drive letter to the closing prompt (the two tools); peak memory."""
    survey, tools, peaks = [], [], []
    for _ in range(runs):
        run = PtyRun(binary, script=b"C:\r\nK:\r\n")
        walk(run, until="password")
        t0 = time.perf_counter()
        run.send(b"p\r")
        run.expect(DRIVE)
        survey.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        run.send(b"K\r")
        run.expect(CLOSING)
        tools.append(time.perf_counter() - t0)
        peaks.append((peak_kb(run.proc.pid), peak_kb(run.proc.pid, "RssAnon:")))
        run.send(b"\r")
        run.finish()
    return survey, tools, peaks


def direct(binary, runs=6):
    """The same stand-ins started directly with posix_spawn, from a process on the same kind of
    terminal, as the program starts them."""
    run = PtyRun(binary, script=b"C:\r\nK:\r\n",
                 command=lambda exe: [sys.executable, os.path.abspath(__file__), "--direct",
                                      str(runs)])
    run.finish(60)
    survey, tools = [], []
    for line in run.out.decode().splitlines():
        if line.startswith("direct "):
            a, b = line.split()[1:3]
            survey.append(float(a))
            tools.append(float(b))
    return survey, tools


def direct_child(runs):
    def spawn(*argv):
        pid = os.posix_spawnp(argv[0], list(argv), os.environ)
        os.waitpid(pid, 0)

    script = os.path.join(os.path.dirname(os.environ["NLW"]), "netzlaufwerk.vbs")
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)
    for _ in range(runs):
        saved = os.dup(1)
        os.dup2(devnull, 1)
        t0 = time.perf_counter()
        spawn("cscript", script, "//Nologo")
        t1 = time.perf_counter()
        spawn("cmdkey", "/add:x", "/user:y", "/pass:z")
        spawn("net", "use", "K:", "\\\\x\\y", "/PERSISTENT:YES")
        t2 = time.perf_counter()
        os.dup2(saved, 1)
        print("direct %f %f" % (t1 - t0, t2 - t1), flush=True)


def minimal_peak(runs):
    """The minimal program's peak over as many runs as the program's, taken the same way (the
    most of them): one run alone spreads by a tenth."""
    d = tempfile.mkdtemp()
    src = os.path.join(d, "minimal.cpp")
    exe = os.path.join(d, "minimal")
    with open(src, "w") as f:
        f.write('#include <cstdio>\nint main() { std::puts("x"); std::fflush(stdout); std::getchar(); }\n')
    subprocess.run(["g++", "-O2", "-o", exe, src], check=True)
    kb = []
    for _ in range(runs):
        p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        p.stdout.readline()
        kb.append((peak_kb(p.pid), peak_kb(p.pid, "RssAnon:")))
        p.communicate(b"\n")
    return max(k for k, _ in kb), max(a for _, a in kb)


def windows(build):
    exe = os.path.join(build, "netzlaufwerk.exe")
    if not os.path.exists(exe):
        return None, None
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True,
                          text=True).stdout
    dlls = [l.split(":", 1)[1].strip() for l in dump.splitlines() if "DLL Name:" in l]
    return os.path.getsize(exe), dlls


def release():
    """The shipped exe and the zip that scripts/release wrote, if there is one."""
    import glob
    import zipfile
    zips = sorted(glob.glob(os.path.join(ROOT, "dist", "netzlaufwerk-*-win64.zip")))
    if not zips:
        return None
    with zipfile.ZipFile(zips[-1]) as z:
        return os.path.getsize(zips[-1]), z.getinfo("netzlaufwerk.exe").file_size


def main():
    if sys.argv[1:2] == ["--direct"]:
        direct_child(int(sys.argv[2]))
        return 0
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                             os.path.join(ROOT, "build", "netzlaufwerk"))
    wbuild = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build-win")
    lat = echo_latency(binary)
    up = startup(binary)
    survey, tools, peaks = phases(binary)
    dsurvey, dtools = direct(binary)
    mini = minimal_peak(len(peaks))
    size, dlls = windows(wbuild)
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            cpu = [l.split(":", 1)[1].strip() for l in f if l.startswith("model name")][0]
    except (OSError, IndexError):
        pass
    print("machine: %s, %d cores, %s, Linux %s" % (cpu, os.cpu_count(), platform.machine(),
                                                   platform.release()))
    print()
    print("| figure | value | target |")
    print("|---|---|---|")
    print("| key-to-echo latency, median (%d keys) | %s | < 0.2 ms |" % (len(lat),
                                                                        ms(statistics.median(lat))))
    print("| key-to-echo latency, p99 | %s | |" % ms(pct(lat, 99)))
    print("| start-up to first banner byte, median (%d runs) | %s | |" % (
        len(up), ms(statistics.median(up))))
    s, ds = statistics.median(survey), statistics.median(dsurvey)
    t, dt = statistics.median(tools), statistics.median(dtools)
    print("| survey: program / stand-in alone, median | %s / %s (%s) | no measurable cost |"
          % (ms(s), ms(ds), "%+.3f ms" % ((s - ds) * 1000)))
    print("| two tools: program / stand-ins alone, median | %s / %s (%s) | no measurable cost |"
          % (ms(t), ms(dt), "%+.3f ms" % ((t - dt) * 1000)))
    peak = max(p for p, _ in peaks)
    anon = max(a for _, a in peaks)
    print("| peak resident memory: program / minimal C++ program | %d kB / %d kB (x%.2f) |"
          " within x1.3 |" % (peak, mini[0], peak / float(mini[0])))
    print("| of it the process's own (anonymous) memory | %d kB / %d kB | |" % (anon, mini[1]))
    if size is not None:
        print("| Windows program in the build tree (with debug information) | %d bytes | |" % size)
    shipped = release()
    if shipped is not None:
        print("| Windows program as released (stripped) / the zip | %d bytes / %d bytes |"
              " exe at most 65536 |" % (shipped[1], shipped[0]))
    if size is not None:
        print("| Windows program DLL imports | %s | system DLLs only |" % ", ".join(dlls))
    harness.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
