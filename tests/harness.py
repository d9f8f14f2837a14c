"""The one harness for driving the program as its users meet it.

The dialogue is written once, as data (STEPS: each prompt, how it is answered and what the
screen shows after the answer); the expected screen and the typing both come from it, so a
new prompt is one edit here. Two kinds of run share it:

- PtyRun: the POSIX build on a real pseudo-terminal of its own; every byte the terminal
  received is compared. Recording stand-ins for cmdkey, net and cscript come first on PATH.
- TmuxRun: the Windows build under wine in a tmux pane; the rows tmux shows are compared.

A failing comparison names the first row that differs, with its bytes made visible, or the
first item of two lists; a failing case names its file and line and the folder it kept.
"""
import fcntl
import itertools
import os
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STANDINS = os.path.join(HERE, "standins")
JOBSHELL = os.path.join(STANDINS, "jobshell.py")  # plays the shell for job control
SERVER = os.environ.get("NLW_FILE_SERVER", "dateiserver.example.org")
DOMAIN = os.environ.get("NLW_ACCOUNT_DOMAIN", "konten.example.org")

# --- the dialogue's texts ----------------------------------------------------------------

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
ERASE = b"\x08 \x08"
BELL = b"\x07"


def raw(text):
    return text.encode() if isinstance(text, str) else text


def letters(free):
    return "".join(c + " " for c in free).encode()


class Answers:
    """What the user types at each prompt, and what the program shows besides the echo.
    Text may be str (typed in the terminal's UTF-8) or bytes. pw: the keys at the password
    prompt, each sent on its own (one text: all in one burst); Enter follows, unless the
    burst ends in Enter itself. stars: the
    password's echo (one "*" per character typed, unless given). between: what the survey's script writes to the terminal itself."""

    def __init__(self, confirm=b"j", share=b"", user=b"u", pw=(b"p",), drive=b"K", closing=b"",
                 stars=None, between=b"", free=ALL, tools=b"[cmdkey]\r\n[net]\r\n"):
        self.confirm, self.share, self.user = raw(confirm), raw(share), raw(user)
        self.pw = [raw(k) for k in ([pw] if isinstance(pw, (str, bytes)) else pw)]
        self.drive, self.closing = raw(drive), raw(closing)
        typed = b"".join(self.pw).decode("utf-8", "replace").rstrip("\r")
        self.stars = b"*" * len(typed) if stars is None else raw(stars)
        self.between, self.free, self.tools = raw(between), free, raw(tools)


# The dialogue in the program's order: (name, prompt, how it is answered, what the screen
# shows from the answer on, up to the next prompt).
STEPS = [
    ("confirm", CONFIRM, "key", lambda a: a.confirm + b"\r\n"),
    ("share", SHARE, "line", lambda a: a.share + b"\r\n"),
    ("user", USER, "line", lambda a: a.user + b"\r\n"),
    ("password", PASS, "keys",
     lambda a: a.stars + a.between + HEADING + letters(a.free) + b"\r\n"),
    ("drive", DRIVE, "line", lambda a: a.drive + b"\r\n" + a.tools),
    ("closing", CLOSING, "line", lambda a: a.closing + b"\r\n"),
]
NAMES = [s[0] for s in STEPS]


def answer_of(a, name):
    return {"confirm": a.confirm, "share": a.share, "user": a.user, "drive": a.drive,
            "closing": a.closing}.get(name)


def screen(a=None, until=None):
    """The whole screen of a run with these answers; with until, it ends at that prompt."""
    a = a or Answers()
    out = BANNER
    for name, prompt, _, after in STEPS:
        out += prompt
        if name == until:
            return out
        out += after(a)
    return out


def trimmed(lines):
    """Rows as tmux shows them: no blanks at a row's end, no empty rows at the end."""
    shown = [r.rstrip() for r in lines]
    while shown and not shown[-1]:
        shown.pop()
    return shown


def rows(a=None, until=None):
    """The same screen as rows, as tmux shows them."""
    return trimmed(screen(a, until).decode("utf-8").split("\r\n"))


