#!/usr/bin/env python3
"""The program as its users meet it: the real binary on a real pseudo-terminal.

Every case starts the binary on a fresh pty, types at its prompts, and compares every byte the
terminal received with the expected screen. Recording stand-ins for cmdkey, net and cscript
come first on PATH and write down the exact argument vectors they were given.

    e2e.py BINARY CASE     run one case (ctest runs them in parallel)
    e2e.py --list          the case names
"""
import fcntl
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "standins")
SERVER = os.environ.get("NLW_FILE_SERVER", "dateiserver.example.org")
DOMAIN = os.environ.get("NLW_ACCOUNT_DOMAIN", "konten.example.org")

BANNER_LINES = [
    "#" * 79,
    "#  ACHTUNG ACHTUNG ACHTUNG WICHTIG WICHTIG WICHTIG !!! !!! !!!                #",
    "#  Dieses Programm erstellt eine Verbindung zum den OLM-Netzlaufwerk.         #",
    '#  Das ist normalerweise "team-olm". Wenn ihr euch zu einem anderen           #',
    "#  Laufwerk verbinden wollt, dann geht das auch. Dann im ersten Schritt       #",
    "#  statt Enter zu druecken bitte z.B. vup-olm eintippen.                       #",
    "#  Nach der Netzlaufwerkauswahl muss die Unikennung, das Passwort und ein     #",
    "#  freier Laufwerksbuchstabe eingegeben werden. Das Programm fragt nach den   #",
    "#  jeweiligen Parametern. ALLE EINGABEN MIT ENTER BESTAETIGEN !               #",
    "#" * 79,
]
# Each line and its line break; the last line carries one more, giving a blank line.
BANNER = b"".join(l.encode() + b"\r\n" for l in BANNER_LINES) + b"\r\n"
CONFIRM = b"Ich habe diese Information gelesen. (J)a/(N)ein"
SHARE = b"Mit welchem Netzlaufwerk verbinden? (Enter fuer team-olm): "
USER = b"Bitte deine Unikennung (ohne @" + DOMAIN.encode() + b") eingeben:  "
PASS = b"Passwort:"
HEADING = b"Du kannst die folgenden Laufwerksbuchstaben nutzen: \r\n"
DRIVE = b"Bitte den gewuenschten und freien! Laufwerksbuchstaben angeben (nur Buchstabe):  "
CLOSING = b"Enter beendet das Programm."
ALL = "IJKLMNOPQRSTUVWXYZ"

UP, LEFT, RIGHT, DOWN = b"\x1b[A", b"\x1b[D", b"\x1b[C", b"\x1b[B"
BS = b"\x7f"  # what the terminal's Backspace sends


def fail(msg):
    raise AssertionError(msg)


def letters(free):
    return "".join(c + " " for c in free).encode()


RUN_DIRS = []
SCRIPT = b""  # the script beside the latest Run's program (a case starts one Run)


