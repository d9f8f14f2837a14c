"""The survey: which letters the script's output leaves free, and what reaches the terminal;
the script and the programs are the ones beside the program and on PATH, never others."""
import os
import resource

from harness import (ALL, DRIVE, STANDINS, Answers, Cases, PtyRun, calls, check, check_rows,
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
    "twenty_drives_c_to_v": (b"".join(c.encode() + b":\r\n" for c in "CDEFGHIJKLMNOPQRSTUV"),
                             "WXYZ"),
})


@CASES.case
def survey_error_output_passes_to_terminal(b):
    run = dialogue(b, Answers(between=b"Skriptfehler\r\n", free=ALL.replace("K", "")),
                   script=b"K:\n", env={"NLW_CSCRIPT_ERR": "Skriptfehler"})
    check("tool calls", run.records(), calls())


@CASES.case
def survey_without_cscript_lists_all(b):
    run = PtyRun(b, path_first="")  # neither cscript nor the tools on PATH
    # The first line of its own begins on a line of its own, not after the password's star.
    # Each line says why, as the system says it.
    why = b": No such file or directory\r\n"
    a = Answers(between=b"\r\nnetzlaufwerk: cscript konnte nicht gestartet werden" + why,
                tools=b"netzlaufwerk: cmdkey konnte nicht gestartet werden" + why +
                      b"netzlaufwerk: net konnte nicht gestartet werden" + why)
    check("exit code", walk(run, a), 0)
    check_rows("screen", run.out, screen(a))
    run.terminal_restored()


@CASES.case
def survey_pipe_not_made_is_reported_as_such(b):
    # Four descriptors for the survey: the three standard ones and the terminal's. The pipe
    # cannot be made, and the line says so, not that cscript did not start; all letters, and
    # the tools run with the limit as it was.
    run = PtyRun(b)
    a = Answers(
        between=b"\r\nnetzlaufwerk: Die Pipe zu cscript konnte nicht angelegt werden: "
                b"Too many open files\r\n")
    walk(run, a, until="password")
    soft, hard = resource.prlimit(run.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(run.pid, resource.RLIMIT_NOFILE, (4, hard))
    run.password(a.pw)
    run.expect(DRIVE)
    resource.prlimit(run.pid, resource.RLIMIT_NOFILE, (soft, hard))
    check("exit code", walk(run, a, start="drive"), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls(script=False))
    run.terminal_restored()


def planted(path, tool):
    """A program that records itself as tool and names L:, as a planted one would."""
    with open(path, "w") as f:
        f.write('#!/bin/sh\n"%s/record" %s "$@"\necho L:\n' % (STANDINS, tool))
    os.chmod(path, 0o755)


def own_script_beside_the_program(b, exe_in, cwd):
    # The script beside the program runs, whatever the working directory holds.
    run = PtyRun(b, script=b"K:\n", exe_in=exe_in, cwd=cwd)
    planted(os.path.join(run.cwd, "netzlaufwerk.vbs"), "planted")
    a = Answers(free=ALL.replace("K", ""))
    check("exit code", walk(run, a), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls())


CASES.table("own_script_", own_script_beside_the_program, {  # the program's folder, the cwd
    "started_from_another_folder": ("Pro gramme/Netz laufwerk ä", "Down loads ö"),
    "started_from_the_parent_folder": ("netzlaufwerk", "."),
})


@CASES.case
def relative_path_entries_are_not_searched(b):
    # An empty entry and "bin" name the working directory and a folder in it: their cmdkey,
    # net and cscript never run.
    run = PtyRun(b, path_first="bin::" + STANDINS, script=b"K:\n")
    os.mkdir(os.path.join(run.cwd, "bin"))
    for tool in ("cmdkey", "net", "cscript"):
        planted(os.path.join(run.cwd, tool), "planted")
        planted(os.path.join(run.cwd, "bin", tool), "planted")
    a = Answers(free=ALL.replace("K", ""))
    check("exit code", walk(run, a), 0)
    check_rows("screen", run.out, screen(a))
    check("tool calls", run.records(), calls())
