"""The password entry: what is stored, what is shown, what rings."""
import subprocess

from harness import (BELL, BS, DOWN, ERASE, LEFT, RIGHT, UP, Answers, Cases, PtyRun, calls,
                     check, check_rows, dialogue, screen, walk)

CASES = Cases()


def password_case(b, keys, stored, shown):
    """keys are sent at the password prompt one by one, then Enter."""
    a = Answers(pw=keys + [b""], stars=shown)
    run = PtyRun(b)
    check("exit code", walk(run, a), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(b"u", stored, b"K"))
    run.terminal_restored()


CASES.table("password_", password_case, {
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
    "f2_f3_ss3": ([b"\x1bOQ", b"\x1bOR"], b"<=", (BELL + b"*") * 2),
    "umlauts_stored": ([k.encode() for k in "äöüÄÖÜß"], "äöüÄÖÜß".encode(), b"*" * 7),
    "other_non_ascii_rings": ([k.encode() for k in ["é", "€", "°", "\u4e2d", "ä"]],
                              "ä".encode(), BELL * 4 + b"*"),
    "quotes_and_backslashes": ([b'"', b"a", b"\\", b"'", b" ", b"$", b"\\"],
                               b'"a\\\' $\\', b"*" * 7),
    "limit_39": ([b"x"] * 39 + [b"y", b"z"], b"x" * 39, b"*" * 39 + BELL * 2),
    "backspace_at_limit_frees_one": ([b"x"] * 39 + [BS, b"y", b"z"], b"x" * 38 + b"y",
                                     b"*" * 39 + ERASE + b"*" + BELL),
    "arrow_at_limit_rings_twice": ([b"x"] * 39 + [UP], b"x" * 39, b"*" * 39 + BELL * 2),
})


@CASES.case
def password_pasted_in_one_burst(b):
    pw = "Sommer 2026: \"ä\\ö\" $(x) `y`".encode()
    run = dialogue(b, Answers(pw=pw))
    check("tool calls", run.records(), calls(b"u", pw, b"K"))


@CASES.case
def decomposed_umlauts_pasted(b):
    # Pasted from macOS or a PDF: a letter and its combining mark are the one letter, at the
    # line prompt and in the password, one star each.
    run = dialogue(b, Answers(user="Jo\u0308rg", pw="Ju\u0308rgen-Ma\u0308", stars=b"*" * 9))
    check("tool calls", run.records(), calls("Jörg".encode(), "Jürgen-Mä".encode(), b"K"))


def erase_setting(b, stty):
    """Under any erase setting of the terminal, DEL and Backspace erase in the password, as at
    the line prompts, and so does the terminal's own erase key."""
    keys = [b"a", b"b", BS, b"c", b"\x08", b"d"]
    a = Answers(pw=keys + [b""], stars=b"**" + ERASE + b"*" + ERASE + b"*")
    run = PtyRun(b, stty=stty)
    check("exit code", walk(run, a), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(b"u", b"ad", b"K"))
    run.terminal_restored()


CASES.table("password_erases_under_", erase_setting, {
    "erase_ctrl_h": (("erase", "^H"),), "erase_undef": (("erase", "undef"),),
    "erase_del": (("erase", "^?"),)})


@CASES.case
def password_erase_key_of_the_terminal(b):
    # stty erase '#': the terminal's own erase key erases here too, as at the line prompts.
    a = Answers(pw=[b"a", b"#", b"b", b""], stars=b"*" + ERASE + b"*")
    run = PtyRun(b, stty=("erase", "#"))
    check("exit code", walk(run, a), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(b"u", b"b", b"K"))


def broken_sequence(b, burst, stored, shown):
    """A key sequence broken off in the burst is the bytes typed: the Escape rings, the rest
    are stored, and the Enter that broke it ends the password."""
    run = dialogue(b, Answers(pw=burst, stars=shown))
    check("tool calls", run.records(), calls(b"u", stored, b"K"))