class Run:
    """One start of the program on its own pty, in its own working directory."""

    def __init__(self, binary, script=b"", env=None, path_first=STANDINS, args=(),
                 script_file=True, stdin=None, ctty=True, job=False, ignored=(), stdout=None,
                 core=False, wrapper=(), exe_in=".", cwd="."):
        """A copy of binary runs from the folder exe_in, with the script beside it, in the
        working directory cwd (both relative to the run's own directory); wrapper runs it."""
        global SCRIPT
        self.dir = os.path.realpath(tempfile.mkdtemp(prefix="nlw-e2e-"))
        RUN_DIRS.append(self.dir)
        self.rec = os.path.join(self.dir, "rec")
        os.mkdir(self.rec)
        self.exe_dir = os.path.normpath(os.path.join(self.dir, exe_in))
        self.cwd = os.path.normpath(os.path.join(self.dir, cwd))
        os.makedirs(self.exe_dir, exist_ok=True)
        os.makedirs(self.cwd, exist_ok=True)
        self.exe = os.path.join(self.exe_dir, "netzlaufwerk")
        shutil.copy(binary, self.exe)
        SCRIPT = os.path.join(self.exe_dir, "netzlaufwerk.vbs").encode()
        if script_file:
            with open(SCRIPT, "wb") as f:
                f.write(script)
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[6][termios.VERASE] = 0x7F
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, b"\x28\x00\x78\x00\x00\x00\x00\x00")
        self.found = termios.tcgetattr(self.slave)
        self.found_stty = subprocess.run(["stty", "-g"], stdin=self.slave,
                                         capture_output=True).stdout.strip()
        e = {"PATH": (path_first + ":" if path_first else "") + "/usr/bin:/bin",
             "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "NLW_RECORD": self.rec,
             "HOME": self.dir}
        e.update(env or {})
        slave = self.slave

        pidfile = os.path.join(self.dir, "job.pid")

        def child():
            os.setsid()
            if ctty:
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for sig in ignored:
                signal.signal(sig, signal.SIG_IGN)
            if core:  # ulimit -c unlimited, as far as this user may
                hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
                resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))

        command = list(wrapper) + [self.exe] + list(args)
        if job:
            command = [sys.executable, os.path.abspath(__file__), "--job", job, pidfile] + command
        self.proc = subprocess.Popen(command, cwd=self.cwd, env=e,
                                     stdin=slave if stdin is None else stdin,
                                     stdout=slave if stdout is None else stdout,
                                     stderr=slave, preexec_fn=child, close_fds=True)
        self.pid = self.proc.pid
        self.pidfile = pidfile
        if job:
            while not os.path.exists(pidfile) or not open(pidfile).read():
                time.sleep(0.01)
            self.pid = int(open(pidfile).read())
        self.out = b""
        self.started = time.monotonic()
        self.closed = False

    def pump(self, timeout):
        if self.closed:
            time.sleep(timeout)
            return
        r, _, _ = select.select([self.master], [], [], timeout)
        if r:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                data = b""
            self.out += data

    def expect(self, text, timeout=20):
        """Waits until the screen so far ends with text (the program waits for input then)."""
        end = time.monotonic() + timeout
        while not self.out.endswith(text):
            if time.monotonic() > end:
                fail("timed out waiting for %r; screen ends %r" % (text, self.out[-300:]))
            if self.proc.poll() is not None:
                self.pump(0.2)
                if not self.out.endswith(text):
                    fail("program ended (%s) before %r; screen ends %r"
                         % (self.proc.returncode, text, self.out[-300:]))
            self.pump(0.05)

    def send(self, data):
        os.write(self.master, data)

    def type_line(self, prompt, data):
        self.expect(prompt)
        self.send(data + b"\r")

    def finish(self, timeout=20):
        """Waits for the end; returns the exit status (negative: the signal that ended it)."""
        end = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() > end:
                self.proc.kill()
                fail("program did not end; screen ends %r" % self.out[-300:])
            self.pump(0.05)
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # stand-ins left sleeping
        except OSError:
            pass
        self.pump(0.1)
        while not self.closed and select.select([self.master], [], [], 0)[0]:
            before = len(self.out)
            self.pump(0)
            if len(self.out) == before:
                break
        return self.proc.returncode

    def hang_up(self):
        os.close(self.master)
        self.closed = True

    def records(self):
        """[(tool, [args...])] in the order the tools ran."""
        calls = []
        for name in sorted(os.listdir(self.rec)):
            if name.endswith(".tty"):
                continue
            with open(os.path.join(self.rec, name), "rb") as f:
                args = f.read().split(b"\0")[:-1]
            calls.append((name.split("-", 1)[1], args))
        return calls

    def tool_tty(self, index):
        names = sorted(n for n in os.listdir(self.rec) if n.endswith(".tty"))
        with open(os.path.join(self.rec, names[index]), "rb") as f:
            return f.read().strip()

    def in_keys_mode(self):
        lflag = termios.tcgetattr(self.slave)[3]
        return not lflag & (termios.ICANON | termios.ISIG)

    def terminal_restored(self):
        now = termios.tcgetattr(self.slave)
        if now != self.found:
            fail("terminal not restored: was %r, now %r" % (self.found, now))


def check(what, got, want):
    if got != want:
        fail("%s:\n  got  %r\n  want %r" % (what, got, want))


def screen_until_password(share=b"", user=b"u"):
    return (BANNER + CONFIRM + b"j\r\n" + SHARE + share + b"\r\n" + USER + user + b"\r\n"
            + PASS)


def to_password(run, share=b"", user=b"u"):
    """Confirms and answers share and user ID; returns at the password prompt."""
    run.expect(CONFIRM)
    run.send(b"j")
    run.type_line(SHARE, share)
    run.type_line(USER, user)
    run.expect(PASS)


def walk(run, share=b"", user=b"u", pw=(b"p",), drive=b"K", closing=b""):
    """Answers every prompt in turn; the password keys are sent one write each, then Enter."""
    run.expect(CONFIRM)
    run.send(b"j")
    run.type_line(SHARE, share)
    return walk_from_user(run, user, pw, drive, closing)


def walk_from_user(run, user=b"u", pw=(b"p",), drive=b"K", closing=b""):
    """The rest of walk(), from the user-ID prompt on."""
    run.type_line(USER, user)
    run.expect(PASS)
    for k in pw:
        run.send(k)
        if len(pw) > 1:
            time.sleep(0.01)
    run.send(b"\r")
    run.type_line(DRIVE, drive)
    run.type_line(CLOSING, closing)
    return run.finish()


def dialogue(binary, share=b"", user=b"u", pw=b"p", drive=b"K", script=b"", env=None,
             args=(), stars=None, free=ALL, tool_out=b"[cmdkey]\r\n[net]\r\n", closing=b"",
             between=b""):
    """Runs the whole dialogue; checks every byte of the screen and the exit code."""
    run = Run(binary, script=script, env=env, args=args)
    code = walk(run, share, user, (pw,), drive, closing)
    if stars is None:
        stars = b"*" * len(pw.decode())
    want = (screen_until_password(share, user) + stars + between + HEADING + letters(free)
            + b"\r\n" + DRIVE + drive + b"\r\n" + tool_out + CLOSING + closing + b"\r\n")
    check("screen", run.out, want)
    check("exit code", code, 0)
    run.terminal_restored()
    return run


