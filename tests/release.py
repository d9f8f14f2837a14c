#!/usr/bin/env python3
"""The release as an administrator makes it: scripts/release in two copies of the project at
different paths, run at different times, must give the same zip; its contents are checked, it
is signed with a throwaway certificate, and the released program runs under wine.

    release.py WINDOWS_BUILD_DIR

WINDOWS_BUILD_DIR is the tested Windows build: its wine prefix, stand-ins and verinfo.exe.
"""
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SERVER, DOMAIN = "fs.olm.example", "ad.olm.example"
os.environ["NLW_FILE_SERVER"], os.environ["NLW_ACCOUNT_DOMAIN"] = SERVER, DOMAIN
sys.path.insert(0, os.path.join(HERE, "wine"))
import e2e_wine  # noqa: E402
import harness  # noqa: E402

SETTINGS = ["-DNETZLAUFWERK_FILE_SERVER=" + SERVER, "-DNETZLAUFWERK_ACCOUNT_DOMAIN=" + DOMAIN]
VERSION = re.search(r"project\(netzlaufwerk VERSION ([0-9.]+)",
                    open(os.path.join(ROOT, "CMakeLists.txt")).read()).group(1)
ZIP = "netzlaufwerk-%s-win64.zip" % VERSION
SHIPPED = ["netzlaufwerk.exe", "netzlaufwerk.vbs", "LIESMICH.txt"]
PASSWORD = "Zertifikat-Passwort 4711!"
FAILURES = []


def check(what, ok, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", what, (": " + detail) if detail and not ok else ""))
    if not ok:
        FAILURES.append(what)
    return ok


def copy_project(dest):
    """The project as it stands, its git history included, at another path."""
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
                            "--exclude-standard"], capture_output=True, check=True).stdout
    for name in files.decode().split("\0"):
        if name and os.path.exists(os.path.join(ROOT, name)):
            os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, name), os.path.join(dest, name))
    shutil.copytree(os.path.join(ROOT, ".git"), os.path.join(dest, ".git"), symlinks=True)


def release(project, args, env=None, umask=None, watch=None):
    """Runs scripts/release; returns (exit code, output). watch: bytes that must never show
    up on any process's command line while it runs."""
    e = dict(os.environ)
    e.pop("SOURCE_DATE_EPOCH", None)
    e.pop("NETZLAUFWERK_SIGN_PASSWORD", None)
    e.update(env or {})
    seen = []
    done = threading.Event()

    def watcher():
        while not done.is_set():
            for cmdline in glob.glob("/proc/[0-9]*/cmdline"):
                try:
                    with open(cmdline, "rb") as f:
                        if watch in f.read():
                            seen.append(cmdline)
                except OSError:
                    pass
            time.sleep(0.005)

    if watch:
        threading.Thread(target=watcher, daemon=True).start()
    r = subprocess.run([os.path.join(project, "scripts", "release")] + args, cwd=project, env=e,
                       stdin=subprocess.DEVNULL, capture_output=True,
                       preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
    done.set()
    if watch:
        check("the password is on no command line", not seen, " ".join(seen))
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")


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


def check_zip(project, out):
    dist = os.path.join(project, "dist")
    path = os.path.join(dist, ZIP)
    data = open(path, "rb").read()
    digest = hashlib.sha256(data).hexdigest()
    check("output names both settings and the zip's SHA-256",
          "NETZLAUFWERK_FILE_SERVER    = " + SERVER in out and
          "NETZLAUFWERK_ACCOUNT_DOMAIN = " + DOMAIN in out and digest in out, out)
    r = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True)
    check("sha256sum -c SHA256SUMS", r.returncode == 0, r.stdout.decode() + r.stderr.decode())
    z = zipfile.ZipFile(path)
    check("zip holds exactly the three files, in order", z.namelist() == SHIPPED,
          str(z.namelist()))
    epoch = int(subprocess.run(["git", "-C", project, "log", "-1", "--format=%ct"],
                               capture_output=True, check=True).stdout)
    when = time.gmtime(epoch - epoch % 2)[:6]  # a zip holds even seconds
    check("every time in the zip is the commit's",
          all(i.date_time == when for i in z.infolist()),
          str([i.date_time for i in z.infolist()]))
    unpacked = tempfile.mkdtemp(prefix="nlw-unzip-")
    z.extractall(unpacked)
    return unpacked


