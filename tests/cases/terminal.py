"""The terminal and its modes under job control: stopped, continued, in the background,
Ctrl+Z ignored. The terminal is the user's again whenever the program is not running."""
import os
import re
import signal
import termios
import time

from harness import Answers, Cases, PtyRun, calls, check, check_rows, fail, screen, walk

CASES = Cases()


@CASES.case
def ctrl_z_ignored_at_start_stays_ignored(b):
    run = PtyRun(b, ignored=(signal.SIGTSTP,))
    walk(run, until="share")
    run.send(b"\x1a")  # Ctrl+Z: the terminal sends SIGTSTP, which the program must not obey
    time.sleep(0.3)
    if run.state() == "T":
        fail("stopped although SIGTSTP was ignored")
    run.send(b"vup\r")
    check("exit code", walk(run, start="user"), 0)
    check("tool calls", run.records(), calls(share=b"vup"))
    run.terminal_restored()


def wait_stopped(run):
    end = time.monotonic() + 10
    while run.state() != "T":
        if time.monotonic() > end:
            fail("the program did not stop")
        time.sleep(0.05)


@CASES.case
def suspend_and_continue_keep_modes(b):
    run = PtyRun(b, job="foreground")
    a = Answers(share=b"vup", pw=b"pw")
    walk(run, a, until="password")
    os.kill(run.pid, signal.SIGTSTP)
    wait_stopped(run)
    run.terminal_restored()  # stopped: the terminal is the user's again
    os.kill(run.pid, signal.SIGCONT)
    time.sleep(0.2)
    run.send(b"p")
    run.expect(b"*")
    # Stopped from outside, the shell puts the terminal back to normal; on continuing the
    # password entry must hide keys again.
    os.kill(run.pid, signal.SIGSTOP)
    time.sleep(0.2)
    termios.tcsetattr(run.slave, termios.TCSANOW, run.found)
    os.kill(run.pid, signal.SIGCONT)
    time.sleep(0.2)
    run.send(b"w\r")
    check("exit code", walk(run, a, start="drive"), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(b"u", b"pw", b"K", b"vup"))
    run.terminal_restored()


@CASES.case
def suspended_job_continued_in_background_ends_on_sigterm(b):
    # Ctrl+Z at a line read, bg: it stops again when it reads the terminal; kill must end it.
    # The shell's part is played by e2e.py, each step after waitpid has reported the one
    # before: bash's own job table may lag behind the job, and its wait then hands back a stop.
    run = PtyRun(b, job="background")
    walk(run, until="share")
    run.send(b"\x1a")
    check("job status (128 + SIGTERM)", run.finish(), 128 + signal.SIGTERM)
    with open(run.pidfile + ".stops") as f:
        check("stops seen by the shell", f.read(), "SIGTSTP SIGTTIN")
    run.terminal_restored()


@CASES.case
def background_job_ends_on_sigterm(b):
    # Started with & from an interactive bash, the program stops at its first terminal
    # change; kill must end it, and the terminal is as bash had it before.
    run = PtyRun("/bin/bash", args=("--norc", "--noprofile", "-i"),
                 env={"PS1": "$ ", "TERM": "dumb", "NLW": b})
    run.expect(b"$ ")
    run.send(b"stty -g > before\r")
    run.expect(b"$ ")
    # kill %1 once the job has stopped and bash has seen it (reaped beside the sleep after
    # it). bash's kill may still take the job for running and send no SIGCONT: one follows.
    run.send(b'"$NLW" & until grep -qs "^State:.*T" /proc/$!/status || ! kill -0 $!; do '
             b'sleep 0.05; done; sleep 0.2; kill %1; kill -CONT %1 2>/dev/null; wait -f %1; '
             b'status=$?\r')
    run.send(b'stty -g > after; echo "st""atus=$status"; exit\r')
    run.finish(20)
    found = re.search(rb"status=(\d+)", run.out)
    if not found:
        fail("the shell printed no status; screen ends %r" % run.out[-400:])
    with open(os.path.join(run.dir, "before"), "rb") as f:
        before = f.read()
    with open(os.path.join(run.dir, "after"), "rb") as f:
        check("stty -g after the job", f.read(), before)
    check("job status (128 + SIGTERM)", int(found.group(1)), 128 + signal.SIGTERM)
