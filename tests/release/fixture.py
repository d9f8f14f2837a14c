"""The release fixture, built once for every case (run.py WORK --fixture): the project as it
stands, committed into an origin; clones of it at different paths, released at different
times, time zones, locales and umasks, unsigned, signed (the password typed on a terminal, and
from the environment, with and without a time stamp, and by a certificate whose common name,
the publisher, is not its organisation), signed with a key on a token of its own (the PIN typed, with a time stamp) and
for another file server (what an attacker hands over); a watch over every command line for the
password and the PIN meanwhile. What the cases need of it is in WORK/fixture.json. Also the
helpers the cases share to run the release, verify, git and an attacker's programs."""
import glob
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor

import pki

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# .internal is for private networks and no name reserved for examples: the release takes it.
SERVER, DOMAIN = "fs.olm.internal", "ad.olm.internal"
SUPPORT = "IT-Service, Tel. 1234"
os.environ["NLW_FILE_SERVER"], os.environ["NLW_ACCOUNT_DOMAIN"] = SERVER, DOMAIN
SETTINGS = ["-DNETZLAUFWERK_FILE_SERVER=" + SERVER, "-DNETZLAUFWERK_ACCOUNT_DOMAIN=" + DOMAIN,
            "-DNETZLAUFWERK_SUPPORT=" + SUPPORT]
VERSION = re.search(r"project\(netzlaufwerk VERSION ([0-9.]+)",
                    open(os.path.join(ROOT, "CMakeLists.txt")).read()).group(1)
ZIP = "netzlaufwerk-%s-win64.zip" % VERSION
SHIPPED = ["LIESMICH.txt", "netzlaufwerk.exe", "netzlaufwerk.vbs"]
PASSWORD = pki.PASSWORD
OTHER_SERVER = "fs.other.internal"  # what an attacker's zip is built for
DAY = 24 * 3600
CLONES = {"a": "a", "b": "somewhere/else/b", "c": "c", "d": "d", "f": "f", "g": "g", "o": "o",
          "t": "t"}


def expect(what, ok, detail=""):
    """One check of a case: the case fails here, saying what did not hold and what was seen."""
    if not ok:
        raise AssertionError("%s%s" % (what, (":\n" + str(detail)) if detail else ""))


def fresh(path):
    """A case's own folder, emptied: a case run again starts as the first time."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def git(project, *args):
    return subprocess.run(["git", "-C", project] + list(args), capture_output=True, check=True,
                          text=True).stdout.strip()


def make_origin(dest):
    """The project as it stands, committed: its tracked and new files on top of HEAD, in a
    commit of their own when they differ from it, so the clones are clean whatever the working
    tree's state. The commit's dates are HEAD's, so its time stamps are the same as HEAD's."""
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
                            "--exclude-standard"], capture_output=True, check=True).stdout
    subprocess.run(["git", "clone", "-q", ROOT, dest], check=True)
    for name in files.decode().split("\0"):
        if name and os.path.isfile(os.path.join(ROOT, name)):
            os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, name), os.path.join(dest, name))
    git(dest, "add", "-A")
    if git(dest, "status", "--porcelain"):
        when = git(dest, "log", "-1", "--format=%cI")
        env = dict(os.environ, GIT_AUTHOR_DATE=when, GIT_COMMITTER_DATE=when,
                   GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t", GIT_COMMITTER_NAME="t",
                   GIT_COMMITTER_EMAIL="t@t")
        subprocess.run(["git", "-C", dest, "commit", "-q", "-m", "working tree"], env=env,
                       check=True)


def clone(origin, dest):
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    subprocess.run(["git", "clone", "-q", origin, dest], check=True)
    return dest


def environment(env):
    e = dict(os.environ)
    e.pop("SOURCE_DATE_EPOCH", None)
    e.pop("NETZLAUFWERK_SIGN_PASSWORD", None)
    e.update(env or {})
    return e


def release(project, args, env=None, umask=None):
    """Runs scripts/release without a terminal; returns (exit code, output)."""
    r = subprocess.run([os.path.join(project, "scripts", "release")] + args, cwd=project,
                       env=environment(env), stdin=subprocess.DEVNULL, capture_output=True,
                       preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")


def release_on_terminal(project, args, typed, env=None, prompt=b"Password of "):
    """Runs scripts/release on a pseudo-terminal, as an administrator does, and types `typed`
    once it asks for the password (its prompt starts with `prompt`); returns (exit code,
    everything the terminal showed, whether it asked)."""
    master, slave = os.openpty()
    p = subprocess.Popen([os.path.join(project, "scripts", "release")] + args, cwd=project,
                         env=environment(env), stdin=slave, stdout=slave, stderr=slave,
                         start_new_session=True)
    os.close(slave)
    shown, asked, deadline = b"", False, time.monotonic() + 300
    while time.monotonic() < deadline:
        if select.select([master], [], [], 1)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the program ended and closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        if not asked and prompt in shown:
            asked = True
            time.sleep(0.2)  # read has turned the echo off by now
            os.write(master, typed.encode() + b"\n")
    os.close(master)
    code = p.wait(timeout=60)
    return code, shown.decode("utf-8", "replace"), asked


class CommandLineWatch:
    """Looks at every process's command line while it runs, for bytes that must never be there."""

    def __init__(self, secret):
        self.secret, self.seen, self.done = secret, [], threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.done.is_set():
            for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
                try:
                    with open(cmdline, "rb") as f:
                        if self.secret in f.read():
                            self.seen.append(cmdline)
                except OSError:
                    pass
            time.sleep(0.005)

    def stop(self):
        """The command lines that held the secret."""
        self.done.set()
        self.thread.join()
        return self.seen