def walk(run, a=None, start="confirm", until=None):
    """Answers the prompts from start on; stops at until's prompt, or waits for the end and
    returns the exit status."""
    a = a or Answers()
    for name, prompt, kind, _ in STEPS[NAMES.index(start):]:
        run.expect(prompt)
        if name == until:
            return None
        if kind == "key":
            run.send(a.confirm)
        elif kind == "line":
            run.line(answer_of(a, name))
        else:
            run.password(a.pw)
    return run.finish()


def calls(user=b"u", pw=b"p", drive=b"K", share=b"team-olm", script=None):
    """The stand-ins' records of a whole run: the survey (unless script is False), then the
    two tools."""
    tools = [("cmdkey", [b"/add:" + SERVER.encode(),
                         b"/user:" + DOMAIN.encode() + b"\\" + raw(user), b"/pass:" + raw(pw)]),
             ("net", [b"use", raw(drive) + b":", b"\\\\" + SERVER.encode() + b"\\" + raw(share),
                      b"/PERSISTENT:YES"])]
    if script is False:
        return tools
    return [("cscript", [script or BESIDE, b"//Nologo"])] + tools


# --- comparing -----------------------------------------------------------------------------

def fail(msg):
    raise AssertionError(msg)


SHORT = 100  # a value's repr up to this long is shown whole
NOTHING = object()  # the side of two sequences that ended first


def shown(value, at=None):
    """repr of a value; a long text or byte string only around index at, where it differs."""
    if value is NOTHING:
        return "(nothing)"
    r = repr(value)
    if len(r) <= SHORT or at is None or not isinstance(value, (str, bytes)):
        return r if len(r) <= 4 * SHORT else r[:4 * SHORT] + "..."
    start = max(0, at - 30)
    part = repr(value[start:at + 30])
    return "%s%s%s (%d long)" % ("..." if start else "", part,
                                 "..." if at + 30 < len(value) else "", len(value))


def first_difference(got, want, path=""):
    """(where, got's part, want's part, index of the first differing character or None): the
    first place two values differ, descending into lists, tuples and dicts."""
    if isinstance(got, (list, tuple)) and isinstance(want, (list, tuple)):
        for i, (g, w) in enumerate(itertools.zip_longest(got, want, fillvalue=NOTHING)):
            if g is NOTHING or w is NOTHING:
                return path + "[%d]" % i, g, w, None
            if g != w:
                return first_difference(g, w, path + "[%d]" % i)
    if isinstance(got, dict) and isinstance(want, dict):
        for k in sorted(set(got) | set(want), key=repr):
            g, w = got.get(k, NOTHING), want.get(k, NOTHING)
            if g is NOTHING or w is NOTHING:
                return path + "[%r]" % (k,), g, w, None
            if g != w:
                return first_difference(g, w, path + "[%r]" % (k,))
    at = None
    if isinstance(got, (str, bytes)) and type(got) is type(want):
        at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w),
                  min(len(got), len(want)))
    return path, got, want, at


def check(what, got, want):
    """got must equal want. Two sequences (or dicts) that differ are named by the first item
    that differs, and that item is shown; the whole values only when they are short."""
    if got == want:
        return
    if isinstance(got, (set, frozenset)) and isinstance(want, (set, frozenset)):
        fail("%s:\n  missing %s\n  extra   %s" % (what, shown(sorted(want - got, key=repr)),
                                                  shown(sorted(got - want, key=repr))))
    where, g, w, at = first_difference(got, want)
    if not where:
        msg = "%s:" % what
    else:
        msg = "%s differ at %s (got %s, want %d):" % (
            what, where, "1 item" if len(got) == 1 else "%d items" % len(got), len(want))
    msg += "\n  got  %s\n  want %s" % (shown(g, at), shown(w, at))
    if at is not None and max(len(repr(g)), len(repr(w))) > SHORT:
        msg += "\n  (they differ from index %d on)" % at
    if where and len(repr(got)) <= SHORT and len(repr(want)) <= SHORT:
        msg += "\n  whole: got  %r\n         want %r" % (got, want)
    elif where.count("[") > 1 and isinstance(got, (list, tuple)):
        # The difference lies inside an item: that item whole, when it is short.
        i = int(where[1:where.index("]")])
        if max(len(repr(got[i])), len(repr(want[i]))) <= SHORT:
            msg += "\n  in item [%d]: got  %r\n              want %r" % (i, got[i], want[i])
    fail(msg)


