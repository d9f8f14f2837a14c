#!/usr/bin/env python3
"""What a release may be built with, and what its BUILDINFO may say: the one list, with the
checker of each value, read by scripts/release and scripts/verify.

    buildinfo.py --as release settings ARG...
        the release's arguments, checked; on stdout NAME=VALUE lines for the release
    buildinfo.py --as release publisher CERT.pfx
        the publisher LIESMICH.txt names: the certificate's organisation, or its common name
        (its password in NETZLAUFWERK_SIGN_PASSWORD, handed to openssl through a pipe)
    buildinfo.py --as release write OUT
        BUILDINFO from "key: value" lines on stdin, written only if verify would read it
    buildinfo.py --as verify check ZIP EXE FACTS [--signer SHA256]
        everything verify checks before it builds: SHA256SUMS, BUILDINFO, the zip's name and
        the exe's signature; the exe is written to EXE, the facts to FACTS (JSON), and on
        stdout NAME=VALUE lines for verify
    buildinfo.py --as verify show FACTS REFS TRUST
        the block of what was proven

A BUILDINFO comes with a zip from whoever hands it over: every line is checked against this
list before anything else reads it, and nothing in it but a project setting whose value was
checked by its kind reaches cmake.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import unicodedata
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
WHO = "scripts/buildinfo.py"

# The project's settings (CMakeLists.txt defines them), each with the kind of its value and its
# use: "build" settings configure the build and BUILDINFO records them; "sign" settings go to
# the release's signing step only; "own" ones the release and verify set themselves; a
# "signer" one the release takes from the signer's certificate, and BUILDINFO records it.
SETTINGS = {
    "NETZLAUFWERK_FILE_SERVER": ("host", "build"),
    "NETZLAUFWERK_ACCOUNT_DOMAIN": ("host", "build"),
    "NETZLAUFWERK_SUPPORT": ("support", "build"),
    "NETZLAUFWERK_WERROR": ("bool", "build"),
    "NETZLAUFWERK_SANITIZE": ("bool", "build"),
    "NETZLAUFWERK_FUZZ": ("bool", "build"),
    "NETZLAUFWERK_SIGN_PKCS12": ("path", "sign"),
    "NETZLAUFWERK_SIGN_TIMESTAMP_URL": ("url", "sign"),
    "NETZLAUFWERK_PUBLISHER": ("publisher", "signer"),
    "NETZLAUFWERK_COMMIT": (None, "own"),
    "NETZLAUFWERK_TESTS": (None, "own"),
}
REQUIRED_SETTINGS = ["NETZLAUFWERK_FILE_SERVER", "NETZLAUFWERK_ACCOUNT_DOMAIN"]
CMAKE_TYPES = {"host": "STRING", "support": "STRING", "url": "STRING", "bool": "BOOL",
               "path": "FILEPATH", "publisher": "STRING"}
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
REQUIRED = ["format", "commit", "dirty", "version", "SOURCE_DATE_EPOCH", "signer", "compiler",
            "compiler-version", "exe-sha256-unsigned", "NETZLAUFWERK_FILE_SERVER",
            "NETZLAUFWERK_ACCOUNT_DOMAIN", "NETZLAUFWERK_SUPPORT"]
DEB_KEY = re.compile(r"deb-([a-z0-9][a-z0-9+.-]{1,99})\Z")  # deb-<Debian package>: version
NOT_SIGNED = "(not signed)"
TEXT_MAX = 500
BUILDINFO_MAX = 64 * 1024
EXE_MAX = 16 * 1024 * 1024

# Characters that move the cursor, hide text or break a line: never in a value, and shown as
# escapes wherever something read from a stranger is printed.
HIDDEN = {"Cc", "Cf", "Cs", "Co", "Zl", "Zp"}


def visible(text):
    out = []
    for c in text:
        if "\udc80" <= c <= "\udcff":  # a byte that is not UTF-8
            out.append("\\x%02x" % (ord(c) - 0xdc00))
        elif unicodedata.category(c) in HIDDEN:
            out.append("\\x%02x" % ord(c) if ord(c) < 0x100 else "\\u%04x" % ord(c))
        else:
            out.append(c)
    return "".join(out)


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
    """Labels of 1 to 63 letters, digits and hyphens, none starting or ending with a hyphen."""
    return 0 < len(value) <= 253 and all(
        re.fullmatch(r"[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?", label)
        for label in value.split("."))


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
    """The release's arguments: -DNAME=VALUE for a setting of the project's, and --allow-dirty."""
    given, dirty_ok = {}, False
    for arg in args:
        raw = arg
        if arg == "--allow-dirty":
            dirty_ok = True
            continue
        m = re.fullmatch(r"-D([A-Za-z_][A-Za-z0-9_]*)(:[A-Z]+)?=(.*)", arg, re.S)
        if not m:
            refuse("unknown argument '%s'; give the settings as -DNAME=VALUE (or --allow-dirty)"
                   % visible(raw))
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
            if problem:
                refuse("%s='%s' %s" % (name, visible(value), problem))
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
    if given.get("NETZLAUFWERK_SIGN_TIMESTAMP_URL") and not given.get("NETZLAUFWERK_SIGN_PKCS12"):
        refuse("NETZLAUFWERK_SIGN_TIMESTAMP_URL without NETZLAUFWERK_SIGN_PKCS12: there is no"
               " signature to time-stamp")
    print("allow-dirty=%d" % dirty_ok)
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
    fields = {}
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
        kind = FIELDS.get(key) or ("text" if DEB_KEY.match(key) else None)
        if kind is None:
            refuse("%s: unknown key '%s'; a BUILDINFO holds only %s and deb-<package>"
                   % (where, key, ", ".join(FIELDS)))
        if key in fields:
            refuse("%s: the key '%s' is given twice" % (where, key))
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


# ---- the signature, read from the exe itself

def der(data, pos=0, end=None):
    """One DER element at pos: (tag, start of its content, end of its content)."""
    end = len(data) if end is None else end
    if pos + 2 > end:
        raise ValueError("truncated")
    tag, length = data[pos], data[pos + 1]
    pos += 2
    if length & 0x80:
        n = length & 0x7f
        if n == 0 or n > 4 or pos + n > end:
            raise ValueError("not DER (indefinite or oversized length)")
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    if pos + length > end:
        raise ValueError("truncated")
    return tag, pos, pos + length


def children(data, start, end):
    items, pos = [], start
    while pos < end:
        tag, s, e = der(data, pos, end)
        items.append((tag, s, e, pos))  # pos: where the whole element starts
        pos = e
    return items


def oid(data, s, e):
    b = data[s:e]
    if not b:
        raise ValueError("empty OID")
    parts, n = [], 0
    for x in b:
        n = (n << 7) | (x & 0x7f)
        if not x & 0x80:
            parts.append(n)
            n = 0
    first = min(parts[0] // 40, 2)
    return ".".join(str(p) for p in [first, parts[0] - 40 * first] + parts[1:])


SIGNED_DATA = "1.2.840.113549.1.7.2"
RFC3161_TOKEN = "1.3.6.1.4.1.311.3.3.1"  # Authenticode's RFC 3161 time stamp
NESTED = "1.3.6.1.4.1.311.2.4.1"
INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"  # Authenticode's digest of the program
TST_INFO = "1.2.840.113549.1.9.16.1.4"
HASHES = {"2.16.840.1.101.3.4.2.1": "sha256", "2.16.840.1.101.3.4.2.2": "sha384",
          "2.16.840.1.101.3.4.2.3": "sha512", "1.3.14.3.2.26": "sha1"}


def expect(item, tag, what):
    if item[0] != tag:
        raise ValueError(what)
    return item


def signed_data(data, s, e, what):
    """ContentInfo of SignedData: (certificates as DER, signerInfos as (start, end), content);
    `what` it is, for a refusal."""
    top = children(data, s, e)
    if len(top) != 2 or top[0][0] != 0x06 or oid(data, top[0][1], top[0][2]) != SIGNED_DATA:
        raise ValueError("not a PKCS#7 SignedData")
    inner = children(data, top[1][1], top[1][2])
    body = children(data, inner[0][1], inner[0][2])
    certs, infos = [], None
    encap = expect(body[2], 0x30, "no content")
    for tag, cs, ce, _ in body[3:]:
        if tag == 0xa0:
            certs = [data[p:ee] for t, ss, ee, p in children(data, cs, ce) if t == 0x30]
        elif tag == 0xa1:  # CRLs are not signed either: nothing of ours puts any there
            refuse("%s carries CRLs: unsigned data added to it" % what)
        elif tag == 0x31:
            infos = children(data, cs, ce)
    if infos is None:
        raise ValueError("no signer infos")
    return certs, infos, encap


def names(cert):
    """A certificate's (serial, issuer, subject), each as DER."""
    tbs = children(cert, *der(cert)[1:])[0]
    fields = children(cert, tbs[1], tbs[2])
    if fields[0][0] == 0xa0:
        fields = fields[1:]
    return tuple(cert[fields[i][3]:fields[i][2]] for i in (0, 2, 4))


