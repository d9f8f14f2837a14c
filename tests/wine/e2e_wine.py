#!/usr/bin/env python3
"""The Windows program under wine, as a user meets it in a terminal.

Each case runs netzlaufwerk.exe with wine in its own tmux server (harness.TmuxRun), types at
its prompts, and compares what the screen shows (tmux renders wine's console output) with the
rows the harness builds from the dialogue's data. The stand-ins cmdkey.exe and net.exe lie in
the test prefix's system folder, where the program takes the system's tools from, and record
the argv that the C runtime parsed from their command line. cscript is wine's own and runs the
netzlaufwerk.vbs beside the program.

    e2e_wine.py BUILD_DIR --setup     make the wine prefix (once, before the cases)
    e2e_wine.py BUILD_DIR CASE        run one case
    e2e_wine.py --list                the case names, one a line (--cmake-list: as a CMake list)

NLW_WINE_LANG picks the locale: C.UTF-8 (console code page 437, the default) or de_DE.UTF-8
(code page 850, as on a German Windows).
"""
import contextlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from xml.etree import ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from harness import (ALL, CLOSING, CONFIRM, DOMAIN, DRIVE, HEADING, PASS, SERVER, SHARE,  # noqa: E402
                     USER, Answers, check, check_rows, fail, letters, read_records, rows, walk)

WINE = os.environ.get("NLW_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.path.join(os.path.dirname(WINE), "wineserver")
# C.UTF-8 gives wine's console code page 437; a German locale gives 850, as on a German Windows.
LOCALE = os.environ.get("NLW_WINE_LANG", "C.UTF-8")
CP850 = LOCALE.startswith("de_DE")
# Wine's own reason for a program that is not there, in the prefix's language.
NOT_FOUND = "Datei nicht gefunden." if CP850 else "File not found."


def winpath(unix):
    return "Z:" + unix.replace("/", "\\")


def wine_env(prefix, standins=True):
    env = dict(os.environ)
    # net.exe=n: the stand-in in the system folder runs, not wine's built-in net.
    env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all",
                "WINEDLLOVERRIDES": "mscoree,mshtml=" + (";net.exe=n" if standins else ""),
                "LANG": LOCALE, "LC_ALL": LOCALE})
    return env


def default_prefix(build):
    return os.path.join(build, "wineprefix-cp850" if CP850 else "wineprefix")