def visible(row):
    """A row with every byte that does not show itself spelt out: \\x07, \\x1b, \\xc3."""
    if isinstance(row, str):
        row = row.encode("utf-8")
    return "".join(chr(b) if 32 <= b < 127 and b != 0x5C else "\\x%02x" % b for b in row)


def check_rows(what, got, want):
    """Compares two screens row by row; a failure names the first row that differs."""
    if got == want:
        return
    if isinstance(got, bytes):
        got, want = got.split(b"\n"), want.split(b"\n")
    for i, (g, w) in enumerate(itertools.zip_longest(got, want)):
        if g != w:
            fail("%s differs at row %d of %d (expected %d):\n  want %s\n  got  %s"
                 % (what, i + 1, len(got), len(want),
                    "(nothing)" if w is None else visible(w),
                    "(nothing)" if g is None else visible(g)))


def read_records(folder, skip):
    """[(tool, [args...])] in the order the stand-ins ran; files with an ending are extras."""
    out = []
    for name in sorted(os.listdir(folder)):
        if skip(name):
            continue
        with open(os.path.join(folder, name), "rb") as f:
            out.append((name.split("-", 1)[1], f.read().split(b"\0")[:-1]))
    return out


# --- the program on a pseudo-terminal (POSIX) ------------------------------------------------

RUN_DIRS = []  # removed when a case passes, kept to look at when it fails


def scratch(prefix):
    d = tempfile.mkdtemp(prefix=prefix)
    RUN_DIRS.append(d)
    return d


def cleanup():
    for d in RUN_DIRS:
        shutil.rmtree(d, ignore_errors=True)
    del RUN_DIRS[:]


# What the survey's record names as the script: the one beside the program (PtyRun.records()
# writes it so; any other path stays as the program gave it).
BESIDE = b"(netzlaufwerk.vbs beside the program)"


