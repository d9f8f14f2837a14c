"""The password in memory and on disk, floods and leaks: the password leaves no copy behind
once cmdkey ran, no core file holds it, a flood of survey output keeps memory bounded, and
valgrind finds nothing in a whole dialogue."""
import os
import resource
import signal
import subprocess
import sys
import time

from harness import (CLOSING, CONFIRM, DRIVE, HEADING, PASS, USER, Answers, Cases, PtyRun, calls,
                     check, fail, letters, scratch, walk)

CASES = Cases()


def core_finds(run, needles):
    """Which of needles the process's memory holds: every mapping it can read, as a core file
    would hold it, but for those marked not to be dumped (AddressSanitizer's shadow, terabytes
    of it), read in pieces."""
    longest = max(len(n) for n in needles)
    found = set()
    regions = []
    with open("/proc/%d/smaps" % run.proc.pid) as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                regions.append([lo, hi, head[1].startswith("r")])
            elif head and head[0] == "VmFlags:" and "dd" in head[1:]:
                regions[-1][2] = False
    with open("/proc/%d/mem" % run.proc.pid, "rb", 0) as mem:
        for lo, hi, readable in regions:
            tail = b""
            for at in range(lo, hi, 1 << 24) if readable else ():
                try:
                    mem.seek(at)
                    piece = mem.read(min(1 << 24, hi - at))
                except (OSError, OverflowError):
                    break  # [vsyscall] and the like
                data = tail + piece
                found.update(n for n in needles if n in data)
                tail = data[-longest:]
    return found


def core_holds(run, secret):
    return secret in core_finds(run, [secret])


def pieces_left(run, secret, size=8):
    """The pieces of size bytes of secret that the process's memory holds: a copy in registers
    saved on the stack is a piece of a vector register's width, not the whole password."""
    return sorted(core_finds(run, [secret[i:i + size] for i in range(len(secret) - size + 1)]))


def password_wiped_once_credential_ran(b, how):
    """At the closing prompt no copy of the password is left: of our buffers, and none that the
    runtime made of them (the dynamic linker's lazy binding saved registers on the stack).
    how: typed key by key or pasted in one burst on the pty; or every answer from a pipe."""
    pw = b"Gx7Qv9-Wk4Zm8-Hr2Jt6"  # no piece of it in any text of the program
    terminal = how != "pipe"
    if terminal:
        run = PtyRun(b)
        walk(run, until="password")
        for k in [pw + b"\r"] if how == "pasted" else [bytes([k]) for k in pw] + [b"\r"]:
            run.send(k)
            time.sleep(0.005)
    else:
        # As a script pipes them: all at once, read in one piece while the pause lasts.
        run = PtyRun(b, stdin=subprocess.PIPE, ctty=False)
        run.proc.stdin.write(b"j\nu\n" + pw + b"\n")
        run.proc.stdin.flush()
    run.expect(DRIVE)
    # The prepared credential invocation still holds it: the search does find it.
    if not core_holds(run, pw):
        fail("the memory snapshot before cmdkey ran lacks the password: the check is blind")
    if terminal:
        run.send(b"K\r")
    else:
        run.proc.stdin.write(b"K\n")
        run.proc.stdin.flush()
    run.expect(CLOSING)
    left = pieces_left(run, pw)
    if left:
        fail("pieces of the password are still in memory at the closing prompt: %r" % left)
    if terminal:
        run.send(b"\r")
    else:
        run.proc.stdin.close()
    check("exit code", run.finish(), 0)
    check("tool calls", run.records(), calls(b"u", pw, b"K"))


CASES.table("password_wiped_once_credential_ran_", password_wiped_once_credential_ran,
            {"typed": "typed", "pasted": "pasted", "from_a_pipe": "pipe"})


@CASES.case
def password_keys_wiped_from_the_key_reader(b):
    """A sequence broken off in a pasted password is password keys: the key reader, which held
    them while it waited for the sequence's end, keeps no copy either."""
    run = PtyRun(b)
    walk(run, until="password")
    run.send(b"Geheim\x1b[4711;0815\r")
    run.expect(DRIVE)
    if not core_holds(run, b"4711;0815"):
        fail("the memory snapshot before cmdkey ran lacks the password: the check is blind")
    run.send(b"K\r")
    run.expect(CLOSING)
    if core_holds(run, b"4711;0815"):
        fail("the password is still in memory at the closing prompt")
    run.send(b"\r")
    check("exit code", run.finish(), 0)
    check("tool calls", run.records(), calls(b"u", b"Geheim[4711;0815", b"K"))


