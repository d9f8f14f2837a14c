"""The survey: which letters the script's output leaves free, and what reaches the terminal."""
from harness import (ALL, Answers, Cases, PtyRun, calls, check, check_rows,
                     dialogue, screen, walk)

CASES = Cases()


def survey_case(b, script, free):
    run = dialogue(b, Answers(free=free), script=script)
    check("tool calls", run.records(), calls())


CASES.table("survey_", survey_case, {
    "crlf_and_fields": (b"C:\r\nK:\r\nZ:\\foo\r\n::M::\r\nN:O\r\nP \r\nQ\r\n", "IJLPRSTUVWXY"),
    "no_output": (b"", ALL),
    "only_empty_lines": (b"\r\n\n\r\n", ALL),
    "lower_case_and_outside": (b"z:\r\nA:\r\nC:\\Windows\r\n", ALL),
    "long_line": (b"J:" + b"x" * 77 + b"L\n", "IKMNOPQRSTUVWXYZ"),
    "every_letter_used": (b"".join(c.encode() + b":\n" for c in ALL), ""),
})


@CASES.case
def survey_error_output_passes_to_terminal(b):
    run = dialogue(b, Answers(between=b"Skriptfehler\r\n", free=ALL.replace("K", "")),
                   script=b"K:\n", env={"NLW_CSCRIPT_ERR": "Skriptfehler"})
    check("tool calls", run.records(), calls())


@CASES.case
def survey_without_cscript_lists_all(b):
    run = PtyRun(b, path_first="")  # neither cscript nor the tools on PATH
    a = Answers(between=b"sh: 1: cscript: not found\r\n",
                tools=b"netzlaufwerk: cmdkey konnte nicht gestartet werden.\r\n"
                      b"netzlaufwerk: net konnte nicht gestartet werden.\r\n")
    check("exit code", walk(run, a), 0)
    check_rows("screen", run.out, screen(a))
    run.terminal_restored()