def make_prefix(prefix, build=None):
    """build: also put its stand-ins into the prefix's system folder."""
    env = wine_env(prefix)
    subprocess.run([WINE, "wineboot", "-i"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=600)
    subprocess.run([WINESERVER, "-w"], env=env, timeout=600)
    if build:
        for tool in ("cmdkey.exe", "net.exe"):
            shutil.copy(os.path.join(build, "tests", "standins", tool), system_folder(prefix))


def system_folder(prefix):
    return os.path.join(prefix, "drive_c", "windows", "system32")


@contextlib.contextmanager
def prefix_of_its_own(build):
    """A fresh prefix with the stand-ins, for a case that changes what the shared one keeps;
    afterwards its wineserver is stopped and it is gone."""
    prefix = os.path.join(tempfile.mkdtemp(prefix="nlw-prefix-"), "p")
    make_prefix(prefix, build)
    try:
        yield prefix
    finally:
        subprocess.run([WINESERVER, "-k"], env=wine_env(prefix), capture_output=True)
        shutil.rmtree(os.path.dirname(prefix), ignore_errors=True)


class WineRun(harness.TmuxRun):
    """netzlaufwerk.exe under wine, copied with its script into a folder of its own."""

    def __init__(self, build, prefix=None, script=True, standins=True, decoy=False, stdin=None,
                 program=None, exe_in=".", cwd=".", plant=(), launch=(), piped=None,
                 events=False):
        """program: the folder with netzlaufwerk.exe and its script, if not the build's own.
        exe_in, cwd: the program's folder and the working directory, in the run's own folder
        (by default the same, as after a download).
        plant: (folder, name, what) planted first, folder one of "cwd", "exe", "path" (a
        folder first on PATH), what a file of the build's tests or ("text", content).
        standins=False: a prefix of the run's own, with no stand-ins in its system folder.
        launch: options of tests/launch.exe, which then starts the program.
        stdin: a file for standard input; piped: a file whose bytes come through a pipe. The
        launcher redirects them: wine itself, its standard input not the terminal, would read
        the console's keys from no terminal.
        events: the launcher takes console key events from feed() while the program runs."""
        self.build = build
        folder = harness.scratch("nlw-wine-")
        self.own_prefix = prefix is None and not standins
        if self.own_prefix:
            prefix = os.path.join(folder, "prefix")
            make_prefix(prefix)
        self.prefix = prefix or default_prefix(build)
        self.rec = os.path.join(folder, "rec")
        os.mkdir(self.rec)
        self.exe_dir = os.path.normpath(os.path.join(folder, exe_in))
        self.cwd = os.path.normpath(os.path.join(folder, cwd))
        path_dir = os.path.join(folder, "path first")
        for d in (self.exe_dir, self.cwd, path_dir):
            os.makedirs(d, exist_ok=True)
        shutil.copy(os.path.join(program or build, "netzlaufwerk.exe"), self.exe_dir)
        if script:
            shutil.copy(os.path.join(program or build, "netzlaufwerk.vbs"), self.exe_dir)
        if decoy:
            plant = list(plant) + [("exe", "cmdkey.exe", "decoy.exe"),
                                   ("exe", "net.exe", "decoy.exe")]
        for where, name, what in plant:
            target = os.path.join({"cwd": self.cwd, "exe": self.exe_dir, "path": path_dir}[where],
                                  name)
            if isinstance(what, tuple):
                with open(target, "w", newline="\r\n") as f:
                    f.write(what[1])
            else:
                shutil.copy(os.path.join(build, "tests", what), target)
        self.events = os.path.join(folder, "events")
        self.fed = 0
        if events:
            os.mkdir(self.events)
            launch = list(launch) + ["/events", winpath(self.events)]
        env = wine_env(self.prefix, standins)
        env["NLW_RECORD"] = winpath(self.rec)
        env["WINEPATH"] = winpath(path_dir)
        exe = os.path.join(self.exe_dir, "netzlaufwerk.exe")
        if stdin or piped:
            launch = list(launch) + ["/stdin" if stdin else "/pipe", winpath(stdin or piped)]
        start = [WINE, exe]
        if launch:
            start = [WINE, os.path.join(build, "tests", "launch.exe")] + list(launch) + [winpath(exe)]
        super().__init__("cd %s && %s" % (shlex.quote(self.cwd),
                                          " ".join(shlex.quote(a) for a in start)),
                         env, dir=folder)

    def close(self):
        super().close()
        if self.own_prefix:
            subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True)

    def feed(self, events):
        """Key events (of keys(), alt_numpad(), ctrl()) into the program's console input, in one
        go."""
        self.fed += 1
        part = os.path.join(self.events, "part")
        with open(part, "w") as f:
            f.write("".join("%s %x %x %x\n" % e for e in events))
        os.rename(part, os.path.join(self.events, str(self.fed)))

    def command_line(self, index):
        """The raw command line the index-th tool was started with, after the program name."""
        names = sorted(n for n in os.listdir(self.rec) if n.endswith(".cmdline"))
        with open(os.path.join(self.rec, names[index]), "rb") as f:
            line = f.read().decode("utf-8")
        if not line.startswith('"'):
            fail("program name not quoted: %r" % line)
        return line[line.index('"', 1) + 2:]

    def records(self):
        return read_records(self.rec, lambda name: "." in name)


# Console key events as the Windows console delivers them: (down or up, virtual-key code,
# UTF-16 character, control-key state).
ALT, CTRL, NUMLOCK = 0x02, 0x08, 0x20  # LEFT_ALT_PRESSED, LEFT_CTRL_PRESSED, NUMLOCK_ON
VK_RETURN, VK_CONTROL, VK_MENU, VK_NUMPAD0 = 0x0D, 0x11, 0x12, 0x60


def keys(text):
    """Each character of text pressed and released; a letter or digit on its key, anything
    else on none."""
    out = []
    for ch in text:
        vk = VK_RETURN if ch == "\r" else ord(ch.upper()) if ch.isascii() and ch.isalnum() else 0
        out += [("d", vk, ord(ch), NUMLOCK), ("u", vk, ord(ch), NUMLOCK)]
    return out


def alt_numpad(digits, ch):
    """Alt held, the digits typed on the numeric keypad, Alt let go: the console gives the
    character with Alt's release, and nothing with the digits. With no digits: how the console
    host pastes a character that the keyboard layout lacks."""
    out = [("d", VK_MENU, 0, ALT | NUMLOCK)]
    for d in digits:
        out += [("d", VK_NUMPAD0 + int(d), 0, ALT | NUMLOCK),
                ("u", VK_NUMPAD0 + int(d), 0, ALT | NUMLOCK)]
    return out + [("u", VK_MENU, ord(ch), NUMLOCK)]


def ctrl(letter):
    """Ctrl and a letter: its control character."""
    vk = ord(letter.upper())
    return [("d", VK_CONTROL, 0, CTRL | NUMLOCK), ("d", vk, vk - 0x40, CTRL | NUMLOCK),
            ("u", vk, vk - 0x40, CTRL | NUMLOCK), ("u", VK_CONTROL, 0, NUMLOCK)]


