#!/usr/bin/env python3
"""The signature reader against a table of signatures: genuine ones (osslsigncode with a file
key and with a PKCS#11 key, with and without an RFC 3161 time stamp) hold, and each malformed
one is refused with its exact line, printing no control character, in bounded time and
memory. Every row runs scripts/authenticode.py check, the entry point verify and the release
use.

    test_authenticode.py
"""
import os
import re
import ssl
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import stamps
from der import SD, SIGNER, at, attribute, der, edited, oid, pe_with, reader, signature, token, tree

READER = reader.__file__

# The reader's own work, in processor seconds (its openssl children's too): the time on the
# wall grows with the machine's load, while the tables run at several dates at once.
SECONDS_MAX, KB_MAX = 2.0, 100 * 1024
IN_2020 = 1577880000  # 2020-01-01 12:00:00 UTC


def run(*args, cwd=None):
    subprocess.run(list(args), cwd=cwd, check=True, capture_output=True)


def tiny_pe():
    """A PE32+ program of one section, which osslsigncode signs as it signs ours."""
    dos = b"MZ" + b"\0" * 58 + struct.pack("<I", 0x40)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664, 1, 0, 0, 0, 240, 0x22)
    opt = struct.pack("<HBBIIIII", 0x20b, 14, 0, 0x200, 0, 0, 0x1000, 0x1000)
    opt += struct.pack("<QIIHHHHHHIIIIHHQQQQII", 0x140000000, 0x1000, 0x200, 6, 0, 0, 0, 6, 0,
                       0, 0x2000, 0x200, 0, 3, 0x8160, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    opt += b"\0" * 128
    section = b".text\0\0\0" + struct.pack("<IIIIIIHHI", 0x10, 0x1000, 0x200, 0x200, 0, 0, 0, 0,
                                           0x60000020)
    head = dos + coff + opt + section
    return head + b"\0" * (0x200 - len(head)) + b"\xc3" + b"\0" * 0x1ff


def certificates(d):
    """A CA with a code-signing and a time-stamping certificate, a TLS one, an attacker's
    self-signed one under the CA's name, and an attacker's twin of the code certificate: its
    serial, its issuer in capitals, the attacker's key."""
    def openssl(*args):
        run("openssl", *args, cwd=d)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "900", "-subj", "/CN=table CA", "-addext",
            "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "fake.key", "-out",
            "fake.pem", "-days", "900", "-subj", "/CN=table CA", "-addext",
            "basicConstraints=critical,CA:true")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "upper.key", "-out",
            "upper.pem", "-days", "900", "-subj", "/CN=TABLE  CA", "-addext",
            "basicConstraints=critical,CA:true")
    for name, use, ca in [("code", "codeSigning", "ca"), ("tsa", "critical,timeStamping", "ca"),
                          ("tls", "serverAuth", "ca"), ("twin", "codeSigning", "upper")]:
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                name + ".csr", "-subj", "/O=Table Org/CN=table " + name)
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("extendedKeyUsage=%s\nbasicConstraints=CA:false\n" % use)
        serial = ["-set_serial", "4711"] if name in ("code", "twin") else ["-set_serial", "7"]
        openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-days", "900", "-extfile", name + ".ext", "-out", name + ".pem", *serial)
    # A code certificate of one day in 2020, of a CA valid since 2019: it verifies only at a
    # time stamp's time.
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\nnew_certs_dir = .\n"
                "serial = serial\ndefault_md = sha256\npolicy = p\nx509_extensions = ext\n"
                "[p]\ncommonName = supplied\norganizationName = optional\n"
                "[ext]\nextendedKeyUsage = codeSigning\nbasicConstraints = CA:false\n"
                "[authority]\nbasicConstraints = critical,CA:true\n"
                "keyUsage = critical,keyCertSign\n")
    open(os.path.join(d, "index.txt"), "w").close()
    with open(os.path.join(d, "serial"), "w") as f:
        f.write("0100\n")
    for name, subject in (("oldca", "/CN=table CA of 2019"), ("old", "/O=Table Org/CN=table code")):
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                name + ".csr", "-subj", subject)
    openssl("ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", "oldca.key", "-in",
            "oldca.csr", "-out", "oldca.pem", "-startdate", "20190101000000Z", "-enddate",
            "20390101000000Z", "-extensions", "authority", "-notext")
    openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "oldca.pem", "-keyfile", "oldca.key",
            "-in", "old.csr", "-out", "old.pem", "-startdate", "20200101000000Z", "-enddate",
            "20200102000000Z", "-notext")
    # An intermediate authority under the CA, and a code certificate it issued.
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "inter.key", "-out",
            "inter.csr", "-subj", "/CN=table intermediate")
    with open(os.path.join(d, "inter.ext"), "w") as f:
        f.write("basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign\n")
    openssl("x509", "-req", "-in", "inter.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-days",
            "900", "-extfile", "inter.ext", "-out", "inter.pem", "-set_serial", "8")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "icode.key", "-out",
            "icode.csr", "-subj", "/O=Table Org/CN=table code")
    openssl("x509", "-req", "-in", "icode.csr", "-CA", "inter.pem", "-CAkey", "inter.key",
            "-days", "900", "-extfile", "code.ext", "-out", "icode.pem", "-set_serial", "9")
    for i in range(6):  # more under the CA's name, for the most a chain walk may try
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "fake%d.key" % i, "-out", "fake%d.pem" % i, "-days", "900", "-subj",
                "/CN=table CA", "-addext", "basicConstraints=critical,CA:true")
        openssl("x509", "-in", "fake%d.pem" % i, "-outform", "DER", "-out", "fake%d.der" % i)
    for name in ("code", "tls", "twin", "ca", "fake", "old", "icode"):
        openssl("x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der")


def shape_certificates(d):
    """What real signers' and authorities' shapes need besides: an ECDSA P-256 code
    certificate and an ECDSA P-384 time-stamping one under the CA, a time-stamping
    certificate under the intermediate, and the CA's key certified by another root (the cross
    certificate of signtool's /ac)."""
    def openssl(*args):
        run("openssl", *args, cwd=d)

    for name, curve, use, ca in [("eccode", "P-256", "codeSigning", "ca"),
                                 ("ectsa", "P-384", "critical,timeStamping", "ca"),
                                 ("itsa", None, "critical,timeStamping", "inter")]:
        key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + curve] if curve else [
            "-newkey", "rsa:2048"]
        openssl("req", "-new", *key, "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
                "-subj", "/O=Table Org/CN=table " + name)
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("extendedKeyUsage=%s\nbasicConstraints=CA:false\n" % use)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-days", "900", "-extfile", name + ".ext", "-out", name + ".pem", "-set_serial",
                "11")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "crossroot.key", "-out",
            "crossroot.pem", "-days", "900", "-subj", "/CN=table cross root", "-addext",
            "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-new", "-key", "ca.key", "-out", "cross.csr", "-subj", "/CN=table CA")
    openssl("x509", "-req", "-in", "cross.csr", "-CA", "crossroot.pem", "-CAkey", "crossroot.key",
            "-days", "900", "-extfile", "inter.ext", "-out", "cross.pem", "-set_serial", "12")