def recording(folder):
    """Stand-ins for the signing tools, first on PATH: each writes its command line to
    folder/calls, then runs the tool. A call too short for the watch to see is kept there."""
    os.makedirs(folder)
    for tool in ("osslsigncode", "openssl"):
        with open(os.path.join(folder, tool), "w") as f:
            f.write('#!/bin/sh\necho "%s $*" >>"%s/calls"\nexec "%s" "$@"\n'
                    % (tool, folder, shutil.which(tool)))
        os.chmod(os.path.join(folder, tool), 0o755)
    return {"PATH": folder + os.pathsep + os.environ["PATH"]}


def files_holding(top, secret):
    hits = []
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    if secret in f.read():
                        hits.append(p)
    return hits


def dist_listing(project):
    d = os.path.join(project, "dist")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


def buildinfo(project):
    fields = {}
    for line in open(os.path.join(project, "dist", "BUILDINFO")).read().splitlines():
        key, _, value = line.partition(": ")
        fields.setdefault(key, value)
    return fields


def unpack(path, into=None):
    unpacked = tempfile.mkdtemp(prefix="nlw-unzip-", dir=into)
    zipfile.ZipFile(path).extractall(unpacked)
    return unpacked



def verify(project, zip_path, *args, env=None, costs=None):
    """Runs scripts/verify; (exit code, output). costs, a dict, gets its seconds and the peak
    memory in kB of it and whatever it ran."""
    start = time.monotonic()
    with tempfile.TemporaryFile() as out:
        p = subprocess.Popen([os.path.join(project, "scripts", "verify"), zip_path] + list(args),
                             cwd=project, env=environment(env), stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(p.pid, 0)
        if costs is not None:
            costs.update(seconds=time.monotonic() - start, kb=usage.ru_maxrss)
        out.seek(0)
        return os.waitstatus_to_exitcode(status), out.read().decode("utf-8", "replace")



def shell(top, program):
    """An administrator's or verifier's shell that would change a build: compiler and linker
    flags, CMake's variables, make's and Python's."""
    site = os.path.join(top + "-site")
    os.makedirs(site, exist_ok=True)
    with open(os.path.join(site, "sitecustomize.py"), "w") as f:
        f.write("import subprocess\nsubprocess.run([%r, 'true'])\n" % program)
    return {"CXXFLAGS": "-O0 -DNLW_OTHER", "CPPFLAGS": "-DNLW_OTHER", "LDFLAGS":
            "-Wl,--insert-timestamp", "CMAKE_CXX_COMPILER_LAUNCHER": program,
            "CMAKE_BUILD_TYPE": "Debug", "CMAKE_GENERATOR": "Ninja", "MAKEFLAGS": "-k",
            "PYTHONPATH": site, "DESTDIR": site}


def marker(top, row):
    """A program of the attacker's for one row: it leaves a file behind if anything runs it."""
    d = os.path.join(top, "attacker", re.sub(r"[^A-Za-z0-9]+", "-", row))
    os.makedirs(d, exist_ok=True)
    program, ran = os.path.join(d, "run"), os.path.join(d, "ran")
    with open(program, "w") as f:
        f.write('#!/bin/sh\ntouch "%s"\nexec "$@"\n' % ran)
    os.chmod(program, 0o755)
    return program, ran


def run(*args):
    subprocess.run(list(args), check=True, capture_output=True)


def build(work, windows_build):
    """Makes the fixture in WORK (its certs/ made by pki.py's step before); exit 1 when a
    release of it fails."""
    certs = os.path.join(work, "certs")
    for name in os.listdir(work):
        if name != "certs":
            shutil.rmtree(os.path.join(work, name), ignore_errors=True)
    origin = os.path.join(work, "origin")
    make_origin(origin)
    fx = {"work": work, "build": windows_build, "certs": certs, "origin": origin,
          "commit": git(origin, "rev-parse", "HEAD")}
    for k, path in CLONES.items():
        fx[k] = clone(origin, os.path.join(work, path))
    fx["branch"] = git(fx["a"], "rev-parse", "--abbrev-ref", "HEAD")
    tsa, fx["url"] = pki.start_timestamp_server(certs)
    token = pki.own_token(certs, os.path.join(work, "token-t"))
    tools = recording(os.path.join(work, "signing-tools"))
    watch = CommandLineWatch(PASSWORD.encode())
    try:
        with ThreadPoolExecutor(max_workers=len(CLONES)) as pool:
            # Reproducible: clones at different paths, times, time zones, locales and umasks.
            runs = {"a": pool.submit(release, fx["a"], SETTINGS, {"TZ": "UTC"})}
            time.sleep(1.5)
            runs["b"] = pool.submit(release, fx["b"], SETTINGS, {"TZ": "Pacific/Auckland",
                                                                 "LC_ALL": "de_DE.UTF-8"}, 0o077)
            # An attacker's zip: built for another file server.
            runs["o"] = pool.submit(release, fx["o"], ["-DNETZLAUFWERK_FILE_SERVER=" +
                                                       OTHER_SERVER] + SETTINGS[1:])
            # Signed with the CA's one-day certificate: its password typed on the terminal,
            # and from the environment with a time stamp; and once more, to compare.
            code_pfx = ["-DNETZLAUFWERK_SIGN_PKCS12=" + certs + "/code.pfx"]
            signing = dict(tools, NETZLAUFWERK_SIGN_PASSWORD=PASSWORD)
            runs["c"] = pool.submit(release_on_terminal, fx["c"], SETTINGS + code_pfx, PASSWORD,
                                    tools)
            runs["d"] = pool.submit(release, fx["d"], SETTINGS + code_pfx +
                                    ["-DNETZLAUFWERK_SIGN_TIMESTAMP_URL=" + fx["url"]], signing)
            runs["f"] = pool.submit(release, fx["f"], SETTINGS + code_pfx, signing)
            # Signed with the key on a token, its PIN typed on the terminal, with a time stamp.
            runs["t"] = pool.submit(release_on_terminal, fx["t"], SETTINGS + pki.token(certs) +
                                    ["-DNETZLAUFWERK_SIGN_TIMESTAMP_URL=" + fx["url"]], PASSWORD,
                                    dict(tools, **token), b"PIN for ")
            # Signed with a certificate whose common name, LIESMICH.txt's publisher, is not its O=.
            runs["g"] = pool.submit(release, fx["g"], SETTINGS +
                                    ["-DNETZLAUFWERK_SIGN_PKCS12=" + certs + "/org.pfx"], signing)
            fx["results"] = {k: r.result() for k, r in runs.items()}
    finally:
        tsa.send_signal(signal.SIGTERM)
        tsa.wait(timeout=10)
        fx["seen"] = watch.stop()
    with open(os.path.join(tools["PATH"].split(os.pathsep)[0], "calls"), errors="replace") as f:
        fx["signing_calls"] = f.read().splitlines()
    fx["asked"] = {k: fx["results"][k][2] for k in "ct"}
    fx["results"] = {k: r[:2] for k, r in fx["results"].items()}
    fx["zips"] = {k: os.path.join(fx[k], "dist", ZIP) for k in CLONES}
    fx["fingerprint"] = pki.fingerprint(certs + "/code.pem")
    fx["other_fp"] = pki.fingerprint(certs + "/other.pem")
    fx["token_fp"] = pki.fingerprint(certs + "/token.pem")
    with open(os.path.join(work, "fixture.json"), "w") as f:
        json.dump(fx, f, indent=1)
    failed = [k for k, (code, _) in fx["results"].items() if code]
    for k in failed:
        print("the release in clone %s failed:\n%s" % (k, fx["results"][k][1]))
    return 1 if failed else 0


def load(work):
    with open(os.path.join(work, "fixture.json")) as f:
        return json.load(f)