def closing_rows(run, a, start="confirm"):
    """Walks the whole dialogue with these answers (from start on); returns the rows shown at
    the closing prompt, and checks the exit code after it."""
    walk(run, a, start=start, until="closing")
    shown = run.screen()
    run.line(b"")
    check("exit code", run.finish(), 0)
    return shown


def calls(user, pw, drive, share="team-olm"):
    return harness.calls(user, pw, drive, share, script=False)


WINE_FREE = "IJKLMNOPQRSTUVWXY"  # a fresh prefix has C: and Z:
CASES = harness.Cases()  # the dialogue's cases run under both code pages
ONCE = harness.Cases()  # checks of the build and the prefix, under 437 only
CP850_ONLY = harness.Cases()
case, once, cp850 = CASES.case, ONCE.case, CP850_ONLY.case


def cases():
    return dict(CASES, **(CP850_ONLY if CP850 else ONCE))


def typed(build, share="", user="u", pw="p", drive="K", stored=None, then=None, kept=None):
    """The whole dialogue with these answers (pw: a text, or texts and tmux key names such as
    "Up"): the screen shows one "*" per stored password character, and the tools receive the
    answers exactly (the password as stored; share and user ID as kept, when not all of them
    can be). then(run) checks more before the run is cleared away."""
    stored = pw if stored is None else stored
    kept_share, kept_user = kept or (share, user)
    a = Answers(share=share, user=user, pw=pw, stars="*" * len(stored), free=WINE_FREE,
                drive=drive)
    with WineRun(build) as run:
        check_rows("screen", closing_rows(run, a), rows(a, until="closing"))
        check("tool calls", run.records(),
              calls(kept_user, stored, drive, kept_share or "team-olm"))
        if then:
            then(run)


@case
def banner_prompts_and_default_share(build):
    typed(build, user="mmuster", pw="geheim")


@case
def hidden_password_arrives_exactly(build):
    # Umlauts, quotes, backslashes, a trailing backslash and blanks: the quoting and the
    # code page conversion must give cmdkey exactly what was typed.
    typed(build, pw='ä"ö\\"ü ß\\ x\\\\"\\')


@case
def user_and_share_with_blanks_and_quotes(build):
    typed(build, share='a "b" c\\', user='max "mu ster"\\', drive="k")


@case
def switch_values_quoted_after_the_colon(build):
    # The form cmdkey's users write: /pass:"p w", not "/pass:p w". The share path and the
    # drive are no switches and stay as they are.
    def command_lines(run):
        check("cmdkey's command line", run.command_line(0),
              '/add:%s /user:"%s\\max mu" /pass:"p w\\\"\\\\"' % (SERVER, DOMAIN))
        check("net's command line", run.command_line(1),
              'use K: "\\\\%s\\a b" /PERSISTENT:YES' % SERVER)

    typed(build, share="a b", user="max mu", pw='p w"\\', then=command_lines)


@case
def characters_the_code_page_lacks_are_left_out(build):
    # € is in neither code page: left out, never handed on as "?" (the console would).
    typed(build, share="a€b", user="x€y", pw="p€w", stored="pw", kept=("ab", "xy"))


@case
def cursor_keys_in_password_give_their_second_code(build):
    # The first code rings, the second is a letter: Up adds "H", Left "K". After the pair, the
    # next key is looked at again: € still is left out.
    typed(build, pw=["a", "Up", "b", "Left", "€", "c"], stored="aHbKc")


def keys_among_letters(build, keys, stored, launch=()):
    # Keys without a character (Escape's is a control), and characters the password refuses:
    # each is taken on its own, and none changes what the next key means.
    a = Answers(pw=keys, stars="*" * len(stored), free=WINE_FREE)
    with WineRun(build, launch=launch) as run:
        check_rows("screen", closing_rows(run, a), rows(a, until="closing"))
        check("tool calls", run.records(), calls("u", stored, "K"))


CASES.table("password_keys_", keys_among_letters, {
    "escape_before_letters_on_a_1252_console": (
        ["a", "Escape", "á", "b", "Escape", "š", "c", "Escape", "ä", "d"], "abcäd", ("/cp", "1252")),
    # Ó is 0xE0 in code page 850, which is also the first code of a cursor key.
    "escape_o_acute_euro": (["a", "Escape", "Ó", "€", "b"], "ab"),
    # F1 gives 0 and ";". Wine's console gives Home from tmux with no key code at all: it is
    # passed over, and the c after it is still a c.
    "f1_and_home": (["a", "F1", "b", "Home", "c"], "a;bc"),
})


def password_events(build, events, stored):
    """The password's keys as the console's key events."""
    a = Answers(pw=stored, free=WINE_FREE)
    with WineRun(build, events=True) as run:
        walk(run, a, until="password")
        run.feed(events)
        check_rows("screen", closing_rows(run, a, start="drive"), rows(a, until="closing"))
        check("tool calls", run.records(), calls("u", stored, "K"))


