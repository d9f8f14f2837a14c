#!/usr/bin/env python3
"""What a release may be built with, and what its BUILDINFO may say: the one list, with the
checker of each value, read by scripts/release and scripts/verify.

    buildinfo.py --as release settings ARG...
        the release's arguments, checked; on stdout NAME=VALUE lines for the release
    buildinfo.py --as release signed-elsewhere SIGNED UNSIGNED [TIMESTAMP_URL]
        an exe signed elsewhere, taken only if it is UNSIGNED with a signature verify accepts;
        on stdout the signer lines scripts/sign gives
    buildinfo.py --as release publisher (--pkcs12 FILE | --cert FILE | --signed-exe FILE)
        the publisher LIESMICH.txt names, read from the certificate each way of signing signs
        with: a .pfx's (its password on stdin, handed to openssl through a pipe), the first
        of a token's certificate file, or the signer's of an exe signed elsewhere
    buildinfo.py --as release write OUT
        BUILDINFO from "key: value" lines on stdin, written only if verify would read it
    buildinfo.py --as verify check ZIP EXE FACTS [--signer SHA256] [--ca CA [--tsa-ca F]]
        everything verify checks before it builds: BUILDINFO (the zip's own, else the one
        beside it), SHA256SUMS where it lies beside the zip, the zip's name and the exe's
        signature (scripts/authenticode.py); the exe is written to EXE (the zip's BUILDINFO
        beside it), the facts to FACTS (JSON), and on stdout NAME=VALUE lines for verify
    buildinfo.py --as verify shipped-signature SHIPPED REBUILT
        the shipped exe is the rebuilt one with the shipped signature put on
    buildinfo.py --as verify tools FACTS
        the rebuild's tools (scripts/recipe's facts, on stdin) against those BUILDINFO names:
        a difference is shown, and where the tool's output is in the zip, verify stops there
    buildinfo.py --as verify show FACTS REFS
        the block of what was proven

A BUILDINFO comes with a zip from whoever hands it over: every line is checked against this
list before anything else reads it, and nothing in it but a project setting whose value was
checked by its kind reaches cmake.
"""
import hashlib
import json
import os
import re
import sys
import unicodedata
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)  # python3 -I leaves this folder out: the signature reader beside us
import authenticode  # noqa: E402
from visible import HIDDEN, visible  # noqa: E402

WHO = "scripts/buildinfo.py"

# The project's settings, each with the kind of its value and its use: "build" settings
# configure the build (CMakeLists.txt defines them) and BUILDINFO records them; "sign" settings
# go to the release's signing step only (a CMake build refuses them: it signs nothing); "own"
# ones the release and verify set themselves; a "signer" one the release takes from the
# signer's certificate, and BUILDINFO records it.
SETTINGS = {
    "NETZLAUFWERK_FILE_SERVER": ("host", "build"),
    "NETZLAUFWERK_ACCOUNT_DOMAIN": ("host", "build"),
    "NETZLAUFWERK_SUPPORT": ("support", "build"),
    "NETZLAUFWERK_WERROR": ("bool", "build"),
    "NETZLAUFWERK_SANITIZE": ("bool", "build"),
    "NETZLAUFWERK_FUZZ": ("bool", "build"),
    "NETZLAUFWERK_SIGN_PKCS12": ("path", "sign"),
    "NETZLAUFWERK_SIGN_PKCS11_MODULE": ("path", "sign"),
    "NETZLAUFWERK_SIGN_KEY": ("pkcs11", "sign"),
    "NETZLAUFWERK_SIGN_CERT": ("path", "sign"),
    "NETZLAUFWERK_SIGN_TIMESTAMP_URL": ("url", "sign"),
    "NETZLAUFWERK_PUBLISHER": ("publisher", "signer"),
    "NETZLAUFWERK_COMMIT": (None, "own"),
    "NETZLAUFWERK_TESTS": (None, "own"),
}
REQUIRED_SETTINGS = ["NETZLAUFWERK_FILE_SERVER", "NETZLAUFWERK_ACCOUNT_DOMAIN"]
CMAKE_TYPES = {"host": "STRING", "support": "STRING", "url": "STRING", "bool": "BOOL",
               "path": "FILEPATH", "pkcs11": "STRING", "publisher": "STRING"}
# The key on a token: its module, the key and the signer's certificate, all three together.
TOKEN = ["NETZLAUFWERK_SIGN_PKCS11_MODULE", "NETZLAUFWERK_SIGN_KEY", "NETZLAUFWERK_SIGN_CERT"]
RECORDED = ("build", "signer")  # the uses BUILDINFO records and verify rebuilds with

# BUILDINFO's keys and the kind of each value; "format: 1" is its first line.
FIELDS = {
    "format": "format",
    "commit": "commit",
    "dirty": "dirty",
    "version": "version",
    "SOURCE_DATE_EPOCH": "epoch",
    "signer": "signer",
    "signer-sha256": "fingerprint",
    "timestamp-url": "url",
    "compiler": "abspath",
    "compiler-version": "text",
    "exe-sha256-unsigned": "sha256",
    "exe-sha256-signed": "sha256",
}
FIELDS.update({name: kind for name, (kind, use) in SETTINGS.items() if use in RECORDED})
# The tools that ran (scripts/recipe's facts): for each ROLE the program's path, "ROLE-version"
# its own --version, "ROLE-deb" the Debian package that holds it, or "(none)". Those whose
# output is in the zip COUNT (osslsigncode only for a signed release): a rebuild by other ones
# than the release's cannot give its bytes. The others are shown where they differ.
TOOLS = {"compiler": "the compiler", "ld": "the linker (ld)", "strip": "strip",
         "windres": "windres", "cmake": "CMake (its install)",
         "zip-writer": "the zip writer (python3)", "osslsigncode": "osslsigncode",
         "make": "make", "git": "git", "shell": "the shell", "openssl": "openssl"}