CASES.table("password_broken_off_", broken_sequence, {
    "linux_f_key_by_enter": (b"a\x1b[[\r", b"a[[", b"*" + BELL + b"**"),
    "linux_f_key_of_no_key": (b"a\x1b[[xb\r", b"a[[xb", b"*" + BELL + b"****"),
    "csi_by_enter": (b"a\x1b[1\r", b"a[1", b"*" + BELL + b"**"),
    "ss3_by_a_digit": (b"a\x1bO1\r", b"aO1", b"*" + BELL + b"**"),
})


def tput(term, cap):
    """The bytes of a key capability of a real terminal, from the terminfo entry ncurses ships."""
    return subprocess.run(["tput", "-T", term, cap], capture_output=True, check=True).stdout


def terminal_key(b, term, cap, after, stored, shown):
    """One key of a real terminal between two letters: one key, as _getch gives it (two codes,
    the first rings), a character of the keypad, or nothing; never the bytes typed."""
    key = tput(term, cap) + after
    a = Answers(pw=[b"a", key, b"b", b""], stars=b"*" + shown + b"*")
    run = PtyRun(b)
    check("exit code", walk(run, a), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(b"u", b"a" + stored + b"b", b"K"))


MOUSE = b" !!"  # the old kind's report: button 1 pressed at column 1, row 1
CASES.table("password_terminal_key_", terminal_key, {
    # rxvt's endings: $ Shift, ^ Ctrl, @ Shift+Ctrl.
    "rxvt_shift_delete": ("rxvt-unicode", "kDC", b"", b"S", BELL + b"*"),
    "rxvt_ctrl_home": ("rxvt-unicode", "kHOM5", b"", b"w", BELL + b"*"),
    "rxvt_shift_ctrl_end": ("rxvt-unicode", "kEND6", b"", b"u", BELL + b"*"),
    "rxvt_ctrl_page_down": ("rxvt-unicode", "kNXT5", b"", b"v", BELL + b"*"),
    # SS3 with a parameter: Shift+F1 and Shift+F4 on konsole.
    "ss3_shift_f1": ("konsole", "kf13", b"", b"T", BELL + b"*"),
    "ss3_shift_f4": ("konsole", "kf16", b"", b"W", BELL + b"*"),
    # 8-bit controls, as the bytes xterm-8bit sends, in a UTF-8 terminal: SS3, CSI.
    "c1_ss3_up": ("xterm-8bit", "kcuu1", b"", b"H", BELL + b"*"),
    "c1_csi_delete": ("xterm-8bit", "kdch1", b"", b"S", BELL + b"*"),
    # Mouse reports: no key, as the Windows console's _getch passes mouse events over.
    "mouse_report": ("rxvt", "kmous", MOUSE, b"", b""),
    "mouse_report_sgr": ("xterm", "kmous", b"0;1;1M", b"", b""),
    # The numeric keypad in application mode: its characters.
    "keypad_7": ("xterm", "ka1", b"", b"7", b"*"),
    "keypad_plus": ("xterm", "kpADD", b"", b"+", b"*"),
    "keypad_1_putty": ("putty", "kp1", b"", b"1", b"*"),
})


@CASES.case
def password_keypad_enter_ends_it(b):
    a = Answers(pw=b"a", stars=b"*")
    run = PtyRun(b)
    walk(run, a, until="password")
    run.send(b"a")
    run.expect(b"*")
    run.send(tput("xterm", "kent"))
    check("exit code", walk(run, a, start="drive"), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(b"u", b"a", b"K"))


@CASES.case
def password_c1_control_as_utf8(b):
    """A UTF-8 terminal that sends 8-bit controls sends them as characters: U+009B, U+008F."""
    keys = ["\u009bD", "\u008fB"]
    a = Answers(pw=[b"a"] + [k.encode() for k in keys] + [b"b", b""],
                stars=b"*" + (BELL + b"*") * 2 + b"*")
    run = PtyRun(b)
    check("exit code", walk(run, a), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(b"u", b"aKPb", b"K"))
