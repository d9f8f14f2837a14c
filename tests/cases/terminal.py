"""The terminal and its modes under job control: stopped, continued, in the background,
Ctrl+Z ignored. The terminal is the user's again whenever the program is not running."""
import os
import signal
import termios
import time

from harness import (BANNER, Answers, Cases, PtyRun, calls, check, check_rows, fail, screen,
                     walk)

CASES = Cases()


@CASES.case
def ctrl_z_ignored_at_start_stays_ignored(b):
    run = PtyRun(b, ignored=(signal.SIGTSTP,))
    walk(run, until="share")
    run.wait_line_mode()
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
def continued_with_sigcont_ignored_hides_the_password_again(b):
    # SIGCONT ignored at start still continues the program: the password entry must hide keys
    # again after Ctrl+Z and fg.
    run = PtyRun(b, job="foreground", ignored=(signal.SIGCONT,))
    a = Answers(pw=b"pw")
    walk(run, a, until="password")
    os.kill(run.pid, signal.SIGTSTP)
    wait_stopped(run)
    run.terminal_restored()
    os.kill(run.pid, signal.SIGCONT)
    time.sleep(0.2)
    run.send(b"pw\r")
    check("exit code", walk(run, a, start="drive"), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(b"u", b"pw", b"K"))
    run.terminal_restored()


@CASES.case
def suspended_job_continued_in_background_ends_on_sigterm(b):
    # Ctrl+Z at a line read, bg: it stops again when it reads the terminal; kill must end it.
    # The shell's part is played by standins/jobshell.py, each step after waitpid has reported
    # the one before: bash's own job table may lag behind the job, and its wait then hands
    # back a stop.
    run = PtyRun(b, job="background")
    walk(run, until="share")
    run.wait_line_mode()
    run.send(b"\x1a")
    check("job status (128 + SIGTERM)", run.finish(), 128 + signal.SIGTERM)
    with open(run.pidfile + ".stops") as f:
        check("stops seen by the shell", f.read(), "SIGTSTP SIGTTIN")
    run.terminal_restored()


@CASES.case
def background_job_ends_on_sigterm(b):
    # Started with &, the program stops when it reaches for the terminal; kill must end it,
    # and the terminal stays as the shell had it.
    run = PtyRun(b, job="ampersand")
    check("job status (128 + SIGTERM)", run.finish(), 128 + signal.SIGTERM)
    with open(run.pidfile + ".stops") as f:
        stops = f.read()
    if stops not in ("SIGTTOU", "SIGTTIN"):
        fail("stops seen by the shell: %r, not one stop at the terminal" % stops)
    run.terminal_restored()


# --- a stop that does not stop: the program leads its own session ----------------------------
# Started as tmux new-session CMD, ssh -t host CMD or under setsid, the program's process group
# is orphaned: the kernel discards the stop of Ctrl+Z, and no SIGCONT follows. The program must
# go on in its own mode: no echo by the kernel, no line discipline between the keys and it.

def not_stopped(run):
    time.sleep(0.3)
    if run.state() == "T":
        fail("stopped, although the process group is orphaned")


def stop_discarded(b, at):
    a = Answers(share=b"vup", pw=b"pw")
    run = PtyRun(b)  # leads its own session, as the harness starts it
    if at == "pause":
        run.expect(BANNER)
        run.send(b"\x1a")  # Ctrl+Z, while the pause keeps keys typed ahead unseen
        not_stopped(run)
        run.send(b"j")
        walk(run, a, start="share")
    elif at == "share":
        walk(run, a, until="share")
        run.wait_line_mode()
        run.send(b"\x1a")
        not_stopped(run)
        walk(run, a, start="share")
    else:
        walk(run, a, until="password")
        run.send(b"p")
        run.expect(b"*")
        # At the password Ctrl+Z is a key; the stop comes from outside, as from kill -TSTP.
        os.kill(run.pid, signal.SIGTSTP)
        not_stopped(run)
        run.send(b"w\r")  # a hang on the line feed of the kernel's line discipline times out
        walk(run, a, start="drive")
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(b"u", b"pw", b"K", b"vup"))
    run.terminal_restored()


CASES.table("stop_discarded_at_", stop_discarded, {
    "pause": "pause", "line_prompt": "share", "password": "password"})


@CASES.case
def started_in_background_then_fg_reads_the_shells_settings(b):
    # netzlaufwerk &, then fg: in the background the shell's line editor held the terminal in
    # its own settings. Read then, Enter would not end a line and CRs would reach the tools.
    run = PtyRun(b, job="fg")
    a = Answers(share=b"vup", pw=b"pw")
    check("exit code", walk(run, a), 0)
    with open(run.pidfile + ".stops") as f:
        check("stops seen by the shell", f.read(), "SIGTTOU")
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(b"u", b"pw", b"K", b"vup"))
    run.terminal_restored()