CASES.table("password_events_", password_events, {
    # Alt+0252 on the numeric keypad: the ü comes with Alt's release.
    "alt_numpad_character": (keys("Ge") + alt_numpad("0252", "ü") + keys("x\r"), "Geüx"),
    # A paste of "Ju" and a combining mark the layout lacks: the console host gives the mark
    # with Alt's release, and it still makes one letter with the u before it.
    "pasted_mark_on_alts_release": (keys("Ju") + alt_numpad("", "\u0308") + keys("rgen\r"),
                                    "Jürgen"),
})


def line_events(build, events, user):
    """The user ID's line as the console's key events."""
    a = Answers(user=user, free=WINE_FREE)
    with WineRun(build, events=True) as run:
        walk(run, a, until="user")
        run.feed(events)
        closing_rows(run, a, start="password")
        check("tool calls", run.records(), calls(user, "p", "K"))


# A control character typed inside a line is left out (with the bell, which wine's terminal
# console drops), as a character the code page lacks is: the tools would get it as it is.
CASES.table("line_events_", line_events, {
    "ctrl_z_inside": (keys("ab") + ctrl("z") + keys("c\r"), "abc"),
    "ctrl_a_inside": (keys("ab") + ctrl("a") + keys("c\r"), "abc"),
    "ctrl_b_inside": (keys("ab") + ctrl("b") + keys("c\r"), "abc"),
    "tab_inside": (keys("ab\tc\r"), "abc"),
})


@case
def ctrl_z_at_a_lines_start_ends_the_input(build):
    # As at the end of a file: the run ends with exit code 0, and no tool ran.
    with WineRun(build, events=True) as run:
        walk(run, Answers(), until="user")
        run.feed(ctrl("z") + keys("\r"))
        check("exit code", run.finish(), 0)
        check("tool calls", run.records(), [])


@case
def decomposed_umlauts_are_composed(build):
    # Pasted from macOS or a PDF: a letter followed by its combining mark is the one letter,
    # at a line prompt and in the password, one star each.
    a = Answers(user="Jo\u0308rg", pw="Ju\u0308rgen-Ma\u0308", free=WINE_FREE)
    with WineRun(build) as run:
        shown = closing_rows(run, a)
        check("password row", [r for r in shown if r.startswith("Passwort:")],
              ["Passwort:" + "*" * 9 + HEADING.decode().rstrip()])
        check("tool calls", run.records(), calls("Jörg", "Jürgen-Mä", "K"))


@case
def overlong_answers_are_cut(build):
    # The rest of an overlong line is read and dropped: "K:" at the drive prompt gives "K:".
    with WineRun(build) as run:
        closing_rows(run, Answers(share="s" * 29 + "REST", user="u" * 255 + "MORE", drive="K:"))
        check("tool calls", run.records(), calls("u" * 255, "p", "K", "s" * 29))


def refused_with(build, key, launch=()):
    # Any key but J ends the run, shown as typed.
    with WineRun(build, launch=launch) as run:
        run.expect(CONFIRM)
        run.send(key)
        check("exit code", run.finish(), 0)
        check_rows("screen", run.screen(), harness.BANNER_LINES + ["", CONFIRM.decode() + key])
        check("tool calls", run.records(), [])


@case
def refusal(build):
    refused_with(build, "n")


# A letter beyond ASCII is shown as itself on a console whose code page is not the text's.
CASES.table("refused_with_a_german_letter_", refused_with, {
    "on_a_1252_console": ("ä", ("/cp", "1252")),
    "on_a_utf8_console": ("ä", ("/cp", "65001")),
})


@case
def keys_typed_during_the_pause_wait_unseen(build):
    # Typed ahead while the banner stands, the password too: nothing shows before its prompt,
    # and each answer reaches its own read, as on Windows.
    a = Answers(share="vup", user="muster", pw="geheim", free=WINE_FREE)
    with WineRun(build) as run:
        run.expect(harness.BANNER_LINES[-1])
        for text in ("jvup", "muster", "geheim"):
            run.type(text)
        run.expect(DRIVE)
        check_rows("screen", run.screen(), rows(a, until="drive"))
        check_rows("screen", closing_rows(run, a, start="drive"), rows(a, until="closing"))
        check("tool calls", run.records(), calls("muster", "geheim", "K", "vup"))


def program_pid(run):
    """The process of the run's netzlaufwerk.exe (wine's Linux process, its first argument the
    exe's path, as wine or the launcher gave it)."""
    mine = os.path.basename(os.path.dirname(run.rec)).encode()
    for pid in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                first = f.read().split(b"\0")[0]
        except OSError:
            continue
        if first.lower().endswith(b"netzlaufwerk.exe") and mine in first:
            return int(pid)
    fail("no process of netzlaufwerk.exe")