def check_program(unpacked, projects):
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
    e2e_wine.check_resources(BUILD, exe, VERSION)
    check("version resource and manifest read back under wine", True)
    with open(os.path.join(ROOT, "package", "netzlaufwerk.vbs"), "rb") as f:
        check("the script ships unchanged",
              open(os.path.join(unpacked, "netzlaufwerk.vbs"), "rb").read() == f.read())


def check_liesmich(unpacked):
    raw = open(os.path.join(unpacked, "LIESMICH.txt"), "rb").read()
    check("LIESMICH starts with the UTF-8 BOM", raw.startswith(b"\xef\xbb\xbf"))
    check("LIESMICH has CR LF line ends only",
          raw.count(b"\n") > 20 and raw.count(b"\n") == raw.count(b"\r\n") == raw.count(b"\r"))
    text = raw.decode("utf-8")
    for want in ["cmdkey /delete:" + SERVER, VERSION, "Rückgängig machen", "ä ö ü Ä Ö Ü ß",
                 "Alle extrahieren", "Als Administrator ausführen", "ohne Enter", "VBScript",
                 "ersetzt"]:
        check("LIESMICH has %r" % want, want in text)
    check("LIESMICH writes umlauts as umlauts", "ae oe ue" not in text and "SERVERNAME" not in text)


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


def make_certificates(top):
    """Throwaway certificates: one for code signing, one without its key, one for TLS only,
    one that expired in 2020."""
    env = dict(os.environ, P=PASSWORD)

    def openssl(*args):
        subprocess.run(["openssl"] + list(args), cwd=top, env=env, check=True,
                       capture_output=True)

    for name, use in [("sign", "codeSigning"), ("tls", "serverAuth")]:
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-out", name + ".pem", "-days", "2", "-subj", "/CN=netzlaufwerk test " + name,
                "-addext", "extendedKeyUsage=" + use)
        openssl("pkcs12", "-export", "-inkey", name + ".key", "-in", name + ".pem", "-out",
                name + ".pfx", "-passout", "env:P")
    openssl("pkcs12", "-export", "-nokeys", "-in", "sign.pem", "-out", "nokey.pfx",
            "-passout", "env:P")
    with open(os.path.join(top, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\n"
                "serial = serial\ndefault_md = sha256\npolicy = p\nx509_extensions = ext\n"
                "[p]\ncommonName = supplied\n[ext]\nextendedKeyUsage = codeSigning\n")
    open(os.path.join(top, "index.txt"), "w").close()
    with open(os.path.join(top, "serial"), "w") as f:
        f.write("01\n")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "old.key", "-out",
            "old.csr", "-subj", "/CN=netzlaufwerk test expired")
    openssl("ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "old.key", "-in",
            "old.csr", "-out", "old.pem", "-startdate", "20200101000000Z", "-enddate",
            "20200102000000Z")
    openssl("pkcs12", "-export", "-inkey", "old.key", "-in", "old.pem", "-out", "old.pfx",
            "-passout", "env:P")