def calls(user=b"u", pw=b"p", drive=b"K", share=b"team-olm"):
    return [("cscript", [SCRIPT, b"//Nologo"]),
            ("cmdkey", [b"/add:" + SERVER.encode(), b"/user:" + DOMAIN.encode() + b"\\" + user,
                        b"/pass:" + pw]),
            ("net", [b"use", drive + b":", b"\\\\" + SERVER.encode() + b"\\" + share,
                     b"/PERSISTENT:YES"])]


CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


# --- the two endings ---------------------------------------------------------------------

@case
def default_share_full_dialogue(b):
    run = dialogue(b, share=b"", user=b"mmuster", pw=b"geheim", drive=b"K",
                   args=("--help", "/x"))
    check("tool calls", run.records(), calls(b"mmuster", b"geheim", b"K"))
    # The tools run with the terminal as it was found, so they may prompt themselves.
    check("cmdkey's terminal", run.tool_tty(1), run.found_stty)
    check("net's terminal", run.tool_tty(2), run.found_stty)


@case
def typed_share_and_drive_case_kept(b):
    run = dialogue(b, share=b"vup-olm", user=b"x", pw=b"", stars=b"", drive=b"k")
    check("tool calls", run.records(), calls(b"x", b"", b"k", b"vup-olm"))


@case
def empty_answers_passed_on(b):
    run = dialogue(b, share=b"", user=b"", pw=b"", stars=b"", drive=b"")
    check("tool calls", run.records(), calls(b"", b"", b""))


REFUSALS = {
    "n": (b"n", b"n"), "N": (b"N", b"N"), "Y": (b"Y", b"Y"), "space": (b" ", b" "),
    "enter": (b"\r", b"\r"), "escape": (b"\x1b", b"\x1b"),
    # Two-code keys answer with their first code: 224 (code page 850: U+00D3) or 0.
    "arrow": (UP, "\u00d3".encode()), "f1": (b"\x1bOP", b"\x00"),
    "umlaut": ("\u00e4".encode(), "\u00e4".encode()),
}


def refusal(b, key, echo):
    run = Run(b)
    run.expect(CONFIRM)
    run.send(key)
    code = run.finish()
    check("screen", run.out, BANNER + CONFIRM + echo)
    check("exit code", code, 0)
    check("tool calls", run.records(), [])
    run.terminal_restored()


for _name, (_key, _echo) in REFUSALS.items():
    CASES["refused_" + _name] = (lambda k, e: lambda b: refusal(b, k, e))(_key, _echo)


@case
def key_typed_during_pause_answers_after_full_pause(b):
    run = Run(b)
    run.expect(BANNER)
    shown = time.monotonic()
    run.send(b"\r")  # Enter during the pause: not shown now, refuses later
    run.expect(CONFIRM + b"\r")
    waited = time.monotonic() - shown
    code = run.finish()
    check("screen", run.out, BANNER + CONFIRM + b"\r")
    check("exit code", code, 0)
    if waited < 4.9:
        fail("pause lasted only %.2f s" % waited)
    run.terminal_restored()


@case
def answers_typed_ahead_are_echoed_at_their_read(b):
    run = Run(b)
    run.expect(BANNER)
    run.send(b"jvup-olm\r")  # during the pause: nothing may show before its prompt
    check("exit code", walk_from_user(run, b"ahead", (b"pw",), b"M"), 0)
    check("screen", run.out, screen_until_password(b"vup-olm", b"ahead") + b"**" + HEADING
          + letters(ALL) + b"\r\n" + DRIVE + b"M\r\n[cmdkey]\r\n[net]\r\n" + CLOSING + b"\r\n")
    check("tool calls", run.records(), calls(b"ahead", b"pw", b"M", b"vup-olm"))


# --- password entry ------------------------------------------------------------------------

def password_case(b, keys, stored, shown):
    """keys are sent at the password prompt one by one, then Enter."""
    run = Run(b)
    check("exit code", walk(run, pw=keys + [b""]), 0)
    check("screen", run.out, screen_until_password() + shown + HEADING + letters(ALL) + b"\r\n"
          + DRIVE + b"K\r\n[cmdkey]\r\n[net]\r\n" + CLOSING + b"\r\n")
    check("tool calls", run.records(), calls(b"u", stored, b"K"))
    run.terminal_restored()