def certificate_by(data, sid, certs):
    """The certificate a SignerInfo's issuerAndSerialNumber names."""
    if sid[0] != 0x30:
        raise ValueError("the signer is named by key identifier, which this check does not read")
    issuer, serial = children(data, sid[1], sid[2])[:2]
    want = (data[serial[3]:serial[2]], data[issuer[3]:issuer[2]])
    for cert in certs:
        if names(cert)[:2] == want:
            return cert
    raise ValueError("the signer's certificate is not in the signature")


def strangers(certs, signer):
    """How many of a signature's certificates are not its signer's and its issuers' (a copy of
    one of those is theirs: osslsigncode's own time stamps hold two). The certificates are not
    signed: anything else there rides along unauthenticated."""
    chain = [signer]
    while names(chain[-1])[1] != names(chain[-1])[2]:  # up to a self-issued one
        up = [c for c in certs if names(c)[2] == names(chain[-1])[1] and c not in chain]
        if not up:
            break
        chain.append(up[0])
    return sum(1 for c in certs if c not in chain)


def subject(cert):
    r = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-subject", "-nameopt",
                        "RFC2253"], input=cert, capture_output=True)
    if r.returncode != 0:
        raise ValueError("the signer's certificate cannot be read")
    text = r.stdout.decode("utf-8", "surrogateescape").strip()
    return text[len("subject="):] if text.startswith("subject=") else text


