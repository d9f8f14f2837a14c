#!/usr/bin/env python3
"""The release as an administrator makes it, and as a third party checks it: scripts/release
in clones of the project at different paths, times, time zones, locales and umasks must give
the same zip; its contents and BUILDINFO are checked; it is signed with throwaway
certificates, once with a time stamp from a loopback time-stamp server; scripts/verify, run in
another clone, must prove each genuine release, printing what it proved, and refuse every
attack of one table, running nothing of the attacker's; the released program runs under wine.

    release.py WINDOWS_BUILD_DIR

WINDOWS_BUILD_DIR is the tested Windows build: its wine prefix, stand-ins and verinfo.exe.
"""
import glob
import hashlib
import http.server
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# .internal is for private networks and no name reserved for examples: the release takes it.
SERVER, DOMAIN = "fs.olm.internal", "ad.olm.internal"
SUPPORT = "IT-Service, Tel. 1234"
os.environ["NLW_FILE_SERVER"], os.environ["NLW_ACCOUNT_DOMAIN"] = SERVER, DOMAIN
sys.path.insert(0, os.path.join(HERE, "wine"))
import e2e_wine  # noqa: E402
import harness  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "scripts"))
import buildinfo as one_list  # noqa: E402  the settings and BUILDINFO keys

SETTINGS = ["-DNETZLAUFWERK_FILE_SERVER=" + SERVER, "-DNETZLAUFWERK_ACCOUNT_DOMAIN=" + DOMAIN,
            "-DNETZLAUFWERK_SUPPORT=" + SUPPORT]
VERSION = re.search(r"project\(netzlaufwerk VERSION ([0-9.]+)",
                    open(os.path.join(ROOT, "CMakeLists.txt")).read()).group(1)
ZIP = "netzlaufwerk-%s-win64.zip" % VERSION
SHIPPED = ["LIESMICH.txt", "netzlaufwerk.exe", "netzlaufwerk.vbs"]
PASSWORD = "Zertifikat-Passwort 4711!"
OTHER_SERVER = "fs.other.internal"  # what an attacker's zip is built for
DAY = 24 * 3600
FAILURES = []
LOCK = threading.Lock()


def tally(what, ok, detail=""):
    with LOCK:
        print("%s %s%s" % ("ok  " if ok else "FAIL", what,
                           (": " + detail) if detail and not ok else ""), flush=True)
        if not ok:
            FAILURES.append(what)
    return ok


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


def release_on_terminal(project, args, typed):
    """Runs scripts/release on a pseudo-terminal, as an administrator does, and types `typed`
    once it asks for the password; returns (exit code, everything the terminal showed)."""
    master, slave = os.openpty()
    p = subprocess.Popen([os.path.join(project, "scripts", "release")] + args, cwd=project,
                         env=environment({}), stdin=slave, stdout=slave, stderr=slave,
                         start_new_session=True)
    os.close(slave)
    shown, asked, deadline = b"", False, time.time() + 300
    while time.time() < deadline:
        if select.select([master], [], [], 1)[0]:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the program ended and closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        if not asked and b"Password of " in shown:
            asked = True
            time.sleep(0.2)  # read has turned the echo off by now
            os.write(master, typed.encode() + b"\n")
    os.close(master)
    code = p.wait(timeout=60)
    tally("the release asks for the password on the terminal", asked,
          shown.decode("utf-8", "replace"))
    return code, shown.decode("utf-8", "replace")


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
        self.done.set()
        self.thread.join()
        tally("the password is on no command line", not self.seen, " ".join(self.seen))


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


def unpack(path):
    unpacked = tempfile.mkdtemp(prefix="nlw-unzip-")
    zipfile.ZipFile(path).extractall(unpacked)
    return unpacked


def check_zip(project, out):
    dist = os.path.join(project, "dist")
    path = os.path.join(dist, ZIP)
    digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
    tally("output names the commit, both settings and the zip's SHA-256",
          git(project, "rev-parse", "HEAD") in out and
          "NETZLAUFWERK_FILE_SERVER    = " + SERVER in out and
          "NETZLAUFWERK_ACCOUNT_DOMAIN = " + DOMAIN in out and
          "NETZLAUFWERK_SUPPORT        = " + SUPPORT in out and digest in out, out)
    tally("dist/ holds the zip, BUILDINFO and SHA256SUMS",
          dist_listing(project) == sorted([ZIP, "BUILDINFO", "SHA256SUMS"]),
          str(dist_listing(project)))
    sums = open(os.path.join(dist, "SHA256SUMS")).read().split()
    tally("SHA256SUMS covers the zip and BUILDINFO", sums[1::2] == [ZIP, "BUILDINFO"], str(sums))
    r = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True)
    tally("sha256sum -c SHA256SUMS", r.returncode == 0, r.stdout.decode() + r.stderr.decode())
    z = zipfile.ZipFile(path)
    tally("zip holds exactly the three installed files, in order", z.namelist() == SHIPPED,
          str(z.namelist()))
    epoch = int(git(project, "log", "-1", "--format=%ct"))
    when = time.gmtime(epoch - epoch % 2)[:6]  # a zip holds even seconds
    tally("every time in the zip is the commit's",
          all(i.date_time == when for i in z.infolist()),
          str([i.date_time for i in z.infolist()]))
    return unpack(path)


def check_buildinfo(project, exe_unsigned):
    info = buildinfo(project)
    lines = open(os.path.join(project, "dist", "BUILDINFO")).read().splitlines()
    tally("BUILDINFO starts with 'format: 1', holds each key once and no setting: lines",
          lines[0] == "format: 1" and len(lines) == len(info) and "setting" not in info and
          "exe-sha256-signed" not in info, str(lines))
    commit = git(project, "rev-parse", "HEAD")
    cxx = os.path.realpath(shutil.which("x86_64-w64-mingw32-g++-win32") or
                           shutil.which("x86_64-w64-mingw32-g++"))
    want = {"commit": commit, "dirty": "no", "version": VERSION,
            "SOURCE_DATE_EPOCH": git(project, "log", "-1", "--format=%ct"),
            "NETZLAUFWERK_FILE_SERVER": SERVER, "NETZLAUFWERK_ACCOUNT_DOMAIN": DOMAIN,
            "NETZLAUFWERK_SUPPORT": SUPPORT, "signer": "(not signed)", "compiler": cxx,
            "exe-sha256-unsigned": hashlib.sha256(exe_unsigned).hexdigest()}
    got = {k: info.get(k) for k in want}
    tally("BUILDINFO names the commit, the settings, the compiler and the exe", got == want,
          "got %r, want %r" % (got, want))
    version = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout
    tally("BUILDINFO has the compiler's version",
          info.get("compiler-version") == version.splitlines()[0], str(info))
    packages = {k[4:]: v for k, v in info.items() if k.startswith("deb-")}
    owner = subprocess.run(["dpkg", "-S", cxx], capture_output=True, text=True).stdout
    names = {owner.split(":")[0], "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev", "cmake",
             "osslsigncode", "python3"}
    installed = {p: subprocess.run(["dpkg-query", "-W", "-f", "${Version}", p],
                                   capture_output=True, text=True).stdout for p in names}
    tally("BUILDINFO has the Debian package versions of the toolchain",
          packages == installed and all(installed.values()), "got %r, want %r" % (packages,
                                                                                  installed))


