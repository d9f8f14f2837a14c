#!/usr/bin/env python3
"""The program as its users meet it: the real binary on a real pseudo-terminal.

The cases live in tests/cases/, one file for each thing they prove; each starts the binary on
a fresh pty (harness.PtyRun), types at its prompts and compares every byte the terminal
received with the expected screen.

    e2e.py BINARY CASE     run one case (ctest runs them in parallel)
    e2e.py --list          the case names
"""
import importlib
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402

GROUPS = ["dialogue", "password", "survey", "input", "endings", "terminal", "memory"]


def all_cases():
    cases = {}
    for group in GROUPS:
        module = importlib.import_module("cases." + group)
        for name, fn in module.CASES.items():
            if name in cases:
                raise SystemExit("case %s is defined twice" % name)
            cases[name] = fn
    return cases


def job_shell(mode, pidfile, command):
    """Plays the shell: runs the program as a foreground job of its own, so that its process
    group is not orphaned and a stop signal really stops it. background: after the first stop
    the job is continued in the background (bg), and at its next stop killed (kill %1).
    ampersand: started in the background (&), and killed at its first stop. Each step follows
    what waitpid reported: a real shell's job table may lag behind the job."""
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        if mode != "ampersand":
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            os.tcsetpgrp(0, os.getpgrp())
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execv(command[0], command)
    with open(pidfile + ".tmp", "w") as f:
        f.write(str(pid))
    os.rename(pidfile + ".tmp", pidfile)
    def bg():  # the terminal back to the shell, the job on
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        os.tcsetpgrp(0, os.getpgrp())
        os.killpg(pid, signal.SIGCONT)

    def kill():  # kill %1 of a stopped job: SIGTERM, then SIGCONT
        os.killpg(pid, signal.SIGTERM)
        os.killpg(pid, signal.SIGCONT)

    steps = {"foreground": [], "background": [bg, kill], "ampersand": [kill]}[mode]
    stops = []
    while True:
        _, st = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(st):
            break
        stops.append(signal.Signals(os.WSTOPSIG(st)).name)
        if mode == "foreground":
            continue  # the case itself stops and continues it
        if len(stops) > len(steps):  # stopped again after the kill: no shell waits for that
            os.killpg(pid, signal.SIGKILL)
        else:
            steps[len(stops) - 1]()
    with open(pidfile + ".stops", "w") as f:
        f.write(" ".join(stops))
    return os.WEXITSTATUS(st) if os.WIFEXITED(st) else 128 + os.WTERMSIG(st)


def main():
    if sys.argv[1:2] == ["--job"]:
        return job_shell(sys.argv[2], sys.argv[3], sys.argv[4:])
    cases = all_cases()
    if sys.argv[1:] == ["--list"]:
        print(";".join(cases))
        return 0
    binary, name = os.path.abspath(sys.argv[1]), sys.argv[2]
    return harness.run_case(cases, name, binary)


if __name__ == "__main__":
    sys.exit(main())
