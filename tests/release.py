#!/usr/bin/env python3
"""The release as an administrator makes it, and as a third party checks it: scripts/release
in clones of the project at different paths, times, time zones and umasks must give the same
zip; its contents and BUILDINFO are checked; it is signed with throwaway certificates, once
with a time stamp from a loopback time-stamp server; scripts/verify, run in another clone,
must accept each genuine release and refuse a changed one; the released program runs under
wine.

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

SETTINGS = ["-DNETZLAUFWERK_FILE_SERVER=" + SERVER, "-DNETZLAUFWERK_ACCOUNT_DOMAIN=" + DOMAIN,
            "-DNETZLAUFWERK_SUPPORT=" + SUPPORT]
VERSION = re.search(r"project\(netzlaufwerk VERSION ([0-9.]+)",
                    open(os.path.join(ROOT, "CMakeLists.txt")).read()).group(1)
ZIP = "netzlaufwerk-%s-win64.zip" % VERSION
SHIPPED = ["LIESMICH.txt", "netzlaufwerk.exe", "netzlaufwerk.vbs"]
PASSWORD = "Zertifikat-Passwort 4711!"
DAY = 24 * 3600
FAILURES = []
LOCK = threading.Lock()


def check(what, ok, detail=""):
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
    check("the release asks for the password on the terminal", asked,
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
        check("the password is on no command line", not self.seen, " ".join(self.seen))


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
    check("output names the commit, both settings and the zip's SHA-256",
          git(project, "rev-parse", "HEAD") in out and
          "NETZLAUFWERK_FILE_SERVER    = " + SERVER in out and
          "NETZLAUFWERK_ACCOUNT_DOMAIN = " + DOMAIN in out and digest in out, out)
    check("dist/ holds the zip, BUILDINFO and SHA256SUMS",
          dist_listing(project) == sorted([ZIP, "BUILDINFO", "SHA256SUMS"]),
          str(dist_listing(project)))
    sums = open(os.path.join(dist, "SHA256SUMS")).read().split()
    check("SHA256SUMS covers the zip and BUILDINFO", sums[1::2] == [ZIP, "BUILDINFO"], str(sums))
    r = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True)
    check("sha256sum -c SHA256SUMS", r.returncode == 0, r.stdout.decode() + r.stderr.decode())
    z = zipfile.ZipFile(path)
    check("zip holds exactly the three installed files, in order", z.namelist() == SHIPPED,
          str(z.namelist()))
    epoch = int(git(project, "log", "-1", "--format=%ct"))
    when = time.gmtime(epoch - epoch % 2)[:6]  # a zip holds even seconds
    check("every time in the zip is the commit's",
          all(i.date_time == when for i in z.infolist()),
          str([i.date_time for i in z.infolist()]))
    return unpack(path)


def check_buildinfo(project, exe_unsigned):
    info = buildinfo(project)
    commit = git(project, "rev-parse", "HEAD")
    cxx = os.path.realpath(shutil.which("x86_64-w64-mingw32-g++-win32") or
                           shutil.which("x86_64-w64-mingw32-g++"))
    want = {"commit": commit, "dirty": "no", "version": VERSION,
            "SOURCE_DATE_EPOCH": git(project, "log", "-1", "--format=%ct"),
            "NETZLAUFWERK_FILE_SERVER": SERVER, "NETZLAUFWERK_ACCOUNT_DOMAIN": DOMAIN,
            "NETZLAUFWERK_SUPPORT": SUPPORT, "signer": "(not signed)", "compiler": cxx,
            "exe-sha256-unsigned": hashlib.sha256(exe_unsigned).hexdigest()}
    got = {k: info.get(k) for k in want}
    check("BUILDINFO names the commit, the settings, the compiler and the exe", got == want,
          "got %r, want %r" % (got, want))
    version = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout
    check("BUILDINFO has the compiler's version",
          info.get("compiler-version") == version.splitlines()[0], str(info))
    packages = {k[4:]: v for k, v in info.items() if k.startswith("deb-")}
    owner = subprocess.run(["dpkg", "-S", cxx], capture_output=True, text=True).stdout
    names = {owner.split(":")[0], "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev", "cmake",
             "osslsigncode", "python3"}
    installed = {p: subprocess.run(["dpkg-query", "-W", "-f", "${Version}", p],
                                   capture_output=True, text=True).stdout for p in names}
    check("BUILDINFO has the Debian package versions of the toolchain",
          packages == installed and all(installed.values()), "got %r, want %r" % (packages,
                                                                                  installed))


def check_program(unpacked, projects, commit):
    exe = os.path.join(unpacked, "netzlaufwerk.exe")
    data = open(exe, "rb").read()
    check("exe is at most 64 KiB", len(data) <= 64 * 1024, "%d bytes" % len(data))
    objdump = os.environ.get("NLW_OBJDUMP", "x86_64-w64-mingw32-objdump")
    sections = subprocess.run([objdump, "-h", exe], capture_output=True, text=True).stdout
    check("no debug information", ".debug" not in sections, sections)
    header = subprocess.run([objdump, "-p", exe], capture_output=True, text=True).stdout
    dlls = sorted(l.split(":", 1)[1].strip().lower() for l in header.splitlines()
                  if "DLL Name:" in l)
    check("imports only system DLLs", dlls == ["kernel32.dll", "msvcrt.dll"], str(dlls))
    stamp = re.search(r"Time/Date\s+(.*)", header).group(1)
    check("no link time stamp", stamp.startswith("Thu Jan  1 00:00:00 1970"), stamp)
    check("no build path in the program",
          not any(p.encode() in data for p in projects + [ROOT]))
    check_resources(exe, "%s (%s)" % (VERSION, commit[:12]))
    with open(os.path.join(ROOT, "package", "netzlaufwerk.vbs"), "rb") as f:
        check("the script ships unchanged",
              open(os.path.join(unpacked, "netzlaufwerk.vbs"), "rb").read() == f.read())


def check_resources(exe, product):
    """The version resource and the manifest, as for the build tree's program; the product
    version names the commit."""
    try:
        e2e_wine.check_resources(BUILD, exe, VERSION, product)
        check("version resource naming the commit, and the manifest", True)
    except AssertionError as ex:
        check("version resource naming the commit, and the manifest", False, str(ex))


def check_liesmich(unpacked):
    raw = open(os.path.join(unpacked, "LIESMICH.txt"), "rb").read()
    check("LIESMICH starts with the UTF-8 BOM", raw.startswith(b"\xef\xbb\xbf"))
    check("LIESMICH has CR LF line ends only",
          raw.count(b"\n") > 20 and raw.count(b"\n") == raw.count(b"\r\n") == raw.count(b"\r"))
    text = raw.decode("utf-8")
    for want in ["cmdkey /delete:" + SERVER, VERSION, "Rückgängig machen", "ä ö ü Ä Ö Ü ß",
                 "Alle extrahieren", "Als Administrator ausführen", "ohne Enter", "VBScript",
                 "ersetzt", "Dieser PC", "„Trennen“", "39 Zeichen", "€",
                 "„Netzlaufwerk verbinden“", "Hilfe: " + SUPPORT, "„Systemfehler 53“",
                 "- 1219:", "„Anwendung“", "„Unbekannter Herausgeber“",
                 "„Verbindung mit anderen Anmeldeinformationen herstellen“",
                 DOMAIN + "\\mmuster", "\\\\" + SERVER + "\\team-olm"]:
        check("LIESMICH has %r" % want, want in text)
    check("LIESMICH writes umlauts as umlauts", "ae oe ue" not in text and "SERVERNAME" not in text)
    check("LIESMICH leaves the command-line audit to the administrator",
          "Befehlszeile" not in text and "/pass" not in text)
    lines = text.splitlines()
    check("LIESMICH has lines of at most 92 characters",
          max(len(l) for l in lines) <= 92, str([l for l in lines if len(l) > 92]))


def runs_under_wine(unpacked, what):
    run = e2e_wine.WineRun(BUILD, program=unpacked)
    a = harness.Answers(user="mmuster", pw="ä ß\"x", free=e2e_wine.WINE_FREE)
    try:
        harness.check_rows("screen", e2e_wine.dialogue(run, a), harness.rows(a, until="closing"))
        harness.check("tool calls", run.records(), e2e_wine.calls("mmuster", "ä ß\"x", "K"))
        check(what + " runs under wine", True)
    except AssertionError as ex:
        check(what + " runs under wine", False, str(ex))
    finally:
        run.close()


def openssl(top, *args):
    subprocess.run(["openssl"] + list(args), cwd=top, env=dict(os.environ, P=PASSWORD),
                   check=True, capture_output=True)


def make_certificates(top):
    """Throwaway certificates: one self-signed for code signing, one without its key, one for
    TLS only, one that expired in 2020; and a CA with a one-day code-signing certificate and a
    time-stamp authority's certificate, for the time-stamped signature."""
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
    for name, days, use in [("code", 1, "codeSigning"), ("tsa", 10, "critical,timeStamping")]:
        openssl(top, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-out", name + ".csr", "-subj", "/CN=netzlaufwerk test " + name)
        with open(os.path.join(top, name + ".ext"), "w") as f:
            f.write("extendedKeyUsage=%s\nbasicConstraints=CA:false\n" % use)
        openssl(top, "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", str(days), "-extfile", name + ".ext", "-out",
                name + ".pem")
    openssl(top, "pkcs12", "-export", "-inkey", "code.key", "-in", "code.pem", "-certfile",
            "ca.pem", "-out", "code.pfx", "-passout", "env:P")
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


def not_before(pem):
    start = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-in", pem],
                           capture_output=True, text=True, check=True).stdout.split("=", 1)[1]
    return start.strip()


