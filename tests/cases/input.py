"""Input as fast typists, pastes and scripts give it: bursts typed ahead, our own line editor,
the terminal's modes around programs, the standard descriptors, input without a terminal.
The screen is compared byte for byte, the stand-ins' argv as recorded."""
import os
import signal
import subprocess
import termios
import threading
import time

from harness import (ALL, BANNER, BELL, CLOSING, CONFIRM, DRIVE, ERASE, HEADING, LEFT, PASS,
                     RIGHT, SHARE, STANDINS, USER, Answers, Cases, PtyRun, calls, check,
                     check_rows, fail, letters, scratch, screen, walk)

CASES = Cases()


# --- bursts: a line's read echoes that line only, the rest waits unseen ----------------------

def send_all(fd, data):
    """Writes all of data to fd, as far as a reader takes it: for a thread beside the reads."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def burst(b, at, typed, a, secret):
    run = PtyRun(b)
    if at == "pause":
        run.expect(BANNER)
    else:
        walk(run, a, until=at)
    run.send(typed)
    run.expect(CLOSING)
    run.line(b"")
    code = run.finish()
    if secret in run.out:
        fail("the password stands on the screen: %r" % run.out[-400:])
    check_rows("screen", run.out, screen(a))
    check("exit code", code, 0)
    check("tool calls", run.records(), calls(a.user, secret[:39], a.drive, a.share or b"team-olm"))
    run.terminal_restored()


def burst_row(at, typed, share=b"vup", pw=b"geheim99", stars=None):
    return at, typed, Answers(share=share, user=b"muster", pw=pw, stars=stars), pw


LONG = b"Sommer2026!" * 5  # 55 characters: 39 stored, 16 rung
CASES.table("burst_", burst, {
    "at_pause": burst_row("pause", b"jvup\rmuster\rgeheim99\rK\r"),
    "at_share": burst_row("share", b"vup\rmuster\rgeheim99\rK\r"),
    "at_user": burst_row("user", b"muster\rgeheim99\rK\r", share=b""),
    "at_share_lf_enter": burst_row("share", b"vup\nmuster\ngeheim99\rK\n"),
    "at_user_lf_enter": burst_row("user", b"muster\ngeheim99\rK\n", share=b""),
    "password_longer_than_39": burst_row("user", b"muster\r" + LONG + b"\rK\r", share=b"",
                                         pw=LONG, stars=b"*" * 39 + BELL * 16),
})


# --- the line editor: the terminal's editing keys, honoured by our own editor -----------------

def line_edit(b, typed, share, shown, stty=(), env=None, enter=b"\r", ahead=False, later=b""):
    """typed at the share prompt (ahead: during the pause, after the confirmation key), its own
    line end included, or in later, typed after a while; shown: the screen from there to the
    user prompt."""
    run = PtyRun(b, stty=stty, env=env)
    if ahead:
        wait_quiet(run)
        run.send(b"j" + typed)
    else:
        walk(run, until="share")
        run.send(typed)
    if later:
        time.sleep(0.3)
        run.send(later)
    for prompt, answer in [(USER, b"u" + enter), (PASS, b"p\r"), (DRIVE, b"K" + enter),
                           (CLOSING, enter)]:
        run.expect(prompt)
        run.send(answer)
    check("exit code", run.finish(), 0)
    check("share line on the screen", run.out.split(SHARE, 1)[1].split(USER, 1)[0], shown)
    check("tool calls", run.records(), calls(share=share))
    run.terminal_restored()


LATIN1 = {"LANG": "de_DE.ISO-8859-1", "LC_ALL": "de_DE.ISO-8859-1"}
CASES.table("line_edit_", line_edit, {
    "erase_utf8_character": ("mü\x7fx\r".encode(), b"mx", "mü".encode() + ERASE + b"x\r\n"),
    # A Latin-1 byte is a character of its own, never the tail of a UTF-8 one.
    "erase_latin1_byte": (b"x\xb5\xb5\x7f\r", b"x\xb5", b"x\xb5\xb5" + ERASE + b"\r\n", (),
                          LATIN1),
    "erase_latin1_byte_typed_ahead": (b"x\xb5\xb5\x7f\r", b"x\xb5", b"x\xb5\xb5" + ERASE + b"\r\n",
                                      (), LATIN1, b"\r", True),
    "kill_and_word_erase_typed_ahead": (b"abc\x15vup olm\x17x\r", b"vup x",
                                        b"abc" + ERASE * 3 + b"vup olm" + ERASE * 3 + b"x\r\n",
                                        (), None, b"\r", True),
    "erase_ctrl_h_and_del": (b"ab\x7fc\x08d\r", b"ad", b"ab" + ERASE + b"c" + ERASE + b"d\r\n",
                             ("erase", "^H")),
    "erase_control_character": (b"a\x01\x7fb\r", b"ab", b"a^A" + ERASE * 2 + b"b\r\n"),
    "kill": (b"abc\x15vup\r", b"vup", b"abc" + ERASE * 3 + b"vup\r\n"),
    "word_erase": (b"vup olm\x17x\r", b"vup x", b"vup olm" + ERASE * 3 + b"x\r\n"),
    "arrows_ignored": (b"ab" + LEFT + LEFT + b"c" + RIGHT + b"\r", b"abc", b"abc\r\n"),
    "function_keys_ignored": (b"a\x1bOP\x1b[15~\x1b[1;5Ab\r", b"ab", b"ab\r\n"),
    # As the Windows console's line read: Escape clears the line, and no ESC reaches a tool.
    "lone_escape_clears_the_line": (b"a\x1bb\r", b"b", b"a" + ERASE + b"b\r\n"),
    "lone_escape_after_a_pause": (b"vup\x1b", b"olm", b"vup" + ERASE * 3 + b"olm\r\n", (), None,
                                  b"\r", False, b"olm\r"),
    # A disabled erase key stays disabled: NUL is stored (and refused, one bell), DEL erases.
    "disabled_erase": (b"a\x00b\x7fc\r", b"ac", b"a^@b" + ERASE + b"c\r\n" + BELL,
                       ("erase", "undef")),
    "ctrl_d_mid_line": (b"ab\x04c\r", b"abc", b"abc\r\n"),
    "igncr": (b"a\rb\n", b"ab", b"ab\r\n", ("igncr",), None, b"\n"),
    "no_icrnl": (b"a\rb\n", b"a\rb", b"a^Mb\r\n", ("-icrnl",), None, b"\n"),
    "inlcr": (b"a\nb\r", b"a\rb", b"a^Mb\r\n", ("inlcr",)),
    # A line that ends in a lone UTF-8 lead byte: the character it began is none, one bell.
    "lone_utf8_lead_at_the_end": (b"vup\xc3\r", b"vup", b"vup\xc3\r\n" + BELL),
    # Without the kernel's extensions (stty -iexten) there is no word erase: Ctrl+W is stored.
    "no_iexten_no_word_erase": (b"vup olm\x17x\r", b"vup olm\x17x", b"vup olm^Wx\r\n",
                                ("-iexten",)),
    # A word's last letter at the edges of what counts as one: Z, and a byte 0x80 (the tail of À).
    "word_erase_over_capital_z": (b"vup olm Z\x17x\r", b"vup olm x",
                                  b"vup olm Z" + ERASE + b"x\r\n"),
    "word_erase_over_a_grave": ("vup olm À\x17x\r".encode(), b"vup olm x",
                                "vup olm À".encode() + ERASE + b"x\r\n"),
})


@CASES.case
def echo_written_whole_while_signals_come(b):
    # The terminal is not read while a long echo is written: a write cut short by a signal
    # (SIGCONT, whose handler sets our mode again) must go on with the rest.
    run = PtyRun(b)
    walk(run, until="share")
    full = b"\x01" * 4095  # a full line, each shown as ^A and erased by two rubs
    typed = (full + b"\x15") * 6 + b"vup\r"

    sender = threading.Thread(target=send_all, args=(run.master, typed))
    sender.start()
    for _ in range(40):  # the pty's buffer fills and the echo waits for a reader
        time.sleep(0.02)
        os.kill(run.pid, signal.SIGCONT)
    while sender.is_alive():
        os.kill(run.pid, signal.SIGCONT)
        run.pump(0.01)
    sender.join()
    run.expect(USER)
    check("share line on the screen", run.out.split(SHARE, 1)[1].split(USER, 1)[0],
          (b"^A" * 4095 + ERASE * 8190) * 6 + b"vup\r\n")
    a = Answers(share=b"vup")
    check("exit code", walk(run, a, start="user"), 0)
    check("tool calls", run.records(), calls(share=b"vup"))


def same_stty(run):
    check("stty -g after the run", run.stty(), run.found_stty)


def wrapped(tool, before):
    """A folder for the front of PATH with a stand-in for tool that runs the shell line before
    and then the recording stand-in."""
    folder = scratch("nlw-wrap-")
    path = os.path.join(folder, tool)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n%s\nexec '%s/%s' \"$@\"\n" % (before, STANDINS, tool))
    os.chmod(path, 0o755)
    return folder + ":" + STANDINS


# --- the terminal's settings are set again after the survey's script, and restored ----------

def survey_changes_terminal(b, settings):
    run = PtyRun(b, path_first=wrapped("cscript", "stty %s < /dev/tty" % settings))
    a = Answers(pw=b"pw")
    check("exit code", walk(run, a), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(pw=b"pw"))
    check("cmdkey's terminal", run.tool_tty(1), run.found_stty)
    same_stty(run)


CASES.table("survey_sets_", survey_changes_terminal, {
    "raw_no_echo": "raw -echo",
    "no_icanon_min_0_time_10": "-icanon min 0 time 10",
})


def without_controlling_terminal(b, sig):
    """As under setsid -w: the pty is standard input and output but no controlling terminal."""
    run = PtyRun(b, ctty=False)
    a = Answers(pw=b"pw")
    if sig is None:
        check("exit code", walk(run, a), 0)
        check_rows("screen", run.out, screen(a))
        check("tool calls", run.records(), calls(pw=b"pw"))
    else:
        walk(run, a, until="password")
        run.send(b"p")
        run.expect(b"*")
        check("mode at the password: no echo, no canonical mode",
              run.lflag() & (termios.ECHO | termios.ICANON), 0)
        run.proc.send_signal(sig)
        check("ended by", run.finish(5), -sig)
        check("tool calls", run.records(), [])
    same_stty(run)


CASES.table("no_controlling_terminal_", without_controlling_terminal, {
    "whole_dialogue": None, "sigterm_at_password": signal.SIGTERM,
    "sigint_at_password": signal.SIGINT,
})


@CASES.case
def typed_while_a_tool_runs_echoed_once(b):
    # The tool has the terminal as found, whose echo shows the Enter at once; the closing read
    # takes it later without showing it again.
    run = PtyRun(b, env={"NLW_TOOL_SLEEP": "1"})
    a = Answers(tools=b"[cmdkey]\r\n\r\n[net]\r\n")
    walk(run, a, until="drive")
    run.send(b"K\r")
    run.expect(b"[cmdkey]\r\n")
    run.send(b"\r")
    check("exit code", run.finish(), 0)
    check_rows("screen", run.out, screen(a, until="closing"))
    same_stty(run)


@CASES.case
def typed_while_a_tool_runs_after_keys_typed_ahead(b):
    # "xy" was typed with the drive's line and waits unseen; the Enter typed while the tool
    # runs is shown by the terminal's echo. The closing read shows the two waiting keys, and
    # not that Enter again.
    run = PtyRun(b, env={"NLW_TOOL_SLEEP": "1"})
    walk(run, until="drive")
    run.send(b"K\rxy")
    run.expect(b"[cmdkey]\r\n")
    run.send(b"\r")
    check("exit code", run.finish(), 0)
    a = Answers(tools=b"[cmdkey]\r\n\r\n[net]\r\n", closing=b"xy")
    check_rows("screen", run.out, screen(a, until="closing") + b"xy")
    check("tool calls", run.records(), calls())
    same_stty(run)


@CASES.case
def typed_ahead_of_a_tool_that_reads_the_terminal(b):
    """Keys typed ahead of the tools wait for our next read: a tool that reads the terminal
    itself gets none of them."""
    reads = "timeout --foreground 1 head -n 1 < /dev/tty > \"$NLW_RECORD/../got\""
    run = PtyRun(b, path_first=wrapped("cmdkey", reads))
    walk(run, until="drive")
    run.send(b"K\rxy\r")
    check("exit code", run.finish(), 0)
    with open(os.path.join(run.dir, "got"), "rb") as f:
        check("what the tool read from the terminal", f.read(), b"")
    a = Answers(closing=b"xy")
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls())
    same_stty(run)


@CASES.case
def typed_while_a_tool_runs_not_read_by_the_next(b):
    """Keys typed while cmdkey runs (its terminal echoes them) wait for our closing read: net,
    which reads the terminal itself, gets none of them."""
    reads = "timeout --foreground 1 head -n 1 < /dev/tty > \"$NLW_RECORD/../got\""
    run = PtyRun(b, env={"NLW_TOOL_SLEEP": "1"}, path_first=wrapped("net", reads))
    walk(run, until="drive")
    run.send(b"K\r")
    run.expect(b"[cmdkey]\r\n")
    run.send(b"xy\r")
    check("exit code", run.finish(), 0)
    with open(os.path.join(run.dir, "got"), "rb") as f:
        check("what net read from the terminal", f.read(), b"")
    a = Answers(tools=b"[cmdkey]\r\nxy\r\n[net]\r\n")
    check_rows("screen", run.out, screen(a, until="closing"))
    check("tool calls", run.records(), calls())
    same_stty(run)


@CASES.case
def typed_ahead_more_than_the_buffer(b):
    """More keys typed ahead of the tools than the 4096 bytes the program holds: they are taken
    in as far as they fit, the rest waits in the terminal, and the closing read gets them all."""
    run = PtyRun(b)
    walk(run, until="drive")
    typed = b"K\r" + b"y" * 5000 + b"\r"

    sender = threading.Thread(target=send_all, args=(run.master, typed))
    sender.start()
    while sender.is_alive():
        run.pump(0.01)
    sender.join()
    check("exit code", run.finish(), 0)
    check_rows("screen", run.out, screen(Answers(closing=b"y" * 4095)))
    check("tool calls", run.records(), calls())
    same_stty(run)


# --- standard descriptors closed at the start --------------------------------------------

def wait_quiet(run):
    """Until the program has its own mode: keys sent then are not echoed by the kernel."""
    end = time.monotonic() + 10
    while run.lflag() & termios.ECHO:
        if time.monotonic() > end:
            fail("the program never left the terminal's echo")
        time.sleep(0.01)


FDS = "f() { readlink /proc/$$/fd/$1 || echo closed; }; a=$(f 0); b=$(f 1); c=$(f 2)\n" \
      "echo \"$a $b $c\" > \"$NLW_RECORD/../fds\""


def fd_closed(b, fd):
    run = PtyRun(b, closed=(fd,), path_first=wrapped("cmdkey", FDS))
    pts = os.ttyname(run.slave)
    if fd == 0:  # the key still comes from the terminal; the first line read ends the input
        run.expect(CONFIRM)
        run.send(b"j")
        check("exit code", run.finish(), 0)
        check_rows("screen", run.out, screen(until="share"))
        check("tool calls", run.records(), [])
    else:
        wait_quiet(run)
        run.send(b"jvup\ru\rpw\rK\r")
        if fd == 1:  # only what goes to the console itself shows: the lines' echo, the stars
            run.expect(b"K\r\n")
            run.send(b"\r")
            check("exit code", run.finish(), 0)
            check_rows("screen", run.out, b"vup\r\nu\r\n**K\r\n\r\n")
        else:
            run.expect(CLOSING)
            run.send(b"\r")
            check("exit code", run.finish(), 0)
            check_rows("screen", run.out, screen(Answers(share=b"vup", pw=b"pw")))
        check("tool calls", run.records(), calls(pw=b"pw", share=b"vup"))
        with open(os.path.join(run.dir, "fds")) as f:
            seen = f.read().split()
        check("cmdkey's fds 0-2", seen, ["/dev/null" if i == fd else pts for i in range(3)])
    same_stty(run)


CASES.table("fd_closed_at_start_", fd_closed, {"0": 0, "1": 1, "2": 2})


@CASES.case
def fds_0_and_1_closed_at_start(b):
    """Both get /dev/null before the terminal is opened, so it lands on neither: the banner
    goes nowhere, the key still comes from the terminal, the first line read ends the input."""
    run = PtyRun(b, closed=(0, 1))
    wait_quiet(run)
    check("fds 0 and 1", [os.readlink("/proc/%d/fd/%d" % (run.pid, fd)) for fd in (0, 1)],
          ["/dev/null", "/dev/null"])
    run.send(b"j")
    check("exit code", run.finish(), 0)
    check_rows("screen", run.out, b"")
    check("tool calls", run.records(), [])
    same_stty(run)


# --- no terminal at all: keys and lines from a pipe ---------------------------------------

def from_pipe(b, typed):
    run = PtyRun(b, stdin=subprocess.PIPE, ctty=False)
    run.proc.stdin.write(typed)
    run.proc.stdin.close()
    check("exit code", run.finish(), 0)
    check_rows("screen", run.out, BANNER + CONFIRM + b"j\r\n" + SHARE + USER + PASS + b"******" +
               HEADING + letters(ALL) + b"\r\n" + DRIVE + b"[cmdkey]\r\n[net]\r\n" + CLOSING)
    check("tool calls", run.records(), calls(b"muster", b"geheim", b"K", b"vup"))


CASES.table("pipe_", from_pipe, {
    "lf": b"jvup\nmuster\ngeheim\nK\n\n",
    "cr_lf": b"jvup\r\nmuster\r\ngeheim\r\nK\r\n\r\n",
    "cr": b"jvup\rmuster\rgeheim\rK\r\r",
    # Keys and lines alike: the password ends at its first CR, and the CR LF after it is the
    # same line end, not the drive's line.
    "cr_cr_lf": b"jvup\r\r\nmuster\r\r\ngeheim\r\r\nK\r\r\n\r\r\n",
    "no_final_line_break": b"jvup\nmuster\ngeheim\nK",
})



# --- answers from a file: one rule for line ends and the other bytes, as on Windows -----------

def answers_file(b, data, user, env=None):
    """Line answers from a file (the keys still from the terminal): the share line empty, then
    the user ID and the drive. user: what reaches cmdkey, or None where the input ends before
    the drive's line, and the program with it: the survey ran, no tool."""
    path = os.path.join(scratch("nlw-answers-"), "answers")
    with open(path, "wb") as f:
        f.write(data)
    with open(path, "rb") as f:
        run = PtyRun(b, stdin=f, env=env)
    run.expect(CONFIRM)
    run.send(b"j")
    run.expect(PASS)
    run.send(b"pw\r")
    check("exit code", run.finish(), 0)
    # Lines from a file are not echoed: the prompts run on.
    shown = BANNER + CONFIRM + b"j\r\n" + SHARE + USER + PASS + b"**" + HEADING + letters(ALL) + \
        b"\r\n" + DRIVE
    check_rows("screen", run.out, shown + (b"[cmdkey]\r\n[net]\r\n" + CLOSING if user else b""))
    check("tool calls", run.records(), calls(user or b"", b"pw", b"K")[:3 if user else 1])
    run.terminal_restored()


