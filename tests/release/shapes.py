"""The release's exe signed elsewhere in the shapes that real signers and time-stamp
authorities write (stamps.py makes them around osslsigncode's signature): scripts/release
--signed-exe takes each, and scripts/verify proves the zip it wrote."""
import os
import re
import subprocess
import sys
import zipfile

import pki
import stamps
from der import reader
from fixture import ROOT, SETTINGS, ZIP, buildinfo, clone, expect, fresh, release, run, verify

sys.path.insert(0, os.path.join(ROOT, "tests"))
import harness  # noqa: E402

CASES = harness.Cases()
URL = "http://timestamp.acs.microsoft.com"  # only recorded: the stamps are made here


def certificates(certs, d):
    """Besides the fixture's: an ECDSA P-256 code certificate and an ECDSA P-384
    time-stamping one under its CA, and its CA's key certified by another root (signtool's /ac
    cross certificate)."""
    def openssl(*args):
        run("openssl", *args)

    for name, curve, use in (("eccode", "P-256", "codeSigning"),
                             ("ectsa", "P-384", "critical,timeStamping")):
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + curve,
                "-nodes", "-keyout", d + "/%s.key" % name, "-out", d + "/%s.csr" % name, "-subj",
                "/CN=netzlaufwerk test " + name)
        with open(d + "/%s.ext" % name, "w") as f:
            f.write("extendedKeyUsage=%s\nbasicConstraints=CA:false\n" % use)
        openssl("x509", "-req", "-in", d + "/%s.csr" % name, "-CA", certs + "/ca.pem", "-CAkey",
                certs + "/ca.key", "-days", "30", "-extfile", d + "/%s.ext" % name, "-out",
                d + "/%s.pem" % name, "-set_serial", "21")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/crossroot.key",
            "-out", d + "/crossroot.pem", "-days", "30", "-subj", "/CN=netzlaufwerk cross root")
    subject = stamps.run("openssl", "x509", "-noout", "-subject", "-nameopt", "compat", "-in",
                         certs + "/ca.pem").decode().split("=", 1)[1].strip()
    openssl("req", "-new", "-key", certs + "/ca.key", "-out", d + "/cross.csr", "-subj", subject)
    with open(d + "/cross.ext", "w") as f:
        f.write("basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n")
    openssl("x509", "-req", "-in", d + "/cross.csr", "-CA", d + "/crossroot.pem", "-CAkey",
            d + "/crossroot.key", "-days", "30", "-extfile", d + "/cross.ext", "-out",
            d + "/cross.pem", "-set_serial", "22")


def shaped(fx, shape, d):
    """The unsigned exe of clone a's release, signed in `shape`: (the exe, the --ca that
    verifies it, the signer's certificate, the time stamp's authority's common name)."""
    certs = fx["certs"]
    certificates(certs, d)
    unsigned, signed = d + "/unsigned.exe", d + "/signed.exe"
    with zipfile.ZipFile(fx["zips"]["a"]) as z, open(unsigned, "wb") as f:
        f.write(z.read("netzlaufwerk.exe"))
    # within every certificate's days, at a time whose minutes and seconds are not zero
    start = max(pki.starts(p) for p in (certs + "/code.pem", certs + "/tsa.pem",
                                        d + "/eccode.pem", d + "/ectsa.pem"))
    when = start + 3600 - start % 3600 + 12 * 60 + 34

    def sign(*key):
        run("osslsigncode", "sign", "-h", "sha256", "-n", "netzlaufwerk", *key, "-in", unsigned,
            "-out", d + "/sign.exe")
        return d + "/sign.exe"

    def stamp(exe, certs_pem, key, digest="sha256"):
        run("osslsigncode", "add", "-TSA-certs", certs_pem, "-TSA-key", key, "-TSA-time",
            str(when), "-h", digest, "-in", exe, "-out", signed)
        return open(signed, "rb").read()

    code = ["-certs", certs + "/code.pem", "-key", certs + "/code.key", "-ac", certs + "/ca.pem"]
    tsa, tsa_key, ca = certs + "/tsa.pem", certs + "/tsa.key", certs + "/ca.pem"
    chain = d + "/tsa-chain.pem"
    open(chain, "w").write(open(tsa).read() + open(ca).read())
    if shape == "du":  # signtool /d /du, an authority naming its issuer (openssl cms -cades)
        exe = stamps.with_token(stamp(sign(*code, "-i", "https://intranet.olm.internal/nlw"), tsa,
                                      tsa_key), lambda tok: stamps.cades(tok, tsa, tsa_key, ca, d))
        return exe, ca, "code", "tsa"
    if shape == "cloud":  # Microsoft's cloud signing service's time stamp
        exe = stamps.with_token(stamp(sign(*code), tsa, tsa_key), lambda tok: stamps.resigned(
            tok, tsa, tsa_key, [tsa, ca], d, ess="v2-issuer", extra=stamps.cloud_attributes()))
        return exe, ca, "code", "tsa"
    if shape == "ecdsa":  # ECDSA signer and authority, a SHA-384 imprint, ESSCertID (v1)
        exe = stamp(sign("-certs", d + "/eccode.pem", "-key", d + "/eccode.key"),
                    d + "/ectsa.pem", d + "/ectsa.key", "sha384")
        return exe, ca, "eccode", "ectsa"
    if shape == "v2":  # ESSCertIDv2 alone (RFC 5816), the root left out, a SHA-512 imprint
        exe = stamps.with_token(stamp(sign(*code), chain, tsa_key, "sha512"), lambda tok:
                                stamps.resigned(tok, tsa, tsa_key, [tsa], d, ess="v2"))
        return exe, ca, "code", "tsa"
    # signtool /ac: the CA's cross certificate in place of its root
    exe = stamp(sign("-certs", certs + "/code.pem", "-key", certs + "/code.key", "-ac",
                     d + "/cross.pem"), chain, tsa_key)
    return exe, d + "/crossroot.pem", "code", "tsa"


