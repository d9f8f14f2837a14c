#!/usr/bin/env python3
"""Stands in for an interactive shell's job control, for the cases of tests/cases/terminal.py.

    jobshell.py MODE PIDFILE COMMAND...

Runs COMMAND as a job of its own, so that its process group is not orphaned and a stop
signal really stops it, and writes the job's pid to PIDFILE. foreground: the job owns the
terminal; the case itself stops and continues it. background: after the first stop the job
is continued in the background (bg), and at its next stop killed (kill %1). ampersand:
started in the background (&), and killed at its first stop. fg: started in the background
while the shell's line editor holds the terminal in its own settings (as bash's readline:
no echo, no canonical mode, CR not turned into LF), and at its first stop brought to the
foreground (fg): the terminal's settings as they were, the terminal the job's, continued. Each step follows what waitpid
reported: a real shell's job table may lag behind the job. At the end PIDFILE.stops names
the stops seen, and the exit status is the shell's for the job."""
import os
import signal
import sys
import termios


def job_shell(mode, pidfile, command):
    normal = termios.tcgetattr(0)
    if mode == "fg":
        editing = termios.tcgetattr(0)
        editing[0] &= ~(termios.ICRNL | termios.INLCR)
        editing[3] &= ~(termios.ICANON | termios.ECHO)
        editing[6][termios.VMIN], editing[6][termios.VTIME] = 1, 0
        termios.tcsetattr(0, termios.TCSANOW, editing)
    pid = os.fork()
    if pid == 0:
        os.setpgid(0, 0)
        if mode not in ("ampersand", "fg"):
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

    def fg():  # the shell's own settings back, the terminal the job's, the job on
        termios.tcsetattr(0, termios.TCSANOW, normal)
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        os.tcsetpgrp(0, pid)
        os.killpg(pid, signal.SIGCONT)

    steps = {"foreground": [], "background": [bg, kill], "ampersand": [kill], "fg": [fg]}[mode]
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


if __name__ == "__main__":
    sys.exit(job_shell(sys.argv[1], sys.argv[2], sys.argv[3:]))
