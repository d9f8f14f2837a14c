"""Signatures and time stamps in the shapes that real signers and public time-stamp
authorities write, made here around a signature of osslsigncode's: signtool's signed
attributes, its /d and /du; an authority's token signed anew, by openssl cms -cades (an
ESSCertIDv2 with its issuer and serial number, as Certum's and Sectigo's authorities write it)
or attribute by attribute (RFC 5816's ESSCertIDv2 alone, or with the CAdES attributes of
Microsoft's cloud signing service's authority); the old countersignature of signtool's /t. The
time in a token is the one osslsigncode's own authority was given: no wall clock."""
import hashlib
import os
import subprocess

from der import SD, SIGNER, at, attribute, der, oid, pe_with, signature, token, tree

CONTENT_TYPE = "1.2.840.113549.1.9.3"
MESSAGE_DIGEST = "1.2.840.113549.1.9.4"
SIGNING_TIME = "1.2.840.113549.1.9.5"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
TST_INFO = "1.2.840.113549.1.9.16.1.4"
SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47"
SIGNATURE_POLICY = "1.2.840.113549.1.9.16.2.15"
SIGNER_ATTRIBUTES = "1.2.840.113549.1.9.16.2.18"
OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
DIGESTS = {"sha256": "2.16.840.1.101.3.4.2.1", "sha384": "2.16.840.1.101.3.4.2.2",
           "sha512": "2.16.840.1.101.3.4.2.3", "sha1": "1.3.14.3.2.26"}
RSA_WITH = {"sha256": "1.2.840.113549.1.1.11", "sha384": "1.2.840.113549.1.1.12",
            "sha512": "1.2.840.113549.1.1.13", "sha1": "1.2.840.113549.1.1.5"}
ECDSA_WITH = {"sha256": "1.2.840.10045.4.3.2", "sha384": "1.2.840.10045.4.3.3",
              "sha512": "1.2.840.10045.4.3.4"}


def run(*args, data=None):
    return subprocess.run(list(args), input=data, check=True, capture_output=True).stdout


def algorithm(name, null=True):
    return [0x30, [oid(DIGESTS[name])] + ([[0x05, b""]] if null else [])]


def certificate(path):
    """A PEM file's first certificate as a tree."""
    return tree(run("openssl", "x509", "-in", path, "-outform", "DER"))


def issuer_and_serial(cert):
    fields = at(cert, 0)[1]
    fields = fields[1:] if fields[0][0] == 0xa0 else fields
    return fields[2], fields[0]


def signed_by(key, md, attrs, folder):
    """The signature of the SET OF `attrs` (as CMS signs signed attributes) with the PEM key,
    and its algorithm's tree (RSA or ECDSA, as the key is)."""
    path = os.path.join(folder, "attrs-%d.der" % os.getpid())
    open(path, "wb").write(der([0x31, sorted(attrs, key=der)]))
    value = run("openssl", "dgst", "-" + md, "-sign", key, path)
    ec = b"ASN1 OID:" in run("openssl", "pkey", "-in", key, "-noout", "-text")
    alg = [0x30, [oid(ECDSA_WITH[md])]] if ec else [0x30, [oid(RSA_WITH[md]), [0x05, b""]]]
    return value, alg


def signing_certificate_v2(cert, issuer_serial=True, serial=None):
    """RFC 5035's SigningCertificateV2 naming `cert`: its SHA-256 (the default, so no
    algorithm), and its issuer and serial number (RFC 5035's issuerSerial) where asked."""
    issuer, own = issuer_and_serial(cert)
    ident = [[0x04, hashlib.sha256(der(cert)).digest()]]
    if issuer_serial:
        ident.append([0x30, [[0x30, [[0xa4, [issuer]]]], serial or own]])
    return [0x30, [[0x30, [[0x30, ident]]]]]


def cloud_attributes():
    """The CAdES signed attributes of Microsoft's cloud signing service's time stamps: a
    signature policy (RFC 5126's SignaturePolicyId: its OID, the policy's SHA-256) and claimed
    signer attributes, of the depth its tokens reach (27 inside a signature)."""
    policy = [0x30, [oid("1.2.3.4.5.15"), [0x30, [algorithm("sha256"), [0x04, b"\x15" * 32]]]]]
    name = [0x30, [[0x31, [[0x30, [oid("2.5.4.3"), [0x0c, b"claimed signer"]]]]]]]
    claim = attribute("1.2.3.4.5.18", [0x30, [[0x30, [[0x30, [[0x30, [name]]]]]]]])
    return [attribute(SIGNATURE_POLICY, policy),
            attribute(SIGNER_ATTRIBUTES, [0x30, [[0xa0, [claim]]]])]