def fingerprint(cert):
    return ":".join("%02X" % b for b in hashlib.sha256(cert).digest())


ORGANIZATION, COMMON_NAME = "2.5.4.10", "2.5.4.3"
STRINGS = {0x0c: "utf-8", 0x13: "ascii", 0x16: "ascii", 0x14: "latin-1", 0x1e: "utf-16-be",
           0x1c: "utf-32-be"}  # UTF8, Printable, IA5, Teletex, BMP, Universal String


def publisher(cert):
    """The publisher LIESMICH.txt names: the organisation (O=) of the signer's certificate (DER),
    or its common name where it names none; every way of signing hands its certificate here.
    A value of more than one, a control character or a byte that is no text is refused."""
    subject = names(cert)[2]
    found = {}
    for rdn in children(subject, *der(subject)[1:]):
        for attr in children(subject, rdn[1], rdn[2]):
            kind, value = children(subject, attr[1], attr[2])[:2]
            text = subject[value[1]:value[2]].decode(STRINGS.get(value[0], "ascii"),
                                                    "surrogateescape")
            found.setdefault(oid(subject, kind[1], kind[2]), []).append(text)
    values = found.get(ORGANIZATION) or found.get(COMMON_NAME) or []
    if len(values) != 1:
        raise ValueError("the signer's certificate names %s, not one" % (
            "%d organisations (O=)" % len(values) if ORGANIZATION in found else
            "no organisation (O=) and %d common names (CN=)" % len(values)))
    problem = text_problem(values[0], 200) or (None if values[0] else "is empty")
    if problem:
        raise ValueError("the organisation '%s' in the signer's certificate %s"
                         % (visible(values[0]), problem))
    return values[0]