def image_span(pid, exe):
    """Where the exe lies in the process: from its header's mapping, SizeOfImage bytes."""
    with open(exe, "rb") as f:
        head = f.read(4096)
    pe = int.from_bytes(head[0x3C:0x40], "little")
    size = int.from_bytes(head[pe + 24 + 56:pe + 24 + 60], "little")  # the optional header's
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split()
            if fields[-1] == exe and int(fields[2], 16) == 0:
                start = int(fields[0].split("-")[0], 16)
                return start, start + size
    fail("the exe is not mapped in its process")


def memory_holds(pid, needle):
    """The places in the process's readable memory where needle begins, each with the bytes
    before it."""
    found = []
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            span, perms = line.split()[:2]
            start, end = (int(x, 16) for x in span.split("-"))
            if not perms.startswith("r"):
                continue
            try:
                mem.seek(start)
                data = mem.read(end - start)
            except (OSError, ValueError, OverflowError):
                continue  # a mapping of wine's that cannot be read through mem
            found += [(start + m.start(), data[max(0, m.start() - 400):m.start()])
                      for m in re.finditer(re.escape(needle), data)]
    return found


@case
def password_only_in_cmdkeys_command_line_once_it_ran(build):
    """At the closing prompt the password is in the program's memory only inside the copy of
    cmdkey's whole command line that process creation made and the program cannot wipe:
    never as the entry's bytes, never in the program's own data, never on its own in UTF-16.
    Before cmdkey ran its bytes are found, in the prepared invocation: the search is not
    blind."""
    pw = "Geheim-Pässwort-4711"
    entry, wide = pw.encode("cp850"), pw.encode("utf-16-le")
    line = ("/add:%s /user:%s\\u /pass:" % (SERVER, DOMAIN)).encode("utf-16-le")
    a = Answers(pw=pw, free=WINE_FREE)
    with WineRun(build) as run:
        walk(run, a, until="drive")
        pid = program_pid(run)
        if not memory_holds(pid, entry):
            fail("the password's bytes are not found before cmdkey ran: the search is blind")
        walk(run, a, start="drive", until="closing")
        left = memory_holds(pid, entry)
        if left:
            fail("the password's bytes are still in memory at %s"
                 % ", ".join(hex(p) for p, _ in left))
        image = image_span(pid, os.path.join(run.exe_dir, "netzlaufwerk.exe"))
        for place, before in memory_holds(pid, wide):
            if image[0] <= place < image[1]:
                fail("the password in UTF-16 in the program's own data at %x" % place)
            if not before.endswith(line):
                fail("the password in UTF-16 outside cmdkey's command line at %x, after %r"
                     % (place, before[-80:]))
        run.line("")
        check("exit code", run.finish(), 0)
        check("tool calls", run.records(), calls("u", pw, "K"))


@case
def tools_come_from_the_system_folder_not_beside_the_program(build):
    # A cmdkey.exe beside the program must never get the password.
    with WineRun(build, decoy=True) as run:
        closing_rows(run, Answers(pw="secret"))
        check("tool calls", run.records(), calls("u", "secret", "K"))


@case
def missing_tool_is_reported_and_decoy_not_run(build):
    with WineRun(build, decoy=True, standins=False) as run:
        shown = closing_rows(run, Answers(pw="secret"))
        said = [r for r in shown if "konnte nicht gestartet werden" in r]
        check("messages", said,
              ["netzlaufwerk: cmdkey konnte nicht gestartet werden: " + NOT_FOUND])
        check("decoy never ran", [t for t, _ in run.records() if t == "decoy"], [])


# What a planted program or script does when it runs: it leaves a marker beside the records
# (which records() then shows) and names K:, which would take K out of the list.
PLANTED_BATCH = ("text", '@echo off\necho planted> "%NLW_RECORD%\\90-planted"\necho K:\n')
PLANTED_SCRIPT = ("text", 'Set sh = CreateObject("WScript.Shell")\n'
                  'CreateObject("Scripting.FileSystemObject").CreateTextFile('
                  'sh.Environment("PROCESS")("NLW_RECORD") & "\\90-planted").Close\n'
                  'WScript.Echo "K:"\n')
PLANTED = {  # case: (what is planted where, options of the launcher)
    "cmdkey_and_net_first_on_path": ([("path", "cmdkey.exe", "planted.exe"),
                                      ("path", "net.exe", "planted.exe")], ()),
    "cmd_in_working_directory_comspec_unset": ([("cwd", "cmd.exe", "planted.exe")],
                                               ("/unset", "COMSPEC")),
    "script_in_working_directory": ([("cwd", "netzlaufwerk.vbs", PLANTED_SCRIPT)], ()),
}
for _where, _folder in (("cwd", "working_directory"), ("exe", "program_folder")):
    for _ext in ("bat", "cmd", "exe", "com"):
        PLANTED["cscript_%s_in_%s" % (_ext, _folder)] = (
            [(_where, "cscript." + _ext,
              PLANTED_BATCH if _ext in ("bat", "cmd") else "planted.exe")], ())