class PtyRun:
    """One start of the program on its own pty, from a copy in a folder of its own.

    script: what the survey's script beside the program gives (the stand-in cscript prints
    the file). exe_in, cwd: the program's folder and the working directory, inside the run's
    own folder. command: the argv that starts the program copy at the path it is given
    (valgrind, a shell); $NLW names that copy too. stdin, stdout: other standard streams than
    the pty. ctty: the pty is the controlling terminal. job: "foreground", "background" or
    "ampersand", started under the shell stand-in (standins/jobshell.py). ignored: signals
    ignored at start. core: core files allowed, as far as may be. stty: settings of the pty
    before the start (stty's arguments). closed: standard descriptors closed at the start."""

    def __init__(self, binary, script=b"", env=None, path_first=STANDINS, args=(), stdin=None,
                 ctty=True, job=None, ignored=(), stdout=None, core=False, exe_in=".", cwd=".",
                 command=None, stty=(), closed=()):
        self.dir = os.path.realpath(scratch("nlw-e2e-"))
        self.rec = os.path.join(self.dir, "rec")
        os.mkdir(self.rec)
        self.exe_dir = os.path.normpath(os.path.join(self.dir, exe_in))
        self.cwd = os.path.normpath(os.path.join(self.dir, cwd))
        os.makedirs(self.exe_dir, exist_ok=True)
        os.makedirs(self.cwd, exist_ok=True)
        self.exe = os.path.join(self.exe_dir, "netzlaufwerk")
        shutil.copy(binary, self.exe)
        self.script = os.path.join(self.exe_dir, "netzlaufwerk.vbs")
        with open(self.script, "wb") as f:
            f.write(script)
        self.master, self.slave = os.openpty()
        attrs = termios.tcgetattr(self.slave)
        attrs[6][termios.VERASE] = 0x7F
        termios.tcsetattr(self.slave, termios.TCSANOW, attrs)
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, b"\x28\x00\x78\x00\x00\x00\x00\x00")
        if stty:
            subprocess.run(["stty"] + list(stty), stdin=self.slave, check=True)
        self.found = termios.tcgetattr(self.slave)
        self.found_stty = self.stty()
        e = {"PATH": (path_first + ":" if path_first else "") + "/usr/bin:/bin",
             "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "NLW_RECORD": self.rec, "HOME": self.dir,
             "NLW": self.exe}
        e.update(env or {})
        slave = self.slave
        self.pidfile = os.path.join(self.dir, "job.pid")

        def child():
            os.setsid()
            if ctty:
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for sig in ignored:
                signal.signal(sig, signal.SIG_IGN)
            if core:  # ulimit -c unlimited, as far as this user may
                hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
                resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
            for fd in closed:
                os.close(fd)

        command = (command or (lambda exe: [exe]))(self.exe) + list(args)
        if job:
            command = [sys.executable, JOBSHELL, job, self.pidfile] + command
        self.proc = subprocess.Popen(command, cwd=self.cwd, env=e,
                                     stdin=slave if stdin is None else stdin,
                                     stdout=slave if stdout is None else stdout,
                                     stderr=slave, preexec_fn=child, close_fds=True)
        self.pid = self.proc.pid
        if job:
            while not os.path.exists(self.pidfile) or not open(self.pidfile).read():
                time.sleep(0.01)
            self.pid = int(open(self.pidfile).read())
        self.out = b""
        self.closed = False

    def stty(self):
        return subprocess.run(["stty", "-g"], stdin=self.slave,
                              capture_output=True).stdout.strip()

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

    def line(self, text):
        self.send(text + b"\r")

    def password(self, keys):
        """Each key a write of its own, then Enter; a burst that ends in Enter carries its own."""
        for k in keys:
            self.send(k)
            if len(keys) > 1:
                time.sleep(0.01)
        if not keys or not keys[-1].endswith(b"\r"):
            self.send(b"\r")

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
        mine = self.script.encode()
        return [(tool, [BESIDE if arg == mine else arg for arg in args])
                for tool, args in read_records(self.rec, lambda name: name.endswith(".tty"))]

    def tool_tty(self, index):
        names = sorted(n for n in os.listdir(self.rec) if n.endswith(".tty"))
        with open(os.path.join(self.rec, names[index]), "rb") as f:
            return f.read().strip()

    def lflag(self):
        return termios.tcgetattr(self.slave)[3]

    def wait_line_mode(self, timeout=10):
        """Until the line read's mode is set (signal keys on, no canonical mode): the prompt is
        written just before, and a Ctrl+C sent in between would be a key of the mode before."""
        end = time.monotonic() + timeout
        while self.lflag() & (termios.ISIG | termios.ICANON) != termios.ISIG:
            if time.monotonic() > end:
                fail("the line read's mode was never set")
            time.sleep(0.005)

    def state(self):
        """The process's state letter: S asleep, T stopped, Z ended."""
        with open("/proc/%d/stat" % self.pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    def terminal_restored(self):
        now = termios.tcgetattr(self.slave)
        if now != self.found:
            fail("terminal not restored: was %r, now %r" % (self.found, now))


def dialogue(binary, a=None, script=b"", env=None, args=()):
    """Runs the whole dialogue with these answers; checks every byte of the screen, the exit
    code and the terminal afterwards."""
    a = a or Answers()
    run = PtyRun(binary, script=script, env=env, args=args)
    code = walk(run, a)
    check_rows("screen", run.out, screen(a))
    check("exit code", code, 0)
    run.terminal_restored()
    return run


# --- a program in a tmux pane (the Windows program under wine) ------------------------------

TMUX_KEYS = ("Up", "Down", "Left", "Right", "F1", "Home", "Escape")


class TmuxRun:
    """One start of a command under wine in a tmux pane of its own server.

    folder: where the program lies (netzlaufwerk.exe and its script); command: what runs in
    the pane's shell (it may use the folder); env: the wine environment. The pane's shell
    writes the exit status to a file and waits, so the last screen stays readable. A run is
    used as `with ... as run:`, which stops its tmux server at the end, whatever happened."""

    def __init__(self, command, env, dir=None):
        self.dir = dir or scratch("nlw-wine-")
        self.env = env
        self.socket = "nlw-" + os.path.basename(self.dir)
        self.exitfile = os.path.join(self.dir, "exit")
        self.tmux("new-session", "-d", "-x", "120", "-y", "50",
                  "%s; echo $? > '%s'; sleep 600" % (command, self.exitfile))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket] + list(args), env=self.env,
                              capture_output=True, check=True).stdout

    def screen(self):
        shown = self.tmux("capture-pane", "-p", "-J", "-t", "0").decode("utf-8", "replace")
        return trimmed(shown.split("\n"))

    def expect(self, text, timeout=120):
        text = text.decode("utf-8") if isinstance(text, bytes) else text
        end = time.monotonic() + timeout
        while True:
            s = "\n".join(self.screen())
            if s.rstrip().endswith(text.rstrip()):
                return
            if time.monotonic() > end:
                fail("timed out waiting for %r; screen:\n%s" % (text, s))
            time.sleep(0.2)

    def type(self, text, enter=True):
        text = text.decode("utf-8") if isinstance(text, bytes) else text
        if text:
            self.tmux("send-keys", "-t", "0", "-l", text)
        if enter:
            self.tmux("send-keys", "-t", "0", "Enter")

    def key(self, name):
        self.tmux("send-keys", "-t", "0", name)

    def send(self, text):
        self.type(text, enter=False)

    def line(self, text):
        self.type(text)

    def password(self, keys):
        """keys: texts, or tmux key names such as "Up"."""
        for k in keys:
            name = k.decode("utf-8")
            if name in TMUX_KEYS:
                self.key(name)
            else:
                self.type(name, enter=False)
        self.type("")

    def finish(self, timeout=60):
        end = time.monotonic() + timeout
        while not os.path.exists(self.exitfile) or not open(self.exitfile).read().strip():
            if time.monotonic() > end:
                fail("program did not end; screen:\n" + "\n".join(self.screen()))
            time.sleep(0.2)
        return int(open(self.exitfile).read())

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --- case registration -----------------------------------------------------------------------