COUNT = ["compiler", "ld", "strip", "windres", "cmake", "zip-writer"]
for role in TOOLS:
    FIELDS.update({role: "abspath", role + "-version": "text", role + "-deb": "text"})
FIELDS["system"] = "text"  # the Debian release the tools came with
REQUIRED = ["format", "commit", "dirty", "version", "SOURCE_DATE_EPOCH", "signer", "compiler",
            "compiler-version", "exe-sha256-unsigned", "NETZLAUFWERK_FILE_SERVER",
            "NETZLAUFWERK_ACCOUNT_DOMAIN", "NETZLAUFWERK_SUPPORT"]
DEB_KEY = re.compile(r"deb-([a-z0-9][a-z0-9+.-]{1,99})\Z")  # deb-<Debian package>: version
# linked-<Debian package>: the version of a package whose libraries the link puts into the exe
LINKED_KEY = re.compile(r"linked-([a-z0-9][a-z0-9+.-]{1,99})\Z")
NOT_SIGNED = "(not signed)"
NOT_DEB = "(none)"  # a tool no Debian package holds
TEXT_MAX = 500
BUILDINFO_MAX = 64 * 1024
EXE_MAX = 16 * 1024 * 1024
ZIP_MAX = EXE_MAX + 1024 * 1024
SHIPPED = ["BUILDINFO", "LIESMICH.txt", "netzlaufwerk.exe", "netzlaufwerk.vbs"]
ZIP_ENTRIES_MAX = 16
OTHER_MAX = 1024 * 1024  # LIESMICH.txt or the script: a few kB
DEBS_MAX = 16


def refuse(message):
    print("%s: %s" % (WHO, message), file=sys.stderr)
    sys.exit(1)


def text_problem(value, limit=TEXT_MAX):
    if any("\udc80" <= c <= "\udcff" for c in value):
        return "is not valid UTF-8"
    hidden = [c for c in value if unicodedata.category(c) in HIDDEN]
    if hidden:
        return "holds the control character %s" % visible(hidden[0])
    if len(value) > limit:
        return "is longer than %d characters" % limit
    return None


def reserved(name):
    with open(os.path.join(HERE, "..", "cmake", "reserved-names.regex")) as f:
        return re.search(f.read().strip(), name.lower()) is not None


def host_name(value):
    """The build's rule (cmake/host-name.cmake): the shape of cmake/host-name.regex, labels of
    at most 63 characters, at most 253 in all."""
    with open(os.path.join(HERE, "..", "cmake", "host-name.regex")) as f:
        shape = f.read().strip()
    return (re.fullmatch(shape, value) is not None and len(value) <= 253
            and all(len(label) <= 63 for label in value.split(".")))


def host_problem(value):
    if not host_name(value):
        return ("is not a host or domain name (labels of 1 to 63 letters, digits and hyphens,"
                " none starting or ending with a hyphen, at most 253 characters)")
    if reserved(value):
        return ("is a name reserved for examples and tests (example.com/.net/.org, .example,"
                " .test, .invalid, .localhost): it reaches no server; a release with such a"
                " placeholder is refused")
    return None


def url_problem(value):
    problem = text_problem(value, 300)
    if problem:
        return problem
    m = re.fullmatch(r"https?://([^/:?#@\s]+)(:[0-9]{1,5})?([/?][\x21-\x7e]*)?", value)
    if not m or not host_name(m.group(1)):
        return "is not an http:// or https:// URL of a host"
    return None


def kind_problem(kind, value):
    """Why `value` is not of `kind`, or None."""
    if kind == "host":
        return text_problem(value) or host_problem(value)
    if kind in ("support", "publisher"):  # CMake writes it into LIESMICH.txt once, as it is
        return text_problem(value, 200)
    if kind == "url":
        return url_problem(value)
    if kind == "pkcs11":
        problem = text_problem(value, 1000)
        if problem:
            return problem
        if not value.startswith("pkcs11:"):
            return "is not an RFC 7512 pkcs11: URI"
        if re.search(r"pin-(value|source)", value, re.I):
            return ("names the PIN (pin-value or pin-source): a PIN belongs in no setting or"
                    " command line; leave it out, the release asks for it")
        return None
    if kind == "bool":
        return None if value in ("ON", "OFF") else "is neither ON nor OFF"
    if kind in ("text", "dirty", "signer", "abspath"):
        problem = text_problem(value, 1000 if kind == "signer" else TEXT_MAX)
        if problem:
            return problem
        if kind == "dirty" and value != "no" and not value.startswith("yes"):
            return "is neither 'no' nor 'yes, ...'"
        if kind == "abspath" and not value.startswith("/"):
            return "is not an absolute path"
        if kind == "signer" and not value:
            return "is empty"
        return None
    patterns = {"format": r"1", "commit": r"[0-9a-f]{40}",
                "version": r"[0-9]{1,6}(\.[0-9]{1,6}){2}", "epoch": r"(0|[1-9][0-9]{0,11})",
                "sha256": r"[0-9a-f]{64}", "fingerprint": r"[0-9A-F]{2}(:[0-9A-F]{2}){31}"}
    if re.fullmatch(patterns[kind], value):
        return None
    return {"format": "is not 1: this BUILDINFO is of a form this checkout does not read",
            "commit": "is not a commit (40 hexadecimal digits)",
            "version": "is not a version (digits.digits.digits)",
            "epoch": "is not a time in seconds (digits)",
            "sha256": "is not a SHA-256 (64 hexadecimal digits)",
            "fingerprint": "is not a certificate's SHA-256 (32 bytes, AB:CD:...)"}[kind]