def publisher_of_pfx(path):
    """publisher() of a .pfx file's certificate, its password from the environment."""
    password = os.environ.get("NETZLAUFWERK_SIGN_PASSWORD", "").encode()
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
    try:
        print(publisher(cert.stdout))
    except (ValueError, IndexError) as ex:
        refuse(visible(str(ex)))
    return 0


def signer_of(data, certs, info):
    """(its certificate, its signature value, its unauthenticated attributes)."""
    parts = children(data, info[1], info[2])
    cert = certificate_by(data, parts[1], certs)
    signature = next((p for p in parts[3:] if p[0] == 0x04), None)
    if signature is None:
        raise ValueError("a signer without a signature value")
    unsigned = [p for p in parts if p[0] == 0xa1]
    attrs = children(data, unsigned[0][1], unsigned[0][2]) if unsigned else []
    return cert, data[signature[1]:signature[2]], attrs


def certificate_table(exe):
    """The WIN_CERTIFICATE entries of a PE file: [(revision, type, content)]."""
    if exe[:2] != b"MZ" or len(exe) < 0x40:
        raise ValueError("not a Windows program")
    pe = int.from_bytes(exe[0x3c:0x40], "little")
    if exe[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a Windows program")
    opt = pe + 24
    magic = int.from_bytes(exe[opt:opt + 2], "little")
    dirs = opt + (112 if magic == 0x20b else 96)
    count = int.from_bytes(exe[dirs - 4:dirs], "little")
    if count < 5:
        return []
    off = int.from_bytes(exe[dirs + 32:dirs + 36], "little")
    size = int.from_bytes(exe[dirs + 36:dirs + 40], "little")
    if size == 0:
        return []
    if off + size > len(exe):
        raise ValueError("its certificate table lies beyond the file")
    entries, pos = [], off
    while pos < off + size:
        length = int.from_bytes(exe[pos:pos + 4], "little")
        if length < 8 or pos + length > off + size:
            raise ValueError("a broken certificate table")
        entries.append((int.from_bytes(exe[pos + 4:pos + 6], "little"),
                        int.from_bytes(exe[pos + 6:pos + 8], "little"), exe[pos + 8:pos + length]))
        pos += (length + 7) // 8 * 8
    return entries


def pe_digest(exe, algorithm):
    """Authenticode's digest of a PE file: all of it but its checksum, the certificate table's
    directory entry and the table itself (which lies at the end)."""
    pe = int.from_bytes(exe[0x3c:0x40], "little")
    opt = pe + 24
    entry = opt + (112 if int.from_bytes(exe[opt:opt + 2], "little") == 0x20b else 96) + 32
    table = int.from_bytes(exe[entry:entry + 4], "little") or len(exe)
    digest = hashlib.new(algorithm)
    for a, b in ((0, opt + 64), (opt + 68, entry), (entry + 8, table)):
        digest.update(exe[a:b])
    return digest.digest()


def made_for(exe, pkcs7, encap):
    """Whether the signature is of this exe and was made with its signer's key: the digest it
    signed is the exe's, and its signer's certificate verifies it. Trust in that certificate is
    --ca's question; without this, any certificate copied from a genuine release would do."""
    kind, content = children(pkcs7, encap[1], encap[2])
    if oid(pkcs7, kind[1], kind[2]) != INDIRECT_DATA:
        raise ValueError("the signature is not of a program")
    _, s, e = der(pkcs7, content[1], content[2])  # SpcIndirectDataContent
    info = expect(children(pkcs7, s, e)[1], 0x30, "no file digest")
    algorithm, digest = children(pkcs7, info[1], info[2])[:2]
    name = oid(pkcs7, *children(pkcs7, algorithm[1], algorithm[2])[0][1:3])
    if name not in HASHES:
        raise ValueError("the signature's file digest %s is not known" % name)
    if pe_digest(exe, HASHES[name]) != pkcs7[digest[1]:digest[2]]:
        return "its file digest is not this netzlaufwerk.exe's (a signature of another program)"
    # what Authenticode hashes: the content without its header
    if not own_key(pkcs7, pkcs7[s:e]):
        return "its signer's certificate does not verify it (it was not made with that key)"
    return None


def own_key(pkcs7, content=None):
    """Whether a PKCS#7 signature verifies with its signer's certificate, trusted or not (its
    content given apart, or inside it)."""
    with tempfile.TemporaryDirectory(prefix="nlw-signature-") as d:
        with open(os.path.join(d, "signature"), "wb") as f:
            f.write(pkcs7)
        apart = []
        if content is not None:
            with open(os.path.join(d, "content"), "wb") as f:
                f.write(content)
            apart = ["-content", os.path.join(d, "content")]
        r = subprocess.run(["openssl", "smime", "-verify", "-noverify", "-binary", "-inform",
                            "DER", "-in", os.path.join(d, "signature"), "-out", os.devnull]
                           + apart, capture_output=True)
    return r.returncode == 0


def timestamp(token, signature):
    """An RFC 3161 token: (its authority's subject, its time), bound to `signature`."""
    certs, infos, encap = signed_data(token, *der(token)[1:], "the time stamp")
    if len(infos) != 1:
        raise ValueError("the time stamp has %d signers" % len(infos))
    kind, content = children(token, encap[1], encap[2])
    if oid(token, kind[1], kind[2]) != TST_INFO:
        raise ValueError("the time stamp holds no TSTInfo")
    octets = expect(children(token, content[1], content[2])[0], 0x04, "no TSTInfo")
    tst = children(token, *der(token, octets[1], octets[2])[1:])
    imprint = children(token, tst[2][1], tst[2][2])
    algorithm = oid(token, *children(token, imprint[0][1], imprint[0][2])[0][1:3])
    if algorithm not in HASHES:
        raise ValueError("the time stamp's digest %s is not known" % algorithm)
    if hashlib.new(HASHES[algorithm], signature).digest() != token[imprint[1][1]:imprint[1][2]]:
        raise ValueError("the time stamp is not of this signature")
    when = expect(tst[4], 0x18, "no time in the time stamp")
    t = token[when[1]:when[2]].decode("ascii", "replace")
    shown = "%s-%s-%s %s:%s:%s UTC" % (t[0:4], t[4:6], t[6:8], t[8:10], t[10:12], t[12:14])
    authority = certificate_by(token, children(token, infos[0][1], infos[0][2])[1], certs)
    extra = strangers(certs, authority)
    if extra:
        refuse("the time stamp carries %d certificate(s) besides its authority's and its"
               " issuers': unsigned data added to it" % extra)
    if not own_key(token):
        refuse("the time stamp's authority certificate does not verify it (it was not made with"
               " that key)")
    who = subject(authority)
    return who, shown


def signature(exe, fields, want):
    """What the exe's signature itself says, checked against BUILDINFO: {} when unsigned."""
    entries = certificate_table(exe)
    if fields["signer"] == NOT_SIGNED:
        if entries:
            refuse("BUILDINFO says the release is not signed, but its netzlaufwerk.exe carries"
                   " a signature")
        return {}
    if len(entries) != 1 or entries[0][:2] != (0x0200, 0x0002):
        refuse("netzlaufwerk.exe holds %d certificate entries, not one Authenticode signature"
               % len(entries))
    data = entries[0][2]
    _, s, e = der(data)
    if data[e:].strip(b"\0"):
        refuse("netzlaufwerk.exe carries data behind its signature")
    certs, infos, encap = signed_data(data, s, e, "the signature")
    if len(infos) != 1:
        refuse("the signature holds %d signers, not one" % len(infos))
    problem = made_for(exe, data[:e], encap)
    if problem:
        refuse("netzlaufwerk.exe's signature is broken: %s" % problem)
    cert, value, attrs = signer_of(data, certs, infos[0])
    who, fp = subject(cert), fingerprint(cert)
    extra = strangers(certs, cert)
    if extra:
        refuse("the signature carries %d certificate(s) besides its signer's and its issuers':"
               " unsigned data added to it" % extra)
    facts = {"signer": who, "fingerprint": fp}
    if "NETZLAUFWERK_PUBLISHER" in fields:  # (a BUILDINFO from before LIESMICH named it has none)
        facts["publisher"] = publisher(cert)
    stamps = []
    for tag, a, b, _ in attrs:
        kind, values = children(data, a, b)
        name = oid(data, kind[1], kind[2])
        if name == NESTED:
            refuse("the signature holds a second, nested signature")
        if name != RFC3161_TOKEN:
            refuse("the signature holds an unauthenticated attribute %s: only an RFC 3161 time"
                   " stamp may stand there" % name)
        stamps += [data[p:ee] for _, _, ee, p in children(data, values[1], values[2])]
    if stamps and "timestamp-url" not in fields:
        refuse("the signature holds a time stamp, but BUILDINFO records no time-stamp URL:"
               " someone else added it")
    if len(stamps) > 1:
        refuse("the signature holds %d time stamps, not one" % len(stamps))
    if "timestamp-url" in fields and not stamps:
        refuse("BUILDINFO records a time-stamp URL, but the signature holds no time stamp")
    if stamps:
        facts["tsa"], facts["time"] = timestamp(stamps[0], value)
    if who != fields["signer"]:
        refuse("the signature's signer is '%s', not BUILDINFO's '%s'" % (visible(who),
                                                                        fields["signer"]))
    if fp != fields["signer-sha256"]:
        refuse("the signature's certificate has the SHA-256 %s, not BUILDINFO's %s"
               % (fp, fields["signer-sha256"]))
    if want and fp.replace(":", "") != want:
        refuse("the signature's certificate has the SHA-256 %s, not the %s of --signer"
               % (fp, ":".join(want[i:i + 2] for i in range(0, 64, 2))))
    return facts


def check(zip_path, exe_out, facts_out, want):
    if want is not None:
        want = want.replace(":", "").upper()
        if not re.fullmatch(r"[0-9A-F]{64}", want):
            refuse("--signer takes the certificate's SHA-256 (64 hexadecimal digits)")
    dist, name = os.path.split(os.path.abspath(zip_path))
    for f in ("BUILDINFO", "SHA256SUMS"):
        if not os.path.isfile(os.path.join(dist, f)):
            refuse("no %s beside the zip" % f)
    if os.path.getsize(os.path.join(dist, "BUILDINFO")) > BUILDINFO_MAX:
        refuse("BUILDINFO is larger than %d bytes" % BUILDINFO_MAX)
    sums(dist, name)
    with open(os.path.join(dist, "BUILDINFO"), "rb") as f:
        fields = parse(f.read(BUILDINFO_MAX + 1))
    if fields["dirty"] != "no":
        refuse("the release was built from uncommitted changes (%s): no commit holds its source"
               % fields["dirty"])
    if name != "netzlaufwerk-%s-win64.zip" % fields["version"]:
        refuse("the zip is named %s, but a release of version %s is netzlaufwerk-%s-win64.zip"
               % (visible(name), fields["version"], fields["version"]))
    try:
        with zipfile.ZipFile(os.path.join(dist, name)) as z:
            info = z.getinfo("netzlaufwerk.exe")
            if info.file_size > EXE_MAX:
                refuse("the zip's netzlaufwerk.exe is larger than %d bytes" % EXE_MAX)
            exe = z.read(info)
    except KeyError:
        refuse("the zip holds no netzlaufwerk.exe")
    except (zipfile.BadZipFile, OSError, ValueError, RuntimeError, NotImplementedError,
            EOFError, zlib.error) as ex:  # encrypted, an unknown method, broken data
        refuse("cannot unpack the zip: %s" % visible(str(ex)))
    signed = fields["signer"] != NOT_SIGNED
    if signed and hashlib.sha256(exe).hexdigest() != fields["exe-sha256-signed"]:
        refuse("the zip's netzlaufwerk.exe is not the signed exe BUILDINFO names")
    if not signed and want:
        refuse("--signer: the release is not signed")
    try:
        facts = signature(exe, fields, want)
    except (ValueError, IndexError) as ex:
        refuse("netzlaufwerk.exe's signature cannot be read: %s" % visible(str(ex)))
    named = fields.get("NETZLAUFWERK_PUBLISHER")
    if named is not None and named != facts.get("publisher", ""):
        refuse("BUILDINFO's NETZLAUFWERK_PUBLISHER '%s' is not %s" % (visible(named), (
            "'%s', the publisher the signer's certificate names" % visible(facts["publisher"]))
            if signed else "empty, as for a release that is not signed"))
    with open(exe_out, "wb") as f:
        f.write(exe)
    facts["fields"] = fields
    with open(facts_out, "w") as f:
        json.dump(facts, f)
    for key in ("commit", "version", "SOURCE_DATE_EPOCH", "compiler", "compiler-version",
                "exe-sha256-unsigned"):
        print("%s=%s" % (key, fields[key]))
    print("signed=%s" % ("yes" if signed else "no"))
    print("timestamp=%s" % ("yes" if "tsa" in facts else "no"))
    for key, kind in FIELDS.items():
        if key in fields and SETTINGS.get(key, (None, None))[1] in RECORDED:
            print("cmake=-D%s=%s" % (key, fields[key]))
    for key, value in fields.items():
        if DEB_KEY.match(key):
            print("deb=%s %s" % (DEB_KEY.match(key).group(1), value))
    return 0


def show(facts_path, refs, trust):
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
    if "signer" in facts:
        rows += [("signer", facts["signer"] + "  (read from the signature)"),
                 ("signer SHA-256", facts["fingerprint"]), ("signature trust", trust)]
        if "tsa" in facts:
            rows += [("time stamp", "%s by %s" % (facts["time"], facts["tsa"]))]
        else:
            rows += [("time stamp", "none: the signature ends with the certificate")]
    else:
        rows += [("signer", "(not signed)")]
    for label, value in rows:
        print("  %-16s %s" % (label + ":", visible(value)))
    what = ("+ its signature (%s)" % visible(facts["signer"])) if "signer" in facts \
        else "(not signed)"
    print("proven: zip = commit %s rebuilt %s" % (fields["commit"], what))
    return 0


def main(argv):
    global WHO
    if len(argv) < 3 or argv[0] != "--as":
        sys.exit(__doc__)
    WHO = "scripts/" + argv[1]
    command, args = argv[2], argv[3:]
    if command == "settings":
        return settings(args)
    if command == "write" and len(args) == 1:
        return write(args[0])
    if command == "publisher" and len(args) == 1:
        return publisher_of_pfx(args[0])
    if command == "check" and len(args) in (3, 5) and (len(args) == 3 or args[3] == "--signer"):
        return check(args[0], args[1], args[2], args[4] if len(args) == 5 else None)
    if command == "show" and len(args) == 3:
        return show(*args)
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