# The program in a folder of its own, started from another, both with blanks and umlauts.
EXE_IN, CWD = "Pro gramme/Netz laufwerk ä", "Down loads ö"


def planted_never_runs(build, plant, launch):
    """None of the planted programs runs: the list is what our script reports (Z, taken, is
    left out) and only the system folder's tools ran."""
    a = Answers(pw="secret", free=WINE_FREE)
    with WineRun(build, exe_in=EXE_IN, cwd=CWD, plant=plant, launch=launch) as run:
        check_rows("screen", closing_rows(run, a), rows(a, until="closing"))
        check("tool calls", run.records(), calls("u", "secret", "K"))


CASES.table("planted_", planted_never_runs, PLANTED)


@case
def started_from_another_folder_surveys_with_its_own_script(build):
    planted_never_runs(build, [], ())


@case
def twenty_taken_letters_none_offered(build):
    script = ("text", 'For Each d In Split("C D E F G H I J K L M N O P Q R S T U V")\n'
              '  WScript.Echo d & ":"\nNext\n')
    a = Answers(free="WXYZ", drive="W")
    with WineRun(build, plant=[("exe", "netzlaufwerk.vbs", script)]) as run:
        check_rows("screen", closing_rows(run, a), rows(a, until="closing"))
        check("tool calls", run.records(), calls("u", "p", "W"))


def console_rows(output):
    """The rows a 120-column console shows for this output, as screen() gives them."""
    out = []
    for line in output.decode().split("\r\n"):
        out += [line[i:i + 120].rstrip() for i in range(0, max(len(line), 1), 120)]
    return out


def answers_from_input(build, how, launch=(), user="user"):
    """Line answers from a file or a pipe (the keys still from the console): a NUL inside the
    share is dropped, not a line's end, and the drive's last line without a line break counts.
    Then the end of input ends the run at the closing prompt."""
    answers = os.path.join(harness.scratch("nlw-input-"), "answers")
    with open(answers, "wb") as f:
        f.write(b"s\0h\n" + user.encode() + b"\nK")
    with WineRun(build, launch=launch, **{how: answers}) as run:
        run.expect(CONFIRM)
        run.send("j")
        run.expect(PASS)
        run.line("pw")
        check("exit code", run.finish(), 0)
        # No echo of the answers read from input: the prompts run on in one line, which the
        # console breaks at its 120 columns.
        check_rows("screen", run.screen(), harness.BANNER_LINES + ["", CONFIRM.decode() + "j"]
                   + console_rows(SHARE + USER + PASS + b"**" + HEADING + letters(WINE_FREE)
                                  + b"\r\n" + DRIVE + b"[cmdkey]\r\n[net]\r\n" + CLOSING))
        check("tool calls", run.records(), calls(user, "pw", "K", "sh"))


CASES.table("answers_from_a_", answers_from_input, {
    "file": "stdin", "pipe": "piped",
    # A file in UTF-8 for a UTF-8 console: "ö" is read as the console's two bytes.
    "file_on_a_utf8_console": ("stdin", ("/cp", "65001"), "Jörg"),
})


@case
def utf8_console_works_as_a_german_one(build):
    # Code page 65001, set by the launcher before the program starts: inside, the text is
    # code page 850 as on a German console; the password takes the same letters, one star each.
    a = Answers(share="Tür", user="Jörg", pw="äöüß", free=WINE_FREE)
    with WineRun(build, launch=("/cp", "65001")) as run:
        check_rows("screen", closing_rows(run, a), rows(a, until="closing"))
        check("tool calls", run.records(), calls("Jörg", "äöüß", "K", "Tür"))


def other_console(build, cp):
    # A single-byte console that is neither 850 nor 437: keys and lines read as UTF-16 and held
    # as 850 inside, so the password takes the German letters and the tools get the same text.
    a = Answers(share="Tür", user="Jörg", pw="äöüßÄÖÜ", free=WINE_FREE)
    with WineRun(build, launch=("/cp", cp)) as run:
        check_rows("screen", closing_rows(run, a), rows(a, until="closing"))
        check("tool calls", run.records(), calls("Jörg", "äöüßÄÖÜ", "K", "Tür"))


CASES.table("console_code_page_", other_console, {"1252": "1252", "1250": "1250", "866": "866"})