def check_one_list():
    """The release takes, and BUILDINFO records, the project's settings: every NETZLAUFWERK_*
    cache setting of CMakeLists.txt is in scripts/buildinfo.py's list, and nothing else."""
    cmake = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    defined = set(re.findall(r"(?m)^\s*set\((NETZLAUFWERK_\w+) .*CACHE", cmake) +
                  re.findall(r"(?m)^\s*option\((NETZLAUFWERK_\w+)", cmake))
    tally("the one list names exactly the settings CMakeLists.txt defines",
          defined == set(one_list.SETTINGS), "CMakeLists.txt %s, the list %s"
          % (sorted(defined), sorted(one_list.SETTINGS)))


def check_program(unpacked, projects, commit):
    exe = os.path.join(unpacked, "netzlaufwerk.exe")
    data = open(exe, "rb").read()
    tally("exe is at most 64 KiB", len(data) <= 64 * 1024, "%d bytes" % len(data))
    objdump = os.environ.get("NLW_OBJDUMP", "x86_64-w64-mingw32-objdump")
    sections = subprocess.run([objdump, "-h", exe], capture_output=True, text=True).stdout
    tally("no debug information", ".debug" not in sections, sections)
    header = subprocess.run([objdump, "-p", exe], capture_output=True, text=True).stdout
    dlls = sorted(l.split(":", 1)[1].strip().lower() for l in header.splitlines()
                  if "DLL Name:" in l)
    tally("imports only system DLLs", dlls == ["kernel32.dll", "msvcrt.dll"], str(dlls))
    stamp = re.search(r"Time/Date\s+(.*)", header).group(1)
    tally("no link time stamp", stamp.startswith("Thu Jan  1 00:00:00 1970"), stamp)
    tally("no build path in the program",
          not any(p.encode() in data for p in projects + [ROOT]))
    check_resources(exe, "%s (%s)" % (VERSION, commit[:12]))
    with open(os.path.join(ROOT, "package", "netzlaufwerk.vbs"), "rb") as f:
        tally("the script ships unchanged",
              open(os.path.join(unpacked, "netzlaufwerk.vbs"), "rb").read() == f.read())


def check_resources(exe, product):
    """The version resource and the manifest, as for the build tree's program; the product
    version names the commit."""
    try:
        e2e_wine.check_resources(BUILD, exe, VERSION, product)
        tally("version resource naming the commit, and the manifest", True)
    except AssertionError as ex:
        tally("version resource naming the commit, and the manifest", False, str(ex))


def check_liesmich(unpacked):
    raw = open(os.path.join(unpacked, "LIESMICH.txt"), "rb").read()
    tally("LIESMICH starts with the UTF-8 BOM", raw.startswith(b"\xef\xbb\xbf"))
    tally("LIESMICH has CR LF line ends only",
          raw.count(b"\n") > 20 and raw.count(b"\n") == raw.count(b"\r\n") == raw.count(b"\r"))
    text = raw.decode("utf-8")
    for want in ["cmdkey /delete:" + SERVER, VERSION, "Rückgängig machen", "ä ö ü Ä Ö Ü ß",
                 "Alle extrahieren", "Als Administrator ausführen", "ohne Enter", "VBScript",
                 "ersetzt", "Dieser PC", "„Trennen“", "39 Zeichen", "€",
                 "„Netzlaufwerk verbinden“", "Hilfe: " + SUPPORT, "„Systemfehler 53“",
                 "- 1219:", "„Anwendung“", "„Unbekannter Herausgeber“",
                 "„Verbindung mit anderen Anmeldeinformationen herstellen“",
                 DOMAIN + "\\mmuster", "\\\\" + SERVER + "\\team-olm"]:
        tally("LIESMICH has %r" % want, want in text)
    tally("LIESMICH writes umlauts as umlauts", "ae oe ue" not in text and "SERVERNAME" not in text)
    tally("LIESMICH leaves the command-line audit to the administrator",
          "Befehlszeile" not in text and "/pass" not in text)
    lines = text.splitlines()
    tally("LIESMICH has lines of at most 92 characters",
          max(len(l) for l in lines) <= 92, str([l for l in lines if len(l) > 92]))


def runs_under_wine(unpacked, what):
    a = harness.Answers(user="mmuster", pw="ä ß\"x", free=e2e_wine.WINE_FREE)
    try:
        with e2e_wine.WineRun(BUILD, program=unpacked) as run:
            harness.check_rows("screen", e2e_wine.closing_rows(run, a),
                               harness.rows(a, until="closing"))
            harness.check("tool calls", run.records(), e2e_wine.calls("mmuster", "ä ß\"x", "K"))
        tally(what + " runs under wine", True)
    except AssertionError as ex:
        tally(what + " runs under wine", False, str(ex))


def openssl(top, *args):
    subprocess.run(["openssl"] + list(args), cwd=top, env=dict(os.environ, P=PASSWORD),
                   check=True, capture_output=True)