def stamp_time(d):
    """When the table's time stamps are made: the start of the latest of the certificates they
    name, so that they fall within the certificates' days whatever day the table runs on."""
    def start(name):
        r = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-in",
                            os.path.join(d, name + ".pem")], capture_output=True, text=True,
                           check=True)
        return ssl.cert_time_to_seconds(r.stdout.strip().split("=", 1)[1])

    return max(start(name) for name in ("ca", "code", "tsa", "eccode", "ectsa", "itsa",
                                        "crossroot", "cross"))


def pkcs11_key(d):
    """The code key in a SoftHSM token: (the osslsigncode options that sign with it)."""
    os.makedirs(os.path.join(d, "tokens"))
    with open(os.path.join(d, "softhsm2.conf"), "w") as f:
        f.write("directories.tokendir = %s/tokens\nobjectstore.backend = file\n" % d)
    os.environ["SOFTHSM2_CONF"] = os.path.join(d, "softhsm2.conf")
    module = next(p for p in ("/usr/lib/softhsm/libsofthsm2.so",
                              "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so")
                  if os.path.exists(p))
    run("softhsm2-util", "--init-token", "--free", "--label", "table", "--pin", "1234",
        "--so-pin", "5678")
    run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", "code.key", "-out", "code.p8", cwd=d)
    run("softhsm2-util", "--import", os.path.join(d, "code.p8"), "--token", "table", "--label",
        "code", "--id", "01", "--pin", "1234")
    engine = next(p for p in ("/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so",
                              "/usr/lib/x86_64-linux-gnu/engines-3/libpkcs11.so")
                  if os.path.exists(p))
    return ["-pkcs11engine", engine, "-pkcs11module", module, "-key",
            "pkcs11:token=table;object=code;type=private;pin-value=1234"]


def main():
    with tempfile.TemporaryDirectory(prefix="nlw-authenticode-") as top:
        return table(top)