# ---- the release's arguments

def settings(args):
    """The release's arguments: -DNAME=VALUE for a setting of the project's, --allow-dirty and
    --signed-exe FILE."""
    given, dirty_ok, signed_exe = {}, False, None
    args = iter(args)
    for arg in args:
        raw = arg
        if arg == "--allow-dirty":
            dirty_ok = True
            continue
        if arg == "--signed-exe":
            signed_exe = next(args, "")
            problem = text_problem(signed_exe, 4096) or ("" if signed_exe else "names no file")
            if problem or not os.path.isfile(signed_exe):
                refuse("--signed-exe %s" % (problem or "'%s' is no file" % visible(signed_exe)))
            continue
        m = re.fullmatch(r"-D([A-Za-z_][A-Za-z0-9_]*)(:[A-Z]+)?=(.*)", arg, re.S)
        if not m:
            refuse("unknown argument '%s'; give the settings as -DNAME=VALUE (or --allow-dirty,"
                   " --signed-exe FILE)" % visible(raw))
        name, typed, value = m.group(1), m.group(2), m.group(3)
        if name not in SETTINGS:
            ours = ", ".join(n for n, (_, use) in SETTINGS.items() if use in ("build", "sign"))
            refuse("-D%s is not a setting of this project; a release takes only %s"
                   % (visible(name), ours))
        kind, use = SETTINGS[name]
        if use == "own":
            refuse("%s is the release's own to set" % name)
        if use == "signer":
            refuse("%s is read from the signing certificate, not given" % name)
        if typed and typed[1:] != CMAKE_TYPES[kind]:
            refuse("%s is of type %s, not %s" % (name, CMAKE_TYPES[kind], typed[1:]))
        if name in given:
            refuse("%s is given twice" % name)
        if kind == "bool":
            truth = {"ON": "ON", "TRUE": "ON", "YES": "ON", "1": "ON",
                     "OFF": "OFF", "FALSE": "OFF", "NO": "OFF", "0": "OFF"}
            if value.upper() not in truth:
                refuse("%s='%s' is neither ON nor OFF" % (name, visible(value)))
            value = truth[value.upper()]
        elif kind == "path":
            problem = text_problem(value, 4096)
            if problem:
                refuse("%s %s" % (name, problem))
            value = os.path.realpath(value) if value else ""
        elif kind != "host" and value:  # host names: below, once both are known
            problem = kind_problem(kind, value)
            if problem:  # (a key's URI is not shown: it might hold the PIN)
                refuse("%s%s %s" % (name, "" if kind == "pkcs11" else "='%s'" % visible(value),
                                    problem))
        given[name] = value
    missing = [n for n in REQUIRED_SETTINGS if not given.get(n)]
    if missing:
        refuse("set NETZLAUFWERK_FILE_SERVER and NETZLAUFWERK_ACCOUNT_DOMAIN to the"
               " organisation's file server and account domain (now '%s' and '%s'): a release"
               " with the example.org placeholders is refused"
               % (given.get("NETZLAUFWERK_FILE_SERVER") or "dateiserver.example.org",
                  given.get("NETZLAUFWERK_ACCOUNT_DOMAIN") or "konten.example.org"))
    for name in REQUIRED_SETTINGS:
        problem = kind_problem("host", given[name])
        if problem:
            refuse("%s='%s' %s" % (name, visible(given[name]), problem))
    given.setdefault("NETZLAUFWERK_SUPPORT", "")
    token = [n for n in TOKEN if given.get(n)]
    if token and len(token) < len(TOKEN):
        refuse("%s, %s and %s go together; missing: %s" % tuple(TOKEN + [", ".join(
            n for n in TOKEN if n not in token)]))
    ways = [w for w, on in [("NETZLAUFWERK_SIGN_PKCS12", given.get("NETZLAUFWERK_SIGN_PKCS12")),
                            ("the key on a token", token), ("--signed-exe", signed_exe)] if on]
    if len(ways) > 1:
        refuse("%s and %s: one way of signing at a time" % (ways[0], ways[1]))
    if given.get("NETZLAUFWERK_SIGN_TIMESTAMP_URL") and not ways:
        refuse("NETZLAUFWERK_SIGN_TIMESTAMP_URL without NETZLAUFWERK_SIGN_PKCS12, a key on a"
               " token or --signed-exe: there is no signature to time-stamp")
    print("allow-dirty=%d" % dirty_ok)
    if signed_exe:
        print("signed-exe=%s" % os.path.realpath(signed_exe))
    for name, value in given.items():
        if SETTINGS[name][1] == "build":
            print("cmake=-D%s=%s" % (name, value))
            print("record=%s: %s" % (name, value))
        print("%s=%s" % (name, value))
    return 0