ERASE = b"\x08 \x08"
BELL = b"\x07"
PASSWORDS = {
    # name: (keys, what cmdkey receives after /pass:, what the screen shows)
    "edit": ([b"a", b"b", BS, b"c"], b"ac", b"**" + ERASE + b"*"),
    "backspace_when_empty_rings": ([BS, BS, b"x"], b"x", BELL + BELL + b"*"),
    "ctrl_h_erases_too": ([b"a", b"\x08", b"b"], b"b", b"*" + ERASE + b"*"),
    "refused_controls_ring": ([b"\t", b"\n", b"\x01", b"\x03", b"\x1a", b"\x1b", b"y"], b"y",
                              BELL * 6 + b"*"),
    "blank_and_tilde_stored": ([b" ", b"~", b"!"], b" ~!", b"***"),
    # Arrow and cursor keys: the first code rings, the second is a printable letter.
    "arrows_add_letters": ([UP, LEFT, RIGHT, DOWN], b"HKMP", (BELL + b"*") * 4),
    "edit_keys_add_letters": ([b"\x1b[H", b"\x1b[F", b"\x1b[5~", b"\x1b[6~", b"\x1b[2~",
                               b"\x1b[3~"], b"GOIQRS", (BELL + b"*") * 6),
    "function_keys": ([b"\x1bOP", b"\x1b[15~", b"\x1b[21~", b"\x1b[23~", b"\x1b[24~"],
                      b";?D", BELL + b"*" + BELL + b"*" + BELL + b"*" + BELL * 4),
    "umlauts_stored": (["ä", "ö", "ü", "Ä", "Ö", "Ü", "ß"], "äöüÄÖÜß".encode(), b"*" * 7),
    "other_non_ascii_rings": (["é", "€", "°", "\u4e2d", "ä"], "ä".encode(), BELL * 4 + b"*"),
    "quotes_and_backslashes": ([b'"', b"a", b"\\", b"'", b" ", b"$", b"\\"],
                               b'"a\\\' $\\', b"*" * 7),
    "limit_39": ([b"x"] * 39 + [b"y", b"z"], b"x" * 39, b"*" * 39 + BELL * 2),
    "backspace_at_limit_frees_one": ([b"x"] * 39 + [BS, b"y", b"z"], b"x" * 38 + b"y",
                                     b"*" * 39 + ERASE + b"*" + BELL),
    "arrow_at_limit_rings_twice": ([b"x"] * 39 + [UP], b"x" * 39, b"*" * 39 + BELL * 2),
}


for _name, (_keys, _stored, _shown) in PASSWORDS.items():
    _keys = [k.encode() if isinstance(k, str) else k for k in _keys]
    CASES["password_" + _name] = (lambda k, s, w: lambda b: password_case(b, k, s, w))(
        _keys, _stored, _shown)


@case
def password_pasted_in_one_burst(b):
    pw = "Sommer 2026: \"ä\\ö\" $(x) `y`".encode()
    run = dialogue(b, pw=pw)
    check("tool calls", run.records(), calls(b"u", pw, b"K"))


# --- hostile values reach the tools unchanged ------------------------------------------------

@case
def hostile_values_reach_tools_unchanged(b):
    share = b'a b "c\' d\\'
    user = b'max "mu\\ster" ; rm -rf / $(id) `id` | & > < * ? \\'
    pw = b'p w"\\"\\ $HOME %PATH% !x!\\'
    run = dialogue(b, share=share, user=user, pw=pw, drive=b"&")
    check("tool calls", run.records(), calls(user, pw, b"&", share))


@case
def overlong_answers_are_cut_not_spilled(b):
    share = b"s" * 29 + b"REST"
    user = b"u" * 255 + b"VERYLONGREST"
    run = dialogue(b, share=share, user=user, drive=b"K:")
    # "K:" at the drive prompt gives the drive argument "K:", nothing spills further.
    check("tool calls", run.records(), calls(b"u" * 255, b"p", b"K", b"s" * 29))


@case
def umlauts_in_line_answers(b):
    run = dialogue(b, share="Bür".encode(), user="müller".encode())
    check("tool calls", run.records(), calls("müller".encode(), b"p", b"K", "Bür".encode()))


@case
def ascii_locale_refuses_what_it_cannot_read(b):
    # In the C locale the terminal's bytes above 127 are no characters: never stored as some
    # other character, a bell instead (the user ID's "ü" is left out, the password's "ä" rings
    # once per byte).
    run = Run(b, env={"LANG": "C", "LC_ALL": "C"})
    check("exit code", walk(run, user="mü".encode(), pw=[b"a", "ä".encode(), b"b"]), 0)
    check("tool calls", run.records(), calls(b"m", b"ab", b"K"))
    if USER + "mü".encode() + b"\r\n" + BELL + PASS + b"*" + BELL * 2 + b"*" + HEADING not in run.out:
        fail("bells missing: %r" % run.out[-400:])


# --- the survey ----------------------------------------------------------------------------

SURVEYS = {
    "crlf_and_fields": (b"C:\r\nK:\r\nZ:\\foo\r\n::M::\r\nN:O\r\nP \r\nQ\r\n", "IJLPRSTUVWXY"),
    "no_output": (b"", ALL),
    "only_empty_lines": (b"\r\n\n\r\n", ALL),
    "lower_case_and_outside": (b"z:\r\nA:\r\nC:\\Windows\r\n", ALL),
    "long_line": (b"J:" + b"x" * 77 + b"L\n", "IKMNOPQRSTUVWXYZ"),
    "every_letter_used": (b"".join(c.encode() + b":\n" for c in ALL), ""),
    "twenty_drives_c_to_v": (b"".join(c.encode() + b":\r\n" for c in "CDEFGHIJKLMNOPQRSTUV"),
                             "WXYZ"),
}


def survey_case(b, script, free):
    run = dialogue(b, script=script, free=free)
    check("tool calls", run.records(), calls())


for _name, (_script, _free) in SURVEYS.items():
    CASES["survey_" + _name] = (lambda s, f: lambda b: survey_case(b, s, f))(_script, _free)


