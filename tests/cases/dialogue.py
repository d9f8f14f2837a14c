"""The dialogue and its texts: both endings, the answers as typed, the tools' arguments."""
import time

from harness import (BANNER, BELL, CONFIRM, HEADING, PASS, UP, USER, Answers, Cases, PtyRun,
                     calls, check, check_rows, dialogue, fail, screen, walk)

CASES = Cases()


@CASES.case
def default_share_full_dialogue(b):
    run = dialogue(b, Answers(user=b"mmuster", pw=b"geheim"), args=("--help", "/x"))
    check("tool calls", run.records(), calls(b"mmuster", b"geheim", b"K"))
    # The tools run with the terminal as it was found, so they may prompt themselves.
    check("cmdkey's terminal", run.tool_tty(1), run.found_stty)
    check("net's terminal", run.tool_tty(2), run.found_stty)


@CASES.case
def typed_share_and_drive_case_kept(b):
    run = dialogue(b, Answers(share=b"vup-olm", user=b"x", pw=(), drive=b"k"))
    check("tool calls", run.records(), calls(b"x", b"", b"k", b"vup-olm"))


@CASES.case
def empty_answers_passed_on(b):
    run = dialogue(b, Answers(user=b"", pw=(), drive=b""))
    check("tool calls", run.records(), calls(b"", b"", b""))


def refusal(b, key, echo):
    run = PtyRun(b)
    run.expect(CONFIRM)
    run.send(key)
    code = run.finish()
    check_rows("screen", run.out, BANNER + CONFIRM + echo)
    check("exit code", code, 0)
    check("tool calls", run.records(), [])
    run.terminal_restored()


CASES.table("refused_", refusal, {
    "n": (b"n", b"n"), "N": (b"N", b"N"), "Y": (b"Y", b"Y"), "space": (b" ", b" "),
    "enter": (b"\r", b"\r"), "escape": (b"\x1b", b"\x1b"),
    # Two-code keys answer with their first code: 224 (code page 850: U+00D3) or 0.
    "arrow": (UP, "\u00d3".encode()), "f1": (b"\x1bOP", b"\x00"),
    "umlaut": ("\u00e4".encode(), "\u00e4".encode()),
})


@CASES.case
def key_typed_during_pause_answers_after_full_pause(b):
    run = PtyRun(b)
    run.expect(BANNER)
    shown = time.monotonic()
    run.send(b"\r")  # Enter during the pause: not shown now, refuses later
    run.expect(CONFIRM + b"\r")
    waited = time.monotonic() - shown
    code = run.finish()
    check_rows("screen", run.out, BANNER + CONFIRM + b"\r")
    check("exit code", code, 0)
    if waited < 4.9:
        fail("pause lasted only %.2f s" % waited)
    run.terminal_restored()


@CASES.case
def answers_typed_ahead_are_echoed_at_their_read(b):
    run = PtyRun(b)
    run.expect(BANNER)
    run.send(b"jvup-olm\r")  # during the pause: nothing may show before its prompt
    a = Answers(share=b"vup-olm", user=b"ahead", pw=b"pw", drive=b"M")
    check("exit code", walk(run, a, start="user"), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(b"ahead", b"pw", b"M", b"vup-olm"))


# --- hostile values reach the tools unchanged ------------------------------------------------

@CASES.case
def hostile_values_reach_tools_unchanged(b):
    share = b'a b "c\' d\\'
    user = b'max "mu\\ster" ; rm -rf / $(id) `id` | & > < * ? \\'
    pw = b'p w"\\"\\ $HOME %PATH% !x!\\'
    run = dialogue(b, Answers(share=share, user=user, pw=pw, drive=b"&"))
    check("tool calls", run.records(), calls(user, pw, b"&", share))


@CASES.case
def overlong_answers_are_cut_not_spilled(b):
    share = b"s" * 29 + b"REST"
    user = b"u" * 255 + b"VERYLONGREST"
    run = dialogue(b, Answers(share=share, user=user, drive=b"K:"))
    # "K:" at the drive prompt gives the drive argument "K:", nothing spills further.
    check("tool calls", run.records(), calls(b"u" * 255, b"p", b"K", b"s" * 29))


@CASES.case
def umlauts_in_line_answers(b):
    run = dialogue(b, Answers(share="Bür", user="müller"))
    check("tool calls", run.records(), calls("müller".encode(), b"p", b"K", "Bür".encode()))


@CASES.case
def answers_up_to_the_terminal_line_limit(b):
    # The terminal's own line limit is 4095 characters and Enter.
    share, user, drive = b"s" * 4094, b"u" * 4094, b"D" * 4094
    pw = b"p" * 4094
    run = dialogue(b, Answers(share=share, user=user, pw=pw, drive=drive,
                              stars=b"*" * 39 + BELL * (4094 - 39)))
    check("tool calls", run.records(), calls(b"u" * 255, b"p" * 39, b"D", b"s" * 29))


@CASES.case
def ascii_locale_refuses_what_it_cannot_read(b):
    # In the C locale the terminal's bytes above 127 are no characters: never stored as some
    # other character, a bell instead (the user ID's "ü" is left out, the password's "ä" rings
    # once per byte).
    run = PtyRun(b, env={"LANG": "C", "LC_ALL": "C"})
    check("exit code", walk(run, Answers(user="mü", pw=[b"a", "ä", b"b"])), 0)
    check("tool calls", run.records(), calls(b"m", b"ab", b"K"))
    rung = USER + "mü".encode() + b"\r\n" + BELL + PASS + b"*" + BELL * 2 + b"*" + HEADING
    if rung not in run.out:
        fail("bells missing: %r" % run.out[-400:])


@CASES.case
def control_characters_in_line_answers(b):
    run = PtyRun(b)
    check("exit code", walk(run, Answers(share=b"a\x01b", user=b"x\x1b[Ay\tz", drive=b"\x02")),
          0)
    # Taken exactly as typed but for the cursor key, which the line editor ignores; the echo
    # shows control characters as ^A and so on, as the terminal's own would.
    check("tool calls", run.records(), calls(b"xy\tz", b"p", b"\x02", b"a\x01b"))
    if b"a^Ab" not in run.out:
        fail("the echo of a control character as ^A is missing")
    run.terminal_restored()


# --- the tools -----------------------------------------------------------------------------

@CASES.case
def failed_credential_still_maps_then_closes(b):
    run = dialogue(b, Answers(closing=b"discarded text"), env={"NLW_FAIL": "cmdkey net"})
    check("tool calls", run.records(), calls())