# ---- BUILDINFO

def parse(data, name="BUILDINFO"):
    """BUILDINFO's fields, each checked, or a refusal."""
    if len(data) > BUILDINFO_MAX:
        refuse("%s is larger than %d bytes" % (name, BUILDINFO_MAX))
    if b"\r\n" in data:
        refuse("%s has CR LF (Windows) line ends: it is read only with LF line ends, as the"
               " release writes it" % name)
    text = data.decode("utf-8", "surrogateescape")
    if not text.endswith("\n"):
        refuse("%s does not end with a line end" % name)
    fields, debs = {}, {"deb-": 0, "linked-": 0}
    for number, line in enumerate(text[:-1].split("\n"), 1):
        where = "%s line %d" % (name, number)
        problem = text_problem(line, 2 * TEXT_MAX)
        if problem:
            refuse("%s %s: '%s'" % (where, problem, visible(line)))
        key, sep, value = line.partition(": ")
        if not sep:
            refuse("%s is no 'key: value' line: '%s'" % (where, line))
        if number == 1 and key != "format":
            refuse("%s is not 'format: 1': this is no BUILDINFO of a form this checkout reads"
                   % where)
        kind = FIELDS.get(key) or ("text" if DEB_KEY.match(key) or LINKED_KEY.match(key)
                                   else None)
        if kind is None:
            refuse("%s: unknown key '%s'; a BUILDINFO holds only %s, deb-<package> and"
                   " linked-<package>" % (where, key, ", ".join(FIELDS)))
        if key in fields:
            refuse("%s: the key '%s' is given twice" % (where, key))
        if key not in FIELDS:
            prefix = key[:key.index("-") + 1]
            debs[prefix] += 1
            if debs[prefix] > DEBS_MAX:
                refuse("%s: more than %d %s lines (a release records one for each package of"
                       " its toolchain)" % (where, DEBS_MAX, prefix))
        if kind == "signer" and value == NOT_SIGNED:
            kind = "text"
        problem = kind_problem(kind, value)
        if problem:
            refuse("%s: %s '%s' %s" % (where, key, value, problem))
        fields[key] = value
    missing = [k for k in REQUIRED if k not in fields]
    if missing:
        refuse("%s lacks %s" % (name, ", ".join(missing)))
    signed = fields["signer"] != NOT_SIGNED
    for key in ("signer-sha256", "exe-sha256-signed"):
        if signed != (key in fields):
            refuse("%s: %s %s" % (name, key, "is missing for a signed release" if signed else
                                  "is given, but the release is not signed"))
    if "timestamp-url" in fields and not signed:
        refuse("%s: a time-stamp URL, but the release is not signed" % name)
    return fields


def write(out):
    data = sys.stdin.buffer.read()
    parse(data)
    with open(out + ".part", "wb") as f:
        f.write(data)
    os.replace(out + ".part", out)
    return 0


