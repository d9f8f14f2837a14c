#!/usr/bin/env python3
"""The throwaway PKI of the release tests and their loopback RFC 3161 time-stamp server.

    pki.py --tsa DIR     serve time stamps signed with DIR's tsa certificate
"""
import http.server
import os
import shutil
import ssl
import subprocess
import sys

PASSWORD = "Zertifikat-Passwort 4711!"  # of every .pfx here, and the PIN of every token
MODULE = "/usr/lib/softhsm/libsofthsm2.so"  # Debian's softhsm2
KEY = "pkcs11:token=netzlaufwerk;object=signing;type=private"
PUBLISHER = "Organisation für Tests; IT @NETZLAUFWERK_FILE_SERVER@"  # CN= of org.pfx, O= another


def openssl(top, *args):
    subprocess.run(["openssl"] + list(args), cwd=top, env=dict(os.environ, P=PASSWORD),
                   check=True, capture_output=True)


def make_certificates(top):
    """Throwaway certificates: one self-signed for code signing, one without its key, one for
    TLS only, one that expired in 2020, one whose common name holds a control character, one
    naming two common names; and a CA with a one-day code-signing certificate and a
    time-stamp authority's certificate, for the time-stamped signature, a code-signing
    certificate of the CA's that names a publisher and another organisation (org), and the code certificate's .pfx
    with a certificate besides its chain (extra). An attacker's: another
    code-signing certificate of the same CA with the same subject (other), and a time-stamp
    authority of a third party's (third). The CA's token certificate, its chain in
    token-chain.pem and its key on a SoftHSM2 token (token/), which own_token copies."""
    for name, use in [("sign", "codeSigning"), ("tls", "serverAuth")]:
        openssl(top, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-out", name + ".pem", "-days", "2", "-subj", "/CN=netzlaufwerk test " + name,
                "-addext", "extendedKeyUsage=" + use)
        openssl(top, "pkcs12", "-export", "-inkey", name + ".key", "-in", name + ".pem", "-out",
                name + ".pfx", "-passout", "env:P")
    openssl(top, "pkcs12", "-export", "-nokeys", "-in", "sign.pem", "-out", "nokey.pfx",
            "-passout", "env:P")
    # A common name that would redraw the administrator's terminal and LIESMICH.txt, and two
    # common names, neither of them the publisher.
    for name, names in [("odd", "/CN=IT\x1b[2K"), ("twice", "/CN=IT/CN=OLM")]:
        openssl(top, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-out", name + ".pem", "-days", "2", "-subj",
                "/O=netzlaufwerk test " + name + names, "-addext", "extendedKeyUsage=codeSigning")
        openssl(top, "pkcs12", "-export", "-inkey", name + ".key", "-in", name + ".pem", "-out",
                name + ".pfx", "-passout", "env:P")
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
                                ("other", "code", 1, "codeSigning"),
                                ("token", "token", 1, "codeSigning"),
                                ("org", "org", 1, "codeSigning")]:
        openssl(top, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
                "-out", name + ".csr", "-utf8", "-subj",
                "/O=OLM Register/CN=" + PUBLISHER if name == "org" else
                "/CN=netzlaufwerk test " + cn)
        with open(os.path.join(top, name + ".ext"), "w") as f:
            f.write("extendedKeyUsage=%s\nbasicConstraints=CA:false\n" % use)
        openssl(top, "x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", str(days), "-extfile", name + ".ext", "-out",
                name + ".pem")
    with open(os.path.join(top, "token-chain.pem"), "w") as f:
        f.write(open(os.path.join(top, "token.pem")).read() +
                open(os.path.join(top, "ca.pem")).read())
    for name in ["code", "other", "org"]:
        openssl(top, "pkcs12", "-export", "-inkey", name + ".key", "-in", name + ".pem",
                "-certfile", "ca.pem", "-out", name + ".pfx", "-passout", "env:P")
    # The code certificate exported with one more that is not of its chain: osslsigncode puts
    # every certificate of a .pfx into the signature.
    with open(os.path.join(top, "extra.pem"), "w") as f:
        f.write(open(os.path.join(top, "ca.pem")).read() +
                open(os.path.join(top, "tls.pem")).read())
    openssl(top, "pkcs12", "-export", "-inkey", "code.key", "-in", "code.pem", "-certfile",
            "extra.pem", "-out", "extra.pfx", "-passout", "env:P")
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
    make_token(top)


def token_at(folder):
    """The environment that finds the SoftHSM2 token in `folder`."""
    conf = os.path.join(folder, "softhsm2.conf")
    with open(conf, "w") as f:
        f.write("directories.tokendir = %s/tokens\nobjectstore.backend = file\n" % folder)
    return {"SOFTHSM2_CONF": conf}


def make_token(certs):
    """The token certificate's key at KEY, under the PIN PASSWORD, on a token in certs/token.
    softhsm2-util takes the PIN on its command line: the token is made once, here, before
    anything watches command lines; each case signs with a copy of its own."""
    folder = os.path.join(certs, "token")
    os.makedirs(os.path.join(folder, "tokens"))
    env = dict(os.environ, **token_at(folder))
    for args in (["--init-token", "--free", "--label", "netzlaufwerk", "--so-pin", "12345678"],
                 ["--import", certs + "/token.key", "--token", "netzlaufwerk", "--label",
                  "signing", "--id", "01"]):
        subprocess.run(["softhsm2-util"] + args + ["--pin", PASSWORD], check=True, env=env,
                       capture_output=True)


def own_token(certs, folder):
    """A copy of the token, a token of its own in `folder`; the environment that finds it."""
    shutil.copytree(os.path.join(certs, "token", "tokens"), os.path.join(folder, "tokens"))
    return token_at(folder)


def token(certs="{certs}", module=MODULE, key=KEY):
    """The release's settings for the key on a token."""
    return ["-DNETZLAUFWERK_SIGN_PKCS11_MODULE=" + module, "-DNETZLAUFWERK_SIGN_KEY=" + key,
            "-DNETZLAUFWERK_SIGN_CERT=%s/token-chain.pem" % certs]


def serve_timestamps(top):
    """The loopback time-stamp server (pki.py --tsa DIR): answers each POSTed RFC 3161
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
    """The certificate's end, in seconds since 1970 (UTC, whatever the time zone)."""
    return ssl.cert_time_to_seconds(not_after_text(pem))


def starts(pem):
    """The certificate's start, in seconds since 1970."""
    return ssl.cert_time_to_seconds(not_before(pem))


def not_after_text(pem):
    end = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", pem],
                         capture_output=True, text=True, check=True).stdout.split("=", 1)[1]
    return end.strip()


def not_before(pem):
    start = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-in", pem],
                           capture_output=True, text=True, check=True).stdout.split("=", 1)[1]
    return start.strip()


def fingerprint(pem):
    """The certificate's SHA-256, as openssl prints it (AA:BB:...)."""
    return subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem],
                          capture_output=True, text=True,
                          check=True).stdout.strip().split("=", 1)[1]


if __name__ == "__main__":
    if sys.argv[1:2] != ["--tsa"] or len(sys.argv) != 3:
        raise SystemExit(__doc__.split("\n\n")[-1].rstrip())
    serve_timestamps(sys.argv[2])