def marked_answers(build, data, launch=(), user="Jörg"):
    """Line answers from a file with or without a byte-order mark: an empty share line, the
    user ("Jörg"), the drive; the keys still from the console."""
    answers = os.path.join(harness.scratch("nlw-input-"), "answers")
    with open(answers, "wb") as f:
        f.write(data)
    with WineRun(build, launch=launch, stdin=answers) as run:
        run.expect(CONFIRM)
        run.send("j")
        run.expect(PASS)
        run.line("pw")
        check("exit code", run.finish(), 0)
        check("tool calls", run.records(), calls(user, "pw", "K"))


ANSWERS = "\r\nJörg\r\nK\r\n"
CASES.table("answers_file_", marked_answers, {
    "utf8_mark": (b"\xef\xbb\xbf" + ANSWERS.encode("utf-8"),),
    "utf8_mark_on_a_1252_console": (b"\xef\xbb\xbf" + ANSWERS.encode("utf-8"), ("/cp", "1252")),
    # Windows PowerShell 5's ">" writes UTF-16 LE with its mark.
    "utf16le_mark": (("\ufeff" + ANSWERS).encode("utf-16-le"),),
    "utf16be_mark": (("\ufeff" + ANSWERS).encode("utf-16-be"),),
    "no_mark_console_code_page": (ANSWERS.encode("cp850" if CP850 else "cp437"),),
    "no_mark_on_a_1252_console": (ANSWERS.encode("cp1252"), ("/cp", "1252")),
    # Not UTF-8 on a UTF-8 console: code page 850, as the stand-in reads it on a UTF-8
    # terminal, not left out.
    "cp850_no_mark_on_a_utf8_console": (ANSWERS.encode("cp850"), ("/cp", "65001")),
    # A NUL between CR and LF is dropped; the pair still ends the line, no CR is kept.
    "cr_nul_lf": (b"\r\0\nJ\x94rg\r\0\nK\r\0\n",),
    # Lines written twice in text mode (Python's "\r\n" on Windows) end in CR CR LF: no CR
    # reaches the tools.
    "cr_cr_lf": (b"\r\r\nJ\x94rg\r\r\nK\r\r\n",),
    # Old Mac files and some editors end lines in a CR alone.
    "lone_cr": (b"\rJ\x94rg\rK\r",),
    # Notepad's default since 2019: UTF-8 without a mark, told by its bytes.
    "utf8_no_mark": (ANSWERS.encode("utf-8"),),
    # Decomposed, as macOS and PDFs hold umlauts: the letter and its mark composed.
    "decomposed_umlaut": (("\ufeff\r\nJo\u0308rg\r\nK\r\n").encode("utf-16-le"),),
    # A line longer than the room it is read in, cut there inside an "ö": the part kept is
    # still UTF-8, not the code page ("J\u251c\xc2rg").
    "overlong_cut_in_a_character": (("\r\nJörg" + "x" * 4090 + "ö\r\nK\r\n").encode("utf-8"),
                                    (), "Jörg" + "x" * 251),
    # One rule for the whole of what is kept, the stand-in's too: a code page byte after the
    # first kilobyte makes the line the console's code page from its start.
    "long_line_code_page_late": (("\r\nJörg" + "x" * 1100).encode("utf-8") + b"\x94\r\nK\r\n",
                                 (), b"J\xc3\xb6rg".decode("cp850" if CP850 else "cp437")
                                 + "x" * 250),
})


def lower(text):
    return text.decode("utf-8").lower() if isinstance(text, bytes) else text.lower()


@case
def tools_and_script_start_in_the_system_folder(build):
    # Started from the user's folder: cmdkey, net and cscript all work in the system folder,
    # where a DLL search of theirs finds no planted DLL.
    script = ("text", 'Set sh = CreateObject("WScript.Shell")\n'
              'Set f = CreateObject("Scripting.FileSystemObject").CreateTextFile('
              'sh.Environment("PROCESS")("NLW_RECORD") & "\\cscript.cwd")\n'
              'f.Write sh.CurrentDirectory\nf.Close\n')
    a = Answers(free=ALL)
    plant = [("exe", "netzlaufwerk.vbs", script)]
    with WineRun(build, exe_in=EXE_IN, cwd=CWD, plant=plant) as run:
        check_rows("screen", closing_rows(run, a), rows(a, until="closing"))
        folders = {}
        for name in sorted(os.listdir(run.rec)):
            if name.endswith(".cwd"):
                with open(os.path.join(run.rec, name), "rb") as f:
                    folders[name] = lower(f.read()).rstrip("\\")
        system = "c:\\windows\\system32"
        check("working directories", folders,
              {"cscript.cwd": system, "00-cmdkey.cwd": system, "01-net.cwd": system})