def sums(dist, zip_name):
    """SHA256SUMS as sha256sum writes it, text or binary form, naming the zip and BUILDINFO."""
    with open(os.path.join(dist, "SHA256SUMS"), "rb") as f:
        data = f.read(BUILDINFO_MAX + 1)
    if b"\r" in data:
        refuse("SHA256SUMS has CR LF (Windows) line ends: sha256sum would read the CR as part"
               " of each name; write it with LF line ends (sha256sum does)")
    if len(data) > BUILDINFO_MAX:
        refuse("SHA256SUMS is larger than %d bytes" % BUILDINFO_MAX)
    text = data.decode("utf-8", "surrogateescape")
    named = {}
    for number, line in enumerate(text.splitlines(), 1):
        m = re.fullmatch(r"([0-9A-Fa-f]{64}) [ *](.+)", line)
        if not m or text_problem(m.group(2)):
            refuse("SHA256SUMS line %d is not '<SHA-256>  <name>' or '<SHA-256> *<name>': '%s'"
                   % (number, visible(line)))
        if m.group(2) in named:
            refuse("SHA256SUMS names %s twice" % m.group(2))
        named[m.group(2)] = m.group(1).lower()
    for name in (zip_name, "BUILDINFO"):
        if name not in named:
            refuse("SHA256SUMS does not name %s" % visible(name))
    others = sorted(set(named) - {zip_name, "BUILDINFO"})
    if others:
        refuse("SHA256SUMS names more than the zip and BUILDINFO: %s" % visible(others[0]))
    for name in (zip_name, "BUILDINFO"):
        digest = hashlib.sha256()
        with open(os.path.join(dist, name), "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                digest.update(chunk)
        if digest.hexdigest() != named[name]:
            refuse("%s does not match SHA256SUMS" % visible(name))


# ---- the zip and the exe's signature

def zip_bounds(path):
    """Refuses a zip whose directory alone would cost more than a release's: its end record
    is read first, before zipfile reads every entry it names."""
    size = os.path.getsize(path)
    if size > ZIP_MAX:
        refuse("the zip is larger than %d bytes" % ZIP_MAX)
    with open(path, "rb") as f:
        f.seek(max(0, size - 22 - 0xffff))
        tail = f.read()
    at = tail.rfind(b"PK\x05\x06")
    if at < 0 or len(tail) - at < 22:
        refuse("cannot unpack the zip: it has no end record")
    if at >= 20 and tail[at - 20:at - 16] == b"PK\x06\x07":
        refuse("the zip is in the 64-bit form, which a release of a few files never needs")
    entries = int.from_bytes(tail[at + 10:at + 12], "little")
    directory = int.from_bytes(tail[at + 12:at + 16], "little")
    if entries > ZIP_ENTRIES_MAX or directory > 64 * 1024:
        refuse("the zip names %d files in a directory of %d bytes: a release holds %d files"
               % (entries, directory, len(SHIPPED)))


def member(z, name, limit):
    """One file of the zip, read a piece at a time: refused as soon as it passes `limit`,
    whatever size the zip claims for it."""
    data = bytearray()
    with z.open(z.getinfo(name)) as f:
        while True:
            piece = f.read(1 << 16)
            if not piece:
                return bytes(data)
            data += piece
            if len(data) > limit:
                refuse("the zip's %s unpacks to more than %d bytes" % (visible(name), limit))


def signature(exe, fields, want, ca, tsa_ca):
    """What the exe's signature itself says, checked against BUILDINFO: {} when unsigned."""
    try:
        facts = authenticode.check(exe, ca, tsa_ca, want)
    except authenticode.Refused as ex:
        hint = ""
        if not tsa_ca and str(ex).startswith("the time stamp does not verify against"):
            hint = ("; where its authority has a CA of its own, give that one's certificate"
                    " with --tsa-ca")
        refuse(visible(str(ex)) + hint)
    if fields["signer"] == NOT_SIGNED:
        if facts:
            refuse("BUILDINFO says the release is not signed, but its netzlaufwerk.exe carries"
                   " a signature")
        return {}
    if facts is None:
        refuse("BUILDINFO names a signer, but its netzlaufwerk.exe carries no signature")
    if facts.time and "timestamp-url" not in fields:
        refuse("the signature holds a time stamp, but BUILDINFO records no time-stamp URL:"
               " someone else added it")
    if "timestamp-url" in fields and not facts.time:
        refuse("BUILDINFO records a time-stamp URL, but the signature holds no time stamp")
    if facts.subject != fields["signer"]:
        refuse("the signature's signer is '%s', not BUILDINFO's '%s'" % (visible(facts.subject),
                                                                        fields["signer"]))
    if facts.sha256 != fields["signer-sha256"]:
        refuse("the signature's certificate has the SHA-256 %s, not BUILDINFO's %s"
               % (facts.sha256, fields["signer-sha256"]))
    found = {"signer": facts.subject, "fingerprint": facts.sha256, "trust": facts.trust,
             "until": certificate_dates(facts.certificate).get("notAfter", "(unreadable)"),
             "unpinned": list(facts.unpinned)}
    if "NETZLAUFWERK_PUBLISHER" in fields:  # (a BUILDINFO from before LIESMICH named it has none)
        try:
            found["publisher"] = authenticode.publisher(facts.certificate)
        except authenticode.Refused as ex:
            refuse(visible(str(ex)))
    if facts.time:
        found.update(time=facts.time, tsa=facts.tsa)
    return found


def certificate_dates(der):
    """The certificate's notBefore and notAfter, as openssl prints them (absent if unreadable)."""
    import subprocess
    r = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-startdate",
                        "-enddate"], input=der, capture_output=True)
    return dict(line.split("=", 1) for line in r.stdout.decode("ascii", "replace").splitlines()
                if "=" in line)