JOERG = "Jörg".encode()
CASES.table("answers_file_", answers_file, {
    # Python's "\r\n" on Windows in a file opened in text mode: CR CR LF is one line end.
    "cr_cr_lf": (b"\r\r\nJ\xc3\xb6rg\r\r\nK\r\r\n", JOERG),
    "utf8_mark": (b"\xef\xbb\xbf\r\nJ\xc3\xb6rg\r\nK\r\n", JOERG),
    # Windows PowerShell 5's ">" writes UTF-16 LE with its mark.
    "utf16le_mark": ("\ufeff\r\nJörg\r\nK\r\n".encode("utf-16-le"), JOERG),
    "utf16be_mark": ("\ufeff\r\nJörg\r\nK\r\n".encode("utf-16-be"), JOERG),
    # Not UTF-8: the console's code page, 850 on the stand-in.
    "cp850_no_mark": (b"\r\nJ\x94rg\r\nK\r\n", JOERG),
    # UTF-8 without a mark (Notepad's default) under a Latin-1 terminal: still UTF-8.
    "utf8_no_mark_latin1_terminal": (b"\r\nJ\xc3\xb6rg\r\nK\r\n", "Jörg".encode("latin-1"),
                                     LATIN1),
    # Ctrl+Z ends the input, as in Windows' text mode: the user line so far counts, then the
    # drive's read ends the program.
    "ctrl_z_ends_the_input": (b"\r\nJ\xc3\xb6rg\x1aX\r\nK\r\n", None),
    "nul_dropped": (b"\r\nJ\xc3\xb6\0rg\r\nK\r\n", JOERG),
    # Decomposed, as macOS and PDFs hold umlauts: composed before code page 850.
    "decomposed_umlaut": (b"\r\nJo\xcc\x88rg\r\nK\r\n", JOERG),
    # A line longer than the room both seams keep of it (4096 bytes), cut there inside an "ö":
    # the part kept is still UTF-8, not the code page ("J\u251c\xc2rg"), as on Windows.
    "overlong_cut_in_a_character": (b"\r\n" + JOERG + b"x" * 4090 + JOERG[1:3] + b"\r\nK\r\n",
                                    JOERG + b"x" * 251),
    # One rule for the whole of what is kept: a code page 850 byte after the first kilobyte
    # makes the line code page 850 from its start, as on Windows.
    "long_line_code_page_late": (b"\r\n" + JOERG + b"x" * 1100 + b"\x94\r\nK\r\n",
                                 "J\u251c\u00c2rg".encode() + b"x" * 250),
})