def resigned(tok, cert_pem, key, chain_pems, folder, md="sha256", ess="v2", extra=(),
             serial=None):
    """The token's TSTInfo signed anew, attribute by attribute, by the authority `cert_pem`
    with `key`: content type, signing time, message digest, the signing certificate as `ess`
    says ("v2": ESSCertIDv2 alone, "v2-issuer": with its issuerSerial, of `serial` if given,
    None: none at all) and `extra`; the certificates of `chain_pems` carried."""
    tst = at(tok, 1, 0, 2, 1, 0)[1]
    cert = certificate(cert_pem)
    attrs = [attribute(CONTENT_TYPE, oid(TST_INFO)),
             attribute(SIGNING_TIME, [0x17, b"270101000000Z"]),
             attribute(MESSAGE_DIGEST, [0x04, hashlib.new(md, tst).digest()])] + list(extra)
    if ess:
        attrs.append(attribute(SIGNING_CERTIFICATE_V2, signing_certificate_v2(
            cert, ess == "v2-issuer", serial)))
    value, alg = signed_by(key, md, attrs, folder)
    issuer, own = issuer_and_serial(cert)
    signer = [0x30, [[0x02, b"\1"], [0x30, [issuer, own]], algorithm(md),
                     [0xa0, sorted(attrs, key=der)], alg, [0x04, value]]]
    body = [0x30, [[0x02, b"\3"], [0x31, [algorithm(md)]],
                   [0x30, [oid(TST_INFO), [0xa0, [[0x04, tst]]]]],
                   [0xa0, [certificate(p) for p in chain_pems]], [0x31, [signer]]]]
    return [0x30, [oid("1.2.840.113549.1.7.2"), [0xa0, [body]]]]


def cades(tok, cert_pem, key, chain_pem, folder):
    """The token's TSTInfo signed anew by openssl cms -sign -cades: its SigningCertificateV2
    names the certificate's issuer and serial number, the shape of Certum's and Sectigo's."""
    tst = os.path.join(folder, "tst-%d.der" % os.getpid())
    open(tst, "wb").write(at(tok, 1, 0, 2, 1, 0)[1])
    return tree(run("openssl", "cms", "-sign", "-cades", "-binary", "-nodetach",
                    "-econtent_type", TST_INFO, "-in", tst, "-signer", cert_pem, "-inkey", key,
                    "-md", "sha256", "-nosmimecap", "-certfile", chain_pem, "-outform", "DER"))


def with_token(exe, edit):
    """The program with its time stamp replaced by edit(its token)'s."""
    t = signature(exe)
    at(t, *SIGNER, 6, 0, 1)[1][0] = edit(token(t))
    return pe_with(exe, der(t))


def signtool(exe, key, folder, name=None, url=None, drop=(), opus=None):
    """The signature in signtool's shape (/fd sha256): no signing time, the program's name of
    /d and URL of /du in SpcSpOpusInfo (an empty one without them; `opus`: its parts as given), the
    statement type; the
    certificates of `drop` left out (signtool carries the chain without its root); signed anew
    with `key`."""
    t = signature(exe)
    signer = at(t, *SIGNER)
    attrs = [a for a in at(signer, 3)[1] if at(a, 0)[1] != oid(SIGNING_TIME)[1]]
    parts = []
    if name is not None:
        parts.append([0xa0, [[0x80, name.encode("utf-16-be")]]])
    if url is not None:
        parts.append([0xa1, [[0x80, url.encode("ascii")]]])
    for a in attrs:
        if at(a, 0)[1] == oid(OPUS_INFO)[1]:
            at(a, 1)[1][0] = [0x30, opus] if opus is not None else [0x30, parts]
    value, _ = signed_by(key, "sha256", attrs, folder)
    at(signer, 3)[1] = sorted(attrs, key=der)
    at(signer, 5)[1] = value
    at(t, *SD, 3)[1] = [c for c in at(t, *SD, 3)[1] if der(c) not in drop]
    return pe_with(exe, der(t))


def countersigned(exe, cert_pem, key, folder):
    """The old Authenticode time stamp of signtool's /t: a countersignature (PKCS #9), a
    SignerInfo of the authority over the signature's signature, and the authority's
    certificate among the signature's."""
    t = signature(exe)
    signer = at(t, *SIGNER)
    cert = certificate(cert_pem)
    attrs = [attribute(CONTENT_TYPE, oid("1.2.840.113549.1.7.1")),
             attribute(SIGNING_TIME, [0x17, b"270101000000Z"]),
             attribute(MESSAGE_DIGEST, [0x04, hashlib.sha256(at(signer, 5)[1]).digest()])]
    value, alg = signed_by(key, "sha256", attrs, folder)
    issuer, own = issuer_and_serial(cert)
    counter = [0x30, [[0x02, b"\1"], [0x30, [issuer, own]], algorithm("sha256"),
                      [0xa0, sorted(attrs, key=der)], alg, [0x04, value]]]
    signer[1].append([0xa1, [attribute(COUNTERSIGNATURE, counter)]])
    at(t, *SD, 3)[1].append(cert)
    return pe_with(exe, der(t))


def depth(node, level=0):
    """How deep a tree goes (its top at 0), as the reader counts."""
    tag, body = node
    return max([depth(k, level + 1) for k in body] + [level]) if isinstance(body, list) \
        else level