def attached(exe, unsigned, d):
    """The signature of `exe`, edited here, put on the unsigned exe by osslsigncode, as a
    signer's tool puts it (the checksum of the file with it)."""
    sig, out = d + "/edited.sig", d + "/attached.exe"
    open(sig, "wb").write(reader.signature_of(exe))
    # It verifies the signature with the machine's authorities, and fails for ours, but
    # writes the exe all the same; the release's comparison, not its exit code, decides.
    subprocess.run(["osslsigncode", "attach-signature", "-sigin", sig, "-in", unsigned, "-out",
                    out], capture_output=True)
    return open(out, "rb").read()


def shape_is_taken(fx, shape):
    """The release takes the exe signed elsewhere in `shape`, names its signer in BUILDINFO,
    and verify proves the zip with its time stamp."""
    base = fresh(os.path.join(fx["work"], "own", "shape-" + shape))
    d = fresh(os.path.join(base, "pki"))
    exe, ca, cert, tsa = shaped(fx, shape, d)
    exe = attached(exe, d + "/unsigned.exe", d)
    path = os.path.join(base, "netzlaufwerk.exe")
    open(path, "wb").write(exe)
    project = clone(fx["origin"], os.path.join(base, "w"))
    code, out = release(project, SETTINGS + ["-DNETZLAUFWERK_SIGN_TIMESTAMP_URL=" + URL,
                                             "--signed-exe", path])
    expect("the release takes it", code == 0, out)
    pem = os.path.join(fx["certs"] if cert == "code" else d, cert + ".pem")
    fp = pki.fingerprint(pem)
    info = buildinfo(project)
    expect("BUILDINFO names its signer and the time-stamp URL",
           info.get("signer") == "CN=netzlaufwerk test " + cert and
           info.get("signer-sha256") == fp and info.get("timestamp-url") == URL, info)
    with zipfile.ZipFile(os.path.join(project, "dist", ZIP)) as z:
        expect("the zip holds the exe as it was signed", z.read("netzlaufwerk.exe") == exe)
    code, out = verify(fx["a"], os.path.join(project, "dist", ZIP), "--ca", ca, "--tsa-ca",
                       fx["certs"] + "/ca.pem", "--signer", fp)
    expect("verify proves it, with its time stamp", code == 0 and re.search(
        r"time stamp: +\d{4}-\d\d-\d\d \d\d:12:34 UTC by CN=netzlaufwerk test " + tsa, out) and
        "proven: zip = commit %s rebuilt + its signature by CN=netzlaufwerk test %s (verified"
        " against %s, pinned by --signer), time stamp " % (fx["commit"], cert, ca) in out, out)
    # --signer alone fixes the signer's certificate and the root of the key that signed it,
    # not a cross certificate's bytes: its verdict names that one as not checked.
    code, out = verify(fx["a"], os.path.join(project, "dist", ZIP), "--signer", fp, "--tsa-ca",
                       fx["certs"] + "/ca.pem")
    last = out.strip().splitlines()[-1] if out.strip() else ""
    named = "; NOT checked: the certificates it carries besides the signer's (CN="
    expect("with --signer alone, a certificate beside the signer's is named unless it is the"
           " root that issued it", code == 0 and last.startswith("proven: zip = commit") and
           (named in last) == (shape == "ac"), out)


CASES.table("signed_elsewhere_", shape_is_taken, {
    "with_a_url_and_an_issuer_in_the_time_stamp": ("du",),
    "time_stamped_by_the_cloud_signing_service": ("cloud",),
    "by_ecdsa_keys": ("ecdsa",),
    "with_essCertIDv2_alone": ("v2",),
    "with_a_cross_certificate": ("ac",)})