def table(top):
    certificates(top)
    shape_certificates(top)
    when_stamped = stamp_time(top)
    stamp_text = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(when_stamped))
    pkcs11 = pkcs11_key(top)
    path = os.path.join(top, "tiny.exe")
    pe = tiny_pe()
    open(path, "wb").write(pe)
    chain = os.path.join(top, "chain.pem")
    with open(chain, "w") as f:
        f.write(open(os.path.join(top, "code.pem")).read() + open(os.path.join(top, "ca.pem"))
                .read())

    def concatenated(name, *pems):
        out = os.path.join(top, name + ".pem")
        with open(out, "w") as f:
            f.write("".join(open(os.path.join(top, p + ".pem")).read() for p in pems))
        return out

    def sign(name, *args):
        out = os.path.join(top, name + ".exe")
        run("osslsigncode", "sign", "-h", "sha256", "-n", "netzlaufwerk", "-in", path, "-out",
            out, *args)
        return open(out, "rb").read()

    def stamped(exe, name, tsa="tsa", tsa_key="tsa", when=None):
        src, out = os.path.join(top, name + ".in.exe"), os.path.join(top, name + ".exe")
        open(src, "wb").write(exe)
        run("osslsigncode", "add", "-TSA-certs", os.path.join(top, tsa + ".pem"), "-TSA-key",
            os.path.join(top, tsa_key + ".key"), "-TSA-time", str(when or when_stamped), "-h",
            "sha256",
            "-in", src, "-out", out)
        return open(out, "rb").read()

    key = ["-certs", chain, "-key", os.path.join(top, "code.key")]
    old_chain = os.path.join(top, "old-chain.pem")
    with open(old_chain, "w") as f:
        f.write(open(os.path.join(top, "old.pem")).read() +
                open(os.path.join(top, "oldca.pem")).read())
    in_2020 = sign("in-2020", "-certs", old_chain, "-key", os.path.join(top, "old.key"), "-time",
                   str(IN_2020))
    in_2020_stamped = stamped(in_2020, "in-2020-stamped", when=IN_2020 + 3600)
    genuine = sign("genuine", *key)
    on_token = sign("pkcs11", "-certs", chain, *pkcs11)
    with_stamp = stamped(genuine, "stamped")
    newline = sign("newline", *key[:2], "-key", os.path.join(top, "code.key"), "-n",
                   "netzlaufwerk\nSignature verification: ok")
    sha1 = sign("sha1", *key, "-h", "sha1")
    twin_pem = os.path.join(top, "twin.pem")
    twin = sign("twin", "-certs", twin_pem, "-key", os.path.join(top, "twin.key"))
    tls = sign("tls", "-certs", os.path.join(top, "tls.pem"), "-key",
               os.path.join(top, "tls.key"))
    # Signed a day after the others, so that its signature, and what its time stamp covers,
    # differ from theirs.
    other_stamp = stamped(sign("other", *key, "-time", str(when_stamped + 24 * 3600)),
                          "other-stamped")
    via_inter = sign("via-intermediate", "-certs", concatenated("icode-chain", "icode", "inter"),
                     "-key", os.path.join(top, "icode.key"))
    bundle = concatenated("bundle", "ca", "inter")  # a CA file with the intermediate in it

    def cert(name):
        return tree(open(os.path.join(top, name + ".der"), "rb").read())

    def flip_first(el):
        """One bit of the element's first byte changed: set to a fixed value, a byte that is
        already that value (one signature in 256) would leave the signature as it was."""
        el[1] = bytes([el[1][0] ^ 1]) + el[1][1:]

    def tsa_edit(edit):
        return lambda t: edit(token(t))

    def own_signature_replaced(cn):
        """The signature's copy of the certificate named `cn`, its own signature replaced by a
        payload: it still holds the key that issued the one below it."""
        def edit(t):
            for c in at(t, *SD, 3)[1]:
                fields = at(c, 0)[1]
                if cn in der(fields[5 if fields[0][0] == 0xa0 else 4]):
                    c[1][2] = [0x03, b"\0" + payload[1]]
        return edit

    def add_unsigned(t, attribute):
        signer = at(t, *SIGNER)
        if len(signer[1]) == 6:
            signer[1].append([0xa1, []])
        signer[1][6][1].append(attribute)

    def signtool_shape(t):
        """The signed attributes as signtool writes them (no signing time, an empty program
        name, the statement type), the chain without its root, signed anew with the code key."""
        signer = at(t, *SIGNER)
        attrs = [a for a in at(signer, 3)[1] if at(a, 0)[1] != oid("1.2.840.113549.1.9.5")[1]]
        for a in attrs:
            if at(a, 0)[1] == oid("1.3.6.1.4.1.311.2.1.12")[1]:
                at(a, 1)[1][0] = [0x30, []]
        attrs.sort(key=der)  # DER's order of a SET OF, as openssl writes it again
        at(signer, 3)[1] = attrs
        signed = os.path.join(top, "signtool.attrs")
        open(signed, "wb").write(der([0x31, attrs]))  # what the signature covers: a SET OF
        run("openssl", "dgst", "-sha256", "-sign", os.path.join(top, "code.key"), "-out",
            signed + ".sig", signed)
        at(signer, 5)[1] = open(signed + ".sig", "rb").read()
        root = open(os.path.join(top, "ca.der"), "rb").read()
        at(t, *SD, 3)[1] = [c for c in at(t, *SD, 3)[1] if der(c) != root]

    sha256_alg = [0x30, [oid("2.16.840.1.101.3.4.2.1"), [0x05, b""]]]
    payload = [0x04, b"P" * 2000]
    ca = os.path.join(top, "ca.pem")
    old_ca = os.path.join(top, "oldca.pem")
    tls_pem = os.path.join(top, "tls.pem")
    code_fp = reader.fingerprint(open(os.path.join(top, "code.der"), "rb").read())
    stamp_moved = signature(with_stamp)
    at(stamp_moved, *SIGNER)[1][6] = at(signature(other_stamp), *SIGNER, 6)
    big = pe_with(pe, reader.signature_of(genuine), b"\0" * 70000)

    # name, exe, options, expected: the facts' lines, or the refusal's line
    S = "scripts/authenticode.py: "
    holds = ("subject=CN=table code,O=Table Org\nsha256=%s\norganisation=Table Org\n" % code_fp)
    rows = [
        ("osslsigncode, a file key", genuine, ["--ca", ca],
         holds + "timestamp=none\ntimestamp-authority=none\ntrust=verified against %s\n" % ca),
        ("osslsigncode, a PKCS#11 key", on_token, ["--ca", ca, "--signer", code_fp],
         holds + "timestamp=none\ntimestamp-authority=none\ntrust=verified against %s\n" % ca),
        ("signtool's shape", stamped(edited(genuine, signtool_shape), "signtool"), ["--ca", ca],
         holds + "timestamp=%s\n" % stamp_text + "timestamp-authority=CN=table tsa,O=Table Org"
         "\ntrust=verified against %s, the time stamp against %s\n" % (ca, ca)),
        ("time-stamped", with_stamp, ["--ca", ca],
         holds + "timestamp=%s\n" % stamp_text + "timestamp-authority=CN=table tsa,O=Table Org"
         "\ntrust=verified against %s, the time stamp against %s\n" % (ca, ca)),
        ("time-stamped, no --ca", with_stamp, [],
         holds + "timestamp=%s\n" % stamp_text + "timestamp-authority=CN=table tsa,O=Table Org"
         "\ntrust=not checked: no --ca given\n"),
        ("a certificate expired since, time-stamped while it was valid", in_2020_stamped,
         ["--ca", old_ca, "--tsa-ca", ca],
         "subject=O=Table Org,CN=table code\nsha256=%s\norganisation=Table Org\n"
         "timestamp=2020-01-01 13:00:00 UTC\ntimestamp-authority=CN=table tsa,O=Table Org\n"
         "trust=verified against %s, the time stamp against %s\n"
         % (reader.fingerprint(open(os.path.join(top, "old.der"), "rb").read()), old_ca, ca)),
        ("a certificate expired since, no time stamp", in_2020, ["--ca", old_ca],
         S + "the signature does not verify against %s" % old_ca),
        ("another CA", genuine, ["--ca", tls_pem],
         S + "the signature does not verify against %s" % tls_pem),
        ("another TSA's CA", with_stamp, ["--ca", ca, "--tsa-ca", tls_pem],
         S + "the time stamp does not verify against %s" % tls_pem),
        ("another --signer", genuine, ["--signer", "AB" * 32],
         S + "the signature's certificate has the SHA-256 %s, not the %s of --signer"
         % (code_fp, ":".join(["AB"] * 32))),
        ("not meant for code signing", tls, ["--ca", ca],
         S + "the signer's certificate is not meant for code signing"),
        ("a line break in the program's name", newline, [],
         S + "the signature's program name holds the control character \\x0a"),
        ("a SHA-1 file digest", sha1, [],
         S + "the signature's digest algorithm is SHA-1 (1.3.14.3.2.26), not SHA-256, -384 or"
         " -512: sign with signtool's /fd sha256"),
        ("the exe changed", pe_with(pe[:0x200] + b"\xc2" + pe[0x201:],
                                    reader.signature_of(genuine)), [],
         S + "netzlaufwerk.exe's signature is broken: its file digest is not this"
         " netzlaufwerk.exe's (a signature of another program)"),
        ("an extra digest algorithm", edited(genuine, lambda t: at(t, *SD, 1)[1].append(
            [0x30, [oid("2.16.840.1.101.3.4.2.3"), [0x05, b""]]])), [],
         S + "the signature names 2 digest algorithms, not the one it uses"),
        ("parameters of the digest algorithm", edited(genuine, lambda t: at(t, *SD, 1, 0)[1]
                                                      .__setitem__(1, payload)), [],
         S + "the signature's digest algorithm has parameters besides the standard's (none or"
         " NULL)"),
        ("parameters of the signature algorithm", edited(genuine, lambda t: at(
            t, *SIGNER, 4)[1].__setitem__(1, payload)), [],
         S + "the signature's signature algorithm has parameters besides the standard's"),
        ("a certificate that bears the CA's name", edited(genuine, lambda t: at(
            t, *SD, 3)[1].append(cert("fake"))), [],
         S + "the signature carries 1 certificate(s) besides its signer's and its issuers':"
         " unsigned data added to it"),
        ("a copy of the CA's certificate with a payload for its signature",
         edited(genuine, own_signature_replaced(b"table CA")), [],
         S + "the signature carries 1 certificate(s) besides its signer's and its issuers':"
         " unsigned data added to it"),
        ("an intermediate authority", via_inter, ["--ca", bundle],
         "subject=CN=table code,O=Table Org\nsha256=%s\norganisation=Table Org\n"
         "timestamp=none\ntimestamp-authority=none\ntrust=verified against %s\n"
         % (reader.fingerprint(open(os.path.join(top, "icode.der"), "rb").read()), bundle)),
        ("a copy of the intermediate with a payload for its signature, the CA file holding it",
         edited(via_inter, own_signature_replaced(b"table intermediate")), ["--ca", bundle],
         S + "the signature carries the certificate CN=table intermediate, which does not"
         " verify against %s: a copy changed, or one of another authority" % bundle),
        # --signer fixes the key that signed the signer's certificate, not the intermediate's
        # bytes: a payload in them is named, not passed over.
        ("a copy of the intermediate with a payload for its signature, --signer alone",
         edited(via_inter, own_signature_replaced(b"table intermediate")),
         ["--signer", reader.fingerprint(open(os.path.join(top, "icode.der"), "rb").read())],
         "subject=CN=table code,O=Table Org\nsha256=%s\norganisation=Table Org\n"
         "timestamp=none\ntimestamp-authority=none\ntrust=not checked: no --ca given; nor by"
         " --signer the certificates it carries besides the signer's: CN=table intermediate\n"
         % reader.fingerprint(open(os.path.join(top, "icode.der"), "rb").read())),
        ("the genuine certificate beside a twin", edited(twin, lambda t: at(
            t, *SD, 3)[1].append(cert("code"))), [],
         S + "the signature holds 2 certificates that match its signer's issuer and serial"
         " number: which one signed is not certain"),
        ("six more certificates that bear the CA's name", edited(genuine, lambda t: at(
            t, *SD, 3)[1].__setitem__(slice(1, 1), [cert("fake%d" % i) for i in range(6)])), [],
         S + "the signature carries 6 certificate(s) besides its signer's and its issuers':"
         " unsigned data added to it"),
        ("nine certificates", edited(genuine, lambda t: at(t, *SD, 3)[1].extend(
            [cert("ca")] * 7)), [], S + "the signature holds 9 certificates (1 to 8)"),
        ("a CRL", edited(genuine, lambda t: at(t, *SD)[1].insert(4, [0xa1, [payload]])), [],
         S + "the signature carries CRLs: unsigned data added to it"),
        ("two signers", edited(genuine, lambda t: at(t, *SD, 4)[1].append(at(t, *SIGNER))), [],
         S + "the signature holds 2 signers, not one"),
        ("another key's signature value", edited(genuine, lambda t: at(t, *SIGNER, 5).__setitem__(
            1, at(signature(tls), *SIGNER, 5)[1])), [],
         S + "the signature's signer certificate does not verify it (it was not made with that"
         " key)"),
        ("an unauthenticated attribute", edited(genuine, lambda t: add_unsigned(
            t, attribute("1.2.3.4", payload))), [],
         S + "the signature holds an unauthenticated attribute 1.2.3.4: only an RFC 3161 time"
         " stamp may stand there"),
        ("two time stamps in one attribute", edited(with_stamp, lambda t: at(
            t, *SIGNER, 6, 0, 1)[1].append(token(t))), [],
         S + "the signature's attribute 1.3.6.1.4.1.311.3.3.1 has 2 values, not one"),
        ("another signature's time stamp", pe_with(pe, der(stamp_moved)), [],
         S + "the time stamp is not of this signature"),
        ("unsigned attributes in the time stamp", edited(with_stamp, tsa_edit(
            lambda tok: at(tok, 1, 0, 4, 0)[1].append(
                [0xa1, [attribute("1.2.3.4", payload)]]))), [],
         S + "the time stamp's signer holds unsigned attributes: unsigned data added to it"),
        ("an extra digest algorithm in the time stamp", edited(with_stamp, tsa_edit(
            lambda tok: at(tok, 1, 0, 1)[1].append(sha256_alg))), [],
         S + "the time stamp names 2 digest algorithms, not the one it uses"),
        ("a certificate added to the time stamp", edited(with_stamp, tsa_edit(
            lambda tok: at(tok, 1, 0, 3)[1].append(cert("fake")))), [],
         S + "the time stamp carries 1 certificate(s) besides its authority's and its issuers':"
         " unsigned data added to it"),
        ("the time stamp's signature changed", edited(with_stamp, tsa_edit(
            lambda tok: flip_first(at(tok, 1, 0, 4, 0, 5)))), [],
         S + "the time stamp's authority certificate does not verify it (it was not made with"
         " that key)"),
        ("data behind the signature", pe_with(pe, reader.signature_of(genuine), b"P" * 64), [],
         S + "netzlaufwerk.exe carries data behind its signature"),
        ("a table larger than a signature", big, [],
         S + "netzlaufwerk.exe has a certificate table of %d bytes (at most 65552)"
         % (len(big) - len(pe))),
        ("a length not in its shortest form", pe_with(pe, b"\x30\x81\x03\x02\x01\x01"), [],
         S + "the signature is not DER: a length not in its shortest form at byte 1"),
        ("an indefinite length", pe_with(pe, b"\x30\x80\x02\x01\x01\x00\x00"), [],
         S + "the signature has an indefinite length at byte 0 (BER, not DER)"),
        ("an integer not in its shortest form", edited(genuine, lambda t: at(
            t, *SD, 0).__setitem__(1, b"\0\1")), [],
         S + "the signature holds an integer not in its shortest form at byte 23"),
        ("a constructed string", edited(genuine, lambda t: at(t, *SD)[1].__setitem__(
            0, [0x24, [[0x04, b"x"]]])), [],
         S + "the signature holds a constructed string at byte 23 (BER, not DER)"),
        ("an OID of 60000 bytes", pe_with(pe, der([0x30, [[0x06, b"\x81" * 59999 + b"\1"]]])),
         [], S + "the signature holds an OID of 60000 bytes at byte 4 (at most 32)"),
        ("7000 elements", pe_with(pe, der([0x30, [[0x05, b""]] * 7000])), [],
         S + "the signature holds more than 6000 elements"),
        ("nested 40 deep", pe_with(pe, der(eval("[0x30, [" * 40 + "]]" * 40))), [],
         S + "the signature is nested more than 32 deep"),
    ]

    # The shapes real signers and authorities write, each made here around genuine
    def pem_of(name):
        return os.path.join(top, name + ".pem")

    def key_of(name):
        return os.path.join(top, name + ".key")

    def stamp(exe, name, certs=("tsa",), key="tsa", when=None, digest="sha256"):
        src, out = os.path.join(top, name + ".in.exe"), os.path.join(top, name + ".exe")
        open(src, "wb").write(exe)
        run("osslsigncode", "add", "-TSA-certs", concatenated(name + "-tsa", *certs),
            "-TSA-key", key_of(key), "-TSA-time", str(when or when_stamped), "-h", digest, "-in", src, "-out",
            out)
        return open(out, "rb").read()

    def facts(cert, subject, when=None, tsa=None, trust=None):
        return ("subject=%s\nsha256=%s\norganisation=Table Org\ntimestamp=%s\n"
                "timestamp-authority=%s\ntrust=%s\n" % (
                    subject, reader.fingerprint(open(os.path.join(top, cert + ".der"), "rb")
                                                .read()), when or "none", tsa or "none",
                    trust or "not checked: no --ca given"))

    url = "https://intranet.olm.internal/netzlaufwerk"
    root = open(os.path.join(top, "ca.der"), "rb").read()
    code = "CN=table code,O=Table Org"
    by_ca = "verified against %s" % ca
    both = by_ca + ", the time stamp against %s" % ca
    # A time whose minutes and seconds differ from each other and from the hour's
    at_12_34 = when_stamped + 3600 - when_stamped % 3600 + 12 * 60 + 34
    at_12_34_text = time.strftime("%Y-%m-%d %H:12:34 UTC", time.gmtime(at_12_34))
    tsa = "CN=table tsa,O=Table Org"
    for name in ("eccode", "itsa", "crossroot"):
        run("openssl", "x509", "-in", pem_of(name), "-outform", "DER", "-out",
            os.path.join(top, name + ".der"))
    run("openssl", "x509", "-in", pem_of("icode"), "-outform", "DER", "-out",
        os.path.join(top, "icode.der"))
    signtool_d_du = stamps.signtool(genuine, key_of("code"), top, "netzlaufwerk", url, {root})
    cloud = stamps.with_token(stamp(stamps.signtool(genuine, key_of("code"), top, "netzlaufwerk",
                                                    drop={root}), "cloud", when=at_12_34),
                              lambda tok: stamps.resigned(tok, pem_of("tsa"), key_of("tsa"),
                                                          [pem_of("tsa"), pem_of("ca")], top,
                                                          ess="v2-issuer",
                                                          extra=stamps.cloud_attributes()))
    if stamps.depth(signature(cloud)) != 27:
        raise SystemExit("the cloud service's stand-in is %d deep, not 27"
                         % stamps.depth(signature(cloud)))

    def resigned(exe, **how):
        return stamps.with_token(exe, lambda tok: stamps.resigned(
            tok, pem_of("tsa"), key_of("tsa"), [pem_of("tsa")], top, **how))

    def changed_authority(tok):
        """The authority's certificate with a payload for its signature, its CA left out."""
        own = der(stamps.certificate(pem_of("tsa")))
        certs = [c for c in at(tok, 1, 0, 3)[1] if der(c) == own]
        for c in certs:
            c[1][2] = [0x03, b"\0" + b"P" * 30000]
        at(tok, 1, 0, 3)[1] = certs
        return tok

    def changed_ca_in_token(tok):
        for c in at(tok, 1, 0, 3)[1]:
            if der(c) == root:
                c[1][2] = [0x03, b"\0" + payload[1]]
        return tok

    nested = os.path.join(top, "nested.exe")
    run("osslsigncode", "sign", "-nest", "-h", "sha256", *key, "-in",
        os.path.join(top, "stamped.exe"), "-out", nested)
    stamped_tsa_ca = stamp(genuine, "with-root", certs=("tsa", "ca"))
    rows += [
        ("osslsigncode -i URL, signtool's /du", sign("url", *key, "-i", url), ["--ca", ca],
         facts("code", code, trust=by_ca)),
        ("signtool /d /du, a time stamp whose ESSCertIDv2 names its issuer (openssl cms"
         " -cades)", stamps.with_token(stamp(signtool_d_du, "cades", when=at_12_34), lambda tok:
                                       stamps.cades(tok, pem_of("tsa"), key_of("tsa"),
                                                    pem_of("ca"), top)), ["--ca", ca],
         facts("code", code, at_12_34_text, tsa, both)),
        ("signtool /du alone, a time stamp of ESSCertIDv2 alone, its root left out",
         resigned(stamp(stamps.signtool(genuine, key_of("code"), top, url=url, drop={root}),
                        "v2"), ess="v2"), ["--ca", ca], facts("code", code, stamp_text, tsa, both)),
        ("Microsoft's cloud signing service's time stamp", cloud, ["--ca", ca],
         facts("code", code, at_12_34_text, tsa, both)),
        ("signtool /ac, a cross certificate in place of the root",
         sign("ac", "-certs", concatenated("ac-chain", "icode", "inter"), "-ac", pem_of("cross"),
              "-key", key_of("icode")), ["--ca", pem_of("crossroot")],
         facts("icode", code, trust="verified against %s" % pem_of("crossroot"))),
        ("an ECDSA P-256 signer", sign("ecdsa", "-certs", concatenated("ec-chain", "eccode", "ca"),
                                       "-key", key_of("eccode")), ["--ca", ca],
         facts("eccode", "CN=table eccode,O=Table Org", trust=by_ca)),
        ("an ECDSA P-384 authority, a SHA-384 imprint, its certificate repeated",
         stamp(genuine, "ec384", certs=("ectsa",), key="ectsa", digest="sha384"), ["--ca", ca],
         facts("code", code, stamp_text, "CN=table ectsa,O=Table Org", both)),
        ("a SHA-512 imprint, the authority's root carried", stamp(
            genuine, "sha512", certs=("tsa", "ca"), digest="sha512"), ["--ca", ca],
         facts("code", code, stamp_text, tsa, both)),
        ("an authority under an intermediate, its root left out", stamp(
            genuine, "itsa", certs=("itsa", "inter"), key="itsa", when=at_12_34), ["--ca", ca],
         facts("code", code, at_12_34_text, "CN=table itsa,O=Table Org", both)),
        ("signtool's /fd sha1 /td sha1: a SHA-1 time stamp", stamp(genuine, "td-sha1",
                                                                  digest="sha1"), [],
         S + "the time stamp's digest algorithm is SHA-1 (1.3.14.3.2.26), not SHA-256, -384 or"
         " -512: have it time-stamped with signtool's /tr URL /td sha256"),
        ("signtool's /t: an old countersignature", stamps.countersigned(
            genuine, pem_of("tsa"), key_of("tsa"), top), [],
         S + "the signature holds an old Authenticode time stamp (a countersignature,"
         " signtool's /t): have it time-stamped with /tr URL /td sha256"),
        ("signtool's /as: a nested signature", open(nested, "rb").read(), [],
         S + "the signature holds a second, nested signature (signtool's /as): sign with one"
         " signature only"),
        ("the authority's certificate changed, its issuer left out", stamps.with_token(
            with_stamp, changed_authority), [],
         S + "the time stamp's signing certificate is not the certificate it carries and was"
         " signed with: a copy changed, or another's"),
        ("the time stamp's ESSCertIDv2 names another serial number", resigned(
            with_stamp, ess="v2-issuer", serial=[0x02, b"\x63"]), [],
         S + "the time stamp's signing certificate names another issuer and serial number than"
         " the certificate it carries and was signed with"),
        ("a time stamp without its signing certificate", resigned(with_stamp, ess=None), [],
         S + "the time stamp names no signing certificate (its ESS attribute)"),
        ("a copy of the authority's CA with a payload for its signature", stamps.with_token(
            stamped_tsa_ca, changed_ca_in_token), [],
         S + "the time stamp carries 1 certificate(s) besides its authority's and its"
         " issuers': unsigned data added to it"),
        ("a signature policy of another shape", resigned(with_stamp, extra=[attribute(
            stamps.SIGNATURE_POLICY, [0x02, b"\1"])]), [],
         S + "the time stamp's signature policy is not of the shape RFC 5126 gives it"),
        ("signer attributes of another shape", resigned(with_stamp, extra=[attribute(
            stamps.SIGNER_ATTRIBUTES, [0x30, [[0x04, b"x"]]])]), [],
         S + "the time stamp's signer attributes are not of the shape RFC 5126 gives them"),
        ("a moniker for the program URL", stamps.signtool(
            genuine, key_of("code"), top, opus=[[0xa1, [[0xa1, [[0x04, b"x"]]]]]]), [],
         S + "the signature's program URL is no text"),
        ("a line break in the program URL", stamps.signtool(
            genuine, key_of("code"), top, url="https://x/\nok"), [],
         S + "the signature's program URL holds the control character \\x0a"),
        ("an unsigned exe", pe, [], S + "the exe is not signed"),
        ("no such exe", None, [], S + "No such file or directory"),
    ]

    # Each of the reader's checks, by a genuine signature that it alone refuses: one element
    # or byte of it changed as a broken signer, a lax encoder or an attacker writes it.
    sig = signature(genuine)
    raw = reader.signature_of(genuine)
    raw_body = raw[reader.element(raw, 0, len(raw)).start:]
    tsa_v2 = stamps.signing_certificate_v2(stamps.certificate(pem_of("tsa")), False)
    _, entry = reader.pe_layout(genuine)
    table_at = int.from_bytes(genuine[entry:entry + 4], "little")
    opt = int.from_bytes(genuine[0x3c:0x40], "little") + 24

    def put(exe, path, node):
        """The program with the element at `path` of its signature's tree replaced by node."""
        return edited(exe, lambda t: at(t, *path[:-1])[1].__setitem__(path[-1], node))

    def find(node, wanted, path=()):
        """The path of the first element, depth first, for which wanted(element) holds."""
        if wanted(node):
            return path
        for i, k in enumerate(node[1] if isinstance(node[1], list) else []):
            found = find(k, wanted, path + (i,))
            if found is not None:
                return found
        return None

    def offset(node, path):
        """Where the element at `path` starts in der(node)."""
        pos = 0
        for i in path:
            pos += len(der(node)) - sum(len(der(k)) for k in node[1])  # its header
            pos += sum(len(der(k)) for k in node[1][:i])
            node = node[1][i]
        return pos

    def patched(exe, where, data):
        return exe[:where] + data + exe[where + len(data):]

    def past_64k():
        """The genuine signature grown by a CRL to just past 64 KiB, a size its certificate
        table may still have."""
        for n in range(reader.SIGNATURE_MAX - len(raw) - 64, reader.SIGNATURE_MAX):
            t = signature(genuine)
            at(t, *SD)[1].insert(4, [0xa1, [[0x04, b"P" * n]]])
            if reader.SIGNATURE_MAX < len(der(t)) <= reader.SIGNATURE_MAX + 8:
                return der(t)
        raise SystemExit("no signature just past 64 KiB")

    def tst_resigned(edit):
        """The time stamp with its TSTInfo's DER changed by edit(bytes), signed anew by its
        authority."""
        def change(tok):
            at(tok, 1, 0, 2, 1, 0)[1] = edit(at(tok, 1, 0, 2, 1, 0)[1])
            return stamps.resigned(tok, pem_of("tsa"), key_of("tsa"), [pem_of("tsa")], top)
        return stamps.with_token(with_stamp, change)

    def tst_field(i, node=None):
        """A TSTInfo edit: its field i replaced by node, or left out."""
        def edit(data):
            t = tree(data)
            t[1][i:i + 1] = [node] if node else []
            return der(t)
        return edit

    def tst_not_octets(tok):
        at(tok, 1, 0, 2, 1)[1][0] = tree(at(tok, 1, 0, 2, 1, 0)[1])
        return tok

    def ess(value):
        """The time stamp signed anew with `value` as its SigningCertificateV2."""
        return resigned(with_stamp, ess=None, extra=[attribute(
            stamps.SIGNING_CERTIFICATE_V2, value)])

    def twice(exe):
        """The program with its certificate table twice in one directory entry."""
        table = exe[table_at:]
        return patched(exe + table, entry + 4, struct.pack("<I", 2 * len(table)))

    def padded_with(fill):
        """A genuine signature in a certificate entry whose padding to 8 bytes is `fill`."""
        data = next((d for d in map(reader.signature_of, (genuine, with_stamp, on_token, sha1))
                     if len(d) % 8), None)
        if data is None:
            raise SystemExit("no signature whose entry is padded")
        n = -len(data) % 8
        return pe_with(pe, data)[:-n] + fill * n

    first_boolean = find(sig, lambda n: n[0] == 0x01)
    first_utf8 = find(sig, lambda n: n[0] == 0x0c)
    code_ski = next(at(e, 1)[1][2:] for e in at(cert("code"), 0, 7, 0)[1]
                    if at(e, 0)[1] == oid("2.5.29.14")[1])
    name_bmp = [0xa0, [[0x80, "netzlaufwerk".encode("utf-16-be")]]]
    url_ia5 = [0xa1, [[0x80, url.encode("ascii")]]]
    T = S + "the time stamp's "
    braced, half = os.path.join(top, "ca {signer}.pem"), os.path.join(top, "tsa {ca.pem")
    for name in (braced, half):
        with open(name, "w") as f:
            f.write(open(ca).read())
    rows += [
        # strict DER
        ("a signature of one byte", pe_with(pe, b"\x30"), [], S + "the signature is cut short at"
         " byte 0"),
        ("a signature cut short", pe_with(pe, raw[:-100]), [],
         S + "the signature is cut short at byte 0"),
        ("a tag of more than one byte", put(genuine, SD + (0,), [0x1f, b"\1"]), [],
         S + "the signature has a tag of more than one byte at byte 23"),
        ("a length of four bytes", pe_with(pe, b"\x30\x84" + len(raw_body).to_bytes(4, "big")
                                           + raw_body), [],
         S + "the signature has an oversized length at byte 0"),
        ("a primitive SET", put(genuine, SD + (1,), [0x11, b"".join(
            der(k) for k in at(sig, *SD, 1)[1])]), [],
         S + "the signature holds a primitive SEQUENCE or SET at byte 26"),
        ("TRUE as 01, as BER has it", put(genuine, first_boolean, [0x01, b"\1"]), [],
         S + "the signature holds a boolean that is not DER at byte %d"
         % offset(sig, first_boolean)),
        ("a NULL with content", put(genuine, SD + (1, 0, 1), [0x05, b"\0"]), [],
         S + "the signature holds a NULL with content at byte 41"),
        ("a signature just past 64 KiB", pe_with(pe, past_64k()), [],
         S + "the signature is larger than 65536 bytes"),
        ("a byte behind the TSTInfo", tst_resigned(lambda b: b + b"\0"), [],
         T + "TSTInfo has data behind its end"),
        ("an OID whose last byte goes on", put(genuine, (0,), [0x06, oid(
            reader.SIGNED_DATA)[1] + b"\x81"]), [],
         S + "the signature holds a broken OID at byte 4"),
        ("an OID not in its shortest form", put(genuine, (0,), [0x06, b"\x2a\x80" + oid(
            reader.SIGNED_DATA)[1][1:]]), [],
         S + "the signature holds an OID not in its shortest form at byte 4"),
        ("a name that is not UTF-8", put(genuine, first_utf8, [0x0c, b"table \xffA"]), [],
         S + "the signature holds a text that is not utf-8 at byte %d"
         % offset(sig, first_utf8)),
        # PKCS#7 and SignerInfo
        ("a ContentInfo of three parts", edited(genuine, lambda t: t[1].append([0x05, b""])),
         [], S + "the signature is not of the shape Authenticode gives it"),
        ("a ContentInfo of data", put(genuine, (0,), oid("1.2.840.113549.1.7.1")), [],
         S + "the signature is not a PKCS#7 SignedData"),
        ("the digest algorithms in a SEQUENCE", put(genuine, SD + (1,), [0x30, at(
            sig, *SD, 1)[1]]), [], S + "the signature is not of the shape Authenticode gives it"),
        ("a SignedData of version 3", put(genuine, SD + (0,), [0x02, b"\3"]), [],
         S + "the signature is not of version 1"),
        ("a digest algorithm in a SET", put(genuine, SD + (1, 0), [0x31, at(
            sig, *SD, 1, 0)[1]]), [], S + "the signature's digest algorithm is no algorithm"),
        ("a digest algorithm of three parts", put(genuine, SD + (1, 0), [0x30, at(
            sig, *SD, 1, 0)[1] + [[0x05, b""]]]), [],
         S + "the signature's digest algorithm is no algorithm"),
        ("content of data", put(genuine, SD + (2, 0), oid("1.2.840.113549.1.7.1")), [],
         S + "the signature holds 1.2.840.113549.1.7.1, not 1.3.6.1.4.1.311.2.1.4"),
        ("no certificates", edited(genuine, lambda t: at(t, *SD)[1].pop(3)), [],
         S + "the signature holds no certificates"),
        ("the signers in a SEQUENCE", put(genuine, SD + (4,), [0x30, at(sig, *SD, 4)[1]]), [],
         S + "the signature is not of the shape Authenticode gives it"),
        ("an attribute certificate among the certificates", edited(genuine, lambda t: at(
            t, *SD, 3)[1].append([0xa2, cert("code")[1]])), [],
         S + "the signature holds something else among its certificates"),
        ("the signed content type twice", edited(genuine, lambda t: at(t, *SIGNER, 3)[1].append(
            at(t, *SIGNER, 3, 0))), [],
         S + "the signature holds the attribute 1.2.840.113549.1.9.3 twice"),
        ("a signer named by its key identifier (CMS version 3)", edited(genuine, lambda t: at(
            t, *SIGNER)[1].__setitem__(slice(0, 2), [[0x02, b"\3"], [0x80, code_ski]])), [],
         S + "the signature's signer is not of the shape Authenticode gives it (one named by"
         " issuer and serial number, with signed attributes)"),
        ("a signer of version 3", put(genuine, SIGNER + (0,), [0x02, b"\3"]), [],
         S + "the signature's signer is not of version 1"),
        ("a signer's digest algorithm of SHA-384", put(genuine, SIGNER + (2,), [0x30, [oid(
            "2.16.840.1.101.3.4.2.2"), [0x05, b""]]]), [],
         S + "the signature's signer uses another digest algorithm than the one it names"),
        ("an Ed25519 signature", put(genuine, SIGNER + (4,), [0x30, [oid("1.3.101.112")]]), [],
         S + "the signature's signature algorithm 1.3.101.112 is not RSA or ECDSA"),
        ("the CA's certificate of four parts", edited(genuine, lambda t: at(t, *SD, 3, 0)[1]
                                                       .append([0x05, b""])), [],
         S + "a certificate is not X.509"),
        ("the CA's certificate without its subject, key and extensions", edited(
            genuine, lambda t: at(t, *SD, 3, 0, 0)[1].__delitem__(slice(5, None))), [],
         S + "a certificate is not X.509"),
        ("the signer's certificate with 7 unused bits in its signature", edited(
            genuine, lambda t: at(t, *SD, 3, 1, 2).__setitem__(1, b"\7" + at(
                t, *SD, 3, 1, 2)[1][1:])), [],
         S + "the signature's signer's certificate is not among its certificates"),
        # the signed attributes and the program's digest
        ("SMIMECapabilities, as openssl cms signs", edited(genuine, lambda t: at(
            t, *SIGNER, 3)[1].append(attribute("1.2.840.113549.1.9.15", [0x30, []]))), [],
         S + "the signature's signed attribute 1.2.840.113549.1.9.15 is none that Authenticode"
         " gives"),
        ("no signed content type", edited(genuine, lambda t: at(t, *SIGNER, 3)[1].pop(0)), [],
         S + "the signature lacks its signed attribute 1.2.840.113549.1.9.3"),
        ("a signed content type that is no OID", put(genuine, SIGNER + (3, 0, 1, 0), [
            0x04, oid(reader.INDIRECT_DATA)[1]]), [], S + "no OID where one belongs"),
        ("a signed content type of data", put(genuine, SIGNER + (3, 0, 1, 0), oid(
            "1.2.840.113549.1.7.1")), [],
         S + "the signature's signed content type is not 1.3.6.1.4.1.311.2.1.4"),
        ("the program's URL before its name", stamps.signtool(
            genuine, key_of("code"), top, opus=[url_ia5, name_bmp]), [],
         S + "the signature's program name is not of its shape"),
        ("the program's name as a UTF8String", stamps.signtool(
            genuine, key_of("code"), top, opus=[[0xa0, [[0x0c, b"netzlaufwerk"]]]]), [],
         S + "the signature's program name is no text"),
        ("a statement type of another use", put(genuine, SIGNER + (3, 2, 1, 0), [0x30, [oid(
            "1.3.6.1.4.1.311.10.3.13")]]), [],
         S + "the signature's statement type is not code signing"),
        ("the program digest in an OCTET STRING", put(genuine, SD + (2, 1, 0), [0x04, b"".join(
            der(k) for k in at(sig, *SD, 2, 1, 0)[1])]), [],
         S + "the signature's program digest is not of the shape Authenticode gives it"),
        ("a signature of a cabinet file", put(genuine, SD + (2, 1, 0, 0, 0), oid(
            "1.3.6.1.4.1.311.2.1.25")), [], S + "the signature is not of a Windows program"),
        ("a third part in the program's image data", edited(genuine, lambda t: at(
            t, *SD, 2, 1, 0, 0, 1)[1].append([0x02, b"\1"])), [],
         S + "the signature's program digest is not of the shape Authenticode gives it"),
        # the time stamp's ESS attribute and TSTInfo
        ("a SigningCertificateV2 in a SET", ess([0x31, tsa_v2[1]]), [],
         T + "signing certificate is not of the shape RFC 5035 gives it"),
        ("a SigningCertificateV2 without its list", ess([0x30, []]), [],
         T + "signing certificate is not of the shape RFC 5035 gives it"),
        ("a SigningCertificateV2 of an empty list", ess([0x30, [[0x30, []]]]), [],
         T + "signing certificate is not of the shape RFC 5035 gives it"),
        ("an ESSCertIDv2 of a hash and a bare serial number", ess([0x30, [[0x30, [[0x30, [
            at(tsa_v2, 0, 0, 0), [0x02, b"\7"]]]]]]]), [],
         T + "signing certificate is not of the shape RFC 5035 gives it"),
        ("a TSTInfo that is no OCTET STRING", stamps.with_token(with_stamp, tst_not_octets), [],
         T + "TSTInfo is no OCTET STRING"),
        ("a TSTInfo without its serial number", tst_resigned(tst_field(3)), [],
         T + "TSTInfo is not of the shape RFC 3161 gives it"),
        ("a TSTInfo with two nonces", tst_resigned(lambda b: der([0x30, tree(b)[1] + [
            tree(b)[1][-1]]])), [], T + "TSTInfo is not of the shape RFC 3161 gives it"),
        ("a TSTInfo of version 2", tst_resigned(tst_field(0, [0x02, b"\2"])), [],
         T + "TSTInfo is not of version 1"),
        ("a time without its seconds", tst_resigned(tst_field(4, [0x18, b"202701011234Z"])), [],
         T + "time is not of the form YYYYMMDDHHMMSSZ"),
        # The authority's own key signed these: without --tsa-ca anyone's may have.
        ("a time of month 13", tst_resigned(tst_field(4, [0x18, b"20271301123456Z"])), [],
         T + "time 20271301123456Z is no time of the calendar"),
        ("a time of 31 February", tst_resigned(tst_field(4, [0x18, b"20270231123456Z"])), [],
         T + "time 20270231123456Z is no time of the calendar"),
        ("a time of hour 24", tst_resigned(tst_field(4, [0x18, b"20270101240000Z"])), [],
         T + "time 20270101240000Z is no time of the calendar"),
        # the exe
        ("ZM for MZ", b"ZM" + genuine[2:], [], S + "netzlaufwerk.exe is not a Windows program"),
        ("a PE header not marked PE", patched(genuine, opt - 24, b"PE\0\1"), [],
         S + "netzlaufwerk.exe is not a Windows program"),
        ("a ROM image's optional header", patched(genuine, opt, struct.pack("<H", 0x107)), [],
         S + "netzlaufwerk.exe is not a Windows program"),
        ("four data directories", patched(genuine, opt + 108, struct.pack("<I", 4)), [],
         S + "netzlaufwerk.exe has no certificate table's entry"),
        ("zeros behind the certificate table", genuine + b"\0" * 8, [],
         S + "netzlaufwerk.exe has a certificate table that is not the file's end"),
        ("two certificate entries", twice(genuine), [],
         S + "netzlaufwerk.exe holds more than one certificate entry, or a broken one"),
        ("a certificate entry of revision 1", patched(genuine, table_at + 4, b"\0\1\2\0"), [],
         S + "netzlaufwerk.exe holds a certificate entry that is not one Authenticode"
         " signature"),
        ("a certificate entry padded with data", padded_with(b"P"), [],
         S + "netzlaufwerk.exe carries data behind its signature"),
        ("an exe larger than 16 MiB", pe + b"\0" * (16 * 1024 * 1024), [],
         S + "the exe is larger than 16 MiB"),
        # the options, and what the reader needs
        ("CA files whose names hold braces", with_stamp, ["--ca", braced, "--tsa-ca", half],
         holds + "timestamp=%s\ntimestamp-authority=CN=table tsa,O=Table Org\n" % stamp_text +
         "trust=verified against %s, the time stamp against %s\n" % (braced, half)),
        ("a --signer of 62 digits", genuine, ["--signer", "AB" * 31],
         S + "--signer takes the certificate's SHA-256 (64 hexadecimal digits)"),
        ("no openssl on PATH", genuine, [], S + "cannot hand the signature to openssl in %s: No"
         " such file or directory" % top, {"PATH": "/nonexistent", "TMPDIR": top}),
    ]

    def check(row):
        name, exe, options, want, *env = row  # env: what the reader's environment changes
        f = os.path.join(top, re.sub(r"[^A-Za-z0-9]+", "-", name) + ".exe")
        if exe is not None:
            open(f, "wb").write(exe)
        start = time.monotonic()
        with tempfile.TemporaryFile() as out:  # a few lines: read once it has ended
            p = subprocess.Popen([sys.executable, READER, "check", f] + options, stdout=out,
                                 stderr=subprocess.STDOUT, env=dict(os.environ, **env[0])
                                 if env else None)
            _, status, usage = os.wait4(p.pid, 0)
            seconds = usage.ru_utime + usage.ru_stime
            wall = time.monotonic() - start
            out.seek(0)
            got = out.read().decode("utf-8", "replace")
        code = os.waitstatus_to_exitcode(status)
        ok = got == want + ("" if want.endswith("\n") else "\n") and \
            code == (0 if want.startswith("subject=") else 1) and \
            not re.search(r"[\x00-\x09\x0b-\x1f\x7f]", got) and seconds < SECONDS_MAX and \
            wall < 30 * SECONDS_MAX and usage.ru_maxrss < KB_MAX
        return name, ok, "want %r\ngot  %r (exit %d, %.2f s of processor, %.2f s, %d kB)" % (
            want, got, code, seconds, wall, usage.ru_maxrss)

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(check, rows))
    failed = 0
    for name, ok, detail in results:
        print("%s %s%s" % ("ok  " if ok else "FAIL", name, "" if ok else "\n" + detail))
        failed += not ok
    print("%d of %d rows failed" % (failed, len(rows)) if failed else
          "authenticode: all %d rows passed" % len(rows))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