def tput(term, cap):
    """The bytes of a key capability of a real terminal, from the terminfo entry ncurses ships."""
    return subprocess.run(["tput", "-T", term, cap], capture_output=True, check=True).stdout


def line_terminal_keys(b, typed, share, shown):
    """typed: text and (terminal, capability) keys, at the share prompt, then Enter. The line
    editor takes each key whole: ignored, or the keypad's character; never the bytes typed."""
    keys = b"".join(t if isinstance(t, bytes) else tput(*t) for t in typed)
    line_edit(b, keys + b"\r", share, shown)


CASES.table("line_terminal_keys_", line_terminal_keys, {
    "rxvt_endings_ignored": ([b"v", ("rxvt-unicode", "kDC"), b"u", ("rxvt-unicode", "kHOM5"),
                              ("rxvt-unicode", "kEND6"), b"p"], b"vup", b"vup\r\n"),
    "ss3_with_a_parameter_ignored": ([b"vu", ("konsole", "kf13"), b"p"], b"vup", b"vup\r\n"),
    "c1_controls_ignored": ([b"vu", ("xterm-8bit", "kcuu1"), ("xterm-8bit", "kdch1"),
                             "\u009bA".encode(), b"p"], b"vup", b"vup\r\n"),
    "mouse_report_ignored": ([b"vu", ("rxvt", "kmous"), b" !!", b"p"], b"vup", b"vup\r\n"),
    "keypad_characters": ([b"v", ("xterm", "kpZRO"), ("xterm", "kpSUB"), ("xterm", "kb2")],
                          b"v0-5", b"v0-5\r\n"),
})


@CASES.case
def line_keypad_enter_ends_the_line(b):
    line_edit(b, b"vup" + tput("xterm", "kent"), b"vup", b"vup\r\n")