def main():
    global BUILD
    BUILD = os.path.abspath(sys.argv[1])
    top = tempfile.mkdtemp(prefix="nlw-release-")
    a = os.path.join(top, "a")
    b = os.path.join(top, "somewhere", "else", "b")
    copy_project(a)
    copy_project(b)

    # Reproducible: two copies, different paths, times, time zones and umasks.
    code_a, out_a = release(a, SETTINGS, env={"TZ": "UTC"})
    check("release succeeds", code_a == 0, out_a)
    time.sleep(1.5)
    code_b, out_b = release(b, SETTINGS, env={"TZ": "Pacific/Auckland"}, umask=0o077)
    check("release succeeds in a second copy", code_b == 0, out_b)
    if code_a or code_b:
        return 1
    same = open(os.path.join(a, "dist", ZIP), "rb").read() == \
        open(os.path.join(b, "dist", ZIP), "rb").read()
    check("two releases give a byte-identical zip", same)
    unpacked = check_zip(a, out_a)
    check_program(unpacked, [a, b])
    check_liesmich(unpacked)
    runs_under_wine(unpacked, "the released exe")

    # Placeholders and bad settings are refused, and leave no zip.
    shutil.rmtree(os.path.join(a, "dist"))
    code, out = release(a, [])
    check("placeholders refused", code != 0 and "NETZLAUFWERK_FILE_SERVER" in out and
          "NETZLAUFWERK_ACCOUNT_DOMAIN" in out and "placeholder" in out, out)
    code, out = release(a, SETTINGS[:1])
    check("one placeholder refused", code != 0 and "placeholder" in out, out)
    code, out = release(a, [SETTINGS[0] + ";calc", SETTINGS[1]])
    check("a setting that is no host name refused",
          code != 0 and "is not a host or domain name" in out, out)
    check("refusals leave no zip", dist_listing(a) == [], str(dist_listing(a)))

    # Signed with the organisation's certificate, here a throwaway one.
    certs = os.path.join(top, "certs")
    os.mkdir(certs)
    make_certificates(certs)
    signing = {"NETZLAUFWERK_SIGN_PASSWORD": PASSWORD}
    code, out = release(b, SETTINGS + ["-DNETZLAUFWERK_SIGN_PKCS12=" + certs + "/sign.pfx"],
                        env=signing, watch=PASSWORD.encode())
    check("signed release succeeds", code == 0, out)
    check("the password is not in the output", PASSWORD not in out)
    left = [f for d in ("build-release", "dist")
            for f in files_holding(os.path.join(b, d), PASSWORD.encode())]
    check("the password is in no file left behind", left == [], str(left))
    if code == 0:
        signed = tempfile.mkdtemp(prefix="nlw-signed-")
        zipfile.ZipFile(os.path.join(b, "dist", ZIP)).extractall(signed)
        r = subprocess.run(["osslsigncode", "verify", "-CAfile", certs + "/sign.pem", "-in",
                            signed + "/netzlaufwerk.exe"], capture_output=True, text=True)
        check("osslsigncode verify accepts the signed exe",
              r.returncode == 0 and "Signature verification: ok" in r.stdout, r.stdout + r.stderr)
        r = subprocess.run(["osslsigncode", "verify", "-CAfile", certs + "/tls.pem", "-in",
                            signed + "/netzlaufwerk.exe"], capture_output=True, text=True)
        check("... and not against another certificate", r.returncode != 0)
        runs_under_wine(signed, "the signed exe")

    # Every failure to sign ends the release with a clear message and leaves nothing in dist/.
    for name, pfx, env, message in [
            ("missing certificate", "missing.pfx", signing, "no certificate file"),
            ("wrong password", "sign.pfx", {"NETZLAUFWERK_SIGN_PASSWORD": "falsch"},
             "wrong password"),
            ("no password given", "sign.pfx", {}, "NETZLAUFWERK_SIGN_PASSWORD"),
            ("certificate without its key", "nokey.pfx", signing, "no private key"),
            ("certificate not for code signing", "tls.pfx", signing, "not meant for code signing"),
            ("expired certificate", "old.pfx", signing, "has expired")]:
        code, out = release(b, SETTINGS + ["-DNETZLAUFWERK_SIGN_PKCS12=%s/%s" % (certs, pfx)],
                            env=env)
        check("%s: refused with a clear message" % name, code != 0 and message in out, out)
        check("%s: nothing left in dist/" % name, dist_listing(b) == [], str(dist_listing(b)))
        check("%s: the password is not in the output" % name, PASSWORD not in out)

    print("%d checks failed" % len(FAILURES) if FAILURES else "release: all checks passed")
    if not FAILURES:
        shutil.rmtree(top, ignore_errors=True)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