def no_core_holds_password(b, stage):
    """Ctrl+\\ (SIGQUIT) while the password is held, in a shell that allows core files."""
    probe = scratch("nlw-core-")
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    subprocess.run([sys.executable, "-c", "import os, resource; "
                    "resource.setrlimit(resource.RLIMIT_CORE, (%d, %d)); os.abort()"
                    % (hard, hard)], cwd=probe)
    # Where cores go to a handler rather than a file, only the limit can be checked here.
    files_checked = any(n.startswith("core") for n in os.listdir(probe))
    pw = b"Kern-Geheimnis-0815"
    run = PtyRun(b, core=True, env={"NLW_TOOL_SLEEP": "30" if stage == "tool" else ""})
    walk(run, until="password")
    run.send(pw + b"\r")
    run.expect(DRIVE)
    if stage == "tool":
        run.send(b"K\r")
        run.expect(b"[cmdkey]\r\n")
    else:
        run.wait_line_mode()
    with open("/proc/%d/limits" % run.pid) as f:
        limit = [l.split()[4:6] for l in f if l.startswith("Max core file size")][0]
    check("core file size limit", limit, ["0", "0"])
    run.send(b"\x1c")  # Ctrl+\\: SIGQUIT to the program and the running tool
    check("ended by", run.finish(10), -signal.SIGQUIT)
    for top, _, files in os.walk(run.dir):
        for name in files:
            path = os.path.join(top, name)
            if top == run.rec:
                continue  # the stand-ins' own record of their arguments
            if name.startswith("core"):
                fail("a core file was left: %s" % path)
            with open(path, "rb") as f:
                if pw in f.read():
                    fail("%s holds the password" % path)
    if not files_checked:
        print("note: no core file from a crashing probe here (core_pattern %r); only the limit"
              " was checked" % open("/proc/sys/kernel/core_pattern").read().strip())


CASES.table("no_core_file_", no_core_holds_password,
            {"at_drive_prompt": "drive", "while_tool_runs": "tool"})


@CASES.case
def not_dumpable_while_the_password_is_read(b):
    """Not dumpable: /proc/PID/mem and the like belong to root, not to the user, so that no
    other process of the user's reads the password out. As root the program runs as nobody,
    whose files they would otherwise be."""
    user = 65534 if os.getuid() == 0 else os.getuid()
    as_nobody = ["sh", "-c", 'chmod 755 "${1%/*}" && exec setpriv --reuid=65534 --regid=65534'
                 ' --clear-groups "$1"', "sh"]
    run = PtyRun(b, command=lambda exe: (as_nobody if user != os.getuid() else []) + [exe])
    walk(run, until="password")
    run.send(b"se")
    run.expect(b"**")
    check("the program's user", os.stat("/proc/%d" % run.proc.pid).st_uid, user)
    check("owner of /proc/PID/mem", os.stat("/proc/%d/mem" % run.proc.pid).st_uid, 0)
    run.proc.kill()
    run.finish(5)


@CASES.case
def survey_flood_keeps_memory_bounded(b):
    script = b"x" * (1 << 20) + b"\n" + b"Q:R:S:\n" * 100000 + b"a:" * 40 + b"\0\xff\x84:K:\n"
    run = PtyRun(b, script=script)
    walk(run, until="password")
    run.send(b"p\r")
    run.expect(DRIVE, timeout=60)
    with open("/proc/%d/status" % run.proc.pid) as f:
        peak = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0]
    if peak > 8 * 1024:
        fail("peak resident memory %d kB after a 4 MB survey output" % peak)
    run.send(b"K\r")
    check("exit code", walk(run, start="closing"), 0)
    check("free letters", run.out.split(HEADING)[1].split(b"\r\n")[0], letters("IJKLMNOPTUVWXYZ"))


@CASES.case
def valgrind_full_dialogue_clean(b):
    vg = subprocess.run(["sh", "-c", "command -v valgrind"], capture_output=True).stdout.strip()
    if not vg:
        fail("valgrind is not installed")
    run = PtyRun(b, command=lambda exe: [vg.decode(), "--error-exitcode=99", "--leak-check=full",
                                         "--errors-for-leak-kinds=definite", "-q", exe])
    run.expect(CONFIRM, timeout=60)
    walk(run, Answers(share=b"vup-olm", user="müller", pw="pä\x7fß\x1b[A\r"), until="closing")
    run.line(b"")
    check("exit code (99: valgrind found errors)", run.finish(60), 0)
    check("tool calls", run.records(), calls("müller".encode(), "pßH".encode(), b"K",
                                             b"vup-olm"))
    run.terminal_restored()


def erased_line_wiped(b, at):
    """A password typed at a line prompt by mistake and erased there (Ctrl+U) is gone from the
    line editor's memory once the line is read, though the line was shorter."""
    secret = b"Zq8-Wv3-Kj5-Tx2"  # no piece of it in any text of the program
    run = PtyRun(b)
    walk(run, until=at)
    run.send(secret)
    run.expect(secret)
    if not core_holds(run, secret):
        fail("the memory snapshot while the line is edited lacks it: the check is blind")
    run.send(b"\x15" + b"u\r")
    run.expect(PASS if at == "user" else USER)
    left = pieces_left(run, secret)
    if left:
        fail("pieces of the erased line are still in memory: %r" % left)
    check("exit code", walk(run, Answers(share=b"u" if at == "share" else b""),
                            start="user" if at == "share" else "password"), 0)


CASES.table("erased_line_wiped_at_", erased_line_wiped, {"share": "share", "user": "user"})