def make_certificates(top):
    """Throwaway certificates: one self-signed for code signing, one without its key, one for
    TLS only, one that expired in 2020; and a CA with a one-day code-signing certificate and a
    time-stamp authority's certificate, for the time-stamped signature. An attacker's: another
    code-signing certificate of the same CA with the same subject (other), and a time-stamp
    authority of a third party's (third)."""
    for name, use in [("sign", "codeSigning"), ("tls", "serverAuth")]:
        openssl(top, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-out", name + ".pem", "-days", "2", "-subj", "/CN=netzlaufwerk test " + name,
                "-addext", "extendedKeyUsage=" + use)
        openssl(top, "pkcs12", "-export", "-inkey", name + ".key", "-in", name + ".pem", "-out",
                name + ".pfx", "-passout", "env:P")
    openssl(top, "pkcs12", "-export", "-nokeys", "-in", "sign.pem", "-out", "nokey.pfx",
            "-passout", "env:P")
    with open(os.path.join(top, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\n"
                "serial = serial\ndefault_md = sha256\npolicy = p\nx509_extensions = ext\n"
                "[p]\ncommonName = supplied\n[ext]\nextendedKeyUsage = codeSigning\n")
    open(os.path.join(top, "index.txt"), "w").close()
    with open(os.path.join(top, "serial"), "w") as f:
        f.write("01\n")
    openssl(top, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "old.key", "-out",
            "old.csr", "-subj", "/CN=netzlaufwerk test expired")
    openssl(top, "ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "old.key", "-in",
            "old.csr", "-out", "old.pem", "-startdate", "20200101000000Z", "-enddate",
            "20200102000000Z")
    openssl(top, "pkcs12", "-export", "-inkey", "old.key", "-in", "old.pem", "-out", "old.pfx",
            "-passout", "env:P")

    openssl(top, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "10", "-subj", "/CN=netzlaufwerk test CA",
            "-addext", "basicConstraints=critical,CA:true",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, cn, days, use in [("code", "code", 1, "codeSigning"),
                                ("tsa", "tsa", 10, "critical,timeStamping"),
                                ("other", "code", 1, "codeSigning")]:
        openssl(top, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-out", name + ".csr", "-subj", "/CN=netzlaufwerk test " + cn)
        with open(os.path.join(top, name + ".ext"), "w") as f:
            f.write("extendedKeyUsage=%s\nbasicConstraints=CA:false\n" % use)
        openssl(top, "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", str(days), "-extfile", name + ".ext", "-out",
                name + ".pem")
    for name in ["code", "other"]:
        openssl(top, "pkcs12", "-export", "-inkey", name + ".key", "-in", name + ".pem",
                "-certfile", "ca.pem", "-out", name + ".pfx", "-passout", "env:P")
    openssl(top, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "third.key", "-out",
            "third.pem", "-days", "10", "-subj", "/CN=a third party's time stamps",
            "-addext", "extendedKeyUsage=critical,timeStamping")
    with open(os.path.join(top, "password"), "w") as f:
        f.write(PASSWORD)
    with open(os.path.join(top, "ts.cnf"), "w") as f:
        f.write("[tsa]\ndefault_tsa = t\n[t]\nserial = tsaserial\ncrypto_device = builtin\n"
                "signer_cert = tsa.pem\ncerts = ca.pem\nsigner_key = tsa.key\n"
                "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256, sha1\n"
                "accuracy = secs:1\ness_cert_id_alg = sha256\n")
    with open(os.path.join(top, "tsaserial"), "w") as f:
        f.write("01\n")


def serve_timestamps(top):
    """The loopback time-stamp server (release.py --tsa DIR): answers each POSTed RFC 3161
    query with `openssl ts -reply`; prints its URL, then serves until it is stopped."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            r = subprocess.run(["openssl", "ts", "-reply", "-config", "ts.cnf", "-queryfile",
                                "/dev/stdin", "-out", "/dev/stdout"], cwd=top, input=query,
                               capture_output=True)
            self.send_response(200 if r.returncode == 0 and r.stdout else 500)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(r.stdout)))
            self.end_headers()
            self.wfile.write(r.stdout)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)  # a free port
    print("http://127.0.0.1:%d/" % server.server_address[1], flush=True)
    server.serve_forever()


def start_timestamp_server(top):
    p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--tsa", top],
                         stdout=subprocess.PIPE, text=True)
    return p, p.stdout.readline().strip()


def osslsigncode_verify(exe, *args):
    r = subprocess.run(["osslsigncode", "verify", "-in", exe] + list(args), capture_output=True,
                       text=True)
    return r.stdout + r.stderr


def not_after(pem):
    end = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", pem],
                         capture_output=True, text=True, check=True).stdout.split("=", 1)[1]
    return int(subprocess.run(["date", "-u", "-d", end, "+%s"], capture_output=True, text=True,
                              check=True).stdout)


def not_after_text(pem):
    end = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", pem],
                         capture_output=True, text=True, check=True).stdout.split("=", 1)[1]
    return end.strip()


def not_before(pem):
    start = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-in", pem],
                           capture_output=True, text=True, check=True).stdout.split("=", 1)[1]
    return start.strip()


def verify(project, zip_path, *args, env=None):
    r = subprocess.run([os.path.join(project, "scripts", "verify"), zip_path] + list(args),
                       cwd=project, env=environment(env), stdin=subprocess.DEVNULL,
                       capture_output=True)
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")


def forged(project, dest, exe=None, edit=None, name=ZIP, sums="sha256sum %s BUILDINFO"):
    """The release of `project` as an attacker hands it over: its exe replaced by exe(path)'s
    result, its BUILDINFO's text edited, the zip renamed, and SHA256SUMS made anew, with the
    signed exe's SHA-256 in BUILDINFO updated as the attacker would."""
    shutil.copytree(os.path.join(project, "dist"), dest)
    text = open(os.path.join(dest, "BUILDINFO"), encoding="utf-8").read()
    if exe:
        files = unpack(os.path.join(dest, ZIP))
        path = os.path.join(dest + "-exe", "netzlaufwerk.exe")  # beside, not in the zip
        os.makedirs(os.path.dirname(path))
        shutil.copy(os.path.join(files, "netzlaufwerk.exe"), path)
        data = exe(path)
        open(os.path.join(files, "netzlaufwerk.exe"), "wb").write(data)
        subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "zip.py"), "write", files,
                        os.path.join(dest, ZIP), buildinfo(project)["SOURCE_DATE_EPOCH"]],
                       check=True)
        text = re.sub(r"(?m)^exe-sha256-signed: .*$",
                      "exe-sha256-signed: " + hashlib.sha256(data).hexdigest(), text)
    if edit:
        text = edit(text)
    open(os.path.join(dest, "BUILDINFO"), "w", encoding="utf-8", newline="").write(text)
    if name != ZIP:
        os.rename(os.path.join(dest, ZIP), os.path.join(dest, name))
    subprocess.run(sums % name + " >SHA256SUMS", shell=True, cwd=dest, check=True)
    return os.path.join(dest, name)


