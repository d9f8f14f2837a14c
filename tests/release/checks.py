"""What the fixture's releases are: the zip, BUILDINFO, the program and LIESMICH.txt of the
unsigned release; the signed ones and their signatures; the password kept secret; the two
releases alike; and the release's own behaviours in clones of their own (a dirty tree, a
version the CHANGELOG lacks, two releases at once, the support line). Each case takes the
fixture (fixture.load)."""
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import zipfile

import fixture
import pki
from fixture import (DAY, DOMAIN, PASSWORD, ROOT, SERVER, SETTINGS, SHIPPED, SUPPORT, VERSION,
                     ZIP, buildinfo, clone, dist_listing, environment, expect, files_holding,
                     fresh, git, release, unpack, verify)

sys.path.insert(0, os.path.join(ROOT, "tests", "wine"))
sys.path.insert(0, os.path.join(ROOT, "tests"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import buildinfo as one_list  # noqa: E402  the settings and BUILDINFO keys
import e2e_wine  # noqa: E402
import harness  # noqa: E402

CASES = harness.Cases()
case = CASES.case


def unpacked(fx, k):
    """The zip of clone k, unpacked in the case's own folder."""
    return unpack(fx["zips"][k], fresh(os.path.join(fx["work"], "unpacked", k, str(os.getpid()))))


def exe_unsigned(fx):
    return open(os.path.join(unpacked(fx, "a"), "netzlaufwerk.exe"), "rb").read()


@case
def releases_succeed_and_keep_the_password_secret(fx):
    for k, what in (("c", "the password"), ("t", "the token's PIN")):
        expect("the release asks for %s on the terminal" % what, fx["asked"][k],
               fx["results"][k][1])
        expect("the terminal did not echo %s" % what, PASSWORD not in fx["results"][k][1])
    expect("the password is on no command line", not fx["seen"], " ".join(fx["seen"]))
    calls = fx["signing_calls"]
    expect("the signing tools ran, the token's key too",
           sum(c.startswith("osslsigncode sign ") for c in calls) == 5 and
           any("-pkcs11module" in c for c in calls), calls)
    expect("the password is on no signing tool's command line",
           not [c for c in calls if PASSWORD in c], calls)
    for k, (code, out) in fx["results"].items():
        expect("release in clone %s succeeds" % k, code == 0, out)
        expect("clone %s: the password is not in the output" % k, PASSWORD not in out)
    # (build-release/source is the commit exported, this file among it)
    left = [p for x in "cdfgt" for sub in ("build-release/build", "build-release/stage", "dist")
            for p in files_holding(os.path.join(fx[x], sub), PASSWORD.encode())]
    expect("the password is in no file left behind", left == [], left)


@case
def releases_are_reproducible(fx):
    zips = {k: open(fx["zips"][k], "rb").read() for k in "abcf"}
    expect("two releases give a byte-identical zip", zips["a"] == zips["b"])
    expect("two signed releases give a byte-identical zip", zips["c"] == zips["f"])


@case
def zip_and_sums(fx):
    project, out = fx["a"], fx["results"]["a"][1]
    dist = os.path.join(project, "dist")
    path = os.path.join(dist, ZIP)
    digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
    expect("output names the commit, both settings and the zip's SHA-256",
           git(project, "rev-parse", "HEAD") in out and
           "NETZLAUFWERK_FILE_SERVER    = " + SERVER in out and
           "NETZLAUFWERK_ACCOUNT_DOMAIN = " + DOMAIN in out and
           "NETZLAUFWERK_SUPPORT        = " + SUPPORT in out and digest in out, out)
    expect("dist/ holds the zip, BUILDINFO and SHA256SUMS",
           dist_listing(project) == sorted([ZIP, "BUILDINFO", "SHA256SUMS"]),
           dist_listing(project))
    sums = open(os.path.join(dist, "SHA256SUMS")).read().split()
    expect("SHA256SUMS covers the zip and BUILDINFO", sums[1::2] == [ZIP, "BUILDINFO"], sums)
    r = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True)
    expect("sha256sum -c SHA256SUMS", r.returncode == 0, r.stdout.decode() + r.stderr.decode())
    z = zipfile.ZipFile(path)
    expect("zip holds BUILDINFO and the three installed files, in order",
           z.namelist() == ["BUILDINFO"] + SHIPPED, z.namelist())
    expect("the zip's BUILDINFO is the one beside it",
           z.read("BUILDINFO") == open(os.path.join(dist, "BUILDINFO"), "rb").read())
    epoch = int(git(project, "log", "-1", "--format=%ct"))
    when = time.gmtime(epoch - epoch % 2)[:6]  # a zip holds even seconds
    expect("every time in the zip is the commit's", all(i.date_time == when for i in z.infolist()),
           [i.date_time for i in z.infolist()])


@case
def buildinfo_of_the_release(fx):
    project = fx["a"]
    info = buildinfo(project)
    lines = open(os.path.join(project, "dist", "BUILDINFO")).read().splitlines()
    expect("BUILDINFO starts with 'format: 1', holds each key once and no setting: lines",
           lines[0] == "format: 1" and len(lines) == len(info) and "setting" not in info and
           "exe-sha256-signed" not in info, lines)
    cxx = os.path.realpath(shutil.which("x86_64-w64-mingw32-g++-win32") or
                           shutil.which("x86_64-w64-mingw32-g++"))
    want = {"commit": fx["commit"], "dirty": "no", "version": VERSION,
            "SOURCE_DATE_EPOCH": git(project, "log", "-1", "--format=%ct"),
            "NETZLAUFWERK_FILE_SERVER": SERVER, "NETZLAUFWERK_ACCOUNT_DOMAIN": DOMAIN,
            "NETZLAUFWERK_SUPPORT": SUPPORT, "NETZLAUFWERK_PUBLISHER": "",
            "signer": "(not signed)", "compiler": cxx,
            "exe-sha256-unsigned": hashlib.sha256(exe_unsigned(fx)).hexdigest()}
    harness.check("BUILDINFO names the commit, the settings, the compiler and the exe",
                  {k: info.get(k) for k in want}, want)
    version = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout
    expect("BUILDINFO has the compiler's version",
           info.get("compiler-version") == version.splitlines()[0], info)
    packages = {k[4:]: v for k, v in info.items() if k.startswith("deb-")}
    owner = subprocess.run(["dpkg", "-S", cxx], capture_output=True, text=True).stdout
    names = {owner.split(":")[0], "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev", "cmake",
             "osslsigncode", "python3"}
    installed = {p: subprocess.run(["dpkg-query", "-W", "-f", "${Version}", p],
                                   capture_output=True, text=True).stdout for p in names}
    expect("BUILDINFO has the Debian package versions of the toolchain",
           packages == installed and all(installed.values()),
           "got %r, want %r" % (packages, installed))


@case
def one_list_of_settings(fx):
    """The release takes, and BUILDINFO records, the project's settings: every NETZLAUFWERK_*
    cache setting of CMakeLists.txt is in scripts/buildinfo.py's list, and nothing else."""
    cmake = open(os.path.join(ROOT, "CMakeLists.txt")).read()
    defined = set(re.findall(r"(?m)^\s*set\((NETZLAUFWERK_\w+) .*CACHE", cmake) +
                  re.findall(r"(?m)^\s*option\((NETZLAUFWERK_\w+)", cmake))
    harness.check("the one list names exactly the settings CMakeLists.txt defines",
                  set(one_list.SETTINGS), defined)


@case
def released_program(fx):
    files = unpacked(fx, "a")
    exe = os.path.join(files, "netzlaufwerk.exe")
    data = open(exe, "rb").read()
    expect("exe is at most 64 KiB", len(data) <= 64 * 1024, "%d bytes" % len(data))
    objdump = os.environ.get("NLW_OBJDUMP", "x86_64-w64-mingw32-objdump")
    sections = subprocess.run([objdump, "-h", exe], capture_output=True, text=True).stdout
    expect("no debug information", ".debug" not in sections, sections)
    header = subprocess.run([objdump, "-p", exe], capture_output=True, text=True).stdout
    dlls = sorted(line.split(":", 1)[1].strip().lower() for line in header.splitlines()
                  if "DLL Name:" in line)
    expect("imports only system DLLs", dlls == ["kernel32.dll", "msvcrt.dll"], dlls)
    # The COFF header's TimeDateStamp itself: objdump prints it in the local time zone.
    coff = struct.unpack_from("<I", data, 0x3c)[0]
    expect("a PE program", data[coff:coff + 4] == b"PE\0\0")
    stamp = struct.unpack_from("<I", data, coff + 8)[0]
    expect("no link time stamp", stamp == 0, "TimeDateStamp %d" % stamp)
    projects = [fx[k] for k in fixture.CLONES] + [fx["work"], ROOT]
    expect("no build path in the program", not any(p.encode() in data for p in projects))
    # The version resource and the manifest, as for the build tree's program; the product
    # version names the commit.
    e2e_wine.check_resources(fx["build"], exe, VERSION, "%s (%s)" % (VERSION, fx["commit"][:12]))
    with open(os.path.join(ROOT, "package", "netzlaufwerk.vbs"), "rb") as f:
        expect("the script ships unchanged",
               open(os.path.join(files, "netzlaufwerk.vbs"), "rb").read() == f.read())


@case
def liesmich(fx):
    raw = open(os.path.join(unpacked(fx, "a"), "LIESMICH.txt"), "rb").read()
    expect("LIESMICH starts with the UTF-8 BOM", raw.startswith(b"\xef\xbb\xbf"))
    expect("LIESMICH has CR LF line ends only",
           raw.count(b"\n") > 20 and raw.count(b"\n") == raw.count(b"\r\n") == raw.count(b"\r"))
    text = raw.decode("utf-8")
    missing = [want for want in [
        "cmdkey /delete:" + SERVER, VERSION, "Rückgängig machen", "ä ö ü Ä Ö Ü ß",
        "Alle extrahieren", "Als Administrator ausführen", "ohne Enter", "VBScript", "ersetzt",
        "Dieser PC", "„Trennen“", "39 Zeichen", "€", "„Netzlaufwerk verbinden“",
        "Hilfe: " + SUPPORT, "„Systemfehler 53“", "- 1219:", "„Anwendung“",
        "„Unbekannter Herausgeber“", "- 5:", "- 1909:", "- Eine andere Nummer:",
        "Laufwerk nicht zu sehen?", "F5", "VPN", "Zuerst K: trennen",
        "Das Programm ist nicht signiert",
        "„Verbindung mit anderen Anmeldeinformationen herstellen“",
        DOMAIN + "\\mmuster", "\\\\" + SERVER + "\\team-olm"] if want not in text]
    expect("LIESMICH has every phrase", not missing, missing)
    expect("LIESMICH writes umlauts as umlauts", "ae oe ue" not in text and "SERVERNAME" not in text)
    lines = text.splitlines()
    expect("LIESMICH names the help near the top and at the end",
           "Hilfe: " + SUPPORT in lines[:8] and lines[-1] == "Hilfe: " + SUPPORT, text)
    expect("LIESMICH of an unsigned release names no publisher",
           "Als Herausgeber" not in text and "signiert>" not in text, text)
    expect("LIESMICH leaves the command-line audit to the administrator",
           "Befehlszeile" not in text and "/pass" not in text)
    expect("LIESMICH has lines of at most 92 characters",
           max(len(line) for line in lines) <= 92, [line for line in lines if len(line) > 92])


def signed_release(fx, k, stamp, cert="code"):
    """The signer named, the signing time never before the certificate's start."""
    certs, out = fx["certs"], fx["results"][k][1]
    info = buildinfo(fx[k])
    expect("BUILDINFO names the signer, its fingerprint and the time stamp",
           info.get("signer") == "CN=netzlaufwerk test " + cert and
           info.get("signer-sha256") == pki.fingerprint("%s/%s.pem" % (certs, cert)) and
           info.get("timestamp-url") == (fx["url"] if stamp else None) and
           info.get("exe-sha256-unsigned") == hashlib.sha256(exe_unsigned(fx)).hexdigest(), info)
    expect("the output names the signer and its validity",
           "signed by                   = CN=netzlaufwerk test " + cert in out and
           "valid                       = " + pki.not_before("%s/%s.pem" % (certs, cert)) in out
           and "%s/%s" % (certs, cert) not in out, out)
    expect("warned that the certificate expires within 30 days", "expires within 30 days" in out,
           out)
    # The warning is folded to the terminal's width, and openssl pads a day under 10 with a
    # blank: both sides compared with their blanks run together.
    warning = ("warning: the signature has no time stamp: it stops being valid when the"
               " certificate expires, on " + pki.not_after_text("%s/%s.pem" % (certs, cert)))
    expect("%s of the signature's end without a time stamp" % ("no warning" if stamp else "warns"),
           (" ".join(warning.split()) in " ".join(out.split())) == (not stamp), out)


CASES.table("signed_", signed_release, {"on_the_terminal": ("c", False),
                                        "time_stamped": ("d", True),
                                        "on_a_token": ("t", True, "token")})


@case
def signed_elsewhere_is_taken(fx):
    """The unsigned release's exe, signed elsewhere (osslsigncode with a time stamp, where an
    administrator runs signtool), is taken by the release of the same commit: its BUILDINFO
    names the signer as one signed here would, and verify proves it."""
    certs = fx["certs"]
    base = fresh(os.path.join(fx["work"], "own", "signed-elsewhere"))
    project = clone(fx["origin"], os.path.join(base, "w"))
    unsigned, signed = os.path.join(base, "unsigned.exe"), os.path.join(base, "signed.exe")
    with zipfile.ZipFile(fx["zips"]["a"]) as z, open(unsigned, "wb") as f:
        f.write(z.read("netzlaufwerk.exe"))
    tsa, url = pki.start_timestamp_server(certs)
    try:
        fixture.run("osslsigncode", "sign", "-pkcs12", certs + "/code.pfx", "-readpass",
                    certs + "/password", "-h", "sha256", "-ts", url, "-in", unsigned, "-out",
                    signed)
    finally:
        tsa.send_signal(signal.SIGTERM)
        tsa.wait(timeout=10)
    code, out = release(project, SETTINGS + ["-DNETZLAUFWERK_SIGN_TIMESTAMP_URL=" + url,
                                             "--signed-exe", signed])
    expect("the release takes it", code == 0, out)
    info, data = buildinfo(project), open(signed, "rb").read()
    expect("BUILDINFO names its signer and time-stamp server, and the exe signed and unsigned",
           info.get("signer") == "CN=netzlaufwerk test code" and
           info.get("signer-sha256") == fx["fingerprint"] and info.get("timestamp-url") == url
           and info.get("exe-sha256-signed") == hashlib.sha256(data).hexdigest() and
           info.get("exe-sha256-unsigned") == buildinfo(fx["a"])["exe-sha256-unsigned"], info)
    with zipfile.ZipFile(os.path.join(project, "dist", ZIP)) as z:
        expect("the zip holds the exe as it was signed", z.read("netzlaufwerk.exe") == data)
    expect("the output names the signer", "signed by                   = CN=netzlaufwerk test"
           " code" in out and "time stamp from             = " + url in out and
           re.search(r"time stamp {18}= \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC by CN=netzlaufwerk test"
                     r" tsa, as the signature says: nothing here checks its authority", out),
           out)
    names_publisher(project, out, "netzlaufwerk test code")
    code, out = verify(fx["a"], os.path.join(project, "dist", ZIP), "--ca", certs + "/ca.pem",
                       "--signer", fx["fingerprint"])
    expect("verify proves it, with its time stamp", code == 0 and re.search(
        r"time stamp: +\d{4}-.* UTC by CN=netzlaufwerk test tsa", out) and
        "proven: zip = commit %s rebuilt + its signature by CN=netzlaufwerk test code"
        " (verified against %s/ca.pem, pinned by --signer), time stamp " % (fx["commit"], certs)
        in out, out)


def names_publisher(project, out, publisher):
    """LIESMICH.txt, BUILDINFO and the output of the release in `project` name the publisher
    the signer's certificate names."""
    text = zipfile.ZipFile(os.path.join(project, "dist", ZIP)).read("LIESMICH.txt").decode()
    expect("LIESMICH.txt names %r and does not say it is unsigned" % publisher,
           "Als Herausgeber nennt Windows:\r\n  %s\r\n" % publisher in text and
           "nicht signiert" not in text, text)
    expect("BUILDINFO records it",
           buildinfo(project).get("NETZLAUFWERK_PUBLISHER") == publisher, buildinfo(project))
    expect("the output names it", "publisher in LIESMICH.txt   = " + publisher in out, out)


def publisher_named(fx, k, publisher):
    names_publisher(fx[k], fx["results"][k][1], publisher)


CASES.table("publisher_", publisher_named, {
    "the_certificate_s_common_name_not_its_organisation": ("g", pki.PUBLISHER),
    "the_common_name_of_a_certificate_without_an_organisation": ("c", "netzlaufwerk test code"),
    "the_token_s_certificate": ("t", "netzlaufwerk test token")})


@case
def signatures_by_osslsigncode(fx):
    certs = fx["certs"]
    signed, stamped = unpacked(fx, "c"), unpacked(fx, "d")
    out = pki.osslsigncode_verify(signed + "/netzlaufwerk.exe", "-CAfile", certs + "/ca.pem")
    expect("osslsigncode verify accepts the signed exe", "Signature verification: ok" in out, out)
    expect("its signing time is the certificate's start, not the older commit's",
           "Signing time: " + pki.not_before(certs + "/code.pem") in out, out)
    out = pki.osslsigncode_verify(signed + "/netzlaufwerk.exe", "-CAfile", certs + "/tls.pem")
    expect("... and not against another certificate", "Signature verification: ok" not in out)
    later = ["-CAfile", certs + "/ca.pem", "-TSA-CAfile", certs + "/ca.pem", "-time",
             str(pki.not_after(certs + "/code.pem") + DAY)]
    out = pki.osslsigncode_verify(stamped + "/netzlaufwerk.exe", *later)
    expect("the time-stamped signature verifies after the certificate's end",
           "Timestamp Server Signature verification: ok" in out and
           "Signature verification: ok" in out, out)
    out = pki.osslsigncode_verify(signed + "/netzlaufwerk.exe", *later)
    expect("the signature without a time stamp does not",
           "Signature verification: failed" in out and "certificate has expired" in out, out)


def runs_under_wine(fx, k):
    a = harness.Answers(user="mmuster", pw="ä ß\"x", free=e2e_wine.WINE_FREE)
    with e2e_wine.WineRun(fx["build"], program=unpacked(fx, k)) as run:
        harness.check_rows("screen", e2e_wine.closing_rows(run, a),
                           harness.rows(a, until="closing"))
        harness.check("tool calls", run.records(), e2e_wine.calls("mmuster", "ä ß\"x", "K"))


CASES.table("under_wine_", runs_under_wine, {"the_released_exe": "a",
                                              "the_signed_time_stamped_exe": "d"})


def own_clone(fx, name):
    return clone(fx["origin"], os.path.join(fresh(os.path.join(fx["work"], "own", name)), "w"))


@case
def dirty_tree(fx):
    """A tree with uncommitted changes is refused, naming them, or released as -dirty when
    asked; verify refuses such a release."""
    d = own_clone(fx, "dirty")
    with open(os.path.join(d, "package", "netzlaufwerk.vbs"), "a") as f:
        f.write("' changed\r\n")
    code, out = release(d, SETTINGS)
    expect("a dirty tree is refused, naming the file",
           code != 0 and "uncommitted changes in package/netzlaufwerk.vbs" in out and
           dist_listing(d) == [], out)
    code, out = release(d, SETTINGS + ["--allow-dirty"])
    dirty_zip = "netzlaufwerk-%s-dirty-win64.zip" % VERSION
    expect("--allow-dirty releases it as -dirty",
           code == 0 and dist_listing(d) == sorted([dirty_zip, "BUILDINFO", "SHA256SUMS"]), out)
    expect("BUILDINFO says it is dirty", buildinfo(d)["dirty"] ==
           "yes, built from the work tree, uncommitted changes in package/netzlaufwerk.vbs",
           buildinfo(d))
    vbs = zipfile.ZipFile(os.path.join(d, "dist", dirty_zip)).read("netzlaufwerk.vbs")
    expect("--allow-dirty builds the work tree", vbs.endswith(b"' changed\r\n"))
    code, out = verify(d, os.path.join(d, "dist", dirty_zip))
    expect("scripts/verify refuses a dirty release",
           code == 1 and "built from uncommitted changes" in out, out)


@case
def version_the_changelog_lacks(fx):
    v = own_clone(fx, "version")
    cmake = os.path.join(v, "CMakeLists.txt")
    text = open(cmake).read().replace("VERSION %s " % VERSION, "VERSION 9.8.7 ", 1)
    open(cmake, "w").write(text)
    git(v, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-am", "9.8.7")
    code, out = release(v, SETTINGS)
    expect("a version the CHANGELOG does not name is refused",
           code != 0 and "newest entry is '%s', not version 9.8.7" % VERSION in out and
           dist_listing(v) == [], out)


@case
def two_releases_at_once(fx):
    """Two releases at once in one checkout: the second is refused and changes nothing."""
    project = own_clone(fx, "lock")
    first = subprocess.Popen([os.path.join(project, "scripts", "release")] + SETTINGS,
                             cwd=project, env=environment({}), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    time.sleep(0.5)
    code, out = release(project, SETTINGS)
    first_out = first.communicate()[0].decode("utf-8", "replace")
    expect("a second release at once in one checkout is refused",
           code != 0 and "another release is running in " + project in out, out)
    r = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=os.path.join(project, "dist"),
                       capture_output=True)
    expect("... and the first one ends with its whole release", first.returncode == 0 and
           len(dist_listing(project)) == 3 and r.returncode == 0, first_out)


def support_line(fx, support, line):
    """The support line reaches LIESMICH.txt and BUILDINFO as it was given, once substituted;
    none at all is warned of."""
    project = own_clone(fx, "support-" + re.sub(r"[^A-Za-z]+", "-", line))
    code, out = release(project, SETTINGS[:2] + (["-DNETZLAUFWERK_SUPPORT=" + support]
                                                 if support is not None else []))
    expect("the release succeeds", code == 0, out)
    text = zipfile.ZipFile(os.path.join(project, "dist", ZIP)).read("LIESMICH.txt").decode()
    expect("LIESMICH.txt has %r and BUILDINFO the support line" % line,
           line + "\r\n" in text and
           buildinfo(project).get("NETZLAUFWERK_SUPPORT") == (support or ""), out + text)
    expect("warned of" if support is None else "no warning",
           ("warning: no NETZLAUFWERK_SUPPORT" in out) == (support is None) and
           ("NETZLAUFWERK_SUPPORT        = (none)" in out) == (support is None), out)


ODD_SUPPORT = "IT-Service; it-service@olm.internal, @NETZLAUFWERK_FILE_SERVER@ \\ \"24 h\" ${X}"
CASES.table("support_line_", support_line, {
    "off_stays_text": ("OFF", "Hilfe: OFF"),  # a text CMake would read as false
    "with_an_e_mail_address": ("IT-Service, it-service@olm.internal",
                               "Hilfe: IT-Service, it-service@olm.internal"),
    "with_cmake_characters": (ODD_SUPPORT, "Hilfe: " + ODD_SUPPORT),
    "none_is_warned_of": (None, "Hilfe: bei eurer IT-Betreuung.")})


EXECVE = re.compile(r'^\d+ +execve\("((?:[^"\\]|\\.)*)", (.*)$')


def password_in_environments(fx, way):
    """A signed release under strace, the password in its environment: of every program it
    starts, only scripts/sign gets the password (it hands it on through pipes)."""
    certs = fx["certs"]
    project = own_clone(fx, "environments-" + way)
    trace = os.path.join(os.path.dirname(project), "execve")
    env = {"NETZLAUFWERK_SIGN_PASSWORD": PASSWORD}
    if way == "pfx":
        args = SETTINGS + ["-DNETZLAUFWERK_SIGN_PKCS12=%s/code.pfx" % certs]
    else:
        args = SETTINGS + pki.token(certs)
        env.update(pki.own_token(certs, os.path.dirname(project) + "/token"))
    r = subprocess.run(["strace", "-f", "--seccomp-bpf", "-qq", "-v", "-s", "1000000", "-e", "trace=execve",
                        "-e", "signal=none", "-o", trace,
                        os.path.join(project, "scripts", "release")] + args, cwd=project,
                       env=environment(env), stdin=subprocess.DEVNULL, capture_output=True)
    out = (r.stdout + r.stderr).decode("utf-8", "replace")
    expect("the release signs under strace", r.returncode == 0 and
           buildinfo(project).get("signer", "").startswith("CN="), out)
    started, holding = [], []
    for line in open(trace, errors="replace"):
        m = EXECVE.match(line)
        if m:
            started.append(m.group(1))
            if PASSWORD in m.group(2):
                holding.append(m.group(1))
    sign = os.path.join(project, "build-release", "source", "scripts", "sign")
    expect("strace saw the release's programs start, the signing tools among them",
           len(started) > 50 and any(p.endswith("/osslsigncode") for p in started) and
           any(p.endswith("/openssl") for p in started), started[:20])
    harness.check("the programs started with the password in their environment",
                  holding, [os.path.join(project, "scripts", "release"), sign])


CASES.table("the_password_reaches_scripts_sign_alone_", password_in_environments,
            {"a_pfx": ("pfx",), "a_token": ("token",)})