def verify(project, zip_path, *args):
    r = subprocess.run([os.path.join(project, "scripts", "verify"), zip_path] + list(args),
                       cwd=project, env=environment({}), stdin=subprocess.DEVNULL,
                       capture_output=True)
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")


def tampered(project, dest, signed):
    """The release of `project` with one byte of its exe changed, outside a signature, and
    repacked with SHA256SUMS made anew: only a rebuild can tell."""
    shutil.copytree(os.path.join(project, "dist"), dest)
    files = unpack(os.path.join(dest, ZIP))
    exe = os.path.join(files, "netzlaufwerk.exe")
    data = bytearray(open(exe, "rb").read())
    data[len(data) // 3] ^= 0x01
    open(exe, "wb").write(data)
    epoch = buildinfo(project)["SOURCE_DATE_EPOCH"]
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "zip.py"), "write", files,
                    os.path.join(dest, ZIP), epoch], check=True)
    subprocess.run("sha256sum %s BUILDINFO >SHA256SUMS" % ZIP, shell=True, cwd=dest, check=True)
    if signed:
        out = osslsigncode_verify(os.path.join(files, "netzlaufwerk.exe"))
        check("the changed byte breaks the signature's digest", "MISMATCH" in out, out)
    return os.path.join(dest, ZIP)