def check(zip_path, exe_out, facts_out, options):
    want = authenticode_option(options)
    ca, tsa_ca = options.get("--ca"), options.get("--tsa-ca")
    dist, name = os.path.split(os.path.abspath(zip_path))
    beside = {f: os.path.join(dist, f) for f in ("BUILDINFO", "SHA256SUMS")
              if os.path.isfile(os.path.join(dist, f))}
    if "BUILDINFO" in beside and os.path.getsize(beside["BUILDINFO"]) > BUILDINFO_MAX:
        refuse("BUILDINFO is larger than %d bytes" % BUILDINFO_MAX)
    zip_bounds(zip_path)
    if "SHA256SUMS" in beside:  # the records beside the zip, where they were kept, hold too
        if "BUILDINFO" not in beside:
            refuse("SHA256SUMS beside the zip, but no BUILDINFO")
        sums(dist, name)
    try:
        with zipfile.ZipFile(os.path.join(dist, name)) as z:
            # zipfile reads the whole directory, whatever count the end record gives; and it
            # unpacks bzip2 and LZMA a whole piece at once, however large that piece unpacks
            if len(z.infolist()) > ZIP_ENTRIES_MAX:
                refuse("the zip names %d files: a release holds %d"
                       % (len(z.infolist()), len(SHIPPED)))
            for info in z.infolist():
                if info.compress_type not in (zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED):
                    refuse("the zip's %s is compressed by method %d, not stored (or deflated,"
                           " as an older release's)" % (visible(info.filename),
                                                        info.compress_type))
            for entry in z.namelist():  # what the compare after the build reads, bounded now
                if entry not in ("netzlaufwerk.exe", "BUILDINFO"):
                    member(z, entry, OTHER_MAX)
            inside = member(z, "BUILDINFO", BUILDINFO_MAX) if "BUILDINFO" in z.namelist() \
                else None
            exe = member(z, "netzlaufwerk.exe", EXE_MAX)
    except KeyError:
        refuse("the zip holds no netzlaufwerk.exe")
    except (zipfile.BadZipFile, OSError, ValueError, RuntimeError, NotImplementedError,
            EOFError, zlib.error) as ex:  # encrypted, an unknown method, broken data
        refuse("cannot unpack the zip: %s" % visible(str(ex)))
    # The zip's own BUILDINFO (a release made before it carried one has it beside the zip).
    if inside is None and "BUILDINFO" not in beside:
        refuse("no BUILDINFO in the zip nor beside it")
    data = inside
    if "BUILDINFO" in beside:
        with open(beside["BUILDINFO"], "rb") as f:
            kept = f.read(BUILDINFO_MAX + 1)
        if inside is not None and kept != inside:
            refuse("the BUILDINFO beside the zip is not the one in the zip")
        data = kept
    fields = parse(data)
    if fields["dirty"] != "no":
        refuse("the release was built from uncommitted changes (%s): no commit holds its source"
               % fields["dirty"])
    if name != "netzlaufwerk-%s-win64.zip" % fields["version"]:
        refuse("the zip is named %s, but a release of version %s is netzlaufwerk-%s-win64.zip"
               % (visible(name), fields["version"], fields["version"]))
    signed = fields["signer"] != NOT_SIGNED
    if signed and hashlib.sha256(exe).hexdigest() != fields["exe-sha256-signed"]:
        refuse("the zip's netzlaufwerk.exe is not the signed exe BUILDINFO names")
    if not signed and want:
        refuse("--signer: the release is not signed")
    if not signed and ca:
        refuse("--ca: the release is not signed")
    if not signed and tsa_ca:
        refuse("--tsa-ca: the release is not signed")
    facts = signature(exe, fields, want, ca, tsa_ca)
    named = fields.get("NETZLAUFWERK_PUBLISHER")
    if named is not None and named != facts.get("publisher", ""):
        refuse("BUILDINFO's NETZLAUFWERK_PUBLISHER '%s' is not %s" % (visible(named), (
            "'%s', the publisher the signer's certificate names" % visible(facts["publisher"]))
            if signed else "empty, as for a release that is not signed"))
    facts["fields"] = fields
    facts["ca"], facts["tsa-ca"], facts["pinned"] = ca, tsa_ca or ca, want is not None
    try:
        with open(exe_out, "wb") as f:
            f.write(exe)
        if inside is not None:  # the rebuilt zip holds it too
            with open(os.path.join(os.path.dirname(exe_out), "BUILDINFO"), "wb") as f:
                f.write(inside)
        with open(facts_out, "w") as f:
            json.dump(facts, f)
    except OSError as ex:
        refuse("cannot write into %s: %s" % (visible(os.path.dirname(exe_out)),
                                             ex.strerror or ex))
    for key in ("commit", "version", "SOURCE_DATE_EPOCH", "exe-sha256-unsigned"):
        print("%s=%s" % (key, fields[key]))
    print("signed=%s" % ("yes" if signed else "no"))
    print("buildinfo=%s" % ("zip" if inside is not None else "beside"))
    print("sums=%s" % ("yes" if "SHA256SUMS" in beside else "no"))
    for key, kind in FIELDS.items():
        if key in fields and SETTINGS.get(key, (None, None))[1] in RECORDED:
            print("cmake=-D%s=%s" % (key, fields[key]))
    return 0


def tools(facts_path):
    """verify: the tools of the rebuild (scripts/recipe's lines on stdin) against those the
    release's BUILDINFO names, before any byte is compared. Every difference is shown; one in a
    tool whose output is in the zip stops verify with it, for the rebuild's bytes would differ
    by the tool, not by the source. A version or a package differs; another path with the same
    version and package is shown only (a package on one side alone is shown too: a version
    line is the tool's own word, a package only Debian's)."""
    with open(facts_path) as f:
        fields = json.load(f)["fields"]
    count = COUNT + (["osslsigncode"] if fields["signer"] != NOT_SIGNED else [])
    have = {}
    for line in sys.stdin.read().splitlines():
        key, sep, value = line.partition(": ")
        if sep and key not in have:
            have[key] = value
    stops, shown, unrecorded = [], [], []
    for role, name in TOOLS.items():
        if role not in have:
            continue
        if role not in fields:
            unrecorded.append(role)
            continue
        for key, what in ((role + "-version", ""), (role + "-deb", "Debian package ")):
            ours, theirs = have.get(key), fields.get(key)
            if ours is None or theirs is None or ours == theirs:
                continue
            line = "%s: %s%s, the release's %s" % (name, what, ours, theirs)
            deb_alone = what and NOT_DEB in (ours, theirs)
            (stops if role in count and not deb_alone else shown).append(line)
        if have[role] != fields[role]:
            shown.append("%s: %s, the release's %s" % (name, have[role], fields[role]))
    for key, value in fields.items():
        for pattern, what in ((LINKED_KEY, "linked library package"),
                              (DEB_KEY, "Debian package")):
            m = pattern.match(key)
            if not m or have.get(key) == value:
                continue
            if key not in have and not any(pattern.match(k) for k in have):
                unrecorded.append(key)  # (an older release's deb- lines, a newer recipe)
                continue
            line = "%s %s %s, the release's %s" % (
                what, m.group(1), have.get(key, "(none in the rebuild's toolchain)"), value)
            # (deb- lines are of older releases: the packages installed, not what ran)
            (stops if pattern is LINKED_KEY else shown).append(line)
    if "system" in fields and have.get("system", fields["system"]) != fields["system"]:
        shown.append("system: %s, the release's %s" % (have["system"], fields["system"]))
    for line in shown:
        print("%s: warning: %s" % (WHO, visible(line)), file=sys.stderr)
    if unrecorded:
        print("%s: warning: not compared, named on one side only: %s"
              % (WHO, ", ".join(TOOLS.get(r, r) for r in unrecorded)), file=sys.stderr)
    if stops:
        refuse("stopped before comparing: the rebuild's tools are not the release's, and their"
               " output is in the zip: %s; rebuild with the tools BUILDINFO names (README: \"The"
               " release's tools\")" % visible("; ".join(stops)))
    return 0