@case
def survey_error_output_passes_to_terminal(b):
    run = dialogue(b, script=b"K:\n", env={"NLW_CSCRIPT_ERR": "Skriptfehler"},
                   between=b"Skriptfehler\r\n", free=ALL.replace("K", ""))
    check("tool calls", run.records(), calls())


@case
def survey_without_cscript_lists_all(b):
    run = Run(b, path_first="")  # neither cscript nor the tools on PATH
    check("exit code", walk(run), 0)
    not_started = b"netzlaufwerk: cscript konnte nicht gestartet werden.\r\n"
    want = (screen_until_password() + b"*" + not_started + HEADING + letters(ALL) + b"\r\n" + DRIVE
            + b"K\r\n" + b"netzlaufwerk: cmdkey konnte nicht gestartet werden.\r\n"
            + b"netzlaufwerk: net konnte nicht gestartet werden.\r\n" + CLOSING + b"\r\n")
    check("screen", run.out, want)
    run.terminal_restored()


def planted(path, tool):
    """A program that records itself as tool and prints "L:", as a planted one would."""
    with open(path, "w") as f:
        f.write('#!/bin/sh\n"%s/record" %s "$@"\necho L:\n' % (STANDINS, tool))
    os.chmod(path, 0o755)


OWN_SCRIPT = {  # the program's folder, the working directory
    "started_from_another_folder": ("Pro gramme/Netz laufwerk ä", "Down loads ö"),
    "started_from_the_parent_folder": ("netzlaufwerk", "."),
}


def own_script_beside_the_program(b, exe_in, cwd):
    # The script beside the program runs, whatever the working directory holds.
    run = Run(b, script=b"K:\n", exe_in=exe_in, cwd=cwd)
    planted(os.path.join(run.cwd, "netzlaufwerk.vbs"), "planted")
    check("exit code", walk(run), 0)
    check("free letters", run.out.split(HEADING)[1].split(b"\r\n")[0], letters(ALL.replace("K", "")))
    check("tool calls", run.records(), calls())


for _name, (_exe_in, _cwd) in OWN_SCRIPT.items():
    CASES["own_script_" + _name] = (
        lambda e, c: lambda b: own_script_beside_the_program(b, e, c))(_exe_in, _cwd)


@case
def relative_path_entries_are_not_searched(b):
    # An empty entry and "bin" name the working directory and a folder in it: their cmdkey,
    # net and cscript never run.
    run = Run(b, path_first="bin::" + STANDINS, script=b"K:\n")
    os.mkdir(os.path.join(run.cwd, "bin"))
    for tool in ("cmdkey", "net", "cscript"):
        planted(os.path.join(run.cwd, tool), "planted")
        planted(os.path.join(run.cwd, "bin", tool), "planted")
    check("exit code", walk(run), 0)
    check("free letters", run.out.split(HEADING)[1].split(b"\r\n")[0], letters(ALL.replace("K", "")))
    check("tool calls", run.records(), calls())


# --- the tools -----------------------------------------------------------------------------

@case
def failed_credential_still_maps_then_closes(b):
    run = dialogue(b, env={"NLW_FAIL": "cmdkey net"}, closing=b"discarded text")
    check("tool calls", run.records(), calls())


# --- end of input --------------------------------------------------------------------------

def hang_up_at(b, stage):
    run = Run(b)
    prompts = [CONFIRM, SHARE, USER, PASS, DRIVE, CLOSING]
    answers = [b"j", b"\r", b"u\r", b"p\r", b"K\r", b""]
    for prompt, answer in zip(prompts, answers):
        run.expect(prompt)
        if prompt == stage:
            break
        run.send(answer)
    if stage == PASS:
        run.send(b"part")
        run.expect(b"****")
    elif stage != CONFIRM:
        run.send(b"partial")  # typed, but the line was never ended
        time.sleep(0.1)
    hung = time.monotonic()
    run.hang_up()
    code = run.finish(timeout=5)
    took = time.monotonic() - hung
    check("exit code", code, 0)
    if took > 1.0:
        fail("took %.2f s to end after the hang-up" % took)
    tools = [t for t, _ in run.records() if t != "cscript"]
    check("tools run", tools, ["cmdkey", "net"] if stage == CLOSING else [])


for _stage in ["CONFIRM", "SHARE", "USER", "PASS", "DRIVE", "CLOSING"]:
    CASES["hang_up_at_" + _stage.lower()] = (lambda s: lambda b: hang_up_at(b, s))(
        globals()[_stage])


@case
def ctrl_d_at_empty_line_ends(b):
    run = Run(b)
    run.expect(CONFIRM)
    run.send(b"j")
    run.expect(SHARE)
    run.send(b"\x04")
    check("exit code", run.finish(5), 0)
    check("screen", run.out, BANNER + CONFIRM + b"j\r\n" + SHARE)
    check("tool calls", run.records(), [])
    run.terminal_restored()


@case
def no_terminal_and_empty_input_ends(b):
    # No controlling terminal and standard input at its end: nothing to read keys from.
    run = Run(b, stdin=subprocess.DEVNULL, ctty=False)
    check("exit code", run.finish(10), 0)
    check("screen", run.out, BANNER + CONFIRM)
    check("tool calls", run.records(), [])