class Cases(dict):
    """A group's cases by name: @CASES.case for one, CASES.table for a table of rows, each row
    a case of its own named prefix + row name."""

    def case(self, fn):
        self[fn.__name__] = fn
        return fn

    def table(self, prefix, fn, rows):
        for name, row in rows.items():
            row = row if isinstance(row, tuple) else (row,)
            self[prefix + name] = (lambda r: lambda binary: fn(binary, *r))(row)


def listed(names):
    """Prints the case names where the command line asks for them, and says so: --list one a
    line, for a person; --cmake-list as one CMake list, for tests/cases.cmake."""
    joins = {"--list": "\n", "--cmake-list": ";"}
    if len(sys.argv) != 2 or sys.argv[1] not in joins:
        return False
    print(joins[sys.argv[1]].join(names))
    return True


def joined(groups):
    """The cases of several groups, (file, Cases) pairs, in one dict; a name twice is refused."""
    cases = {}
    for where, group in groups:
        if not isinstance(group, Cases):
            raise SystemExit("%s has no CASES = harness.Cases()" % where)
        for name, fn in group.items():
            if name in cases:
                raise SystemExit("case %s is defined twice" % name)
            cases[name] = fn
    return cases


def where_it_failed(tb):
    """The frames of the case's own files in a traceback, outermost first: the case, and the
    helpers of its file down to the line that failed, each with that line."""
    here = os.path.abspath(__file__)
    return ["  %s:%d: in %s\n    %s" % (os.path.relpath(f.filename, ROOT), f.lineno, f.name,
                                         (f.line or "").strip())
            for f in traceback.extract_tb(tb)
            if os.path.abspath(f.filename).startswith(ROOT + os.sep)
            and os.path.abspath(f.filename) != here]


def run_case(cases, name, arg):
    """Runs one case; prints ok, or FAIL with the case's file and line, the reason and the
    folders kept to look at, and gives the exit code. A passing case leaves nothing behind."""
    if name not in cases:
        print("no case named %s (--list names them)" % name)
        return 2
    try:
        cases[name](arg)
    except Exception as e:  # noqa: BLE001 - a case's own error is reported as its failure
        print("FAIL %s" % name)
        print("\n".join(where_it_failed(e.__traceback__)))
        if isinstance(e, AssertionError):
            print("  " + str(e).replace("\n", "\n  "))
        else:
            print("".join(traceback.format_exception(e)), end="")
        for d in RUN_DIRS:
            if os.path.isdir(d):
                print("  kept: %s" % d)
        del RUN_DIRS[:]  # kept: a case run after this one clears only its own
        return 1
    print("ok %s" % name)
    cleanup()
    return 0