def authenticode_option(options):
    if "--signer" not in options:
        return None
    try:
        return authenticode.signer_option(options["--signer"])
    except authenticode.Refused as ex:
        refuse(str(ex))


def show(facts_path, refs):
    """What was proven, and what was not checked: the block, then the verdict's one line."""
    with open(facts_path) as f:
        facts = json.load(f)
    fields = facts["fields"]
    rows = [("commit", "%s (%s)" % (fields["commit"], refs)), ("version", fields["version"]),
            ("file server", fields["NETZLAUFWERK_FILE_SERVER"]),
            ("account domain", fields["NETZLAUFWERK_ACCOUNT_DOMAIN"]),
            ("support line", fields["NETZLAUFWERK_SUPPORT"] or "(none: LIESMICH.txt says"
             " \"bei eurer IT-Betreuung\")")]
    rows += [(key, fields[key]) for key in FIELDS
             if key in fields and SETTINGS.get(key, (None, None))[0] == "bool"]
    proven, unchecked = ["zip = commit %s rebuilt" % fields["commit"]], []
    if "signer" in facts:
        ca, tsa_ca, pinned = facts["ca"], facts["tsa-ca"], facts["pinned"]
        how = ", ".join((["verified against %s" % ca] if ca else []) +
                        (["pinned by --signer"] if pinned else []))
        rows += [("signer", facts["signer"] + "  (read from the signature)"),
                 ("signer SHA-256", facts["fingerprint"]),
                 ("signature trust",
                  "verified against %s; %s" % (ca, "pinned by --signer" if pinned else
                                               "any certificate it issued would pass: --signer"
                                               " pins this one") if ca else
                  "pinned by --signer; who issued the certificate not checked (no --ca)"
                  if pinned else
                  "NOT CHECKED: no --signer or --ca given, and anyone can make a certificate"
                  " with this name")]
        if how:
            proven[0] += " + its signature by %s (%s)" % (facts["signer"], how)
            if not ca and facts.get("unpinned"):
                unchecked.append("the certificates it carries besides the signer's (%s: give"
                                 " --ca)" % "; ".join(facts["unpinned"]))
        else:
            proven[0] += " + a signature"
            unchecked.append("who signed it (it names %s: give --signer or --ca)"
                             % facts["signer"])
        if "tsa" not in facts:
            rows += [("time stamp", "none: the signature is valid only until its certificate"
                      " expires, on %s" % facts["until"])]
        elif tsa_ca:
            rows += [("time stamp", "%s by %s, verified against %s"
                      % (facts["time"], facts["tsa"], tsa_ca))]
            proven.append("time stamp %s (verified against %s)" % (facts["time"], tsa_ca))
        else:
            rows += [("time stamp", "%s by %s, NOT CHECKED: no --tsa-ca or --ca given, and"
                      " anyone can make a time stamp with this name and time"
                      % (facts["time"], facts["tsa"]))]
            unchecked.append("its time stamp (%s by %s: give --tsa-ca)"
                             % (facts["time"], facts["tsa"]))
    else:
        rows += [("signer", "(not signed)")]
        proven[0] += " (not signed)"
    for label, value in rows:
        print("  %-16s %s" % (label + ":", visible(value)))
    print(visible("proven: %s%s" % (", ".join(proven), "; NOT checked: " + ", ".join(unchecked)
                                    if unchecked else "")))
    return 0


def signed_elsewhere(path, built, url):
    """An exe signed elsewhere (signtool, a signing service), for the release: its signature
    must pass the reader's check that verify applies, and without it the file must be the exe
    built here, byte for byte. Then what was checked replaces the exe built here; on stdout
    the lines scripts/sign gives."""
    exe, facts = signed_facts(path)
    if facts.time and not url:  # BUILDINFO names its server, as for one made here
        refuse("the signature of '%s' holds a time stamp: name the server that made it with"
               " -DNETZLAUFWERK_SIGN_TIMESTAMP_URL=<the URL of signtool's /tr>" % visible(path))
    if url and not facts.time:
        refuse("the signature of '%s' holds no time stamp, but NETZLAUFWERK_SIGN_TIMESTAMP_URL"
               " names a server" % visible(path))
    problem = {"unsigned": "is not the netzlaufwerk.exe built here: without its signature it"
                           " differs (an exe of another commit or of other settings, or one"
                           " changed)",
               "resigned": "is not the netzlaufwerk.exe built here with its signature put on:"
                           " it differs outside the signature"}.get(same_but_signature(exe, built))
    if problem:
        refuse("'%s' %s" % (visible(path), problem))
    with open(built, "wb") as f:
        f.write(exe)
    dates = certificate_dates(facts.certificate)
    print("signer: %s" % facts.subject)
    print("valid: %s to %s" % (dates.get("notBefore"), dates.get("notAfter")))
    print("signer-sha256: %s" % facts.sha256)
    if url:
        print("timestamp-url: %s" % url)
        print("timestamp: %s by %s" % (facts.time, facts.tsa))
    return 0