# --- signals -------------------------------------------------------------------------------

def go_to(run, stage):
    """Brings the dialogue to a wait: the pause, a line read, the password entry, the survey,
    a running tool or the closing prompt."""
    if stage == "pause":
        run.expect(BANNER)
        return
    run.expect(CONFIRM)
    run.send(b"j")
    steps = [("share", SHARE, b"\r"), ("user", USER, b"u\r"), ("password", PASS, b"pw\r"),
             ("survey", None, None), ("drive", DRIVE, b"K\r"), ("tool", None, None),
             ("closing", CLOSING, None)]
    for name, prompt, answer in steps:
        if prompt is not None:
            run.expect(prompt)
        if name == stage:
            if stage == "survey":
                run.expect(PASS + b"**")
                time.sleep(0.3)
            elif stage == "tool":
                run.expect(b"[cmdkey]\r\n")
            elif stage == "password":
                run.send(b"se")
                run.expect(b"**")
            else:
                run.send(b"par")
                run.expect(b"par")
            return
        if answer is not None:
            run.send(answer)


WAITS = ["pause", "share", "user", "password", "survey", "drive", "tool", "closing"]


def signal_at(b, stage, sig):
    run = Run(b, env={"NLW_CSCRIPT_SLEEP": "30" if stage == "survey" else "",
                      "NLW_TOOL_SLEEP": "30" if stage == "tool" else ""})
    go_to(run, stage)
    run.proc.send_signal(sig)
    code = run.finish(5)
    if sig == signal.SIGHUP:
        check("exit code", code, 0)
    else:
        check("ended by", code, -sig)
    tools = [t for t, _ in run.records() if t != "cscript"]
    check("tools run", tools, {"tool": ["cmdkey"], "closing": ["cmdkey", "net"]}.get(stage, []))
    run.terminal_restored()


for _stage in WAITS:
    for _sig in ["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"]:
        CASES["signal_%s_at_%s" % (_sig.lower(), _stage)] = (
            lambda st, sg: lambda b: signal_at(b, st, getattr(signal, sg)))(_stage, _sig)


# Every other signal whose default action ends the process or dumps its core, at a wait in
# each of the program's terminal modes: quiet (pause), one key at a time (password), line.
OTHER_ENDINGS = ["SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGUSR1", "SIGSEGV",
                 "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGSTKFLT", "SIGXCPU", "SIGXFSZ", "SIGVTALRM",
                 "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS", "SIGRTMIN", "SIGRTMIN+7", "SIGRTMAX"]


def signal_number(name):
    base, _, plus = name.partition("+")
    return getattr(signal, base) + int(plus or 0)


for _stage in ["pause", "password", "drive"]:
    for _sig in OTHER_ENDINGS:
        CASES["signal_%s_at_%s" % (_sig.lower().replace("+", "_"), _stage)] = (
            lambda st, sg: lambda b: signal_at(b, st, signal_number(sg)))(_stage, _sig)


@case
def signal_ignored_at_start_stays_ignored(b):
    run = Run(b, ignored=(signal.SIGINT,))
    run.expect(CONFIRM)
    run.send(b"j")
    run.expect(SHARE)
    run.proc.send_signal(signal.SIGINT)
    time.sleep(0.2)
    run.send(b"\r")
    check("exit code", walk_from_user(run), 0)
    check("tool calls", run.records(), calls())


@case
def ctrl_z_ignored_at_start_stays_ignored(b):
    run = Run(b, ignored=(signal.SIGTSTP,))
    run.expect(CONFIRM)
    run.send(b"j")
    run.expect(SHARE)
    run.send(b"\x1a")  # Ctrl+Z: the terminal sends SIGTSTP, which the program must not obey
    time.sleep(0.3)
    if open("/proc/%d/stat" % run.pid).read().split()[2] == "T":
        fail("stopped although SIGTSTP was ignored")
    run.send(b"vup\r")
    check("exit code", walk_from_user(run), 0)
    check("tool calls", run.records(), calls(share=b"vup"))
    run.terminal_restored()


@case
def ctrl_c_at_line_read_ends_restored(b):
    run = Run(b)
    run.expect(CONFIRM)
    run.send(b"j")
    run.expect(SHARE)
    run.send(b"abc\x03")
    check("ended by", run.finish(5), -signal.SIGINT)
    check("tool calls", run.records(), [])
    run.terminal_restored()


@case
def suspend_and_continue_keep_modes(b):
    run = Run(b, job="foreground")
    to_password(run, b"vup")
    os.kill(run.pid, signal.SIGTSTP)
    end = time.monotonic() + 10
    while open("/proc/%d/stat" % run.pid).read().split()[2] != "T":
        if time.monotonic() > end:
            fail("Ctrl+Z did not stop the program")
        time.sleep(0.05)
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
    run.type_line(DRIVE, b"K")
    run.type_line(CLOSING, b"")
    check("exit code", run.finish(), 0)
    check("screen", run.out, screen_until_password(b"vup") + b"**" + HEADING + letters(ALL)
          + b"\r\n" + DRIVE + b"K\r\n[cmdkey]\r\n[net]\r\n" + CLOSING + b"\r\n")
    check("tool calls", run.records(), calls(b"u", b"pw", b"K", b"vup"))
    run.terminal_restored()


