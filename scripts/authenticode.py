#!/usr/bin/env python3
"""The signature reader: what an exe's Authenticode signature holds, and whether it holds.

    authenticode.py check EXE [--ca CA.pem [--tsa-ca TSA-CA.pem]] [--signer SHA256]

prints the signer's subject, SHA-256 and organisation and the time stamp as NAME=VALUE lines,
or one line naming what it refused, with exit 1.

Only the shape osslsigncode and signtool write is read: one signer, one digest algorithm
(SHA-256), the standard parameters, certificates that are the signer's or really issued it, no
unauthenticated attribute but one RFC 3161 time stamp (of the same shape), strict DER whose
re-encoding is the input. Every size and count is bounded before anything is decoded. Who
signed, and whether the signature holds, is what openssl's exit codes say: the signer is the
certificate openssl verified with (-signer), never one matched here by name.
"""
import base64
import calendar
import collections
import datetime
import hashlib
import os
import subprocess
import sys
import tempfile
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # python3 -I leaves it out
from visible import HIDDEN, visible  # noqa: E402

WHO = "scripts/authenticode.py"
SIGNATURE_MAX = 64 * 1024  # a signature with a long chain and a time stamp takes about 12 KB
ELEMENTS_MAX = 6000
# The deepest a real signature goes: 25 for a time stamp whose ESSCertIDv2 names its issuer
# (RFC 5035's issuerSerial: the Name's OID inside the outer signature's unsigned attribute), 27
# for those of Microsoft's cloud signing service. A nested signature needs more; it is refused
# by its own name before this bound is met.
DEPTH_MAX = 32
OID_MAX = 32  # bytes; the longest a signature of ours or of a public CA holds is 11
CERTIFICATES_MAX = 8
PUBLISHER_MAX = 200  # characters, as for the support line

SIGNED_DATA = "1.2.840.113549.1.7.2"
INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"  # Authenticode's digest of the program
PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"  # the program's name and URL
STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
CODE_SIGNING_KINDS = {"1.3.6.1.4.1.311.2.1.21", "1.3.6.1.4.1.311.2.1.22"}
RFC3161_TOKEN = "1.3.6.1.4.1.311.3.3.1"  # the time stamp, as signtool and osslsigncode add it
NESTED = "1.3.6.1.4.1.311.2.4.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
SIGNING_TIME = "1.2.840.113549.1.9.5"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
SIGNING_CERTIFICATE = "1.2.840.113549.1.9.16.2.12"
SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47"
# CAdES (RFC 5126) signed attributes that Microsoft's cloud signing service's authority writes.
SIGNATURE_POLICY = "1.2.840.113549.1.9.16.2.15"
SIGNER_ATTRIBUTES = "1.2.840.113549.1.9.16.2.18"
ALGORITHM_PROTECTION = "1.2.840.113549.1.9.52"
ORGANISATION = "2.5.4.10"
COMMON_NAME = "2.5.4.3"
ORGANISATIONAL_UNIT = "2.5.4.11"
# The name Windows' dialogs give a signer (CertGetNameString's simple display name): the first
# of these its certificate's subject holds.
DISPLAY_NAMES = [(COMMON_NAME, "common name", "CN"), (ORGANISATIONAL_UNIT, "organisational unit",
                  "OU"), (ORGANISATION, "organisation", "O")]
EXTENDED_KEY_USAGE = "2.5.29.37"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
SHA256 = "2.16.840.1.101.3.4.2.1"
SHA1 = "1.3.14.3.2.26"
DIGESTS = {SHA256: "sha256", "2.16.840.1.101.3.4.2.2": "sha384",
           "2.16.840.1.101.3.4.2.3": "sha512"}
# Signature algorithms and their parameters as their standards give them: NULL for RSA,
# none for ECDSA.
RSA_NULL = bytes.fromhex("0500")
SIGNATURES = {"1.2.840.113549.1.1.1": RSA_NULL, "1.2.840.113549.1.1.11": RSA_NULL,
              "1.2.840.113549.1.1.12": RSA_NULL, "1.2.840.113549.1.1.13": RSA_NULL,
              "1.2.840.10045.4.3.2": b"", "1.2.840.10045.4.3.3": b"", "1.2.840.10045.4.3.4": b""}
STRINGS = {0x0c: "utf-8", 0x12: "ascii", 0x13: "ascii", 0x14: "latin-1", 0x16: "ascii",
           0x1a: "ascii", 0x1c: "utf-32-be", 0x1e: "utf-16-be"}


class Refused(Exception):
    """What is wrong with a signature, in one line."""


# One DER element: its tag, where its content starts and ends, and where its header starts.
Element = collections.namedtuple("Element", "tag start end head")
Algorithm = collections.namedtuple("Algorithm", "oid parameters")
SignedData = collections.namedtuple(
    "SignedData", "version digests content_type content certificates signers")
SignerInfo = collections.namedtuple(
    "SignerInfo", "version issuer serial digest signed signature_algorithm signature unsigned")
Certificate = collections.namedtuple(
    "Certificate", "der serial issuer subject subject_hash issuer_hash")
Facts = collections.namedtuple(
    "Facts", "subject sha256 organisation certificate time tsa trust unpinned")


def refuse_if(condition, message):
    if condition:
        raise Refused(message)


# ---- strict DER