def refusals(project, certs):
    """Every refusal ends the release with a clear message and leaves nothing in dist/, even
    after a valid release there."""
    code, out = release(project, SETTINGS)
    check("a valid release before the refusals", code == 0 and len(dist_listing(project)) == 3,
          out)
    signing = {"NETZLAUFWERK_SIGN_PASSWORD": PASSWORD}
    sign = ["-DNETZLAUFWERK_SIGN_PKCS12=" + certs + "/sign.pfx"]
    cases = [("placeholders", [], {}, "placeholders is refused"),
             ("one placeholder", SETTINGS[:1], {}, "placeholders is refused"),
             ("no host name", [SETTINGS[0] + ";calc", SETTINGS[1]], {},
              "is not a host or domain name"),
             ("unknown argument", SETTINGS + ["--sign"], {}, "unknown argument '--sign'"),
             ("a setting of the release's own", SETTINGS + ["-DNETZLAUFWERK_COMMIT=abc"], {},
              "the release's own")]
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
        check("%s: refused with a clear message" % name,
              code != 0 and message in " ".join(out.split()), out)
        check("%s: nothing left in dist/" % name, dist_listing(project) == [],
              str(dist_listing(project)))
        check("%s: the password is not in the output" % name, PASSWORD not in out)


def dirty_and_changelog(origin, top):
    """A tree with uncommitted changes is refused, naming them, or released as -dirty when
    asked; a version the CHANGELOG does not name is refused."""
    d = clone(origin, os.path.join(top, "dirty"))
    with open(os.path.join(d, "package", "netzlaufwerk.vbs"), "a") as f:
        f.write("' changed\r\n")
    code, out = release(d, SETTINGS)
    check("a dirty tree is refused, naming the file",
          code != 0 and "uncommitted changes in package/netzlaufwerk.vbs" in out and
          dist_listing(d) == [], out)
    code, out = release(d, SETTINGS + ["--allow-dirty"])
    dirty_zip = "netzlaufwerk-%s-dirty-win64.zip" % VERSION
    check("--allow-dirty releases it as -dirty",
          code == 0 and dist_listing(d) == sorted([dirty_zip, "BUILDINFO", "SHA256SUMS"]), out)
    if code == 0:
        check("BUILDINFO says it is dirty",
              buildinfo(d)["dirty"] == "yes, uncommitted changes in package/netzlaufwerk.vbs",
              str(buildinfo(d)))
        code, out = verify(d, os.path.join(d, "dist", dirty_zip))
        check("scripts/verify refuses a dirty release",
              code == 1 and "built from uncommitted changes" in out, out)

    v = clone(origin, os.path.join(top, "version"))
    cmake = os.path.join(v, "CMakeLists.txt")
    text = open(cmake).read().replace("VERSION %s " % VERSION, "VERSION 9.8.7 ", 1)
    open(cmake, "w").write(text)
    git(v, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-am", "9.8.7")
    code, out = release(v, SETTINGS)
    check("a version the CHANGELOG does not name is refused",
          code != 0 and "newest entry is '%s', not version 9.8.7" % VERSION in out and
          dist_listing(v) == [], out)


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
    certs = os.path.join(top, "certs")
    os.mkdir(certs)
    make_certificates(certs)
    tsa, url = start_timestamp_server(certs)
    watch = CommandLineWatch(PASSWORD.encode())
    try:
        with ThreadPoolExecutor(max_workers=8) as pool:
            # Reproducible: clones at different paths, times, time zones and umasks.
            ra = pool.submit(release, a, SETTINGS, {"TZ": "UTC"})
            time.sleep(1.5)
            rb = pool.submit(release, b, SETTINGS, {"TZ": "Pacific/Auckland"}, 0o077)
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
            results = {k: r.result() for k, r in
                       {"a": ra, "b": rb, "c": rc, "d": rd, "f": rf}.items()}
            rr.result()
            rx.result()
    finally:
        tsa.send_signal(signal.SIGTERM)
        tsa.wait(timeout=10)
        watch.stop()
    for k, (code, out) in results.items():
        check("release in clone %s succeeds" % k, code == 0, out)
        check("clone %s: the password is not in the output" % k, PASSWORD not in out)
    if any(code for code, _ in results.values()):
        return 1
    left = [p for x in (c, d, f) for sub in ("build-release", "dist")
            for p in files_holding(os.path.join(x, sub), PASSWORD.encode())]
    check("the password is in no file left behind", left == [], str(left))
    check("the terminal did not echo the password", PASSWORD not in results["c"][1])

    zips = {k: os.path.join(p, "dist", ZIP) for k, p in
            {"a": a, "b": b, "c": c, "d": d, "f": f}.items()}
    check("two releases give a byte-identical zip",
          open(zips["a"], "rb").read() == open(zips["b"], "rb").read())
    check("two signed releases give a byte-identical zip",
          open(zips["c"], "rb").read() == open(zips["f"], "rb").read())
    unpacked = check_zip(a, results["a"][1])
    exe_unsigned = open(os.path.join(unpacked, "netzlaufwerk.exe"), "rb").read()
    check_buildinfo(a, exe_unsigned)
    check_program(unpacked, [a, b, c, d, e, f, top], commit)
    check_liesmich(unpacked)

    # Signed: the signer named, the signing time never before the certificate's start.
    code_end = not_after(certs + "/code.pem")
    fingerprint = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                  certs + "/code.pem"], capture_output=True, text=True,
                                 check=True).stdout.strip().split("=", 1)[1]
    for k, stamp in [("c", None), ("d", url)]:
        info = buildinfo({"c": c, "d": d}[k])
        check("clone %s: BUILDINFO names the signer, its fingerprint and the time stamp" % k,
              info.get("signer") == "CN=netzlaufwerk test code" and
              info.get("signer-sha256") == fingerprint and info.get("timestamp-url") == stamp and
              info.get("exe-sha256-unsigned") == hashlib.sha256(exe_unsigned).hexdigest(),
              str(info))
        check("clone %s: the output names the signer and its validity" % k,
              "signed by                   = CN=netzlaufwerk test code" in results[k][1] and
              "valid                       = " + not_before(certs + "/code.pem") in results[k][1]
              and certs + "/code.pfx" not in results[k][1], results[k][1])
        check("clone %s: warned that the certificate expires within 30 days" % k,
              "expires within 30 days" in results[k][1], results[k][1])
    signed = unpack(zips["c"])
    stamped = unpack(zips["d"])
    out = osslsigncode_verify(signed + "/netzlaufwerk.exe", "-CAfile", certs + "/ca.pem")
    check("osslsigncode verify accepts the signed exe", "Signature verification: ok" in out, out)
    check("its signing time is the certificate's start, not the older commit's",
          "Signing time: " + not_before(certs + "/code.pem") in out, out)
    out = osslsigncode_verify(signed + "/netzlaufwerk.exe", "-CAfile", certs + "/tls.pem")
    check("... and not against another certificate", "Signature verification: ok" not in out)
    later = ["-CAfile", certs + "/ca.pem", "-TSA-CAfile", certs + "/ca.pem", "-time",
             str(code_end + DAY)]
    out = osslsigncode_verify(stamped + "/netzlaufwerk.exe", *later)
    check("the time-stamped signature verifies after the certificate's end",
          "Timestamp Server Signature verification: ok" in out and
          "Signature verification: ok" in out, out)
    out = osslsigncode_verify(signed + "/netzlaufwerk.exe", *later)
    check("the signature without a time stamp does not",
          "Signature verification: failed" in out and "certificate has expired" in out, out)

    # scripts/verify in another clone: each genuine release is proven, a changed one refused.
    jobs = [("unsigned", zips["b"], [], 0, "proven: zip = commit %s rebuilt (not signed)" % commit),
            ("signed", zips["c"], ["--ca", certs + "/ca.pem"], 0,
             "proven: zip = commit %s rebuilt + its signature" % commit),
            ("time-stamped", zips["d"], ["--ca", certs + "/ca.pem"], 0,
             "proven: zip = commit %s rebuilt + its signature" % commit),
            ("signed by another CA", zips["c"], ["--ca", certs + "/tls.pem"], 1,
             "does not verify against"),
            ("time stamp from another TSA", zips["d"],
             ["--ca", certs + "/ca.pem", "--tsa-ca", certs + "/tls.pem"], 1,
             "the time stamp does not verify"),
            ("unsigned, one byte of the exe changed", tampered(b, top + "/t1", False), [], 1,
             "first differing file: netzlaufwerk.exe"),
            ("signed, one byte of the exe changed", tampered(d, top + "/t2", True), [], 1,
             "first differing file: netzlaufwerk.exe")]
    bad = os.path.join(top, "t3")
    shutil.copytree(os.path.join(a, "dist"), bad)
    with open(os.path.join(bad, "BUILDINFO"), "a") as f:
        f.write("note: changed\n")
    jobs.append(("BUILDINFO changed after SHA256SUMS", os.path.join(bad, ZIP), [], 1,
                 "BUILDINFO does not match SHA256SUMS"))
    other = os.path.join(top, "t4")
    shutil.copytree(os.path.join(a, "dist"), other)
    text = open(os.path.join(other, "BUILDINFO")).read()
    text = re.sub(r"(?m)^(compiler-version: .*)$", r"\1-other", text)
    text = re.sub(r"(?m)^deb-cmake: .*$", "deb-cmake: 0.1", text)
    open(os.path.join(other, "BUILDINFO"), "w").write(text)
    subprocess.run("sha256sum %s BUILDINFO >SHA256SUMS" % ZIP, shell=True, cwd=other, check=True)
    jobs.append(("another toolchain recorded", os.path.join(other, ZIP), [], 0,
                 "warning: Debian package cmake %s, the release's 0.1" %
                 buildinfo(a)["deb-cmake"]))
    with ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        done = [(name, pool.submit(verify, a, z, *args), want, message)
                for name, z, args, want, message in jobs]
        for name, r, want, message in done:
            code, out = r.result()
            check("scripts/verify, %s: exit %d, says %r" % (name, want, message),
                  code == want and message in out, out)

    runs_under_wine(unpacked, "the released exe")
    runs_under_wine(stamped, "the signed, time-stamped exe")

    print("%d checks failed" % len(FAILURES) if FAILURES else "release: all checks passed")
    if not FAILURES:
        shutil.rmtree(top, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