def signed_facts(path):
    """An exe signed elsewhere and what the signature reader finds in its signature (it
    holds, whoever issued the certificate); refused unless it carries one."""
    with open(path, "rb") as f:
        exe = f.read(EXE_MAX + 1)
    if len(exe) > EXE_MAX:
        refuse("'%s' is larger than %d bytes: no netzlaufwerk.exe" % (visible(path), EXE_MAX))
    try:
        facts = authenticode.check(exe)
    except authenticode.Refused as ex:
        refuse("'%s' is not taken: %s" % (visible(path), ex))
    if facts is None:
        refuse("'%s' carries no signature: sign it first, then give it to --signed-exe"
               % visible(path))
    return exe, facts


def pfx_certificate(path):
    """The certificate of a .pfx file that has its key beside it (DER), its password from the
    standard input."""
    import subprocess
    password = sys.stdin.buffer.read()
    for legacy in ([], ["-legacy"]):
        pem = subprocess.run(["openssl", "pkcs12"] + legacy + ["-in", path, "-passin", "stdin",
                                                               "-nokeys", "-clcerts"],
                             input=password, capture_output=True)
        if pem.returncode == 0:
            break
    if pem.returncode != 0:
        refuse("cannot open '%s': wrong password, or not a PKCS#12 file" % visible(path))
    cert = subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem.stdout,
                          capture_output=True)
    if cert.returncode != 0:  # -clcerts gives the certificate that has its key beside it
        refuse("'%s' holds no private key: it cannot sign" % visible(path))
    return cert.stdout


def first_certificate(path):
    """The first certificate of a PEM file (the signer's, before its chain), as DER."""
    import subprocess
    cert = subprocess.run(["openssl", "x509", "-in", path, "-outform", "DER"],
                          capture_output=True)
    if cert.returncode != 0:
        refuse("'%s' holds no certificate in PEM form (the signer's first, then its chain)"
               % visible(path))
    return cert.stdout


PUBLISHER_FROM = {"--pkcs12": pfx_certificate, "--cert": first_certificate,
                  "--signed-exe": lambda path: signed_facts(path)[1].certificate}


def publisher(way, path):
    """The publisher LIESMICH.txt names, read before the build from the certificate that will
    sign (or signed) the exe, by the rules verify holds it to."""
    try:
        print(authenticode.publisher(PUBLISHER_FROM[way](path)))
    except authenticode.Refused as ex:
        refuse(visible(str(ex)))
    return 0


def same_but_signature(exe, built):
    """Whether the signed `exe` (bytes) is `built` (a file) with a signature put on: "unsigned"
    where `exe` without its signature is not `built`, "resigned" where its signature put on
    `built` does not give `exe`, else None. osslsigncode writes its output even when it fails:
    the comparison decides, never its exit code."""
    import filecmp
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory(prefix="nlw-signed-") as d:
        signed, bare, sig, again = (os.path.join(d, n) for n in ("signed.exe", "unsigned.exe",
                                                                  "signature", "again.exe"))
        with open(signed, "wb") as f:
            f.write(exe)
        for step in (["remove-signature", "-in", signed, "-out", bare],
                     ["extract-signature", "-in", signed, "-out", sig],
                     ["attach-signature", "-sigin", sig, "-in", built, "-out", again]):
            subprocess.run(["osslsigncode"] + step, capture_output=True)
        for name, made, want in (("unsigned", bare, built), ("resigned", again, signed)):
            if not os.path.isfile(made) or not filecmp.cmp(made, want, shallow=False):
                return name
    return None


def shipped_signature(shipped, rebuilt):
    """verify: the shipped exe is the rebuild with the shipped signature put on."""
    with open(shipped, "rb") as f:
        problem = same_but_signature(f.read(), rebuilt)
    if problem == "unsigned":
        refuse("the shipped exe without its signature differs from the rebuild; first differing"
               " file: netzlaufwerk.exe")
    if problem == "resigned":
        refuse("the shipped signature on the rebuild is not the shipped exe; first differing"
               " file: netzlaufwerk.exe")
    return 0


def main(argv):
    global WHO
    if len(argv) < 3 or argv[0] != "--as":
        sys.exit(__doc__)
    WHO = "scripts/" + argv[1]
    command, args = argv[2], argv[3:]
    if command == "settings":
        return settings(args)
    if command == "signed-elsewhere" and len(args) in (2, 3):
        return signed_elsewhere(args[0], args[1], args[2] if len(args) == 3 else "")
    if command == "shipped-signature" and len(args) == 2:
        return shipped_signature(args[0], args[1])
    if command == "write" and len(args) == 1:
        return write(args[0])
    if command == "publisher" and len(args) == 2 and args[0] in PUBLISHER_FROM:
        return publisher(args[0], args[1])
    if command == "check" and len(args) >= 3 and len(args) % 2 == 1:
        options = dict(zip(args[3::2], args[4::2]))
        if not set(options) - {"--signer", "--ca", "--tsa-ca"} and \
                len(options) == (len(args) - 3) // 2:
            return check(args[0], args[1], args[2], options)
    if command == "show" and len(args) == 2:
        return show(*args)
    if command == "tools" and len(args) == 1:
        return tools(args[0])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