def element(data, pos, end):
    """The element at pos, before end: definite lengths of at most 3 bytes only (a minimal
    encoding is what the re-encoding below holds it to)."""
    refuse_if(pos + 2 > end, "is cut short at byte %d" % pos)
    tag, length = data[pos], data[pos + 1]
    refuse_if(tag & 0x1f == 0x1f, "has a tag of more than one byte at byte %d" % pos)
    start = pos + 2
    if length & 0x80:
        n = length & 0x7f
        refuse_if(n == 0, "has an indefinite length at byte %d (BER, not DER)" % pos)
        refuse_if(n > 3 or start + n > end, "has an oversized length at byte %d" % pos)
        length = int.from_bytes(data[start:start + n], "big")
        start += n
    refuse_if(start + length > end, "is cut short at byte %d" % pos)
    return Element(tag, start, start + length, pos)


def children(data, parent):
    kids, pos = [], parent.start
    while pos < parent.end:
        kids.append(element(data, pos, parent.end))
        pos = kids[-1].end
    return kids


def header(tag, length):
    if length < 0x80:
        return bytes([tag, length])
    n = (length.bit_length() + 7) // 8
    return bytes([tag, 0x80 | n]) + length.to_bytes(n, "big")


def strict(data, what):
    """Checks that `data` is one DER element, within the bounds, that every primitive we know
    is in its one DER form and every text free of control characters, and that encoding it
    anew gives `data` byte for byte; returns the top element."""
    count = [0]

    def walk(el, depth):
        count[0] += 1
        refuse_if(count[0] > ELEMENTS_MAX, "holds more than %d elements" % ELEMENTS_MAX)
        refuse_if(depth > DEPTH_MAX, "is nested more than %d deep" % DEPTH_MAX)
        body = data[el.start:el.end]
        if el.tag & 0x20:
            refuse_if(el.tag & 0xc0 == 0 and el.tag not in (0x30, 0x31),
                      "holds a constructed string at byte %d (BER, not DER)" % el.head)
            return header(el.tag, el.end - el.start) + b"".join(
                walk(k, depth + 1) for k in children(data, el))
        refuse_if(el.tag in (0x10, 0x11), "holds a primitive SEQUENCE or SET at byte %d"
                  % el.head)
        if el.tag == 0x06:
            oid_text(body, el.head)
        elif el.tag == 0x02:
            refuse_if(not body or len(body) > 1 and (body[0] == 0 and body[1] < 0x80 or
                                                   body[0] == 0xff and body[1] >= 0x80),
                      "holds an integer not in its shortest form at byte %d" % el.head)
        elif el.tag == 0x01:
            refuse_if(body not in (b"\x00", b"\xff"), "holds a boolean that is not DER at byte"
                      " %d" % el.head)
        elif el.tag == 0x05:
            refuse_if(body, "holds a NULL with content at byte %d" % el.head)
        elif el.tag in STRINGS:
            text(body, STRINGS[el.tag], el.head)
        return header(el.tag, len(body)) + body

    try:
        refuse_if(len(data) > SIGNATURE_MAX, "is larger than %d bytes" % SIGNATURE_MAX)
        top = element(data, 0, len(data))
        refuse_if(top.end != len(data), "has data behind its end")
        again = walk(top, 0)
        if again != data:
            at = next(i for i, (a, b) in enumerate(zip(again, data)) if a != b)
            raise Refused("is not DER: a length not in its shortest form at byte %d" % at)
    except Refused as ex:
        raise Refused("%s %s" % (what, ex))
    return top