def shell_job(b, commands):
    """An interactive job-control bash on the pty. commands: (text to wait for, keys to type)
    pairs; the last sets $status to the job's status. Returns the status and whether the terminal
    was the same before the job and after it, as stty -g saw it from the shell."""
    run = Run("/bin/bash", args=("--norc", "--noprofile", "-i"),
              env={"PS1": "$ ", "TERM": "dumb", "NLW": b})
    run.expect(b"$ ")
    run.send(b"stty -g > before\r")
    run.expect(b"$ ")
    for wait, line in commands:
        if wait:
            run.expect(wait)
        run.send(line)
    run.send(b'stty -g > after; echo "st""atus=$status"; exit\r')
    run.finish(20)
    found = re.search(rb"status=(\d+)", run.out)
    if not found:
        fail("the shell printed no status; screen ends %r" % run.out[-400:])
    with open(os.path.join(run.dir, "before"), "rb") as f:
        before = f.read()
    with open(os.path.join(run.dir, "after"), "rb") as f:
        after = f.read()
    check("stty -g after the job", after, before)
    return int(found.group(1))


@case
def background_job_ends_on_sigterm(b):
    # Started with &, the program stops at its first terminal change; kill must end it.
    status = shell_job(b, [(None, b'"$NLW" & sleep 1; kill %1; wait -f %1; status=$?\r')])
    check("job status (128 + SIGTERM)", status, 128 + signal.SIGTERM)


@case
def suspended_job_continued_in_background_ends_on_sigterm(b):
    # Ctrl+Z at a line read, bg: it stops again when it reads the terminal; kill must end it.
    # The shell's part is played here, each step after waitpid has reported the one before:
    # bash's own job table may lag behind the job, and its wait then hands back a stop.
    run = Run(b, job="background")
    run.expect(CONFIRM)
    run.send(b"j")
    run.expect(SHARE)
    run.send(b"\x1a")
    check("job status (128 + SIGTERM)", run.finish(), 128 + signal.SIGTERM)
    with open(run.pidfile + ".stops") as f:
        check("stops seen by the shell", f.read(), "SIGTSTP SIGTTIN")
    run.terminal_restored()


def reader_gone(b, ignored):
    r, w = os.pipe()
    run = Run(b, stdout=w, ignored=ignored)
    os.close(w)
    os.read(r, 10)  # like head -c 10: the banner has begun, then the reader goes away
    os.close(r)
    return run


@case
def pipe_reader_gone_ends_by_sigpipe_restored(b):
    run = reader_gone(b, ())
    check("ended by", run.finish(15), -signal.SIGPIPE)
    check("tool calls", run.records(), [])
    run.terminal_restored()


@case
def pipe_reader_gone_sigpipe_ignored_refuses(b):
    # The prompt cannot be written; the program waits for its key, asleep, and the failed
    # echo of "j" is a refusal.
    run = reader_gone(b, (signal.SIGPIPE,))
    end = time.monotonic() + 15
    while not run.in_keys_mode():
        if time.monotonic() > end or run.proc.poll() is not None:
            fail("the program does not wait for the confirmation key")
        time.sleep(0.05)
    time.sleep(0.3)
    check("state while waiting", open("/proc/%d/stat" % run.pid).read().split()[2], "S")
    run.send(b"j")
    check("exit code", run.finish(5), 0)
    check("tool calls", run.records(), [])
    run.terminal_restored()


def job_shell(pidfile, command, background=False):
    """Plays the shell: runs the program as a foreground job of its own, so that its process
    group is not orphaned and a stop signal really stops it. background: after the first stop
    the job is continued in the background (bg), and at its next stop killed (kill %1)."""
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execv(command[0], command)
    with open(pidfile + ".tmp", "w") as f:
        f.write(str(pid))
    os.rename(pidfile + ".tmp", pidfile)
    stops = []
    while True:
        _, st = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(st):
            break
        stops.append(signal.Signals(os.WSTOPSIG(st)).name)
        if background and len(stops) == 1:  # bg: the terminal back to the shell, the job on
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            os.tcsetpgrp(0, os.getpgrp())
            os.killpg(pid, signal.SIGCONT)
        elif background:  # kill %1 of a stopped job: SIGTERM, then SIGCONT
            os.killpg(pid, signal.SIGTERM)
            os.killpg(pid, signal.SIGCONT)
    with open(pidfile + ".stops", "w") as f:
        f.write(" ".join(stops))
    return os.WEXITSTATUS(st) if os.WIFEXITED(st) else 128 + os.WTERMSIG(st)


# --- the password in memory, floods, limits --------------------------------------------------

def core_holds(run, secret):
    path = os.path.join(run.dir, "core")
    subprocess.run(["gcore", "-o", path, str(run.proc.pid)], capture_output=True, check=True,
                   timeout=60)
    name = "%s.%d" % (path, run.proc.pid)
    with open(name, "rb") as f:
        data = f.read()
    os.unlink(name)
    return secret in data


