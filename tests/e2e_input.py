#!/usr/bin/env python3
"""Input as fast typists, pastes and scripts give it: bursts typed ahead, our own line editor,
the terminal's modes around programs, the standard descriptors, input without a terminal.
The program runs on its own pty through the harness of e2e.py; the screen is compared byte
for byte, the stand-ins' argv as recorded.

    e2e_input.py BINARY CASE     run one case
    e2e_input.py --list          the case names
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from harness import (BANNER, BELL, CLOSING, DRIVE, ERASE, LEFT, PASS, RIGHT, SHARE, USER,  # noqa: E402
                     Answers, Cases, PtyRun, calls, check, check_rows, fail, run_case, screen,
                     walk)

CASES = Cases()


# --- bursts: a line's read echoes that line only, the rest waits unseen ----------------------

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

def line_edit(b, typed, share, shown, stty=(), env=None, enter=b"\r"):
    """typed at the share prompt, its own line end included; shown: the screen from there to
    the user prompt."""
    run = PtyRun(b, stty=stty, env=env)
    walk(run, until="share")
    run.send(typed)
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
    "erase_ctrl_h_and_del": (b"ab\x7fc\x08d\r", b"ad", b"ab" + ERASE + b"c" + ERASE + b"d\r\n",
                             ("erase", "^H")),
    "erase_control_character": (b"a\x01\x7fb\r", b"ab", b"a^A" + ERASE * 2 + b"b\r\n"),
    "kill": (b"abc\x15vup\r", b"vup", b"abc" + ERASE * 3 + b"vup\r\n"),
    "word_erase": (b"vup olm\x17x\r", b"vup x", b"vup olm" + ERASE * 3 + b"x\r\n"),
    "arrows_ignored": (b"ab" + LEFT + LEFT + b"c" + RIGHT + b"\r", b"abc", b"abc\r\n"),
    "function_keys_ignored": (b"a\x1bOP\x1b[15~\x1b[1;5Ab\r", b"ab", b"ab\r\n"),
    "lone_escape_stored": (b"a\x1bb\r", b"a\x1bb", b"a^[b\r\n"),
    # A disabled erase key stays disabled: NUL is stored (and refused, one bell), DEL erases.
    "disabled_erase": (b"a\x00b\x7fc\r", b"ac", b"a^@b" + ERASE + b"c\r\n" + BELL,
                       ("erase", "undef")),
    "ctrl_d_mid_line": (b"ab\x04c\r", b"abc", b"abc\r\n"),
    "igncr": (b"a\rb\n", b"ab", b"ab\r\n", ("igncr",), None, b"\n"),
    "no_icrnl": (b"a\rb\n", b"a\rb", b"a^Mb\r\n", ("-icrnl",), None, b"\n"),
    "inlcr": (b"a\nb\r", b"a\rb", b"a^Mb\r\n", ("inlcr",)),
})


def main():
    if sys.argv[1:] == ["--list"]:
        print(";".join(CASES))
        return 0
    return run_case(CASES, sys.argv[2], os.path.abspath(sys.argv[1]))


if __name__ == "__main__":
    sys.exit(main())