def oid_text(body, at=0):
    """An OID's dotted form; bounded, so decoding it costs nothing."""
    refuse_if(not body or len(body) > OID_MAX, "holds an OID of %d bytes at byte %d (at most %d)"
              % (len(body), at, OID_MAX))
    refuse_if(body[-1] & 0x80, "holds a broken OID at byte %d" % at)
    arcs, n, first = [], 0, True
    for b in body:
        refuse_if(first and b == 0x80, "holds an OID not in its shortest form at byte %d" % at)
        n, first = (n << 7) | (b & 0x7f), not b & 0x80
        if first:
            arcs.append(n)
            n = 0
    top = min(arcs[0] // 40, 2)
    return ".".join(str(a) for a in [top, arcs[0] - 40 * top] + arcs[1:])


def text(body, encoding, at=None):
    where = "" if at is None else " at byte %d" % at
    try:
        value = body.decode(encoding)
    except UnicodeDecodeError:
        raise Refused("holds a text that is not %s%s" % (encoding, where))
    for c in value:
        if unicodedata.category(c) in HIDDEN:
            raise Refused("holds the control character %s%s" % (visible(c), where))
    return value


# ---- the shape

def take(data, parent, tags, what):
    """The children of `parent`, which must have exactly these tags (None: any one)."""
    kids = children(data, parent)
    refuse_if(len(kids) != len(tags) or any(t is not None and k.tag != t
                                             for k, t in zip(kids, tags)),
              "%s is not of the shape Authenticode gives it" % what)
    return kids


def oid(data, el):
    refuse_if(el.tag != 0x06, "no OID where one belongs")
    return oid_text(data[el.start:el.end], el.head)


def integer(data, el):
    """An INTEGER's value; its callers hold the element's tag to 0x02 with their shape."""
    return int.from_bytes(data[el.start:el.end], "big", signed=True)


def algorithm(data, el, what):
    refuse_if(el.tag != 0x30, "%s is no algorithm" % what)
    kids = children(data, el)
    refuse_if(not 1 <= len(kids) <= 2, "%s is no algorithm" % what)
    params = data[kids[1].head:kids[1].end] if len(kids) == 2 else b""
    return Algorithm(oid(data, kids[0]), params)


def digest_algorithm(data, el, what, allowed=DIGESTS):
    alg = algorithm(data, el, what)
    if alg.oid not in allowed:  # what to give signtool instead: SHA-1 is what it is asked for
        use = ("have it time-stamped with signtool's /tr URL /td sha256"
               if what.startswith("the time stamp") else "sign with signtool's /fd sha256")
        raise Refused("%s is %s, not SHA-256%s: %s" % (
            what, "SHA-1 (%s)" % alg.oid if alg.oid == SHA1 else alg.oid,
            ", -384 or -512" if allowed is DIGESTS else "", use))
    refuse_if(alg.parameters not in (b"", RSA_NULL),
              "%s has parameters besides the standard's (none or NULL)" % what)
    return alg.oid


def signed_data(data, top, what, content_type, version):
    """A ContentInfo of SignedData, of `content_type`, holding certificates and one signer."""
    kind, explicit = take(data, top, [0x06, 0xa0], what)
    refuse_if(oid(data, kind) != SIGNED_DATA, "%s is not a PKCS#7 SignedData" % what)
    (body,) = take(data, explicit, [0x30], what)
    kids = children(data, body)
    refuse_if(len(kids) < 4 or [k.tag for k in kids[:3]] != [0x02, 0x31, 0x30],
              "%s is not of the shape Authenticode gives it" % what)
    refuse_if(integer(data, kids[0]) != version, "%s is not of version %d" % (what, version))
    digests = children(data, kids[1])
    refuse_if(len(digests) != 1, "%s names %d digest algorithms, not the one it uses"
              % (what, len(digests)))
    digest = digest_algorithm(data, digests[0], "%s's digest algorithm" % what)
    inner = take(data, kids[2], [0x06, 0xa0], "%s's content" % what)
    refuse_if(oid(data, inner[0]) != content_type, "%s holds %s, not %s"
              % (what, oid(data, inner[0]), content_type))
    (content,) = take(data, inner[1], [None], "%s's content" % what)
    rest = kids[3:]
    refuse_if(not rest or rest[0].tag != 0xa0, "%s holds no certificates" % what)
    refuse_if(len(rest) > 1 and rest[1].tag == 0xa1, "%s carries CRLs: unsigned data added to"
              " it" % what)
    refuse_if(len(rest) != 2 or rest[1].tag != 0x31, "%s is not of the shape Authenticode gives"
              " it" % what)
    certs = children(data, rest[0])
    refuse_if(not certs or len(certs) > CERTIFICATES_MAX, "%s holds %d certificates (1 to %d)"
              % (what, len(certs), CERTIFICATES_MAX))
    refuse_if(any(c.tag != 0x30 for c in certs), "%s holds something else among its"
              " certificates" % what)
    signers = children(data, rest[1])
    refuse_if(len(signers) != 1, "%s holds %d signers, not one" % (what, len(signers)))
    return SignedData(version, digest, content_type, content,
                      [certificate(data[c.head:c.end]) for c in certs],
                      signer_info(data, signers[0], what, digest))


def attributes(data, el, what):
    """A SET OF Attribute as {OID: its one value}; each type once."""
    found = {}
    for attr in children(data, el):
        kind, values = take(data, attr, [0x06, 0x31], "an attribute of %s" % what)
        name = oid(data, kind)
        refuse_if(name in found, "%s holds the attribute %s twice" % (what, name))
        one = children(data, values)
        refuse_if(len(one) != 1, "%s's attribute %s has %d values, not one" % (what, name,
                                                                                len(one)))
        found[name] = one[0]
    return found


def signer_info(data, el, what, digest):
    kids = children(data, el)
    tags = [k.tag for k in kids]
    refuse_if(tags[:6] != [0x02, 0x30, 0x30, 0xa0, 0x30, 0x04] or tags[6:] not in ([], [0xa1]),
              "%s's signer is not of the shape Authenticode gives it (one named by issuer and"
              " serial number, with signed attributes)" % what)
    refuse_if(integer(data, kids[0]) != 1, "%s's signer is not of version 1" % what)
    issuer, serial = take(data, kids[1], [0x30, 0x02], "%s's signer" % what)
    refuse_if(digest_algorithm(data, kids[2], "%s's signer's digest algorithm" % what) != digest,
              "%s's signer uses another digest algorithm than the one it names" % what)
    alg = algorithm(data, kids[4], "%s's signature algorithm" % what)
    refuse_if(alg.oid not in SIGNATURES, "%s's signature algorithm %s is not RSA or ECDSA"
              % (what, alg.oid))
    refuse_if(alg.parameters != SIGNATURES[alg.oid], "%s's signature algorithm has parameters"
              " besides the standard's" % what)
    unsigned = attributes(data, kids[6], what) if len(kids) == 7 else {}
    return SignerInfo(1, data[issuer.head:issuer.end], data[serial.start:serial.end], digest,
                      attributes(data, kids[3], what), alg.oid, data[kids[5].start:kids[5].end],
                      unsigned)


def certificate(der):
    """A certificate's serial, issuer and subject, and openssl's hashes of its names (which
    compare names as openssl does: case and blanks folded)."""
    top = element(der, 0, len(der))
    tbs = children(der, top)
    refuse_if(len(tbs) != 3 or tbs[0].tag != 0x30, "a certificate is not X.509")
    fields = children(der, tbs[0])
    if fields and fields[0].tag == 0xa0:
        fields = fields[1:]
    refuse_if(len(fields) < 6 or fields[0].tag != 0x02, "a certificate is not X.509")
    # openssl prints both hashes whenever it exits 0
    subject_hash, issuer_hash = openssl(["x509", "-inform", "DER", "-noout", "-subject_hash",
                                         "-issuer_hash"], "a certificate cannot be read",
                                        der)[0].split()
    return Certificate(der, der[fields[0].start:fields[0].end],
                       der[fields[2].head:fields[2].end], der[fields[4].head:fields[4].end],
                       subject_hash, issuer_hash)


def name_strings(der, wanted):
    """The values of one attribute type in a Name, each as (its bytes, their encoding or None
    where it is no string)."""
    values = []
    for rdn in children(der, element(der, 0, len(der))):
        for pair in children(der, rdn):
            kind, value = take(der, pair, [0x06, None], "a name")
            if oid(der, kind) == wanted:
                values.append((der[value.start:value.end], STRINGS.get(value.tag)))
    return values


def name_values(der, wanted):
    """The texts of one attribute type in a Name, e.g. its organisations."""
    return [text(body, encoding) for body, encoding in name_strings(der, wanted) if encoding]


def publisher(der):
    """The publisher Windows names for a program this certificate (DER) signs, as its dialogs
    show it: the common name (CN=), else the organisational unit (OU=), else the organisation
    (O=). Exactly one, a line of text without a control character, for it goes into
    LIESMICH.txt and BUILDINFO as it is."""
    subject = certificate(der).subject
    found, what, short = [], "common name", "CN"
    for kind, what, short in DISPLAY_NAMES:
        found = name_strings(subject, kind)
        if found:
            break
    refuse_if(len(found) != 1, "the signer's certificate names %s, not one" % (
        "%d %ss (%s=)" % (len(found), what, short) if found else "no CN=, OU= or O="))
    body, encoding = found[0]
    shown = visible(body.decode(encoding or "latin-1", "replace"))
    try:
        refuse_if(encoding is None, "is no text")
        value = text(body, encoding)
        refuse_if(not value, "is empty")
        refuse_if(len(value) > PUBLISHER_MAX, "is longer than %d characters" % PUBLISHER_MAX)
    except Refused as ex:
        raise Refused("the %s '%s' in the signer's certificate %s" % (what, shown, ex))
    return value


def extension(cert, wanted):
    """A certificate's extension's value (the OCTET STRING's content), or None."""
    der = cert.der
    tbs = children(der, children(der, element(der, 0, len(der)))[0])
    for field in tbs:
        if field.tag == 0xa3:
            for ext in children(der, children(der, field)[0]):
                kids = children(der, ext)
                if oid(der, kids[0]) == wanted:
                    return der[kids[-1].start:kids[-1].end]
    return None


# ---- the cryptography: openssl's exit codes decide

def openssl(args, problem, stdin=None, files=None, outputs=()):
    """Runs openssl, {NAME} in `args` standing for a file: those of `files` written first,
    those of `outputs` read after it; (its stdout, {output: bytes}), or Refused(problem) on any
    exit but 0. No configuration of the machine's changes what it checks."""
    try:
        with tempfile.TemporaryDirectory(prefix="nlw-signature-") as d:
            paths = {n: os.path.join(d, n) for n in list(files or {}) + list(outputs)}
            for name, content in (files or {}).items():
                with open(paths[name], "wb") as f:
                    f.write(content)
            r = subprocess.run(["openssl"] + [a.format(**paths) for a in args], input=stdin,
                               capture_output=True,
                               env=dict(os.environ, OPENSSL_CONF=os.devnull))
            if r.returncode != 0:
                raise Refused(problem)
            return r.stdout.decode("ascii", "replace"), {
                n: open(paths[n], "rb").read() for n in outputs if os.path.exists(paths[n])}
    except OSError as ex:
        raise Refused("cannot hand the signature to openssl in %s: %s"
                      % (tempfile.gettempdir(), ex.strerror or ex))


def literal(path):
    """A path of the caller's as an argument of openssl(): its braces are its own."""
    return path.replace("{", "{{").replace("}", "}}")


def pem(der):
    b = base64.b64encode(der).decode()
    return ("-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n"
            % "\n".join(b[i:i + 64] for i in range(0, len(b), 64))).encode()


def pem_to_der(data):
    """The certificate of openssl's -signer file: one, for the SignedData holds one signer."""
    lines = data.decode("ascii", "replace").splitlines()
    (begin,) = [i for i, line in enumerate(lines) if line == "-----BEGIN CERTIFICATE-----"]
    (end,) = [i for i, line in enumerate(lines) if line == "-----END CERTIFICATE-----"]
    return base64.b64decode("".join(lines[begin + 1:end]))


TRUSTED_ONLY = ["-no-CApath", "-no-CAstore"]  # the machine's own authorities do not count


def verified_by(pkcs7, what, role, content=None, ca=None, when=None):
    """Verifies a PKCS#7 signature (its content given apart, or inside it) and returns (the
    certificate openssl verified it with, the content openssl verified): with its signer's
    certificate alone, or with `ca` as the only trusted authority."""
    files = {"signature": pkcs7}
    args = ["smime", "-verify", "-binary", "-inform", "DER", "-in", "{signature}", "-signer",
            "{signer}", "-out", "{out}"]
    if content is not None:
        files["content"] = content
        args += ["-content", "{content}"]
    if ca:
        args += ["-CAfile", literal(ca), "-purpose", "any"] + TRUSTED_ONLY
        args += ["-attime", str(when)] if when is not None else []
        problem = "%s does not verify against %s" % (what, ca)
    else:
        args += ["-noverify"]
        problem = "%s's %s certificate does not verify it (it was not made with that key)" % (
            what, role)
    _, out = openssl(args, problem, files=files, outputs=("signer", "out"))
    return pem_to_der(out.get("signer", b"")), out.get("out", b"")


def issued(issuer, cert):
    """Whether `issuer` signed `cert` and may issue certificates (openssl verify decides). An
    issuer that names itself as its own must hold its own signature too: a copy of a root with
    its signature or its fields changed still holds the key that signed `cert`."""
    try:
        openssl(["verify", "-no-CAfile"] + TRUSTED_ONLY + ["-partial_chain", "-no_check_time",
                                                           "-check_ss_sig", "-trusted",
                                                           "{issuer}", "{cert}"], "",
                files={"issuer": pem(issuer.der), "cert": pem(cert.der)})
        return True
    except Refused:
        return False


def signer_and_issuers(sd, used, what, role):
    """The certificate openssl verified with, among the SignedData's; refused when another
    matches the signer as openssl matches it, or when any is neither it nor one that issued
    it (a copy of one of those is theirs: osslsigncode's own time stamps hold two)."""
    signer = [c for c in sd.certificates if c.der == used]
    refuse_if(not signer, "%s's signer's certificate is not among its certificates" % what)
    signer = signer[0]
    twins = {c.der for c in sd.certificates if c.serial == signer.serial and
             c.issuer_hash == signer.issuer_hash}
    refuse_if(len(twins) > 1, "%s holds %d certificates that match its signer's issuer and"
              " serial number: which one signed is not certain" % (what, len(twins)))
    left = {c.der: c for c in sd.certificates if c.der != signer.der}
    current = signer
    while left and current.subject_hash != current.issuer_hash:
        up = next((c for c in left.values() if c.subject_hash == current.issuer_hash and
                   issued(c, current)), None)
        if up is None:
            break
        del left[up.der]
        current = up
    refuse_if(left, "%s carries %d certificate(s) besides its %s's and its issuers': unsigned"
              " data added to it" % (what, len(left), role))
    return signer


def issuers_hold(sd, signer, what, ca):
    """Each of the SignedData's certificates besides the signer's verifies against `ca` as
    well: openssl may build the chain from `ca`'s own copy of an issuer, and leave a copy in
    the signature, its signature or fields changed, unchecked."""
    others = [c for c in sd.certificates if c.der != signer.der]
    for c in others:
        openssl(["verify", "-CAfile", literal(ca)] + TRUSTED_ONLY + ["-no_check_time", "-untrusted",
                                                           "{chain}", "{cert}"],
                "%s carries the certificate %s, which does not verify against %s: a copy"
                " changed, or one of another authority" % (what, subject_line(c.der), ca),
                files={"chain": b"".join(pem(o.der) for o in others), "cert": pem(c.der)})


def unpinned(sd, signer):
    """The subjects of the certificates carried beside the signer's that nothing but a CA can
    vouch for: pinning the signer's certificate fixes the key that signed it, so a root of that
    key (its own signature checked) is fixed with it; an intermediate's bytes are signed by a
    key the pin does not fix, and may be anyone's."""
    others = {c.der: c for c in sd.certificates if c.der != signer.der}
    if len(others) == 1 and all(c.subject_hash == c.issuer_hash == signer.issuer_hash
                                for c in others.values()):
        return ()
    return tuple(subject_line(der) for der in others)


def subject_line(der):
    out = openssl(["x509", "-inform", "DER", "-noout", "-subject", "-nameopt", "RFC2253"],
                  "the signer's certificate cannot be read", der)[0].strip()
    return out[len("subject="):] if out.startswith("subject=") else out


def fingerprint(der):
    return ":".join("%02X" % b for b in hashlib.sha256(der).digest())


# ---- the exe

def pe_layout(exe):
    """(where the checksum is, where the certificate table's directory entry is)."""
    refuse_if(len(exe) < 0x40 or exe[:2] != b"MZ", "is not a Windows program")
    pe = int.from_bytes(exe[0x3c:0x40], "little")
    refuse_if(pe + 24 + 2 > len(exe) or exe[pe:pe + 4] != b"PE\0\0", "is not a Windows program")
    opt = pe + 24
    magic = int.from_bytes(exe[opt:opt + 2], "little")
    refuse_if(magic not in (0x10b, 0x20b), "is not a Windows program")
    dirs = opt + (112 if magic == 0x20b else 96)
    refuse_if(dirs + 40 > len(exe) or int.from_bytes(exe[dirs - 4:dirs], "little") < 5,
              "has no certificate table's entry")
    return opt + 64, dirs + 32


def signature_of(exe):
    """The exe's one WIN_CERTIFICATE's PKCS#7 signature, or None when it has no table."""
    _, entry = pe_layout(exe)
    off = int.from_bytes(exe[entry:entry + 4], "little")
    size = int.from_bytes(exe[entry + 4:entry + 8], "little")
    if off == 0 and size == 0:
        return None
    refuse_if(size > SIGNATURE_MAX + 16, "has a certificate table of %d bytes (at most %d)"
              % (size, SIGNATURE_MAX + 16))
    refuse_if(off + size != len(exe) or off % 8 or size < 8,
              "has a certificate table that is not the file's end")
    length = int.from_bytes(exe[off:off + 4], "little")
    kind = exe[off + 4:off + 8]
    refuse_if(length < 8 or length > size or (length + 7) // 8 * 8 != size,
              "holds more than one certificate entry, or a broken one")
    refuse_if(kind != b"\x00\x02\x02\x00", "holds a certificate entry that is not one"
              " Authenticode signature")
    body = exe[off + 8:off + length]
    refuse_if(exe[off + length:].strip(b"\0"), "carries data behind its signature")
    try:  # up to 7 bytes of zeros pad it to 8; the signature itself is read strictly below
        end = element(body, 0, len(body)).end
    except Refused:
        return body
    refuse_if(body[end:].strip(b"\0") or len(body) - end > 7, "carries data behind its signature")
    return body[:end]


def pe_digest(exe, name):
    """Authenticode's digest of a PE file: all of it but its checksum, the certificate table's
    directory entry and the table itself (which is the file's end)."""
    checksum, entry = pe_layout(exe)
    table = int.from_bytes(exe[entry:entry + 4], "little") or len(exe)
    digest = hashlib.new(name)
    for a, b in ((0, checksum), (checksum + 4, entry), (entry + 8, table)):
        digest.update(exe[a:b])
    return digest.digest()


# ---- the whole check

def spc_string(data, el, what):
    """SpcString, wrapped in its [n] EXPLICIT: [0] IMPLICIT BMPString or [1] IMPLICIT
    IA5String, a text without control characters."""
    (el,) = take(data, el, [None], what)
    refuse_if(el.tag not in (0x80, 0x81), "%s is no text" % what)
    try:
        return text(data[el.start:el.end], "utf-16-be" if el.tag == 0x80 else "ascii")
    except Refused as ex:
        raise Refused("%s %s" % (what, ex))


def spc_link(data, el, what):
    """SpcLink, wrapped in its [n] EXPLICIT: [0] IMPLICIT IA5String, the url signtool's /du
    and osslsigncode's -i write, or [2] EXPLICIT SpcString, the file link "<<<Obsolete>>>"
    (the [1] moniker is what no signer of a PE file writes)."""
    (el,) = take(data, el, [None], what)
    if el.tag == 0xa2:
        return spc_string(data, el, what)
    refuse_if(el.tag != 0x80, "%s is no text" % what)
    try:
        return text(data[el.start:el.end], "ascii")
    except Refused as ex:
        raise Refused("%s %s" % (what, ex))


def program_digest(data, content):
    """SpcIndirectDataContent: (its digest algorithm, the digest of the program)."""
    what = "the signature's program digest"
    refuse_if(content.tag != 0x30, "%s is not of the shape Authenticode gives it" % what)
    kind, digest_info = take(data, content, [0x30, 0x30], what)
    name, image = take(data, kind, [0x06, 0x30], what)
    refuse_if(oid(data, name) != PE_IMAGE_DATA, "the signature is not of a Windows program")
    for part in children(data, image):  # the flags, and the file link "<<<Obsolete>>>"
        refuse_if(part.tag not in (0x03, 0xa0), "%s is not of the shape Authenticode gives it"
                  % what)
        if part.tag == 0xa0:
            spc_link(data, part, "the signature's file link")
    alg, value = take(data, digest_info, [0x30, 0x04], what)
    return digest_algorithm(data, alg, "the program's digest algorithm", {SHA256: 1}), \
        data[value.start:value.end]


def signed_attributes(data, signer, what, content_type, texts):
    allowed = {CONTENT_TYPE, MESSAGE_DIGEST, SIGNING_TIME}
    allowed |= {OPUS_INFO, STATEMENT_TYPE} if texts else {
        SIGNING_CERTIFICATE, SIGNING_CERTIFICATE_V2, ALGORITHM_PROTECTION, SIGNATURE_POLICY,
        SIGNER_ATTRIBUTES}
    for name in sorted(set(signer.signed) - allowed):
        raise Refused("%s's signed attribute %s is none that Authenticode gives" % (what, name))
    for need in (CONTENT_TYPE, MESSAGE_DIGEST):
        refuse_if(need not in signer.signed, "%s lacks its signed attribute %s" % (what, need))
    refuse_if(oid(data, signer.signed[CONTENT_TYPE]) != content_type,
              "%s's signed content type is not %s" % (what, content_type))
    if OPUS_INFO in signer.signed:
        info = signer.signed[OPUS_INFO]
        parts = children(data, info) if info.tag == 0x30 else None
        refuse_if(parts is None or [p.tag for p in parts] not in ([], [0xa0], [0xa1],
                                                                  [0xa0, 0xa1]),
                  "%s's program name is not of its shape" % what)
        for part in parts:
            if part.tag == 0xa0:  # programName [0] EXPLICIT SpcString, signtool's /d
                spc_string(data, part, "the signature's program name")
            else:  # moreInfo [1] EXPLICIT SpcLink, signtool's /du
                spc_link(data, part, "the signature's program URL")
    # RFC 5126: SignaturePolicyIdentifier is a SignaturePolicyId (a SEQUENCE) or NULL, the
    # SignerAttribute a SEQUENCE OF its claimed [0] or certified [1] attributes.
    if SIGNATURE_POLICY in signer.signed:
        policy = signer.signed[SIGNATURE_POLICY]
        refuse_if(policy.tag not in (0x30, 0x05) or policy.tag == 0x30 and [
            k.tag for k in children(data, policy)][:2] != [0x06, 0x30],
            "%s's signature policy is not of the shape RFC 5126 gives it" % what)
    if SIGNER_ATTRIBUTES in signer.signed:
        claims = signer.signed[SIGNER_ATTRIBUTES]
        refuse_if(claims.tag != 0x30 or any(k.tag not in (0xa0, 0xa1)
                                            for k in children(data, claims)),
                  "%s's signer attributes are not of the shape RFC 5126 gives them" % what)
    if STATEMENT_TYPE in signer.signed:
        kinds = signer.signed[STATEMENT_TYPE]
        refuse_if(kinds.tag != 0x30 or any(oid(data, k) not in CODE_SIGNING_KINDS
                                           for k in children(data, kinds)),
                  "%s's statement type is not code signing" % what)


def signing_certificate(data, signed, signer):
    """RFC 3161 has the authority name the certificate it signs with in a signed attribute:
    ESS's SigningCertificate (RFC 2634: ESSCertID, a SHA-1 hash) or SigningCertificateV2 (RFC
    5035, 5816: ESSCertIDv2, SHA-256 unless it names another), the first of its list that
    certificate, its issuer and serial number beside it where it names them (issuerSerial).
    Signed by the authority's key, it holds even where nothing says who the authority is: a
    certificate changed in the token, or another put there, does not match."""
    what = "the time stamp's signing certificate"
    kinds = [k for k in (SIGNING_CERTIFICATE, SIGNING_CERTIFICATE_V2) if k in signed]
    refuse_if(not kinds, "the time stamp names no signing certificate (its ESS attribute)")
    for kind in kinds:
        value = signed[kind]
        refuse_if(value.tag != 0x30, "%s is not of the shape RFC 5035 gives it" % what)
        lists = children(data, value)  # certs, then policies
        refuse_if(not 1 <= len(lists) <= 2 or any(k.tag != 0x30 for k in lists),
                  "%s is not of the shape RFC 5035 gives it" % what)
        ids = children(data, lists[0])
        refuse_if(not ids or ids[0].tag != 0x30, "%s is not of the shape RFC 5035 gives it"
                  % what)
        fields = children(data, ids[0])
        name = "sha1"
        if kind == SIGNING_CERTIFICATE_V2:
            name = "sha256"
            if fields and fields[0].tag == 0x30:
                name = DIGESTS[digest_algorithm(data, fields[0], "%s's hash" % what)]
                fields = fields[1:]
        refuse_if([f.tag for f in fields] not in ([0x04], [0x04, 0x30]),
                  "%s is not of the shape RFC 5035 gives it" % what)
        refuse_if(hashlib.new(name, signer.der).digest() != data[fields[0].start:fields[0].end],
                  "%s is not the certificate it carries and was signed with: a copy changed,"
                  " or another's" % what)
        if len(fields) == 2:
            names, serial = take(data, fields[1], [0x30, 0x02], what)
            names = children(data, names)
            refuse_if(len(names) != 1 or names[0].tag != 0xa4 or
                      data[names[0].start:names[0].end] != signer.issuer or
                      data[serial.start:serial.end] != signer.serial,
                      "%s names another issuer and serial number than the certificate it"
                      " carries and was signed with" % what)


def time_stamp(token, value, tsa_ca):
    """An RFC 3161 token of `value` (the signature's own signature): (its time, its
    authority's certificate's subject, its time as seconds)."""
    what = "the time stamp"
    top = element(token, 0, len(token))  # its DER is held to the rules with the signature's
    sd = signed_data(token, top, what, TST_INFO, 3)
    refuse_if(sd.content.tag != 0x04, "the time stamp's TSTInfo is no OCTET STRING")
    refuse_if(sd.signers.unsigned, "the time stamp's signer holds unsigned attributes:"
              " unsigned data added to it")
    signed_attributes(token, sd.signers, what, TST_INFO, False)
    used, tst = verified_by(token, what, "authority")
    signer = signer_and_issuers(sd, used, what, "authority")
    signing_certificate(token, sd.signers.signed, signer)
    info = strict(tst, "the time stamp's TSTInfo")
    kids = children(tst, info)
    tags = [k.tag for k in kids]
    refuse_if(tags[:5] != [0x02, 0x06, 0x30, 0x02, 0x18], "the time stamp's TSTInfo is not of"
              " the shape RFC 3161 gives it")
    rest, order = tags[5:], [0x30, 0x01, 0x02, 0xa0, 0xa1]
    refuse_if(rest != [t for t in order if t in rest] or len(set(rest)) != len(rest),
              "the time stamp's TSTInfo is not of the shape RFC 3161 gives it")
    refuse_if(integer(tst, kids[0]) != 1, "the time stamp's TSTInfo is not of version 1")
    alg, digest = take(tst, kids[2], [0x30, 0x04], "the time stamp's imprint")
    name = DIGESTS[digest_algorithm(tst, alg, "the time stamp's imprint")]
    refuse_if(hashlib.new(name, value).digest() != tst[digest.start:digest.end],
              "the time stamp is not of this signature")
    t = tst[kids[4].start:kids[4].end].decode("ascii", "replace")
    refuse_if(len(t) < 15 or not t[:14].isdigit() or not t.endswith("Z"),
              "the time stamp's time is not of the form YYYYMMDDHHMMSSZ")
    when = "%s-%s-%s %s:%s:%s UTC" % (t[0:4], t[4:6], t[6:8], t[8:10], t[10:12], t[12:14])
    try:  # (an authority of anyone's own may sign a 31 February: shown, it would read as a date)
        fields = [int(t[a:b]) for a, b in ((0, 4), (4, 6), (6, 8), (8, 10), (10, 12), (12, 14))]
        seconds = calendar.timegm(datetime.datetime(*fields).timetuple())
    except ValueError:
        raise Refused("the time stamp's time %sZ is no time of the calendar" % t[:14])
    if tsa_ca:
        openssl(["ts", "-verify", "-token_in", "-in", "{token}", "-data", "{value}", "-CAfile",
                 literal(tsa_ca)], "the time stamp does not verify against %s" % tsa_ca,
                files={"token": token, "value": value})
        issuers_hold(sd, signer, what, tsa_ca)
    return when, subject_line(signer.der), seconds


def check(exe, ca=None, tsa_ca=None, want=None):
    """The signature of `exe` (bytes), checked: Facts, or None for an exe without one."""
    try:
        pkcs7 = signature_of(exe)
    except Refused as ex:
        raise Refused("netzlaufwerk.exe %s" % ex)
    if pkcs7 is None:
        return None
    try:
        return checked(exe, pkcs7, ca, tsa_ca, want)
    except (IndexError, ValueError) as ex:  # a shape no check above foresaw: still a refusal
        raise Refused("the signature cannot be read (%s)" % ex)


def added_kinds(pkcs7):
    """The types of the signer's unsigned attributes, read before the signature is held to its
    bounds: a nested signature or an old countersignature brings more depth and certificates
    than one signature has, and is refused by its own name, not by a bound it passes. Empty
    where the signature is too broken to tell: the strict reading says why."""
    def kids(el):
        return children(pkcs7, el)
    try:
        signed_data = kids(kids(kids(element(pkcs7, 0, len(pkcs7)))[1])[0])
        signer = kids(kids(signed_data[-1])[0])
        return [oid(pkcs7, kids(a)[0]) for a in kids(signer[-1])] if signer[-1].tag == 0xa1 \
            else []
    except (Refused, IndexError):
        return []


def checked(exe, pkcs7, ca, tsa_ca, want):
    what = "the signature"
    for kind in sorted(set(added_kinds(pkcs7))):
        refuse_if(kind == NESTED, "the signature holds a second, nested signature (signtool's"
                  " /as): sign with one signature only")
        refuse_if(kind == COUNTERSIGNATURE, "the signature holds an old Authenticode time stamp"
                  " (a countersignature, signtool's /t): have it time-stamped with /tr URL"
                  " /td sha256")
        refuse_if(kind != RFC3161_TOKEN, "the signature holds an unauthenticated attribute %s:"
                  " only an RFC 3161 time stamp may stand there" % kind)
    top = strict(pkcs7, what)
    sd = signed_data(pkcs7, top, what, INDIRECT_DATA, 1)
    signer = sd.signers
    signed_attributes(pkcs7, signer, what, INDIRECT_DATA, True)
    name, digest = program_digest(pkcs7, sd.content)
    refuse_if(pe_digest(exe, DIGESTS[name]) != digest, "netzlaufwerk.exe's signature is broken:"
              " its file digest is not this netzlaufwerk.exe's (a signature of another program)")
    # what Authenticode signs: the content without its header
    content = pkcs7[sd.content.start:sd.content.end]
    used, _ = verified_by(pkcs7, what, "signer", content)
    cert = signer_and_issuers(sd, used, what, "signer")
    stamp = None
    token = signer.unsigned.get(RFC3161_TOKEN)  # the only kind added_kinds leaves
    if token is not None:
        stamp = time_stamp(pkcs7[token.head:token.end], signer.signature,
                           tsa_ca or ca)
    if ca:
        verified_by(pkcs7, what, "signer", content, ca, stamp[2] if stamp else None)
        issuers_hold(sd, cert, what, ca)
        uses = extension(cert, EXTENDED_KEY_USAGE)
        if uses is not None:
            kinds = children(uses, element(uses, 0, len(uses)))
            refuse_if(CODE_SIGNING not in [oid(uses, k) for k in kinds],
                      "the signer's certificate is not meant for code signing")
    sha = fingerprint(cert.der)
    if want is not None and sha.replace(":", "") != want:
        raise Refused("the signature's certificate has the SHA-256 %s, not the %s of --signer"
                      % (sha, ":".join(want[i:i + 2] for i in range(0, 64, 2))))
    orgs = name_values(cert.subject, ORGANISATION)
    trust = ("verified against %s%s" % (ca, ", the time stamp against %s" % (tsa_ca or ca)
                                        if stamp else "")) if ca else None
    return Facts(subject_line(cert.der), sha, ", ".join(orgs), cert.der,
                 stamp[0] if stamp else None, stamp[1] if stamp else None, trust,
                 () if ca else unpinned(sd, cert))


def signer_option(value):
    want = value.replace(":", "").upper()
    refuse_if(len(want) != 64 or any(c not in "0123456789ABCDEF" for c in want),
              "--signer takes the certificate's SHA-256 (64 hexadecimal digits)")
    return want


def main(argv):
    if len(argv) < 2 or argv[0] != "check" or len(argv) % 2:
        sys.exit(__doc__)
    options = dict(zip(argv[2::2], argv[3::2]))
    if set(options) - {"--ca", "--tsa-ca", "--signer"} or len(options) * 2 != len(argv) - 2 or \
            ("--tsa-ca" in options and "--ca" not in options):
        sys.exit(__doc__)
    try:
        want = signer_option(options["--signer"]) if "--signer" in options else None
        with open(argv[1], "rb") as f:
            exe = f.read(16 * 1024 * 1024 + 1)
        refuse_if(len(exe) > 16 * 1024 * 1024, "the exe is larger than 16 MiB")
        facts = check(exe, options.get("--ca"), options.get("--tsa-ca"), want)
        refuse_if(facts is None, "the exe is not signed")
    except Refused as ex:
        print("%s: %s" % (WHO, ex), file=sys.stderr)
        return 1
    except OSError as ex:
        print("%s: %s" % (WHO, ex.strerror or ex), file=sys.stderr)
        return 1
    print("subject=%s" % facts.subject)
    print("sha256=%s" % facts.sha256)
    print("organisation=%s" % facts.organisation)
    print("timestamp=%s" % (facts.time or "none"))
    print("timestamp-authority=%s" % (facts.tsa or "none"))
    print("trust=%s" % (facts.trust or "not checked: no --ca given" + (
        "; nor by --signer the certificates it carries besides the signer's: %s"
        % "; ".join(facts.unpinned) if facts.unpinned else "")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
