"""Every way the program ends: end of input, hang-up, signals at every wait, a reader gone.
Each ends with the terminal as it was found, and no tool runs that the user did not reach."""
import os
import signal
import subprocess
import time

from harness import (BANNER, CONFIRM, PASS, SHARE, Answers, Cases, PtyRun, calls, check,
                     check_rows, fail, walk)

CASES = Cases()


def tools_run(run):
    return [t for t, _ in run.records() if t != "cscript"]


def hang_up_at(b, stage):
    run = PtyRun(b)
    walk(run, Answers(pw=b"p\r"), until=stage)
    if stage == "password":
        run.send(b"part")
        run.expect(b"****")
    elif stage != "confirm":
        run.send(b"partial")  # typed, but the line was never ended
        time.sleep(0.1)
    hung = time.monotonic()
    run.hang_up()
    code = run.finish(timeout=5)
    took = time.monotonic() - hung
    check("exit code", code, 0)
    if took > 1.0:
        fail("took %.2f s to end after the hang-up" % took)
    check("tools run", tools_run(run), ["cmdkey", "net"] if stage == "closing" else [])


CASES.table("hang_up_at_", hang_up_at,
            {s: s for s in ["confirm", "share", "user", "password", "drive", "closing"]})


@CASES.case
def ctrl_d_at_empty_line_ends(b):
    run = PtyRun(b)
    walk(run, until="share")
    run.send(b"\x04")
    check("exit code", run.finish(5), 0)
    check_rows("screen", run.out, BANNER + CONFIRM + b"j\r\n" + SHARE)
    check("tool calls", run.records(), [])
    run.terminal_restored()


@CASES.case
def no_terminal_and_empty_input_ends(b):
    # No controlling terminal and standard input at its end: nothing to read keys from.
    run = PtyRun(b, stdin=subprocess.DEVNULL, ctty=False)
    check("exit code", run.finish(10), 0)
    check_rows("screen", run.out, BANNER + CONFIRM)
    check("tool calls", run.records(), [])


@CASES.case
def interrupted_pause_then_end_of_input_ends(b):
    # A signal that the program lives through (SIGCONT) cuts the pause short only for its
    # handler: the pause lasts its whole length, then the end of input ends the program.
    run = PtyRun(b, stdin=subprocess.DEVNULL, ctty=False)
    run.expect(BANNER)
    shown = time.monotonic()
    for _ in range(3):
        time.sleep(0.5)
        run.proc.send_signal(signal.SIGCONT)
    check("exit code", run.finish(10), 0)
    waited = time.monotonic() - shown
    if waited < 4.9:
        fail("the pause lasted only %.2f s" % waited)
    check_rows("screen", run.out, BANNER + CONFIRM)
    check("tool calls", run.records(), [])


# --- signals -------------------------------------------------------------------------------

def go_to(run, stage):
    """Brings the dialogue to a wait: the pause, a line read, the password entry, the survey,
    a running tool or the closing prompt."""
    a = Answers(pw=b"pw\r")
    if stage == "pause":
        run.expect(BANNER)
    elif stage == "password":
        walk(run, a, until="password")
        run.send(b"se")
        run.expect(b"**")
    elif stage == "survey":
        walk(run, a, until="password")
        run.send(b"pw\r")
        run.expect(PASS + b"**")
        time.sleep(0.3)
    elif stage == "tool":
        walk(run, a, until="drive")
        run.send(b"K\r")
        run.expect(b"[cmdkey]\r\n")
    else:
        walk(run, a, until=stage)
        run.send(b"par")
        run.expect(b"par")


def signal_at(b, stage, sig):
    run = PtyRun(b, env={"NLW_CSCRIPT_SLEEP": "30" if stage == "survey" else "",
                         "NLW_TOOL_SLEEP": "30" if stage == "tool" else ""})
    go_to(run, stage)
    run.proc.send_signal(sig)
    code = run.finish(5)
    if sig == signal.SIGHUP:
        check("exit code", code, 0)
    else:
        check("ended by", code, -sig)
    check("tools run", tools_run(run),
          {"tool": ["cmdkey"], "closing": ["cmdkey", "net"]}.get(stage, []))
    run.terminal_restored()


def signal_number(name):
    base, _, plus = name.partition("+")
    return getattr(signal, base) + int(plus or 0)


WAITS = ["pause", "share", "user", "password", "survey", "drive", "tool", "closing"]
# Every other signal whose default action ends the process or dumps its core, at a wait in
# each of the program's terminal modes: quiet (pause), one key at a time (password), line.
OTHER_ENDINGS = ["SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGUSR1", "SIGSEGV",
                 "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGSTKFLT", "SIGXCPU", "SIGXFSZ", "SIGVTALRM",
                 "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS", "SIGRTMIN", "SIGRTMIN+7", "SIGRTMAX"]
SIGNAL_ROWS = {"%s_at_%s" % (sig.lower(), stage): (stage, signal_number(sig))
               for stage in WAITS for sig in ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"]}
SIGNAL_ROWS.update({"%s_at_%s" % (sig.lower().replace("+", "_"), stage): (stage, signal_number(sig))
                    for stage in ["pause", "password", "drive"] for sig in OTHER_ENDINGS})
CASES.table("signal_", signal_at, SIGNAL_ROWS)


@CASES.case
def signal_ignored_at_start_stays_ignored(b):
    run = PtyRun(b, ignored=(signal.SIGINT,))
    walk(run, until="share")
    run.proc.send_signal(signal.SIGINT)
    time.sleep(0.2)
    run.send(b"\r")
    check("exit code", walk(run, start="user"), 0)
    check("tool calls", run.records(), calls())


@CASES.case
def ctrl_c_at_line_read_ends_restored(b):
    run = PtyRun(b)
    walk(run, until="share")
    run.wait_line_mode()
    run.send(b"abc\x03")
    check("ended by", run.finish(5), -signal.SIGINT)
    check("tool calls", run.records(), [])
    run.terminal_restored()


@CASES.case
def ctrl_c_at_line_read_under_stty_no_isig(b):
    """stty -isig as found: the line read still takes Ctrl+C as the console's line read does,
    and the terminal is left as it was found, -isig."""
    run = PtyRun(b, stty=("-isig",))
    walk(run, until="share")
    run.wait_line_mode()
    run.send(b"abc\x03")
    check("ended by", run.finish(5), -signal.SIGINT)
    check("tool calls", run.records(), [])
    run.terminal_restored()


def reader_gone(b, ignored):
    r, w = os.pipe()
    run = PtyRun(b, stdout=w, ignored=ignored)
    os.close(w)
    os.read(r, 10)  # like head -c 10: the banner has begun, then the reader goes away
    os.close(r)
    return run


@CASES.case
def pipe_reader_gone_ends_by_sigpipe_restored(b):
    run = reader_gone(b, ())
    check("ended by", run.finish(15), -signal.SIGPIPE)
    check("tool calls", run.records(), [])
    run.terminal_restored()


@CASES.case
def pipe_reader_gone_sigpipe_ignored_refuses(b):
    # The prompt cannot be written; after the pause the program waits for its key, asleep, and
    # the failed echo of "j" is a refusal.
    started = time.monotonic()
    run = reader_gone(b, (signal.SIGPIPE,))
    time.sleep(max(0, started + 5.5 - time.monotonic()))
    if run.proc.poll() is not None:
        fail("the program ended (%s) instead of waiting for its key" % run.proc.returncode)
    check("state while waiting", run.state(), "S")
    run.send(b"j")
    check("exit code", run.finish(5), 0)
    check("tool calls", run.records(), [])
    run.terminal_restored()