def one_byte_changed(path):
    data = bytearray(open(path, "rb").read())
    data[len(data) // 3] ^= 0x01
    return bytes(data)


def tampered(project, dest, signed):
    """The release of `project` with one byte of its exe changed, outside a signature, and
    repacked with SHA256SUMS made anew: only a rebuild can tell."""
    zip_path = forged(project, dest, exe=one_byte_changed)
    if signed:
        out = osslsigncode_verify(os.path.join(unpack(zip_path), "netzlaufwerk.exe"))
        tally("the changed byte breaks the signature's digest", "MISMATCH" in out, out)
    return zip_path


def refusals(project, certs):
    """Every refusal ends the release with a clear message and leaves nothing in dist/, even
    after a valid release there."""
    code, out = release(project, SETTINGS)
    tally("a valid release before the refusals", code == 0 and len(dist_listing(project)) == 3,
          out)
    signing = {"NETZLAUFWERK_SIGN_PASSWORD": PASSWORD}
    sign = ["-DNETZLAUFWERK_SIGN_PKCS12=" + certs + "/sign.pfx"]
    cases = [("placeholders", [], {}, "placeholders is refused"),
             ("one placeholder", SETTINGS[:1], {}, "placeholders is refused"),
             ("no host name", [SETTINGS[0] + ";calc", SETTINGS[1]], {},
              "is not a host or domain name"),
             ("unknown argument", SETTINGS + ["--sign"], {}, "unknown argument '--sign'"),
             ("a setting of the release's own", SETTINGS + ["-DNETZLAUFWERK_COMMIT=abc"], {},
              "the release's own"),
             ("a compiler flag", SETTINGS + ["-DCMAKE_CXX_FLAGS=-O0"], {},
              "-DCMAKE_CXX_FLAGS is not a setting of this project"),
             ("a setting given twice", SETTINGS + [SETTINGS[0]], {},
              "NETZLAUFWERK_FILE_SERVER is given twice"),
             ("a switch that is neither ON nor OFF", SETTINGS + ["-DNETZLAUFWERK_WERROR=maybe"],
              {}, "NETZLAUFWERK_WERROR='maybe' is neither ON nor OFF"),
             ("a support line with a control character",
              SETTINGS[:2] + ["-DNETZLAUFWERK_SUPPORT=IT\x1b[2K"], {},
              "NETZLAUFWERK_SUPPORT='IT\\x1b[2K' holds the control character \\x1b"),
             ("a support line that is not UTF-8",
              SETTINGS[:2] + [b"-DNETZLAUFWERK_SUPPORT=IT-Service Gr\xfcn"], {},
              "NETZLAUFWERK_SUPPORT='IT-Service Gr\\xfcn' is not valid UTF-8"),
             ("a time-stamp URL without a certificate",
              SETTINGS + ["-DNETZLAUFWERK_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/"], {},
              "there is no signature to time-stamp")]
    for name in ["-fs.olm.internal", "fs-.olm.internal", "fs..olm.internal", ".olm.internal",
                 "a" * 64 + ".olm.internal", ".".join(["a" * 63] * 4), "fs_1.olm.internal"]:
        cases.append(("server %s" % name[:20], ["-DNETZLAUFWERK_FILE_SERVER=" + name,
                                                 SETTINGS[1]], {},
                      "is not a host or domain name"))
    for name in ["example", "example.com", "fs.example.com", "ad.example.net", "EXAMPLE.ORG",
                 "fs.olm.example", "fs.test", "test", "fs.invalid", "fs.localhost", "localhost"]:
        cases.append(("reserved server " + name, ["-DNETZLAUFWERK_FILE_SERVER=" + name,
                                                  SETTINGS[1]], {}, "reserved for examples"))
    cases.append(("reserved domain ad.example.com",
                  [SETTINGS[0], "-DNETZLAUFWERK_ACCOUNT_DOMAIN=ad.example.com"], {},
                  "NETZLAUFWERK_ACCOUNT_DOMAIN='ad.example.com' is a name reserved"))
    for pfx, env, message, name in [
            ("missing.pfx", signing, "no certificate file", "missing certificate"),
            ("sign.pfx", {"NETZLAUFWERK_SIGN_PASSWORD": "falsch"}, "wrong password",
             "wrong password"),
            ("sign.pfx", {}, "no terminal to ask for the certificate's password",
             "no password and no terminal"),
            ("nokey.pfx", signing, "no private key", "certificate without its key"),
            ("tls.pfx", signing, "not meant for code signing", "certificate not for code signing"),
            ("old.pfx", signing, "has expired", "expired certificate")]:
        cases.append((name, SETTINGS + ["-DNETZLAUFWERK_SIGN_PKCS12=%s/%s" % (certs, pfx)], env,
                      message))
    cases.append(("time-stamp server that does not answer",
                  SETTINGS + sign + ["-DNETZLAUFWERK_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/"],
                  signing, "no time stamp from http://127.0.0.1:9/"))
    for name, args, env, message in cases:
        code, out = release(project, args, env=env)
        tally("%s: refused with a clear message" % name,
              code != 0 and message in " ".join(out.split()), out)
        tally("%s: nothing left in dist/" % name, dist_listing(project) == [],
              str(dist_listing(project)))
        tally("%s: the password is not in the output" % name, PASSWORD not in out)


def dirty_and_changelog(origin, top):
    """A tree with uncommitted changes is refused, naming them, or released as -dirty when
    asked; a version the CHANGELOG does not name is refused."""
    d = clone(origin, os.path.join(top, "dirty"))
    with open(os.path.join(d, "package", "netzlaufwerk.vbs"), "a") as f:
        f.write("' changed\r\n")
    code, out = release(d, SETTINGS)
    tally("a dirty tree is refused, naming the file",
          code != 0 and "uncommitted changes in package/netzlaufwerk.vbs" in out and
          dist_listing(d) == [], out)
    code, out = release(d, SETTINGS + ["--allow-dirty"])
    dirty_zip = "netzlaufwerk-%s-dirty-win64.zip" % VERSION
    tally("--allow-dirty releases it as -dirty",
          code == 0 and dist_listing(d) == sorted([dirty_zip, "BUILDINFO", "SHA256SUMS"]), out)
    if code == 0:
        tally("BUILDINFO says it is dirty", buildinfo(d)["dirty"] ==
              "yes, built from the work tree, uncommitted changes in package/netzlaufwerk.vbs",
              str(buildinfo(d)))
        vbs = zipfile.ZipFile(os.path.join(d, "dist", dirty_zip)).read("netzlaufwerk.vbs")
        tally("--allow-dirty builds the work tree", vbs.endswith(b"' changed\r\n"))
        code, out = verify(d, os.path.join(d, "dist", dirty_zip))
        tally("scripts/verify refuses a dirty release",
              code == 1 and "built from uncommitted changes" in out, out)

    v = clone(origin, os.path.join(top, "version"))
    cmake = os.path.join(v, "CMakeLists.txt")
    text = open(cmake).read().replace("VERSION %s " % VERSION, "VERSION 9.8.7 ", 1)
    open(cmake, "w").write(text)
    git(v, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-am", "9.8.7")
    code, out = release(v, SETTINGS)
    tally("a version the CHANGELOG does not name is refused",
          code != 0 and "newest entry is '%s', not version 9.8.7" % VERSION in out and
          dist_listing(v) == [], out)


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


def two_at_once(project):
    """Two releases at once in one checkout: the second is refused and changes nothing."""
    first = subprocess.Popen([os.path.join(project, "scripts", "release")] + SETTINGS,
                             cwd=project, env=environment({}), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    time.sleep(0.5)
    code, out = release(project, SETTINGS)
    first_out = first.communicate()[0].decode("utf-8", "replace")
    tally("a second release at once in one checkout is refused",
          code != 0 and "another release is running in " + project in out, out)
    r = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=os.path.join(project, "dist"),
                       capture_output=True)
    tally("... and the first one ends with its whole release", first.returncode == 0 and
          len(dist_listing(project)) == 3 and r.returncode == 0, first_out)


def support_lines(origin, top):
    """A support text that CMake would read as false stays text; none at all is warned of."""
    off = clone(origin, os.path.join(top, "support-off"))
    code, out = release(off, SETTINGS[:2] + ["-DNETZLAUFWERK_SUPPORT=OFF"])
    text = ""
    if code == 0:
        text = zipfile.ZipFile(os.path.join(off, "dist", ZIP)).read("LIESMICH.txt").decode()
    tally("the support line OFF stays text", code == 0 and "Hilfe: OFF\r\n" in text and
          buildinfo(off).get("NETZLAUFWERK_SUPPORT") == "OFF", out + text)
    none = clone(origin, os.path.join(top, "support-none"))
    code, out = release(none, SETTINGS[:2])
    text = ""
    if code == 0:
        text = zipfile.ZipFile(os.path.join(none, "dist", ZIP)).read("LIESMICH.txt").decode()
    tally("a release without a support line says so and warns",
          code == 0 and "NETZLAUFWERK_SUPPORT        = (none)" in out and
          "warning: no NETZLAUFWERK_SUPPORT" in out and "Hilfe: bei eurer IT-Betreuung." in text
          and buildinfo(none).get("NETZLAUFWERK_SUPPORT") == "", out)


def attacks(origin, top, certs, genuine, other):
    """The refusal table: every attack on the release and on its check, one row each. A row
    ends without 'proven', prints no control character and runs nothing of the attacker's;
    an attack on verify is refused with its message, one on the release is refused (message)
    or leaves the commit's own zip, byte for byte (None)."""
    a, c, d = genuine["a"], genuine["c"], genuine["d"]
    ours = open(os.path.join(a, "dist", "BUILDINFO"), encoding="utf-8").read()
    pfx = ["-pkcs12", certs + "/other.pfx", "-readpass", certs + "/password", "-h", "sha256"]

    def signed_anew(path):  # another certificate of the same CA, with the same subject
        run("osslsigncode", "remove-signature", "-in", path, "-out", path + ".u")
        run("osslsigncode", "sign", *pfx, "-n", "netzlaufwerk", "-in", path + ".u", "-out",
            path + ".s")
        return open(path + ".s", "rb").read()

    def with_blob(path):
        run("osslsigncode", "add", "-addUnauthenticatedBlob", "-in", path, "-out", path + ".b")
        return open(path + ".b", "rb").read()

    def nested(path):
        run("osslsigncode", "sign", "-nest", *pfx, "-in", path, "-out", path + ".n")
        return open(path + ".n", "rb").read()

    def another_programs(path):  # the genuine certificate's signature of another exe
        run("osslsigncode", "remove-signature", "-in", path, "-out", path + ".u")
        open(path + ".o", "wb").write(one_byte_changed(path + ".u"))
        run("osslsigncode", "sign", "-pkcs12", certs + "/code.pfx", "-readpass",
            certs + "/password", "-h", "sha256", "-n", "netzlaufwerk", "-in", path + ".o",
            "-out", path + ".os")
        run("osslsigncode", "extract-signature", "-in", path + ".os", "-out", path + ".sig")
        # (attach-signature fails on the digest that does not match, but writes its output)
        subprocess.run(["osslsigncode", "attach-signature", "-sigin", path + ".sig", "-in",
                        path + ".u", "-out", path + ".a"], capture_output=True)
        return open(path + ".a", "rb").read()

    def added(where, what):  # an unrelated certificate or a CRL put into a signature
        def tlv(tag, body):
            n = len(body).to_bytes(max(1, (len(body).bit_length() + 7) // 8), "big")
            return bytes([tag]) + (n if len(body) < 0x80 else bytes([0x80 | len(n)]) + n) + body

        def edited(data, pos, path, extra):  # the element at pos, anew; path: child indexes
            tag, s, e = one_list.der(data, pos)
            kids = one_list.children(data, s, e)
            if not path:  # SignedData: the certificate at the end of its set, or CRLs
                return tlv(tag, b"".join(
                    (tlv(0xa0, data[ks:ke] + extra) if what == "certificate" else
                     data[kp:ke] + tlv(0xa1, extra)) if kt == 0xa0 else data[kp:ke]
                    for kt, ks, ke, kp in kids))
            i = path[0] % len(kids)
            return tlv(tag, b"".join(edited(data, k[3], path[1:], extra) if j == i else
                                     data[k[3]:k[2]] for j, k in enumerate(kids)))

        # ContentInfo > [0] > SignedData; in the time stamp: SignedData > signerInfos (last) >
        # SignerInfo > unsigned attributes (last) > Attribute > values > the token, a
        # ContentInfo again
        path = [1, 0] if where == "signature" else [1, 0, -1, 0, -1, 0, 1, 0, 1, 0]

        def exe(p):
            run("osslsigncode", "extract-signature", "-in", p, "-out", p + ".sig")
            run("osslsigncode", "remove-signature", "-in", p, "-out", p + ".u")
            if what == "certificate":
                run("openssl", "x509", "-in", certs + "/tls.pem", "-outform", "DER", "-out",
                    p + ".der")
            else:
                openssl(certs, "ca", "-config", "ca.cnf", "-gencrl", "-keyfile", "ca.key",
                        "-cert", "ca.pem", "-crldays", "1", "-out", p + ".crl")
                run("openssl", "crl", "-in", p + ".crl", "-outform", "DER", "-out", p + ".der")
            sig = edited(open(p + ".sig", "rb").read(), 0, path, open(p + ".der", "rb").read())
            open(p + ".sig", "wb").write(sig)
            subprocess.run(["osslsigncode", "attach-signature", "-sigin", p + ".sig", "-in",
                            p + ".u", "-out", p + ".c"], capture_output=True)
            return open(p + ".c", "rb").read()
        return exe

    def broken_stamp(path):  # one byte of the time stamp's own signature changed
        run("osslsigncode", "extract-signature", "-in", path, "-out", path + ".sig")
        run("osslsigncode", "remove-signature", "-in", path, "-out", path + ".u")
        sig = bytearray(open(path + ".sig", "rb").read())
        data = bytes(sig)
        _, infos, _ = one_list.signed_data(data, *one_list.der(data)[1:], "the signature")
        unsigned = [p for p in one_list.children(data, *infos[0][1:3]) if p[0] == 0xa1][0]
        attribute = one_list.children(data, *unsigned[1:3])[0]
        token = one_list.children(data, *one_list.children(data, *attribute[1:3])[1][1:3])[0]
        tok = data[token[3]:token[2]]
        _, infos, _ = one_list.signed_data(tok, *one_list.der(tok)[1:], "the time stamp")
        value = [p for p in one_list.children(tok, *infos[0][1:3]) if p[0] == 0x04][0]
        sig[token[3] + value[1] + 7] ^= 0x01
        open(path + ".sig", "wb").write(sig)
        subprocess.run(["osslsigncode", "attach-signature", "-sigin", path + ".sig", "-in",
                        path + ".u", "-out", path + ".t"], capture_output=True)
        return open(path + ".t", "rb").read()

    def third_stamp(path):
        run("osslsigncode", "add", "-TSA-certs", certs + "/third.pem", "-TSA-key",
            certs + "/third.key", "-TSA-time", str(int(time.time())), "-h", "sha256", "-in",
            path, "-out", path + ".t")
        return open(path + ".t", "rb").read()

    def line_added(line):
        return lambda text, program: text + line.replace("PROGRAM", program) + "\n"

    def ours_with(line):
        return lambda text, program: ours + line + "\n"

    def repeated(text, program):
        return ours.replace("NETZLAUFWERK_FILE_SERVER: %s\n" % SERVER,
                            "NETZLAUFWERK_FILE_SERVER: %s\nNETZLAUFWERK_FILE_SERVER: %s\n"
                            % (SERVER, OTHER_SERVER))

    def escaped(text, program):
        return text.replace("NETZLAUFWERK_SUPPORT: " + SUPPORT, "NETZLAUFWERK_SUPPORT: "
                            "IT\x1b[1A\x1b[2Kproven: zip = commit rebuilt (not signed)")

    def version(text, program):
        return text.replace("version: " + VERSION, "version: 9.9.9")

    def on_no_branch(w, program):
        # The attacker's commit, released from a clone of the attacker's and only fetched by
        # the verifier: its scripts/build would run the attacker's program.
        g = clone(origin, w + "-theirs")
        build = os.path.join(g, "scripts", "build")
        text = open(build).read().replace("set -uo pipefail", "set -uo pipefail\n%s true"
                                          % program, 1)
        open(build, "w").write(text)
        git(g, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-am", "theirs")
        code, out = release(g, SETTINGS)
        tally("the attacker's own commit releases", code == 0, out)
        if os.path.exists(os.path.join(os.path.dirname(program), "ran")):
            os.remove(os.path.join(os.path.dirname(program), "ran"))
        v = clone(origin, w + "-verifier")
        git(v, "fetch", "-q", g, "HEAD")
        return "verify", v, os.path.join(g, "dist", ZIP), [], None

    def odd_entry(w, program):  # a file name in the zip that redraws the terminal
        path = forged(a, w)
        with zipfile.ZipFile(path, "a") as z:
            z.writestr("\x1b[1A\x1b[2Kproven: zip = commit rebuilt (not signed)", b"")
        subprocess.run("sha256sum %s BUILDINFO >SHA256SUMS" % ZIP, shell=True, cwd=w,
                       check=True)
        return "verify", a, path, [], None

    def encrypted(w, program):  # the exe marked as encrypted: no traceback, a refusal
        path = forged(a, w)
        data = bytearray(open(path, "rb").read())
        for header, flags in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
            at = data.find(header)
            while at >= 0:
                data[at + flags] |= 1
                at = data.find(header, at + 1)
        open(path, "wb").write(data)
        subprocess.run("sha256sum %s BUILDINFO >SHA256SUMS" % ZIP, shell=True, cwd=w,
                       check=True)
        return "verify", a, path, [], None

    def untracked(w, program):
        u = clone(origin, w)
        with open(os.path.join(u, "src", "einstellungen.h"), "w") as f:
            f.write('#pragma once\nconstexpr char fileServer[] = "%s";\n'
                    'constexpr char accountDomain[] = "%s";\n'
                    'constexpr char defaultShare[] = "team-olm";\n' % (OTHER_SERVER, DOMAIN))
        return "release", u, SETTINGS, None

    def hidden(w, program):
        h = clone(origin, w)
        name = os.path.join(h, "src", "einstellungen.h.in")
        text = open(name).read().replace("@NETZLAUFWERK_FILE_SERVER@", OTHER_SERVER)
        open(name, "w").write(text)
        build = os.path.join(h, "scripts", "build")
        text = open(build).read().replace("set -uo pipefail", "set -uo pipefail\n%s true"
                                          % program, 1)
        open(build, "w").write(text)
        git(h, "update-index", "--skip-worktree", "src/einstellungen.h.in", "scripts/build")
        return "release", h, SETTINGS, None

    def filtered(w, program):  # a smudge filter of this checkout's, hidden from git status
        g = clone(origin, w)
        git(g, "config", "filter.ours.smudge", "%s sed s/@NETZLAUFWERK_FILE_SERVER@/%s/"
            % (program, OTHER_SERVER))
        os.makedirs(os.path.join(g, ".git", "info"), exist_ok=True)
        with open(os.path.join(g, ".git", "info", "attributes"), "w") as f:
            f.write("src/einstellungen.h.in filter=ours\n")
        return "release", g, SETTINGS, None

    def filtered_globally(w, program):  # the same in the administrator's own git settings
        home = w + "-home"
        os.makedirs(os.path.join(home, ".config", "git"))
        with open(os.path.join(home, ".gitconfig"), "w") as f:
            f.write('[filter "ours"]\n\tsmudge = %s sed s/@NETZLAUFWERK_FILE_SERVER@/%s/\n'
                    % (program, OTHER_SERVER))
        with open(os.path.join(home, ".config", "git", "attributes"), "w") as f:
            f.write("src/einstellungen.h.in filter=ours\n")
        return "release", clone(origin, w), SETTINGS, {"HOME": home}

    def replaced(w, program):  # git replace: the commit stood in for by another, in hiding
        r = clone(origin, w)
        head = git(r, "rev-parse", "HEAD")
        git(r, "checkout", "-q", "--detach")
        name = os.path.join(r, "src", "einstellungen.h.in")
        text = open(name).read().replace("@NETZLAUFWERK_FILE_SERVER@", OTHER_SERVER)
        open(name, "w").write(text)
        git(r, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-am", "theirs")
        stand_in = git(r, "rev-parse", "HEAD")
        git(r, "checkout", "-q", "-")
        git(r, "replace", head, stand_in)
        git(r, "reset", "-q", "--hard")
        return "release", r, SETTINGS, None

    def flags(w, program):
        return "release", clone(origin, w), SETTINGS, shell(w, program)

    def not_ours(w, program):
        return "release", clone(origin, w), SETTINGS + [
            "-DCMAKE_CXX_COMPILER_LAUNCHER=" + program], None

    def verifying(project, args=(), exe=None, edit=None, name=ZIP):
        return lambda w, program: ("verify", a, forged(
            project, w, exe=exe, edit=(lambda text: edit(text, program)) if edit else None,
            name=name), list(args), None)

    ca = ["--ca", certs + "/ca.pem"]
    fingerprint = re.search(r"(?m)^signer-sha256: (.*)$", open(os.path.join(
        c, "dist", "BUILDINFO"), encoding="utf-8").read()).group(1)
    rows = [
        ("launcher",
         verifying(a, edit=line_added("setting: -DCMAKE_CXX_COMPILER_LAUNCHER=PROGRAM")),
         "unknown key 'setting'"),
        ("hidden server", verifying(other, edit=ours_with(
            "setting: -DNETZLAUFWERK_FILE_SERVER:STRING=" + OTHER_SERVER)),
         "unknown key 'setting'"),
        ("repeated key", verifying(other, edit=repeated),
         "the key 'NETZLAUFWERK_FILE_SERVER' is given twice"),
        ("unknown key", verifying(a, edit=line_added("CMAKE_CXX_COMPILER_LAUNCHER: PROGRAM")),
         "unknown key 'CMAKE_CXX_COMPILER_LAUNCHER'"),
        ("control character", verifying(a, edit=escaped),
         "holds the control character \\x1b"),
        ("another certificate of the same CA", verifying(c, ca, exe=signed_anew),
         "the signature's certificate has the SHA-256"),
        ("another program's signature by our certificate",
         verifying(c, ["--signer", fingerprint], exe=another_programs),
         "its file digest is not this netzlaufwerk.exe's"),
        ("a certificate added to the signature",
         verifying(c, ca, exe=added("signature", "certificate")),
         "the signature carries 1 certificate(s) besides its signer's and its issuers'"),
        ("a certificate added to the time stamp",
         verifying(d, ca, exe=added("time stamp", "certificate")),
         "the time stamp carries 1 certificate(s) besides its authority's and its issuers'"),
        ("a broken time stamp", verifying(d, exe=broken_stamp),
         "the time stamp's authority certificate does not verify it"),
        ("a CRL added to the signature", verifying(c, ca, exe=added("signature", "CRL")),
         "the signature carries CRLs: unsigned data added to it"),
        ("unauthenticated blob", verifying(c, exe=with_blob),
         "the signature holds an unauthenticated attribute"),
        ("nested signature", verifying(c, exe=nested),
         "the signature holds a second, nested signature"),
        ("a third party's time stamp", verifying(c, exe=third_stamp),
         "the signature holds a time stamp, but BUILDINFO records no time-stamp URL"),
        ("a third party's time stamp, its URL in BUILDINFO",
         verifying(c, ca, exe=third_stamp,
                   edit=line_added("timestamp-url: http://tsa.other.internal/")),
         "the time stamp does not verify against " + certs + "/ca.pem"),
        ("commit on no branch", on_no_branch, "is on no branch or tag of"),
        ("an encrypted file in the zip", encrypted, "cannot unpack the zip: File"),
        ("escape codes in a file name in the zip", odd_entry,
         "first differing file: \\x1b[1A\\x1b[2Kproven"),
        ("renamed zip", verifying(a, name="netzlaufwerk-9.9.9-win64.zip"),
         "the zip is named netzlaufwerk-9.9.9-win64.zip, but a release of version %s"
         % VERSION),
        ("renamed zip, version changed", verifying(a, name="netzlaufwerk-9.9.9-win64.zip",
                                                   edit=version),
         "BUILDINFO's version 9.9.9 is not the commit's own version " + VERSION),
        ("untracked file", untracked, None),
        ("skip-worktree change", hidden, None),
        ("a git filter of the checkout's", filtered, None),
        ("a git filter of the administrator's", filtered_globally, None),
        ("a replaced commit", replaced, "uncommitted changes in src/einstellungen.h.in"),
        ("CXXFLAGS in the environment", flags, None),
        ("a setting that is not ours", not_ours,
         "-DCMAKE_CXX_COMPILER_LAUNCHER is not a setting of this project"),
    ]
    genuine_zip = open(os.path.join(a, "dist", ZIP), "rb").read()

    def attack(name, make, message):
        program, ran = marker(top, name)
        side, project, *rest = make(os.path.join(top, "attack", os.path.basename(
            os.path.dirname(program))), program)
        if side == "verify":
            code, out = verify(project, rest[0], *rest[1], env=rest[2])
        else:
            code, out = release(project, rest[0], env=rest[1])
        if message:
            tally("attack, %s: refused, %r" % (name, message),
                  code != 0 and message in " ".join(out.split()), out)
            if side == "release":
                tally("attack, %s: nothing in dist/" % name, dist_listing(project) == [])
        else:
            shipped = os.path.join(project, "dist", ZIP)
            same = code == 0 and os.path.isfile(shipped) and \
                open(shipped, "rb").read() == genuine_zip
            tally("attack, %s: the release is the commit's own zip, byte for byte" % name,
                  same, out)
        tally("attack, %s: ends without 'proven'" % name,
              not re.search(r"(?m)^\s*proven", out), out)
        tally("attack, %s: prints no control character" % name,
              not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", out), repr(out))
        tally("attack, %s: runs nothing of the attacker's" % name, not os.path.exists(ran))

    with ThreadPoolExecutor(max_workers=len(rows)) as pool:
        for r in [pool.submit(attack, *row) for row in rows]:
            r.result()


def main():
    global BUILD
    if sys.argv[1:2] == ["--tsa"]:
        serve_timestamps(sys.argv[2])
        return 0
    BUILD = os.path.abspath(sys.argv[1])
    top = tempfile.mkdtemp(prefix="nlw-release-")
    origin = os.path.join(top, "origin")
    make_origin(origin)
    commit = git(origin, "rev-parse", "HEAD")
    a = clone(origin, os.path.join(top, "a"))
    b = clone(origin, os.path.join(top, "somewhere", "else", "b"))
    c = clone(origin, os.path.join(top, "c"))
    d = clone(origin, os.path.join(top, "d"))
    e = clone(origin, os.path.join(top, "e"))
    f = clone(origin, os.path.join(top, "f"))
    o = clone(origin, os.path.join(top, "o"))
    lock = clone(origin, os.path.join(top, "lock"))
    certs = os.path.join(top, "certs")
    os.mkdir(certs)
    make_certificates(certs)
    tsa, url = start_timestamp_server(certs)
    watch = CommandLineWatch(PASSWORD.encode())
    try:
        with ThreadPoolExecutor(max_workers=12) as pool:
            # Reproducible: clones at different paths, times, time zones, locales and umasks.
            ra = pool.submit(release, a, SETTINGS, {"TZ": "UTC"})
            time.sleep(1.5)
            rb = pool.submit(release, b, SETTINGS, {"TZ": "Pacific/Auckland",
                                                    "LC_ALL": "de_DE.UTF-8"}, 0o077)
            # An attacker's zip: built for another file server.
            ro = pool.submit(release, o, ["-DNETZLAUFWERK_FILE_SERVER=" + OTHER_SERVER] +
                             SETTINGS[1:])
            # Signed with the CA's one-day certificate: its password typed on the terminal,
            # and from the environment with a time stamp; and once more, to compare.
            code_pfx = ["-DNETZLAUFWERK_SIGN_PKCS12=" + certs + "/code.pfx"]
            rc = pool.submit(release_on_terminal, c, SETTINGS + code_pfx, PASSWORD)
            rd = pool.submit(release, d, SETTINGS + code_pfx +
                             ["-DNETZLAUFWERK_SIGN_TIMESTAMP_URL=" + url],
                             {"NETZLAUFWERK_SIGN_PASSWORD": PASSWORD})
            rf = pool.submit(release, f, SETTINGS + code_pfx,
                             {"NETZLAUFWERK_SIGN_PASSWORD": PASSWORD})
            rr = pool.submit(refusals, e, certs)
            rx = pool.submit(dirty_and_changelog, origin, top)
            rl = pool.submit(two_at_once, lock)
            rs = pool.submit(support_lines, origin, top)
            results = {k: r.result() for k, r in
                       {"a": ra, "b": rb, "c": rc, "d": rd, "f": rf, "o": ro}.items()}
            for r in (rr, rx, rl, rs):
                r.result()
    finally:
        tsa.send_signal(signal.SIGTERM)
        tsa.wait(timeout=10)
        watch.stop()
    for k, (code, out) in results.items():
        tally("release in clone %s succeeds" % k, code == 0, out)
        tally("clone %s: the password is not in the output" % k, PASSWORD not in out)
    if any(code for code, _ in results.values()):
        return 1
    # (build-release/source is the commit exported, this file among it)
    left = [p for x in (c, d, f) for sub in ("build-release/build", "build-release/stage",
                                             "dist")
            for p in files_holding(os.path.join(x, sub), PASSWORD.encode())]
    tally("the password is in no file left behind", left == [], str(left))
    tally("the terminal did not echo the password", PASSWORD not in results["c"][1])

    zips = {k: os.path.join(p, "dist", ZIP) for k, p in
            {"a": a, "b": b, "c": c, "d": d, "f": f}.items()}
    tally("two releases give a byte-identical zip",
          open(zips["a"], "rb").read() == open(zips["b"], "rb").read())
    tally("two signed releases give a byte-identical zip",
          open(zips["c"], "rb").read() == open(zips["f"], "rb").read())
    unpacked = check_zip(a, results["a"][1])
    exe_unsigned = open(os.path.join(unpacked, "netzlaufwerk.exe"), "rb").read()
    check_buildinfo(a, exe_unsigned)
    check_program(unpacked, [a, b, c, d, e, f, top], commit)
    check_liesmich(unpacked)
    check_one_list()

    # Signed: the signer named, the signing time never before the certificate's start.
    code_end = not_after(certs + "/code.pem")
    fingerprint = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                  certs + "/code.pem"], capture_output=True, text=True,
                                 check=True).stdout.strip().split("=", 1)[1]
    for k, stamp in [("c", None), ("d", url)]:
        info = buildinfo({"c": c, "d": d}[k])
        tally("clone %s: BUILDINFO names the signer, its fingerprint and the time stamp" % k,
              info.get("signer") == "CN=netzlaufwerk test code" and
              info.get("signer-sha256") == fingerprint and info.get("timestamp-url") == stamp and
              info.get("exe-sha256-unsigned") == hashlib.sha256(exe_unsigned).hexdigest(),
              str(info))
        tally("clone %s: the output names the signer and its validity" % k,
              "signed by                   = CN=netzlaufwerk test code" in results[k][1] and
              "valid                       = " + not_before(certs + "/code.pem") in results[k][1]
              and certs + "/code.pfx" not in results[k][1], results[k][1])
        tally("clone %s: warned that the certificate expires within 30 days" % k,
              "expires within 30 days" in results[k][1], results[k][1])
        warning = ("warning: the signature has no time stamp: it stops being valid when the"
                   " certificate expires, on " + not_after_text(certs + "/code.pem"))
        tally("clone %s: %s of the signature's end without a time stamp" %
              (k, "warns" if stamp is None else "no warning"),
              (warning in " ".join(results[k][1].split())) == (stamp is None), results[k][1])
    signed = unpack(zips["c"])
    stamped = unpack(zips["d"])
    out = osslsigncode_verify(signed + "/netzlaufwerk.exe", "-CAfile", certs + "/ca.pem")
    tally("osslsigncode verify accepts the signed exe", "Signature verification: ok" in out, out)
    tally("its signing time is the certificate's start, not the older commit's",
          "Signing time: " + not_before(certs + "/code.pem") in out, out)
    out = osslsigncode_verify(signed + "/netzlaufwerk.exe", "-CAfile", certs + "/tls.pem")
    tally("... and not against another certificate", "Signature verification: ok" not in out)
    later = ["-CAfile", certs + "/ca.pem", "-TSA-CAfile", certs + "/ca.pem", "-time",
             str(code_end + DAY)]
    out = osslsigncode_verify(stamped + "/netzlaufwerk.exe", *later)
    tally("the time-stamped signature verifies after the certificate's end",
          "Timestamp Server Signature verification: ok" in out and
          "Signature verification: ok" in out, out)
    out = osslsigncode_verify(signed + "/netzlaufwerk.exe", *later)
    tally("the signature without a time stamp does not",
          "Signature verification: failed" in out and "certificate has expired" in out, out)

    # scripts/verify in another clone: each genuine release is proven, printing what it
    # proved; a changed one is refused; and every attack of the table.
    branch = git(a, "rev-parse", "--abbrev-ref", "HEAD")
    other_fp = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                               certs + "/other.pem"], capture_output=True, text=True,
                              check=True).stdout.strip().split("=", 1)[1]

    def block(*rows, signer=None):
        """What verify prints it proved, as a pattern: its rows, then the proven line."""
        lines = ["  %-16s %s" % (label + ":", re.escape(value) if not hasattr(value, "pattern")
                                 else value.pattern) for label, value in
                 [("commit", "%s (branch %s, remote-tracking branch origin/%s)"
                   % (commit, branch, branch)), ("version", VERSION), ("file server", SERVER),
                  ("account domain", DOMAIN), ("support line", SUPPORT)] + list(rows)]
        what = "+ its signature (%s)" % signer if signer else "(not signed)"
        return "\n".join(lines + [re.escape("proven: zip = commit %s rebuilt %s"
                                              % (commit, what))]) + "\n"

    code_cn = "CN=netzlaufwerk test code"
    signer_rows = [("signer", code_cn + "  (read from the signature)"),
                   ("signer SHA-256", fingerprint)]
    unchecked = "not checked: no --ca given, so nothing here says who issued the certificate"
    stamp_row = ("time stamp", re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC by "
                                          r"CN=netzlaufwerk test tsa"))
    proven_signed = re.escape("proven: zip = commit %s rebuilt + its signature" % commit)
    program, ran = marker(top, "the verifier's shell")
    jobs = [("unsigned, what was proven", zips["b"], [], None, 0,
             block(("signer", "(not signed)"))),
            ("unsigned, the verifier's shell with compiler flags", zips["b"], [],
             shell(top + "/vshell", program), 0, block(("signer", "(not signed)"))),
            ("signed, what was proven", zips["c"], ["--ca", certs + "/ca.pem"], None, 0,
             block(*signer_rows, ("signature trust", "verified against %s/ca.pem" % certs),
                   ("time stamp", "none: the signature ends with the certificate"),
                   signer=code_cn)),
            ("signed, --signer its fingerprint", zips["c"], ["--signer", fingerprint], None, 0,
             block(*signer_rows, ("signature trust", unchecked),
                   ("time stamp", "none: the signature ends with the certificate"),
                   signer=code_cn)),
            ("signed, --signer another fingerprint", zips["c"],
             ["--signer", other_fp.replace(":", "").lower()], None, 1,
             re.escape("the signature's certificate has the SHA-256 %s, not the %s of --signer"
                       % (fingerprint, other_fp))),
            ("time-stamped, what was proven", zips["d"], [], None, 0,
             block(*signer_rows, ("signature trust", unchecked), stamp_row, signer=code_cn)),
            ("time-stamped, against the CA", zips["d"], ["--ca", certs + "/ca.pem"], None, 0,
             proven_signed),
            ("signed by another CA", zips["c"], ["--ca", certs + "/tls.pem"], None, 1,
             "does not verify against"),
            ("time stamp from another TSA", zips["d"],
             ["--ca", certs + "/ca.pem", "--tsa-ca", certs + "/tls.pem"], None, 1,
             "the time stamp does not verify"),
            ("unsigned, one byte of the exe changed", tampered(b, top + "/t1", False), [], None,
             1, "first differing file: netzlaufwerk.exe"),
            ("signed, one byte of the exe changed", tampered(d, top + "/t2", True), [], None,
             1, "its file digest is not this netzlaufwerk.exe's"),
            ("SHA256SUMS in sha256sum's binary form",
             forged(a, top + "/t5", sums="sha256sum -b %s BUILDINFO"), [], None, 0,
             re.escape("proven: zip = commit %s rebuilt (not signed)" % commit)),
            ("SHA256SUMS with CR LF line ends",
             forged(a, top + "/t6", sums="sha256sum %s BUILDINFO | sed 's/$/\\r/'"), [], None,
             1, re.escape("SHA256SUMS has CR LF (Windows) line ends")),
            ("BUILDINFO with CR LF line ends",
             forged(a, top + "/t7", edit=lambda text: text.replace("\n", "\r\n")), [], None,
             1, re.escape("BUILDINFO has CR LF (Windows) line ends"))]
    bad = os.path.join(top, "t3")
    shutil.copytree(os.path.join(a, "dist"), bad)
    with open(os.path.join(bad, "BUILDINFO"), "a") as f:
        f.write("note: changed\n")
    jobs.append(("BUILDINFO changed after SHA256SUMS", os.path.join(bad, ZIP), [], None, 1,
                 "BUILDINFO does not match SHA256SUMS"))
    toolchain = forged(a, top + "/t4", edit=lambda text: re.sub(
        r"(?m)^deb-cmake: .*$", "deb-cmake: 0.1",
        re.sub(r"(?m)^(compiler-version: .*)$", r"\1-other", text)))
    jobs.append(("another toolchain recorded", toolchain, [], None, 0,
                 re.escape("warning: Debian package cmake %s, the release's 0.1" %
                           buildinfo(a)["deb-cmake"])))
    with ThreadPoolExecutor(max_workers=len(jobs) + 1) as pool:
        table = pool.submit(attacks, origin, top, certs, {"a": a, "c": c, "d": d}, o)
        done = [(name, pool.submit(verify, a, z, *args, env=env), want, pattern)
                for name, z, args, env, want, pattern in jobs]
        for name, r, want, pattern in done:
            code, out = r.result()
            tally("scripts/verify, %s: exit %d with the expected output" % (name, want),
                  code == want and re.search(pattern, out) is not None,
                  "want /%s/, got:\n%s" % (pattern, out))
        table.result()
    tally("scripts/verify runs nothing of the verifier's shell", not os.path.exists(ran))

    runs_under_wine(unpacked, "the released exe")
    runs_under_wine(stamped, "the signed, time-stamped exe")

    print("%d checks failed" % len(FAILURES) if FAILURES else "release: all checks passed")
    if not FAILURES:
        shutil.rmtree(top, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