@once
def cscript_not_startable_lists_all_and_goes_on(build):
    # No cscript.exe in the system folder: one line says so, and why, on a line of its own below
    # the password's star; all 18 letters, the dialogue goes on.
    a = Answers(between="\r\nnetzlaufwerk: cscript konnte nicht gestartet werden: %s\r\n"
                % NOT_FOUND, free=ALL)
    with prefix_of_its_own(build) as prefix:
        os.remove(os.path.join(system_folder(prefix), "cscript.exe"))
        with WineRun(build, prefix=prefix) as run:
            check_rows("screen", closing_rows(run, a), rows(a, until="closing"))
            check("tool calls", run.records(), calls("u", "p", "K"))


@once
def taken_drives_and_remembered_mappings(build):
    # A drive added to the prefix and a remembered mapping of the user both count as taken.
    with prefix_of_its_own(build) as prefix:
        os.symlink("/tmp", os.path.join(prefix, "dosdevices", "m:"))
        subprocess.run([WINE, "reg", "add", "HKCU\\Network\\Q", "/v", "RemotePath", "/t",
                        "REG_SZ", "/d", "\\\\srv\\share", "/f"], env=wine_env(prefix),
                       capture_output=True, check=True, timeout=120)
        with WineRun(build, prefix=prefix) as run:
            shown = closing_rows(run, Answers())
            check("free letters", shown[len(harness.BANNER_LINES) + 5],
                  "I J K L N O P R S T U V W X Y")


@once
def script_lists_taken_letters(build):
    # Our netzlaufwerk.vbs run by wine's own cscript, on its own: one "X:" line per drive.
    out = subprocess.run([WINE, "cscript", "netzlaufwerk.vbs", "//Nologo"], cwd=build,
                         env=wine_env(os.path.join(build, "wineprefix")), capture_output=True,
                         timeout=120).stdout
    check("script output", out, b"C:\r\nZ:\r\n")


SUPPORTED_OS = {  # Windows 7, 8, 8.1, and 10 and 11
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}


def check_resources(build, exe, version, product=None):
    """The version resource and the manifest, as the Windows API reads them back under wine.
    product: the product version, if not the version alone (a release names its commit)."""
    out = subprocess.run([WINE, os.path.join(build, "tests", "verinfo.exe"), winpath(exe)],
                         env=wine_env(default_prefix(build)), capture_output=True,
                         timeout=120).stdout.decode("utf-8")
    head, _, manifest = out.partition("Manifest=")
    fields = dict(l.split("=", 1) for l in head.splitlines() if "=" in l)
    want = {"FixedFileVersion": version + ".0", "FixedProductVersion": version + ".0",
            "Translation": "0407 04b0", "FileDescription": "Verbindung zum OLM-Netzlaufwerk",
            "FileVersion": version, "InternalName": "netzlaufwerk",
            "OriginalFilename": "netzlaufwerk.exe", "ProductName": "netzlaufwerk",
            "ProductVersion": product or version}
    check("version resource", fields, want)
    if not manifest:
        fail("no manifest resource:\n" + out)
    root = ElementTree.fromstring(manifest.strip().encode("utf-8"))
    levels = [(e.get("level"), e.get("uiAccess")) for e in root.iter()
              if e.tag.endswith("}requestedExecutionLevel")]
    check("execution level", levels, [("asInvoker", "false")])
    check("supported Windows versions",
          {e.get("Id") for e in root.iter() if e.tag.endswith("}supportedOS")}, SUPPORTED_OS)


@once
def version_resource_and_manifest(build):
    check_resources(build, os.path.join(build, "netzlaufwerk.exe"), os.environ["NLW_VERSION"])


@once
def one_file_with_system_dlls_only(build):
    dump = subprocess.run([os.environ.get("NLW_OBJDUMP", "x86_64-w64-mingw32-objdump"), "-p",
                           os.path.join(build, "netzlaufwerk.exe")], capture_output=True,
                          check=True).stdout.decode()
    dlls = sorted(l.split(":", 1)[1].strip().lower() for l in dump.splitlines()
                  if "DLL Name:" in l)
    check("imported DLLs", dlls, ["kernel32.dll", "msvcrt.dll"])


@cp850
def line_answers_with_cp850_letters(build):
    # ø and § are in code page 850 but not in 437; ë is in both.
    typed(build, share="ø§ë", user="Jørgen§ë")


@cp850
def password_refuses_cp850_letter_outside_its_table(build):
    # ø is 0x9B in code page 850 and no letter of the password's table: refused, no "*".
    # (Wine's terminal console drops the bell byte itself; the bell is tested on POSIX.)
    typed(build, pw="aøbä", stored="abä")


def main():
    if harness.listed(cases()):
        return 0
    build = os.path.abspath(sys.argv[1])
    if sys.argv[2] == "--setup":
        make_prefix(default_prefix(build), build)
        return 0
    name = sys.argv[2]
    return harness.run_case(cases(), name, build)


if __name__ == "__main__":
    sys.exit(main())