@case
def password_wiped_once_credential_ran(b):
    pw = b"Geheim-Passwort-4711"
    run = Run(b)
    to_password(run)
    for k in pw:
        run.send(bytes([k]))
        time.sleep(0.005)
    run.send(b"\r")
    run.expect(DRIVE)
    # The prepared credential invocation still holds it: the search does find it.
    if not core_holds(run, pw):
        fail("the memory snapshot before cmdkey ran lacks the password: the check is blind")
    run.send(b"K\r")
    run.expect(CLOSING)
    if core_holds(run, pw):
        fail("the password is still in memory at the closing prompt")
    run.send(b"\r")
    check("exit code", run.finish(), 0)
    check("tool calls", run.records(), calls(b"u", pw, b"K"))


def no_core_holds_password(b, stage):
    """Ctrl+\\ (SIGQUIT) while the password is held, in a shell that allows core files."""
    probe = tempfile.mkdtemp(prefix="nlw-core-")
    RUN_DIRS.append(probe)
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    subprocess.run([sys.executable, "-c", "import os, resource; "
                    "resource.setrlimit(resource.RLIMIT_CORE, (%d, %d)); os.abort()"
                    % (hard, hard)], cwd=probe)
    # Where cores go to a handler rather than a file, only the limit can be checked here.
    files_checked = any(n.startswith("core") for n in os.listdir(probe))
    pw = b"Kern-Geheimnis-0815"
    run = Run(b, core=True, env={"NLW_TOOL_SLEEP": "30" if stage == "tool" else ""})
    to_password(run)
    run.send(pw + b"\r")
    run.expect(DRIVE)
    if stage == "tool":
        run.send(b"K\r")
        run.expect(b"[cmdkey]\r\n")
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


CASES["no_core_file_at_drive_prompt"] = lambda b: no_core_holds_password(b, "drive")
CASES["no_core_file_while_tool_runs"] = lambda b: no_core_holds_password(b, "tool")


@case
def survey_flood_keeps_memory_bounded(b):
    script = b"x" * (1 << 20) + b"\n" + b"Q:R:S:\n" * 100000 + b"a:" * 40 + b"\0\xff\x84:K:\n"
    run = Run(b, script=script)
    to_password(run)
    run.send(b"p\r")
    run.expect(DRIVE, timeout=60)
    with open("/proc/%d/status" % run.proc.pid) as f:
        peak = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0]
    if peak > 8 * 1024:
        fail("peak resident memory %d kB after a 4 MB survey output" % peak)
    run.send(b"K\r")
    run.type_line(CLOSING, b"")
    check("exit code", run.finish(), 0)
    check("screen", run.out[-len(DRIVE) - 200:].split(HEADING)[1].split(b"\r\n")[0],
          letters("IJKLMNOPTUVWXYZ"))


@case
def answers_up_to_the_terminal_line_limit(b):
    # The terminal's own line limit is 4095 characters and Enter.
    share, user, drive = b"s" * 4094, b"u" * 4094, b"D" * 4094
    pw = b"p" * 4094
    run = dialogue(b, share=share, user=user, pw=pw, drive=drive,
                   stars=b"*" * 39 + BELL * (4094 - 39))
    check("tool calls", run.records(), calls(b"u" * 255, b"p" * 39, b"D", b"s" * 29))


@case
def control_characters_in_line_answers(b):
    run = Run(b)
    check("exit code", walk(run, share=b"a\x01b", user=b"x\x1b[Ay\tz", drive=b"\x02"), 0)
    # Taken exactly as typed; the terminal shows them as ^A and so on.
    check("tool calls", run.records(), calls(b"x\x1b[Ay\tz", b"p", b"\x02", b"a\x01b"))
    if b"a^Ab" not in run.out:
        fail("the terminal's own echo of a control character is missing")
    run.terminal_restored()


@case
def valgrind_full_dialogue_clean(b):
    vg = subprocess.run(["sh", "-c", "command -v valgrind"], capture_output=True).stdout.strip()
    if not vg:
        fail("valgrind is not installed")
    run = Run(b, wrapper=(vg.decode(), "--error-exitcode=99", "--leak-check=full",
                          "--errors-for-leak-kinds=definite", "-q"))
    run.expect(CONFIRM, timeout=60)
    run.send(b"j")
    run.type_line(SHARE, b"vup-olm")
    run.type_line(USER, "müller".encode())
    run.expect(PASS)
    run.send("pä\x7fß\x1b[A".encode() + b"\r")
    run.type_line(DRIVE, b"K")
    run.type_line(CLOSING, b"")
    check("exit code (99: valgrind found errors)", run.finish(60), 0)
    check("tool calls", run.records(), calls("müller".encode(), "pßH".encode(), b"K",
                                             b"vup-olm"))
    run.terminal_restored()


def main():
    if sys.argv[1:2] == ["--job"]:
        return job_shell(sys.argv[3], sys.argv[4:], sys.argv[2] == "background")
    if sys.argv[1:] == ["--list"]:
        print(";".join(CASES))
        return 0
    binary, name = os.path.abspath(sys.argv[1]), sys.argv[2]
    try:
        CASES[name](binary)
    except AssertionError as e:
        print("FAIL %s: %s" % (name, e))
        return 1
    print("ok %s" % name)
    for d in RUN_DIRS:  # kept when a case fails, to look at
        shutil.rmtree(d, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
