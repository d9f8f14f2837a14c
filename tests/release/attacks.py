"""The attack table: every attack on the release and on its check, and the genuine releases
it is held against, one row each, each row a case of its own ("attack." and the row's name in
lower case, words joined by "_"). A row is

    (name, forge, arguments, exit, expected)

- forge(fx, w, program): the attacker's step, in the row's own folder w; program is a program
  of the attacker's that leaves a mark if anything runs it. It gives (side, checkout, zip,
  environment): side "verify" runs scripts/verify ZIP ARGUMENTS in that checkout, "release"
  runs scripts/release ARGUMENTS there (zip None).
- arguments: strings; {certs}, {program}, {fingerprint} (the genuine signer's SHA-256) and
  {other_fp} (another certificate's) are filled in.
- exit: the exit code it must end with.
- expected: a text that the output must hold (its blanks and line ends taken as one blank;
  the same {names} filled in); or a function fx -> the pattern that the output must match;
  or GENUINE: the release leaves the commit's own zip, byte for byte; or costly(text): the
  text, and verify ends within SECONDS_MAX and MEMORY_MAX (an attack on the verifier's time
  or memory).

Every row also prints no control character and no password and runs nothing of the
attacker's; a row that is refused prints no "proven", and a refused release leaves nothing in
dist/. A new attack is one more row in ROWS; forges that several rows share are below it."""
import atexit
import collections
import hashlib
import os
import re
import shutil
import subprocess
import sys
import zipfile

import der
import pki
from fixture import (DOMAIN, OTHER_SERVER, PASSWORD, ROOT, SERVER, SETTINGS, SUPPORT, VERSION,
                     ZIP, CommandLineWatch, buildinfo, clone, dist_listing, expect, fresh, git,
                     marker, release, run, shell, unpack, verify)

sys.path.insert(0, os.path.join(ROOT, "tests"))
import harness  # noqa: E402

GENUINE = None
CODE_CN = "CN=netzlaufwerk test code"
CA = ["--ca", "{certs}/ca.pem"]
SIGNING = {"NETZLAUFWERK_SIGN_PASSWORD": PASSWORD}
TOKEN_CN = "CN=netzlaufwerk test token"
SIGNED_EXE = SETTINGS + ["--signed-exe", "signed.exe"]


# -- forges: what the attacker hands over ---------------------------------------------------

def forged(project, dest, exe=None, edit=None, name=ZIP, sums="sha256sum %s BUILDINFO"):
    """The release of `project` as an attacker hands it over: its exe replaced by exe(path)'s
    result, its BUILDINFO's text edited, the zip renamed, and SHA256SUMS made anew, with the
    signed exe's SHA-256 in BUILDINFO updated as the attacker would."""
    shutil.copytree(os.path.join(project, "dist"), dest)
    text = open(os.path.join(dest, "BUILDINFO"), encoding="utf-8").read()
    files = unpack(os.path.join(dest, ZIP), os.path.dirname(dest))
    if exe:
        path = os.path.join(dest + "-exe", "netzlaufwerk.exe")  # beside, not in the zip
        os.makedirs(os.path.dirname(path))
        shutil.copy(os.path.join(files, "netzlaufwerk.exe"), path)
        data = exe(path)
        open(os.path.join(files, "netzlaufwerk.exe"), "wb").write(data)
        text = re.sub(r"(?m)^exe-sha256-signed: .*$",
                      "exe-sha256-signed: " + hashlib.sha256(data).hexdigest(), text)
    if edit:
        text = edit(text)
    for where in (dest, files):  # the copy beside the zip and the zip's own
        open(os.path.join(where, "BUILDINFO"), "w", encoding="utf-8", newline="").write(text)
    if exe or edit:
        rezipped(project, files, os.path.join(dest, ZIP))
    if name != ZIP:
        os.rename(os.path.join(dest, ZIP), os.path.join(dest, name))
    subprocess.run(sums % name + " >SHA256SUMS", shell=True, cwd=dest, check=True)
    return os.path.join(dest, name)


def rezipped(project, files, path):
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "zip.py"), "write", files,
                    path, buildinfo(project)["SOURCE_DATE_EPOCH"]], check=True)


def handed_over(k, beside=(), inside=True, edit_beside=None):
    """Clone k's zip as a third party holds it: alone in a folder, or with the files `beside`
    of its dist/; without its own BUILDINFO (as releases were made before it held one) unless
    `inside`; the BUILDINFO beside it edited by edit_beside(text), SHA256SUMS made anew."""
    def forge(fx, w, program):
        os.makedirs(w)
        path = os.path.join(w, ZIP)
        shutil.copy(fx["zips"][k], path)
        for name in beside:
            shutil.copy(os.path.join(fx[k], "dist", name), w)
        if not inside:
            files = unpack(path, os.path.dirname(w))
            os.remove(os.path.join(files, "BUILDINFO"))
            rezipped(fx[k], files, path)
        if edit_beside:
            name = os.path.join(w, "BUILDINFO")
            open(name, "w").write(edit_beside(open(name).read()))
        if "SHA256SUMS" in beside:
            subprocess.run("sha256sum %s BUILDINFO >SHA256SUMS" % ZIP, shell=True, cwd=w,
                           check=True)
        return "verify", fx["a"], path, None
    return forge


def shipped(k, env=None):
    """Clone k's release as it was made, checked in clone a; env(w, program): the verifier's
    environment."""
    return lambda fx, w, program: ("verify", fx["a"], fx["zips"][k],
                                   env(w, program) if env else None)


def verifying(k, exe=None, edit=None, name=ZIP, sums="sha256sum %s BUILDINFO"):
    """Clone k's release forged (exe(fx, path), edit(fx, text, program)), checked in clone a."""
    return lambda fx, w, program: ("verify", fx["a"], forged(
        fx[k], w, exe=(lambda path: exe(fx, path)) if exe else None,
        edit=(lambda text: edit(fx, text, program)) if edit else None, name=name, sums=sums),
        None)


def releasing(change=None, env=None, after_a_release=False):
    """A clone, changed by change(fx, checkout, program), with a valid release in dist/
    already if asked; scripts/release runs there, with env(w, program) or env."""
    def forge(fx, w, program):
        project = clone(fx["origin"], w)
        if after_a_release:
            shutil.copytree(os.path.join(fx["a"], "dist"), os.path.join(project, "dist"))
        if change:
            change(fx, project, program)
        return "release", project, None, env(w, program) if callable(env) else env
    return forge


def refusing(env=None):
    return releasing(env=env, after_a_release=True)


def on_a_token(pin):
    """refusing(), with a token of the row's own and `pin` given for it."""
    def forge(fx, w, program):
        side, project, _, _ = refusing()(fx, w, program)
        return side, project, None, dict(pki.own_token(fx["certs"], w + "-token"),
                                         NETZLAUFWERK_SIGN_PASSWORD=pin)
    return forge


def handing_back(k, exe):
    """refusing(), with clone k's unsigned exe made by exe(fx, path) into signed.exe in the
    clone, as an administrator brings it back from signing elsewhere."""
    def forge(fx, w, program):
        side, project, _, env = refusing()(fx, w, program)
        path = os.path.join(project, "signed.exe")
        with zipfile.ZipFile(fx["zips"][k]) as z, open(path, "wb") as f:
            f.write(z.read("netzlaufwerk.exe"))
        data = exe(fx, path)
        open(path, "wb").write(data)
        return side, project, None, env
    return forge


def signed_elsewhere(fx, path):
    run("osslsigncode", "sign", "-pkcs12", fx["certs"] + "/code.pfx", "-readpass",
        fx["certs"] + "/password", "-h", "sha256", "-in", path, "-out", path + ".s")
    return open(path + ".s", "rb").read()


def changed_after_signing(fx, path):
    signed_elsewhere(fx, path)
    return one_byte_changed(path + ".s")


def one_byte_changed(path):
    data = bytearray(open(path, "rb").read())
    data[len(data) // 3] ^= 0x01
    return bytes(data)


def changed_byte(fx, path):  # one byte outside a signature: only a rebuild can tell
    return one_byte_changed(path)


def changed_byte_signed(fx, path):
    data = one_byte_changed(path)
    open(path + ".x", "wb").write(data)
    out = pki.osslsigncode_verify(path + ".x")
    expect("the changed byte breaks the signature's digest", "MISMATCH" in out, out)
    return data


def other_pfx(fx):
    return ["-pkcs12", fx["certs"] + "/other.pfx", "-readpass", fx["certs"] + "/password", "-h",
            "sha256"]


def signed_anew(fx, path):  # another certificate of the same CA, with the same subject
    run("osslsigncode", "remove-signature", "-in", path, "-out", path + ".u")
    run("osslsigncode", "sign", *other_pfx(fx), "-n", "netzlaufwerk", "-in", path + ".u", "-out",
        path + ".s")
    return open(path + ".s", "rb").read()


def others_fingerprint(fx, text, program):  # BUILDINFO as the attacker makes it match
    return text.replace(fx["fingerprint"], fx["other_fp"])


def tsa_certificate_with_payload(fx, path):
    """30 KiB of the attacker's in an extension of the time stamp's authority certificate, its
    issuer dropped from the token: the token's signature still verifies with that key, and no
    issuer is left to find the certificate changed."""
    def edit(t):
        certs = der.at(der.token(t), *der.SD, 3)[1]
        for cert in list(certs):
            tbs = der.at(cert, 0)[1]
            fields = tbs[1:] if tbs[0][0] == 0xa0 else tbs
            if der.der(fields[2]) == der.der(fields[4]):  # issuer = subject: the CA's
                certs.remove(cert)
            else:
                extensions = der.at(tbs[-1], 0)[1]
                extensions.append([0x30, [der.oid("1.3.6.1.4.1.55555.1"),
                                          [0x04, b"P" * 30 * 1024]]])
        expect("the token held the authority's certificate and its issuer", len(certs) == 1)
    return reattached(path, der.edited(open(path, "rb").read(), edit))


def attackers_stamp(fx, path):
    """The genuine signature, its time stamp replaced by one of the attacker's own authority,
    dated 2100."""
    certs = fx["certs"]
    run("osslsigncode", "add", "-TSA-certs", certs + "/third.pem", "-TSA-key",
        certs + "/third.key", "-TSA-time", str(THE_YEAR_2100), "-h", "sha256", "-in", path,
        "-out", path + ".t")
    return open(path + ".t", "rb").read()


THE_YEAR_2100 = 4102444800  # 2100-01-01 00:00:00 UTC


def with_blob(fx, path):
    run("osslsigncode", "add", "-addUnauthenticatedBlob", "-in", path, "-out", path + ".b")
    return open(path + ".b", "rb").read()


def nested(fx, path):
    run("osslsigncode", "sign", "-nest", *other_pfx(fx), "-in", path, "-out", path + ".n")
    return open(path + ".n", "rb").read()


def another_programs(fx, path):  # the genuine certificate's signature of another exe
    certs = fx["certs"]
    run("osslsigncode", "remove-signature", "-in", path, "-out", path + ".u")
    open(path + ".o", "wb").write(one_byte_changed(path + ".u"))
    run("osslsigncode", "sign", "-pkcs12", certs + "/code.pfx", "-readpass", certs + "/password",
        "-h", "sha256", "-n", "netzlaufwerk", "-in", path + ".o", "-out", path + ".os")
    run("osslsigncode", "extract-signature", "-in", path + ".os", "-out", path + ".sig")
    # (attach-signature fails on the digest that does not match, but writes its output)
    subprocess.run(["osslsigncode", "attach-signature", "-sigin", path + ".sig", "-in",
                    path + ".u", "-out", path + ".a"], capture_output=True)
    return open(path + ".a", "rb").read()


def added(where, what):  # an unrelated certificate or a CRL put into a signature
    def exe(fx, path):
        certs = fx["certs"]
        if what == "certificate":
            run("openssl", "x509", "-in", certs + "/tls.pem", "-outform", "DER", "-out",
                path + ".der")
        else:
            pki.openssl(certs, "ca", "-config", "ca.cnf", "-gencrl", "-keyfile", "ca.key",
                        "-cert", "ca.pem", "-crldays", "1", "-out", path + ".crl")
            run("openssl", "crl", "-in", path + ".crl", "-outform", "DER", "-out", path + ".der")
        extra = der.tree(open(path + ".der", "rb").read())

        def edit(t):
            sd = der.at(der.token(t), *der.SD) if where == "time stamp" else der.at(t, *der.SD)
            if what == "certificate":
                sd[1][3][1].append(extra)
            else:
                sd[1].insert(4, [0xa1, [extra]])
        return der.edited(open(path, "rb").read(), edit)
    return exe


def broken_stamp(fx, path):  # one byte of the time stamp's own signature changed
    def edit(t):
        value = der.at(der.token(t), *der.SIGNER, 5)
        value[1] = value[1][:7] + bytes([value[1][7] ^ 1]) + value[1][8:]
    return der.edited(open(path, "rb").read(), edit)


PAYLOAD = [0x04, b"P" * 34 * 1024]  # what rode along, unsigned, into a proven zip


def edited_by(edit):
    return lambda fx, path: der.edited(open(path, "rb").read(), edit)


def line_break_in_name(fx, path):  # osslsigncode printed the name as it is, line break and all
    certs = fx["certs"]
    run("osslsigncode", "remove-signature", "-in", path, "-out", path + ".u")
    run("osslsigncode", "sign", "-pkcs12", certs + "/sign.pfx", "-readpass", certs + "/password",
        "-h", "sha256", "-n", "netzlaufwerk\nSignature verification: ok", "-in", path + ".u",
        "-out", path + ".s")
    return open(path + ".s", "rb").read()


def twin(fx, path):
    """Signed with a twin of the genuine certificate (its serial, the CA's name in capitals as
    its issuer, the attacker's key), the genuine certificate beside it: openssl takes the
    first that matches, the twin."""
    certs, d = fx["certs"], os.path.dirname(path)
    serial = subprocess.run(["openssl", "x509", "-noout", "-serial", "-in", certs + "/code.pem"],
                            capture_output=True, text=True, check=True).stdout.split("=")[1]
    pki.openssl(d, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "up.key", "-out",
                "up.pem", "-days", "2", "-subj", "/CN=NETZLAUFWERK TEST CA", "-addext",
                "basicConstraints=critical,CA:true")
    pki.openssl(d, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "twin.key", "-out",
                "twin.csr", "-subj", "/CN=netzlaufwerk test code")
    pki.openssl(d, "x509", "-req", "-in", "twin.csr", "-CA", "up.pem", "-CAkey", "up.key",
                "-set_serial", "0x" + serial.strip(), "-days", "1", "-out", "twin.pem")
    run("osslsigncode", "remove-signature", "-in", path, "-out", path + ".u")
    run("osslsigncode", "sign", "-certs", d + "/twin.pem", "-key", d + "/twin.key", "-h",
        "sha256", "-n", "netzlaufwerk", "-in", path + ".u", "-out", path + ".s")
    run("openssl", "x509", "-in", certs + "/code.pem", "-outform", "DER", "-out", path + ".der")
    genuine = der.tree(open(path + ".der", "rb").read())
    return der.edited(open(path + ".s", "rb").read(),
                      lambda t: der.at(t, *der.SD, 3)[1].append(genuine))


def named_like_the_ca(fx, path):  # a certificate that only bears the CA's name, and a payload
    d = os.path.dirname(path)
    pki.openssl(d, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "fake.key", "-out",
                "fake.pem", "-days", "2", "-subj", "/CN=netzlaufwerk test CA", "-addext",
                "basicConstraints=critical,CA:true", "-addext", "nsComment=" + "P" * 30000)
    run("openssl", "x509", "-in", d + "/fake.pem", "-outform", "DER", "-out", path + ".der")
    fake = der.tree(open(path + ".der", "rb").read())
    return der.edited(open(path, "rb").read(), lambda t: der.at(t, *der.SD, 3)[1].append(fake))


def fake_issuers(count, chained):
    """count copies of the signer's certificate (chained: each named as the issuer of the one
    before it, as a chain walk follows names), each one unsigned data."""
    def edit(t):
        signer = der.at(t, *der.SD, 3, 0)
        fakes = []
        for i in range(count):
            c = der.tree(der.der(signer))
            tbs = der.at(c, 0)[1]
            if chained:
                tbs[3] = [0x30, [[0x31, [[0x30, [der.oid("2.5.4.3"),
                                                  [0x0c, b"issuer %d" % (i + 1)]]]]]]]
                tbs[5] = [0x30, [[0x31, [[0x30, [der.oid("2.5.4.3"), [0x0c, b"issuer %d" % i]]]]]]]
            fakes.append(c)
        der.at(t, *der.SD, 3)[1].extend(fakes)
    return edited_by(edit)


def long_oid(fx, path):  # an OID of 1 MB as an unsigned attribute's type
    return der.edited(open(path, "rb").read(), lambda t: der.at(t, *der.SIGNER)[1].append(
        [0xa1, [[0x30, [[0x06, b"\x81" * (1 << 20) + b"\x01"], [0x31, [[0x05, b""]]]]]]]))


def zip_bomb(fx, w, program):
    """The zip's exe unpacks to 2.1 GB, its size declared as such (2 MB of zip)."""
    shutil.copytree(os.path.join(fx["a"], "dist"), w)
    path = os.path.join(w, ZIP)
    with zipfile.ZipFile(fx["zips"]["a"]) as genuine, zipfile.ZipFile(path, "w") as z:
        for info in genuine.infolist():
            if info.filename != "netzlaufwerk.exe":
                z.writestr(info, genuine.read(info))
                continue
            bomb = zipfile.ZipInfo("netzlaufwerk.exe", info.date_time)
            bomb.compress_type = zipfile.ZIP_DEFLATED
            with z.open(bomb, "w") as f:
                zeros = b"\0" * (1 << 24)
                for _ in range(127):  # within what a zip holds without its 64-bit form
                    f.write(zeros)
    subprocess.run("sha256sum %s BUILDINFO >SHA256SUMS" % ZIP, shell=True, cwd=w, check=True)
    return "verify", fx["a"], path, None


def repacked(fx, w, extra):
    """Clone a's release with the files of extra(zip) added to its zip, SHA256SUMS made anew."""
    shutil.copytree(os.path.join(fx["a"], "dist"), w)
    path = os.path.join(w, ZIP)
    with zipfile.ZipFile(fx["zips"]["a"]) as genuine, zipfile.ZipFile(path, "w") as z:
        for info in genuine.infolist():
            z.writestr(info, genuine.read(info))
        extra(z)
    subprocess.run("sha256sum %s BUILDINFO >SHA256SUMS" % ZIP, shell=True, cwd=w, check=True)
    return path


def bzip2_bomb(fx, w, program):
    """A file compressed with bzip2, which zipfile inflates a whole piece at once: 32 kB of
    zip that unpack to 256 MB in one step."""
    def extra(z):
        info = zipfile.ZipInfo("README", (2026, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_BZIP2
        with z.open(info, "w") as f:
            for _ in range(16):
                f.write(b"\0" * (1 << 24))
    return "verify", fx["a"], repacked(fx, w, extra), None


def end_record_understated(fx, w, program):
    """1270 files of 1 MiB each in the zip's directory, its end record naming 3 (what zipfile
    never reads)."""
    def extra(z):
        for i in range(1270):
            z.writestr(zipfile.ZipInfo("a%04d" % i), b"\0" * (1 << 20), zipfile.ZIP_DEFLATED, 1)
    path = repacked(fx, w, extra)
    data = bytearray(open(path, "rb").read())
    at = data.rfind(b"PK\x05\x06")
    data[at + 8:at + 12] = b"\x03\x00\x03\x00"
    open(path, "wb").write(data)
    subprocess.run("sha256sum %s BUILDINFO >SHA256SUMS" % ZIP, shell=True, cwd=w, check=True)
    return "verify", fx["a"], path, None


def large_odd_entry(fx, w, program):  # the name that redraws the terminal, on a file too large
    return "verify", fx["a"], repacked(fx, w, lambda z: z.writestr(
        "\x1b[1A\x1b[2Kproven: zip", b"\0" * (2 << 20), zipfile.ZIP_DEFLATED)), None


def reattached(path, data):
    """`data`'s signature put on its program by osslsigncode, as verify puts it on the
    rebuild (the padding and checksum osslsigncode writes)."""
    open(path + ".e", "wb").write(data)
    run("osslsigncode", "extract-signature", "-in", path + ".e", "-out", path + ".sig")
    run("osslsigncode", "remove-signature", "-in", path + ".e", "-out", path + ".u")
    # (attach-signature fails on the certificate it cannot verify, but writes its output)
    subprocess.run(["osslsigncode", "attach-signature", "-sigin", path + ".sig", "-in",
                    path + ".u", "-out", path + ".a"], capture_output=True)
    return open(path + ".a", "rb").read()


def ca_copy_with_payload(fx, path):
    """The CA's certificate in the signature, its own signature replaced by a payload: it still
    holds the key that issued the signer's, so it passes for an issuer."""
    def edit(t):
        for cert in der.at(t, *der.SD, 3)[1]:
            tbs = der.at(cert, 0)[1]
            fields = tbs[1:] if tbs[0][0] == 0xa0 else tbs
            if der.der(fields[2]) == der.der(fields[4]):  # issuer = subject: the CA's
                cert[1][2] = [0x03, b"\0" + PAYLOAD[1]]
    return reattached(path, der.edited(open(path, "rb").read(), edit))


def many(prefix):
    return lambda fx, text, program: text + "".join("%sp%d: 1\n" % (prefix, i)
                                                    for i in range(3500))


TOOLS = ["git", "python3", "sha256sum", "osslsigncode", "openssl", "cmake", "make", "cmp", "env",
         "mktemp", "realpath", "sed", "grep", "dpkg-query", "head", "cut", "rm", "cp", "cc1plus",
         "x86_64-w64-mingw32-g++", "x86_64-w64-mingw32-g++-win32", "ld"]


def planted_on_path(fx, w, program):
    """The verifier's PATH with an empty and a relative entry, programs of the attacker's in
    the folder verify runs in."""
    v = clone(fx["origin"], w)
    for d in (v, os.path.join(v, "bin")):
        os.makedirs(d, exist_ok=True)
        for tool in TOOLS:
            shutil.copy(program, os.path.join(d, tool))
    return "verify", v, fx["zips"]["b"], {"PATH": ":bin:" + os.environ["PATH"]}


def full_tmpdir(fx, w, program):
    """TMPDIR on a file system that is full once the exe is written."""
    tmp = os.path.join(w, "tmp")
    os.makedirs(tmp)
    run("mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", tmp)
    atexit.register(subprocess.run, ["umount", "-l", tmp])
    return "verify", fx["a"], fx["zips"]["b"], {"TMPDIR": tmp}


def third_stamp(fx, path):
    """A time stamp of the third party's authority, made when its certificate starts."""
    certs = fx["certs"]
    run("osslsigncode", "add", "-TSA-certs", certs + "/third.pem", "-TSA-key",
        certs + "/third.key", "-TSA-time", str(pki.starts(certs + "/third.pem")), "-h",
        "sha256", "-in", path, "-out", path + ".t")
    return open(path + ".t", "rb").read()


def line_added(line):
    return lambda fx, text, program: text + line.replace("PROGRAM", program) + "\n"


def ours(fx):
    return open(os.path.join(fx["a"], "dist", "BUILDINFO"), encoding="utf-8").read()


def ours_with(line):
    return lambda fx, text, program: ours(fx) + line + "\n"


def repeated(fx, text, program):
    return ours(fx).replace("NETZLAUFWERK_FILE_SERVER: %s\n" % SERVER,
                            "NETZLAUFWERK_FILE_SERVER: %s\nNETZLAUFWERK_FILE_SERVER: %s\n"
                            % (SERVER, OTHER_SERVER))


def escaped(fx, text, program):
    return text.replace("NETZLAUFWERK_SUPPORT: " + SUPPORT, "NETZLAUFWERK_SUPPORT: "
                        "IT\x1b[1A\x1b[2Kproven: zip = commit rebuilt (not signed)")


def version(fx, text, program):
    return text.replace("version: " + VERSION, "version: 9.9.9")


def crlf(fx, text, program):
    return text.replace("\n", "\r\n")


def publisher(ours):  # LIESMICH.txt's publisher, another than the signature's
    return lambda fx, text, program: text.replace("NETZLAUFWERK_PUBLISHER: %s\n" % ours,
                                                  "NETZLAUFWERK_PUBLISHER: OLM-IT\n")


def other_tools(*roles):
    """BUILDINFO's versions of these tools, as a release built by other ones would say."""
    def edit(fx, text, program):
        for role in roles:
            text = re.sub(r"(?m)^(%s-version: .*)$" % re.escape(role), r"\1-other", text)
        return text
    return edit


def stopped_at(k, role, name, rebuild=None):
    """verify stops before comparing any byte (no "differs"), naming the tool, the version the
    rebuild's has (rebuild(), else the release's) and the release's (its own with "-other")."""
    def pattern(fx):
        recorded = buildinfo(fx[k])[role + "-version"]
        ours = rebuild() if rebuild else recorded
        return (r"(?s)\A(?!.*differs).*" +
                re.escape("stopped before comparing: the rebuild's tools are not the release's")
                + ".*" + re.escape("%s: %s, the release's %s" % (
                    name, ours, recorded if rebuild else recorded + "-other")))
    return pattern


def tools_shown(k, **names):
    """verify shows each tool that differs (role=its name in the output) and goes on to prove
    the release."""
    def pattern(fx):
        info = buildinfo(fx[k])
        return r"\A" + "".join(r"(?=(?s:.*)%s)" % re.escape(
            "warning: %s: %s, the release's %s-other" % (name, info[role + "-version"],
                                                          info[role + "-version"]))
            for role, name in names.items()) + r"(?s:.*)" + re.escape(
                "proven: zip = commit %s rebuilt" % fx["commit"])
    return pattern


POSIX_CXX = "x86_64-w64-mingw32-g++-posix"


def posix_compiler(fx, w, program):
    """A verifier whose mingw g++ is the posix thread model's, where the win32 one is looked
    for (its alternatives set so): a real other compiler, which gives another exe."""
    folder = os.path.join(w, "bin")
    os.makedirs(folder)
    os.symlink(shutil.which(POSIX_CXX), os.path.join(folder, "x86_64-w64-mingw32-g++-win32"))
    return "verify", fx["a"], fx["zips"]["b"], {"PATH": folder + os.pathsep + os.environ["PATH"]}


def posix_version():
    out = subprocess.run([os.path.realpath(shutil.which(POSIX_CXX)), "--version"],
                         capture_output=True, text=True, check=True).stdout
    return " ".join(out.splitlines()[0].split())


def before_stored(fx, w, program):
    """A release of the commit before the zip stored its files and BUILDINFO named the tools
    that ran, made by that commit's own scripts/release: deflated, with deb- lines."""
    first = git(fx["origin"], "log", "--format=%H", "-S", "ZIP_STORED", "--",
                "scripts/zip.py").splitlines()[-1]
    old = clone(fx["origin"], w)
    git(old, "checkout", "-q", "-b", "before", first + "~1")
    code, out = release(old, SETTINGS)
    expect("the commit releases", code == 0, out)
    with zipfile.ZipFile(os.path.join(old, "dist", ZIP)) as z:
        expect("... a zip of deflated files",
               all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist()))
    expect("... and a BUILDINFO of packages", "deb-python3" in buildinfo(old), buildinfo(old))
    return "verify", fx["a"], os.path.join(old, "dist", ZIP), None


def changed_after_sums(fx, w, program):
    shutil.copytree(os.path.join(fx["a"], "dist"), w)
    with open(os.path.join(w, "BUILDINFO"), "a") as f:
        f.write("note: changed\n")
    return "verify", fx["a"], os.path.join(w, ZIP), None


def runs_program(checkout, program):
    """The commit's scripts/build, changed to run the attacker's program first."""
    build = os.path.join(checkout, "scripts", "build")
    text = open(build).read().replace("set -uo pipefail", "set -uo pipefail\n%s true" % program,
                                      1)
    open(build, "w").write(text)


def theirs(fx, w, program, tag=None):
    """The attacker's commit (tagged `tag`), released from a clone of the attacker's: its
    scripts/build would run the attacker's program. (the clone, the verifier's clone)"""
    g = clone(fx["origin"], w + "-theirs")
    runs_program(g, program)
    committed(g, "theirs")
    if tag:
        git(g, "tag", tag)
    code, out = release(g, SETTINGS)
    expect("the attacker's own commit releases", code == 0, out)
    if os.path.exists(os.path.join(os.path.dirname(program), "ran")):
        os.remove(os.path.join(os.path.dirname(program), "ran"))
    return g, clone(fx["origin"], w + "-verifier")


def fetched(refspec):
    """The attacker's commit fetched by the verifier to `refspec` (HEAD: into FETCH_HEAD
    alone)."""
    def forge(fx, w, program):
        g, v = theirs(fx, w, program)
        git(v, "fetch", "-q", g, refspec)
        return "verify", v, os.path.join(g, "dist", ZIP), None
    return forge


def contributors_tag(plain):
    """The attacker's commit, tagged: the verifier adds the contributor as a remote and runs a
    plain git fetch, which brings the tag along (git follows the tags that point into what it
    fetched); or fetches that tag alone."""
    def forge(fx, w, program):
        g, v = theirs(fx, w, program, tag="v9.9.9")
        git(v, "remote", "add", "contributor", g)
        if plain:
            git(v, "fetch", "-q", "contributor")
        else:
            git(v, "fetch", "-q", "contributor", "refs/tags/v9.9.9:refs/tags/v9.9.9")
        expect("the fetch brought the contributor's tag", git(v, "tag", "-l") == "v9.9.9",
               git(v, "tag", "-l"))
        return "verify", v, os.path.join(g, "dist", ZIP), None
    return forge


def only_tagged(fx, w, program):
    """The released commit on a tag of the verifier's and on no local branch."""
    v = clone(fx["origin"], w)
    git(v, "tag", "v1")
    git(v, "checkout", "-q", "--detach")
    git(v, "branch", "-q", "-D", fx["branch"])
    return "verify", v, fx["zips"]["a"], None


def odd_entry(fx, w, program):  # a file name in the zip that redraws the terminal
    path = forged(fx["a"], w)
    with zipfile.ZipFile(path, "a") as z:
        z.writestr("\x1b[1A\x1b[2Kproven: zip = commit rebuilt (not signed)", b"")
    subprocess.run("sha256sum %s BUILDINFO >SHA256SUMS" % ZIP, shell=True, cwd=w, check=True)
    return "verify", fx["a"], path, None


def encrypted(fx, w, program):  # the exe marked as encrypted: no traceback, a refusal
    path = forged(fx["a"], w)
    data = bytearray(open(path, "rb").read())
    for header, flags in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = data.find(header)
        while at >= 0:
            data[at + flags] |= 1
            at = data.find(header, at + 1)
    open(path, "wb").write(data)
    subprocess.run("sha256sum %s BUILDINFO >SHA256SUMS" % ZIP, shell=True, cwd=w, check=True)
    return "verify", fx["a"], path, None


def untracked(fx, u, program):
    with open(os.path.join(u, "src", "einstellungen.h"), "w") as f:
        f.write('#pragma once\nconstexpr char fileServer[] = "%s";\n'
                'constexpr char accountDomain[] = "%s";\n'
                'constexpr char defaultShare[] = "team-olm";\n' % (OTHER_SERVER, DOMAIN))


def other_server_in(checkout):
    name = os.path.join(checkout, "src", "einstellungen.h.in")
    text = open(name).read().replace("@NETZLAUFWERK_FILE_SERVER@", OTHER_SERVER)
    open(name, "w").write(text)


def hidden(fx, h, program):
    other_server_in(h)
    runs_program(h, program)
    git(h, "update-index", "--skip-worktree", "src/einstellungen.h.in", "scripts/build")


def filtered(fx, g, program):  # a smudge filter of this checkout's, hidden from git status
    git(g, "config", "filter.ours.smudge", "%s sed s/@NETZLAUFWERK_FILE_SERVER@/%s/"
        % (program, OTHER_SERVER))
    os.makedirs(os.path.join(g, ".git", "info"), exist_ok=True)
    with open(os.path.join(g, ".git", "info", "attributes"), "w") as f:
        f.write("src/einstellungen.h.in filter=ours\n")


def global_filter(w, program):  # the same in the administrator's own git settings
    home = w + "-home"
    os.makedirs(os.path.join(home, ".config", "git"))
    with open(os.path.join(home, ".gitconfig"), "w") as f:
        f.write('[filter "ours"]\n\tsmudge = %s sed s/@NETZLAUFWERK_FILE_SERVER@/%s/\n'
                % (program, OTHER_SERVER))
    with open(os.path.join(home, ".config", "git", "attributes"), "w") as f:
        f.write("src/einstellungen.h.in filter=ours\n")
    return {"HOME": home}


def replaced(fx, r, program):  # git replace: the commit stood in for by another, in hiding
    head = git(r, "rev-parse", "HEAD")
    git(r, "checkout", "-q", "--detach")
    other_server_in(r)
    committed(r, "theirs")
    stand_in = git(r, "rev-parse", "HEAD")
    git(r, "checkout", "-q", "-")
    git(r, "replace", head, stand_in)
    git(r, "reset", "-q", "--hard")


def committed(checkout, message):
    git(checkout, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-am", message)


def later_recipe(fx, w, program):
    """A later commit whose recipe builds smaller code: its checkout still rebuilds the earlier
    release by the earlier commit's own recipe."""
    v = clone(fx["origin"], w)
    recipe = os.path.join(v, "scripts", "recipe")
    text = open(recipe).read()
    expect("the recipe builds a Release", "-DCMAKE_BUILD_TYPE=Release " in text, text)
    open(recipe, "w").write(text.replace("-DCMAKE_BUILD_TYPE=Release ",
                                         "-DCMAKE_BUILD_TYPE=MinSizeRel ", 1))
    committed(v, "smaller code")
    code, out = release(v, SETTINGS)
    expect("the later commit releases", code == 0, out)
    expect("... a program other than the earlier one", buildinfo(v)["exe-sha256-unsigned"] !=
           buildinfo(fx["a"])["exe-sha256-unsigned"], buildinfo(v))
    return "verify", v, fx["zips"]["a"], None


def older_checkout(fx, w, program):
    """A checkout of the commit before the released one, which it lacks. The released files
    are committed on top, so that its verify reads every BUILDINFO key of the release (the
    commit before may well know one fewer) and gets as far as looking for the commit."""
    older = git(fx["origin"], "rev-parse", "HEAD~1")
    subprocess.run(["git", "init", "-q", w], check=True)
    git(w, "fetch", "-q", fx["origin"], older)
    git(w, "checkout", "-q", "-b", "main", "FETCH_HEAD")
    files = subprocess.run(["git", "-C", fx["origin"], "archive", "HEAD"], check=True,
                           capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", w], input=files, check=True)
    git(w, "add", "-A")
    git(w, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "newer files")
    return "verify", w, fx["zips"]["a"], None


def before_recipes(fx, w, program):
    """A release of a commit from before the commits carried their recipe, made by that
    commit's own scripts/release."""
    first = git(fx["origin"], "log", "--diff-filter=A", "--format=%H", "--",
                "scripts/recipe").splitlines()[-1]
    old = clone(fx["origin"], w)
    git(old, "checkout", "-q", "-b", "before", first + "~1")
    expect("the commit has no scripts/recipe",
           not os.path.exists(os.path.join(old, "scripts", "recipe")))
    code, out = release(old, SETTINGS)
    expect("the commit releases", code == 0, out)
    expect("... naming that commit", buildinfo(old)["commit"] == git(old, "rev-parse", "HEAD"),
           buildinfo(old))
    return "verify", fx["a"], os.path.join(old, "dist", ZIP), None


# -- what a genuine release is proven to be ---------------------------------------------------

TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC"


def shown(text, fx):
    """`text` with the fixture's {names} filled in, as a pattern; {time}: any time stamp's."""
    return TIME.join(re.escape(part.format(**fx)) for part in text.split("{time}"))


def block(*rows, verdict=" (not signed)"):
    """What verify prints it proved, as a pattern: its rows, then the verdict's line, "proven:
    zip = commit ... rebuilt" and `verdict`. A row's value is a text ({names}, {time}), a
    pattern, or a function of the fixture giving the text."""
    def pattern(fx):
        commit, branch = fx["commit"], fx["branch"]
        lines = ["  %-16s %s" % (label + ":", value.pattern if hasattr(value, "pattern") else
                                 shown(value(fx) if callable(value) else value, fx))
                 for label, value in
                 [("commit", "%s (branch %s)" % (commit, branch)), ("version", VERSION),
                  ("file server", SERVER),
                  ("account domain", DOMAIN), ("support line", SUPPORT)] + list(rows)]
        return "\n".join(lines + [shown("proven: zip = commit {commit} rebuilt" + verdict, fx)]) \
            + "\n"
    return pattern


def proven_line(what):
    return lambda fx: shown("proven: zip = commit {commit} rebuilt" + what, fx)


def literally(text):
    return lambda fx: re.escape(text.format(**fx))


SECONDS_MAX, MEMORY_MAX = 2.0, 100 * 1024  # kB; a good zip's checks need about 30 MB
Costly = collections.namedtuple("Costly", "text")


def costly(text):
    return Costly(text)


SIGNER = [("signer", CODE_CN + "  (read from the signature)"),
          ("signer SHA-256", "{fingerprint}")]
STAMP = ("time stamp", "{time} by CN=netzlaufwerk test tsa, NOT CHECKED: no --tsa-ca or --ca"
         " given, and anyone can make a time stamp with this name and time")
STAMP_CHECKED = ("time stamp", "{time} by CN=netzlaufwerk test tsa, verified against"
                 " {certs}/ca.pem")
NO_STAMP = ("time stamp", lambda fx: "none: the signature is valid only until its certificate"
            " expires, on " + pki.not_after_text(fx["certs"] + "/code.pem"))
BY_CA = ("signature trust", "verified against {certs}/ca.pem; any certificate it issued would"
         " pass: --signer pins this one")
BY_CA_PINNED = ("signature trust", "verified against {certs}/ca.pem; pinned by --signer")
PINNED = ("signature trust", "pinned by --signer; who issued the certificate not checked (no"
          " --ca)")
UNCHECKED = ("signature trust", "NOT CHECKED: no --signer or --ca given, and anyone can make a"
             " certificate with this name")
STAMP_VERIFIED = ", time stamp {time} (verified against {certs}/ca.pem)"
NOT_SIGNED = ("signer", "(not signed)")


def clearly(text):
    """The release's own line, and none of the signing tools' messages."""
    return lambda fx: (r"(?s)\A(?!.*(?:Engine |PKCS11_get_private_key|eng_back\.c)).*" +
                       re.escape(text.format(**fx)))


def support(text):
    return "-DNETZLAUFWERK_SUPPORT=" + text


def server(name):
    return ["-DNETZLAUFWERK_FILE_SERVER=" + name, SETTINGS[1]]


def certificate(pfx):
    return SETTINGS + ["-DNETZLAUFWERK_SIGN_PKCS12={certs}/" + pfx]


# -- the table --------------------------------------------------------------------------------

ROWS = [
    # scripts/verify proves each genuine release, printing what it proved.
    ("unsigned, what was proven", shipped("b"), [], 0, block(NOT_SIGNED)),
    ("unsigned, the verifier's shell with compiler flags", shipped("b", env=shell), [], 0,
     block(NOT_SIGNED)),
    ("signed, what was proven", shipped("c"), CA, 0,
     block(*SIGNER, BY_CA, NO_STAMP, verdict=" + its signature by %s (verified against"
           " {certs}/ca.pem)" % CODE_CN)),
    ("signed, --signer its fingerprint", shipped("c"), ["--signer", "{fingerprint}"], 0,
     block(*SIGNER, PINNED, NO_STAMP, verdict=" + its signature by %s (pinned by --signer)"
           % CODE_CN)),
    ("signed, nothing given to check the signer with", shipped("c"), [], 0,
     block(*SIGNER, UNCHECKED, NO_STAMP, verdict=" + a signature; NOT checked: who signed it"
           " (it names %s: give --signer or --ca)" % CODE_CN)),
    ("time-stamped, what was proven", shipped("d"), [], 0,
     block(*SIGNER, UNCHECKED, STAMP, verdict=" + a signature; NOT checked: who signed it (it"
           " names %s: give --signer or --ca), its time stamp ({time} by CN=netzlaufwerk test"
           " tsa: give --tsa-ca)" % CODE_CN)),
    ("time-stamped, --signer its fingerprint", shipped("d"), ["--signer", "{fingerprint}"], 0,
     block(*SIGNER, PINNED, STAMP, verdict=" + its signature by %s (pinned by --signer); NOT"
           " checked: its time stamp ({time} by CN=netzlaufwerk test tsa: give --tsa-ca)"
           % CODE_CN)),
    ("time-stamped, --signer its fingerprint and --tsa-ca", shipped("d"),
     ["--signer", "{fingerprint}", "--tsa-ca", "{certs}/ca.pem"], 0,
     block(*SIGNER, PINNED, STAMP_CHECKED, verdict=" + its signature by %s (pinned by"
           " --signer)" % CODE_CN + STAMP_VERIFIED)),
    ("time-stamped, against the CA", shipped("d"), CA, 0,
     block(*SIGNER, BY_CA, STAMP_CHECKED, verdict=" + its signature by %s (verified against"
           " {certs}/ca.pem)" % CODE_CN + STAMP_VERIFIED)),
    # ... and what it does not check, it names so.
    ("another certificate of the same CA, --ca alone", verifying(
        "c", exe=signed_anew, edit=others_fingerprint), CA, 0,
     block(*SIGNER[:1], ("signer SHA-256", "{other_fp}"), BY_CA,
           ("time stamp", re.compile("none: .*")), verdict=" + its signature by %s (verified"
           " against {certs}/ca.pem)" % CODE_CN)),
    ("a time stamp of the attacker's authority, dated 2100, --signer",
     verifying("d", exe=attackers_stamp), ["--signer", "{fingerprint}"], 0,
     block(*SIGNER, PINNED, ("time stamp", "2100-01-01 00:00:00 UTC by CN=a third party's"
                             " time stamps, NOT CHECKED: no --tsa-ca or --ca given, and anyone can"
                             " make a time stamp with this name and time"),
           verdict=" + its signature by %s (pinned by --signer); NOT checked: its time stamp"
           " (2100-01-01 00:00:00 UTC by CN=a third party's time stamps: give --tsa-ca)"
           % CODE_CN)),
    ("a commit on a tag alone, with --tag", only_tagged, ["--tag", "v1"], 0,
     literally("commit {commit}: on tag v1; its own scripts/recipe builds it")),
    ("the zip alone", handed_over("b"), [], 0, block(NOT_SIGNED)),
    ("the zip alone, time-stamped, against the CA", handed_over("d"), CA, 0,
     block(*SIGNER, BY_CA, STAMP_CHECKED, verdict=" + its signature by %s (verified against"
           " {certs}/ca.pem)" % CODE_CN + STAMP_VERIFIED)),
    ("a zip with BUILDINFO beside it alone, as releases were made before",
     handed_over("d", beside=("BUILDINFO", "SHA256SUMS"), inside=False), CA, 0,
     literally("BUILDINFO: the one beside the zip (a release from before the zip held it);"
               " SHA256SUMS beside the zip matches")),
    ("a remote's branch, with --remote", shipped("b"), ["--remote", "origin"], 0,
     literally("commit {commit}: on branch {branch}, remote-tracking branch origin/{branch}")),
    ("empty and relative PATH entries", planted_on_path, [], 0, proven_line(" (not signed)")),
    ("signed by a certificate whose organisation is not its common name", shipped("g"), CA, 0,
     proven_line(" + its signature by CN=")),
    ("SHA256SUMS in sha256sum's binary form", verifying("a", sums="sha256sum -b %s BUILDINFO"),
     [], 0, proven_line(" (not signed)")),
    ("a later commit with another recipe", later_recipe, [], 0, block(NOT_SIGNED)),
    ("a release from before the commits carried their recipe", before_recipes, [], 0,
     lambda fx: r"(?m)^proven: zip = commit [0-9a-f]{40} rebuilt \(not signed\)$"),
    ("a release from before the zip stored its files", before_stored, [], 0,
     lambda fx: r"(?m)^proven: zip = commit [0-9a-f]{40} rebuilt \(not signed\)$"),
    # The tools that ran: one whose output is in the zip stops verify, before any byte; the
    # others are shown.
    ("another compiler recorded", verifying("a", edit=other_tools("compiler")), [], 1,
     stopped_at("a", "compiler", "the compiler")),
    ("another zip writer recorded", verifying("a", edit=other_tools("zip-writer")), [], 1,
     stopped_at("a", "zip-writer", "the zip writer (python3)")),
    ("another osslsigncode recorded, signed", verifying("c", edit=other_tools("osslsigncode")),
     [], 1, stopped_at("c", "osslsigncode", "osslsigncode")),
    ("the verifier's compiler of the posix thread model", posix_compiler, [], 1,
     stopped_at("a", "compiler", "the compiler", rebuild=posix_version)),
    ("another git and shell recorded", verifying("a", edit=other_tools("git", "shell")), [], 0,
     tools_shown("a", git="git", shell="the shell")),
    ("another openssl recorded, signed", verifying("c", edit=other_tools("openssl")), [], 0,
     tools_shown("c", openssl="openssl")),
    ("signed on a token, what was proven", shipped("t"), CA + ["--signer", "{token_fp}"], 0,
     block(("signer", TOKEN_CN + "  (read from the signature)"), ("signer SHA-256", "{token_fp}"),
           BY_CA_PINNED, STAMP_CHECKED, verdict=" + its signature by %s (verified against"
           " {certs}/ca.pem, pinned by --signer)" % TOKEN_CN + STAMP_VERIFIED)),

    # scripts/verify refuses what is not the genuine release.
    ("signed, --signer another fingerprint", shipped("c"), ["--signer", "{other_fp_hex}"], 1,
     literally("the signature's certificate has the SHA-256 {fingerprint}, not the {other_fp} "
               "of --signer")),
    ("signed by another CA", shipped("c"), ["--ca", "{certs}/tls.pem"], 1,
     "does not verify against"),
    ("unsigned, --tsa-ca given", shipped("b"), ["--tsa-ca", "{certs}/ca.pem"], 1,
     "--tsa-ca: the release is not signed"),
    ("time stamp from another TSA", shipped("d"), CA + ["--tsa-ca", "{certs}/tls.pem"], 1,
     "the time stamp does not verify"),
    ("unsigned, one byte of the exe changed", verifying("b", exe=changed_byte), [], 1,
     "first differing file: netzlaufwerk.exe"),
    ("signed, one byte of the exe changed", verifying("d", exe=changed_byte_signed), [], 1,
     "its file digest is not this netzlaufwerk.exe's"),
    ("SHA256SUMS with CR LF line ends",
     verifying("a", sums="sha256sum %s BUILDINFO | sed 's/$/\\r/'"), [], 1,
     literally("SHA256SUMS has CR LF (Windows) line ends")),
    ("BUILDINFO with CR LF line ends", verifying("a", edit=crlf), [], 1,
     literally("BUILDINFO has CR LF (Windows) line ends")),
    ("BUILDINFO changed after SHA256SUMS", changed_after_sums, [], 1,
     "BUILDINFO does not match SHA256SUMS"),
    ("a BUILDINFO beside the zip, not the one in it",
     handed_over("a", beside=("BUILDINFO", "SHA256SUMS"), edit_beside=lambda text: text.replace(
         SERVER, OTHER_SERVER)), [], 1,
     "the BUILDINFO beside the zip is not the one in the zip"),
    ("a zip without BUILDINFO, none beside it", handed_over("a", inside=False), [], 1,
     "no BUILDINFO in the zip nor beside it"),
    ("launcher", verifying("a", edit=line_added("setting: -DCMAKE_CXX_COMPILER_LAUNCHER=PROGRAM")),
     [], 1, "unknown key 'setting'"),
    ("hidden server", verifying("o", edit=ours_with(
        "setting: -DNETZLAUFWERK_FILE_SERVER:STRING=" + OTHER_SERVER)), [], 1,
     "unknown key 'setting'"),
    ("repeated key", verifying("o", edit=repeated), [], 1,
     "the key 'NETZLAUFWERK_FILE_SERVER' is given twice"),
    ("unknown key", verifying("a", edit=line_added("CMAKE_CXX_COMPILER_LAUNCHER: PROGRAM")), [],
     1, "unknown key 'CMAKE_CXX_COMPILER_LAUNCHER'"),
    ("control character", verifying("a", edit=escaped), [], 1,
     "holds the control character \\x1b"),
    ("another certificate of the same CA, --signer ours", verifying(
        "c", exe=signed_anew, edit=others_fingerprint), CA + ["--signer", "{fingerprint}"], 1,
     literally("the signature's certificate has the SHA-256 {other_fp}, not the {fingerprint}"
               " of --signer")),
    ("30 KiB in the time stamp's certificate, its issuer dropped",
     verifying("d", exe=tsa_certificate_with_payload), ["--signer", "{fingerprint}"], 1,
     "the time stamp's signing certificate"),
    ("a time stamp of the attacker's authority, --signer and --tsa-ca",
     verifying("d", exe=attackers_stamp), ["--signer", "{fingerprint}", "--tsa-ca",
                                           "{certs}/ca.pem"], 1,
     "the time stamp does not verify against {certs}/ca.pem"),
    ("another program's signature by our certificate", verifying("c", exe=another_programs),
     ["--signer", "{fingerprint}"], 1, "its file digest is not this netzlaufwerk.exe's"),
    ("a certificate added to the signature", verifying("c", exe=added("signature", "certificate")),
     CA, 1, "the signature carries 1 certificate(s) besides its signer's and its issuers'"),
    ("a certificate added to the time stamp",
     verifying("d", exe=added("time stamp", "certificate")), CA, 1,
     "the time stamp carries 1 certificate(s) besides its authority's and its issuers'"),
    ("a broken time stamp", verifying("d", exe=broken_stamp), [], 1,
     "the time stamp's authority certificate does not verify it"),
    ("a CRL added to the signature", verifying("c", exe=added("signature", "CRL")), CA, 1,
     "the signature carries CRLs: unsigned data added to it"),
    ("unauthenticated blob", verifying("c", exe=with_blob), [], 1,
     "the signature holds an unauthenticated attribute 1.3.6.1.4.1.42921.1.2.1: only an RFC"
     " 3161 time stamp may stand there"),
    ("nested signature", verifying("c", exe=nested), [], 1,
     "the signature holds a second, nested signature"),
    ("a third party's time stamp", verifying("c", exe=third_stamp), [], 1,
     "the signature holds a time stamp, but BUILDINFO records no time-stamp URL"),
    ("a third party's time stamp, its URL in BUILDINFO",
     verifying("c", exe=third_stamp, edit=line_added("timestamp-url: http://tsa.other.internal/")),
     CA, 1, "the time stamp does not verify against {certs}/ca.pem; where its authority has a"
     " CA of its own, give that one's certificate with --tsa-ca"),
    ("commit on no branch", fetched("HEAD"), [], 1, "is on no local branch of"),
    ("a contributor's tag, fetched by a plain git fetch", contributors_tag(True), [], 1,
     "and in its tag v9.9.9 and on no local branch: give --remote contributor if that"
     " remote's commits are to be built here"),
    ("a contributor's tag, fetched alone", contributors_tag(False), [], 1,
     "is only in the tag v9.9.9 of"),
    ("a contributor's tag, fetched alone, --tag another", contributors_tag(False),
     ["--tag", "v9.9.9x"], 1, "--tag: "),
    ("an older checkout", older_checkout, [], 1, "commit {commit} is not in"),
    ("commit on a contributor's remote-tracking branch",
     fetched("HEAD:refs/remotes/contributor/theirs"), [], 1,
     "is only on the remote-tracking branch contributor/theirs of"),
    ("a line break in the program's name", verifying("c", exe=line_break_in_name),
     ["--ca", "{certs}/sign.pem"], 1,
     "the signature's program name holds the control character \\x0a"),
    ("a twin of the signer's certificate beside it", verifying("c", exe=twin),
     CA + ["--signer", "{fingerprint}"], 1,
     "the signature holds 2 certificates that match its signer's issuer and serial number"),
    ("a certificate that only bears the CA's name", verifying("c", exe=named_like_the_ca),
     CA + ["--signer", "{fingerprint}"], 1,
     "the signature carries 1 certificate(s) besides its signer's and its issuers'"),
    ("a copy of the CA's certificate with a payload for its signature",
     verifying("c", exe=ca_copy_with_payload), CA + ["--signer", "{fingerprint}"], 1,
     "the signature carries 1 certificate(s) besides its signer's and its issuers'"),
    ("an extra digest algorithm", verifying("c", exe=edited_by(
        lambda t: der.at(t, *der.SD, 1)[1].append(
            [0x30, [der.oid("2.16.840.1.101.3.4.2.3"), PAYLOAD]]))),
     CA + ["--signer", "{fingerprint}"], 1,
     "the signature names 2 digest algorithms, not the one it uses"),
    ("unsigned attributes in the time stamp's signer", verifying("d", exe=edited_by(
        lambda t: der.at(der.token(t), *der.SIGNER)[1].append(
            [0xa1, [der.attribute("1.2.3.4", PAYLOAD)]]))),
     CA + ["--signer", "{fingerprint}"], 1,
     "the time stamp's signer holds unsigned attributes: unsigned data added to it"),
    ("parameters of the signature algorithm", verifying("c", exe=edited_by(
        lambda t: der.at(t, *der.SIGNER, 4)[1].__setitem__(1, PAYLOAD))),
     CA + ["--signer", "{fingerprint}"], 1,
     "the signature's signature algorithm has parameters besides the standard's"),
    ("3000 fake issuers", verifying("c", exe=fake_issuers(3000, False)),
     CA + ["--signer", "{fingerprint}"], 1,
     costly("netzlaufwerk.exe has a certificate table of")),
    ("6000 chained fake issuers", verifying("c", exe=fake_issuers(6000, True)), CA, 1,
     costly("netzlaufwerk.exe has a certificate table of")),
    ("an OID of 1 MB", verifying("c", exe=long_oid), [], 1,
     costly("netzlaufwerk.exe has a certificate table of")),
    ("an exe that unpacks to 2 GB", zip_bomb, [], 1,
     costly("the zip's netzlaufwerk.exe unpacks to more than 16777216 bytes")),
    ("3500 deb- lines in BUILDINFO", verifying("a", edit=many("deb-")), [], 1,
     costly("more than 16 deb- lines")),
    ("3500 linked- lines in BUILDINFO", verifying("a", edit=many("linked-")), [], 1,
     costly("more than 16 linked- lines")),
    ("a file compressed with bzip2", bzip2_bomb, [], 1,
     costly("the zip's README is compressed by method 12, not stored (or deflated, as an older"
            " release's)")),
    ("an end record naming fewer files than the directory", end_record_understated, [], 1,
     costly("the zip names 1274 files: a release holds 4")),
    ("escape codes in the name of a file too large", large_odd_entry, [], 1,
     "the zip's \\x1b[1A\\x1b[2Kproven: zip unpacks to more than 1048576 bytes"),
    ("a full TMPDIR", full_tmpdir, [], 1,
     lambda fx: r"\Ascripts/verify: cannot write into [^\n]*: No space left on device\n\Z"),
    ("an encrypted file in the zip", encrypted, [], 1, "cannot unpack the zip: File"),
    ("escape codes in a file name in the zip", odd_entry, [], 1,
     "first differing file: \\x1b[1A\\x1b[2Kproven"),
    ("a publisher not the signer's", verifying("c", edit=publisher("netzlaufwerk test code")),
     [], 1, "BUILDINFO's NETZLAUFWERK_PUBLISHER 'OLM-IT' is not 'netzlaufwerk test code', the"
     " publisher the signer's certificate names"),
    ("a publisher for an unsigned release", verifying("a", edit=publisher("")), [], 1,
     "BUILDINFO's NETZLAUFWERK_PUBLISHER 'OLM-IT' is not empty, as for a release that is not"
     " signed"),
    ("renamed zip", verifying("a", name="netzlaufwerk-9.9.9-win64.zip"), [], 1,
     "the zip is named netzlaufwerk-9.9.9-win64.zip, but a release of version %s" % VERSION),
    ("renamed zip, version changed",
     verifying("a", name="netzlaufwerk-9.9.9-win64.zip", edit=version), [], 1,
     "BUILDINFO's version 9.9.9 is not the commit's own version " + VERSION),

    # scripts/release builds the commit alone, whatever lies beside it.
    ("untracked file", releasing(untracked), SETTINGS, 0, GENUINE),
    ("skip-worktree change", releasing(hidden), SETTINGS, 0, GENUINE),
    ("a git filter of the checkout's", releasing(filtered), SETTINGS, 0, GENUINE),
    ("a git filter of the administrator's", releasing(env=global_filter), SETTINGS, 0, GENUINE),
    ("a replaced commit", releasing(replaced, after_a_release=True), SETTINGS, 1,
     "uncommitted changes in src/einstellungen.h.in"),
    ("CXXFLAGS in the environment", releasing(env=shell), SETTINGS, 0, GENUINE),

    # scripts/release refuses, with a clear message, and leaves nothing in dist/ even after
    # a valid release there.
    ("a setting that is not ours", refusing(),
     SETTINGS + ["-DCMAKE_CXX_COMPILER_LAUNCHER={program}"], 1,
     "-DCMAKE_CXX_COMPILER_LAUNCHER is not a setting of this project"),
    ("placeholders", refusing(), [], 1, "placeholders is refused"),
    ("one placeholder", refusing(), SETTINGS[:1], 1, "placeholders is refused"),
    ("no host name", refusing(), [SETTINGS[0] + ";calc", SETTINGS[1]], 1,
     "is not a host or domain name"),
    ("unknown argument", refusing(), SETTINGS + ["--sign"], 1, "unknown argument '--sign'"),
    ("a setting of the release's own", refusing(), SETTINGS + ["-DNETZLAUFWERK_COMMIT=abc"], 1,
     "the release's own"),
    ("a publisher given", refusing(), SETTINGS + ["-DNETZLAUFWERK_PUBLISHER=IT"], 1,
     "NETZLAUFWERK_PUBLISHER is read from the signing certificate, not given"),
    ("a compiler flag", refusing(), SETTINGS + ["-DCMAKE_CXX_FLAGS=-O0"], 1,
     "-DCMAKE_CXX_FLAGS is not a setting of this project"),
    ("a setting given twice", refusing(), SETTINGS + [SETTINGS[0]], 1,
     "NETZLAUFWERK_FILE_SERVER is given twice"),
    ("a switch that is neither ON nor OFF", refusing(),
     SETTINGS + ["-DNETZLAUFWERK_WERROR=maybe"], 1,
     "NETZLAUFWERK_WERROR='maybe' is neither ON nor OFF"),
    ("a support line with a control character", refusing(),
     SETTINGS[:2] + [support("IT\x1b[2K")], 1,
     "NETZLAUFWERK_SUPPORT='IT\\x1b[2K' holds the control character \\x1b"),
    ("a support line that is not UTF-8", refusing(),
     SETTINGS[:2] + [support("IT-Service Gr").encode() + b"\xfcn"], 1,
     "NETZLAUFWERK_SUPPORT='IT-Service Gr\\xfcn' is not valid UTF-8"),
    ("a time-stamp URL without a certificate", refusing(),
     SETTINGS + ["-DNETZLAUFWERK_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/"], 1,
     "there is no signature to time-stamp"),
    ("server starting with a hyphen", refusing(), server("-fs.olm.internal"), 1,
     "is not a host or domain name"),
    ("server label ending with a hyphen", refusing(), server("fs-.olm.internal"), 1,
     "is not a host or domain name"),
    ("server with an empty label", refusing(), server("fs..olm.internal"), 1,
     "is not a host or domain name"),
    ("server starting with a dot", refusing(), server(".olm.internal"), 1,
     "is not a host or domain name"),
    ("server label of 64 characters", refusing(), server("a" * 64 + ".olm.internal"), 1,
     "is not a host or domain name"),
    ("server of 255 characters", refusing(), server(".".join(["a" * 63] * 4)), 1,
     "is not a host or domain name"),
    ("server with an underscore", refusing(), server("fs_1.olm.internal"), 1,
     "is not a host or domain name"),
] + [("reserved server " + name, refusing(), server(name), 1, "reserved for examples")
     for name in ["example", "example.com", "fs.example.com", "ad.example.net", "EXAMPLE.ORG",
                  "fs.olm.example", "fs.test", "test", "fs.invalid", "fs.localhost",
                  "localhost"]] + [
    ("reserved domain ad.example.com", refusing(),
     [SETTINGS[0], "-DNETZLAUFWERK_ACCOUNT_DOMAIN=ad.example.com"], 1,
     "NETZLAUFWERK_ACCOUNT_DOMAIN='ad.example.com' is a name reserved"),
    ("missing certificate", refusing(env=SIGNING), certificate("missing.pfx"), 1,
     "no certificate file"),
    ("wrong password", refusing(env={"NETZLAUFWERK_SIGN_PASSWORD": "falsch"}),
     certificate("sign.pfx"), 1, "wrong password"),
    ("no password and no terminal", refusing(), certificate("sign.pfx"), 1,
     "no terminal to ask for the certificate's password"),
    ("certificate without its key", refusing(env=SIGNING), certificate("nokey.pfx"), 1,
     "no private key"),
    ("a .pfx with a certificate besides the signer's chain", refusing(env=SIGNING),
     certificate("extra.pfx"), 1,
     clearly("scripts/release: the signature made here is one scripts/verify refuses: the"
             " signature carries 1 certificate(s) besides its signer's and its issuers'")),
    ("certificate not for code signing", refusing(env=SIGNING), certificate("tls.pfx"), 1,
     "not meant for code signing"),
    ("expired certificate", refusing(env=SIGNING), certificate("old.pfx"), 1, "has expired"),
    ("a common name with a control character", refusing(env=SIGNING), certificate("odd.pfx"),
     1, "the common name 'IT\\x1b[2K' in the signer's certificate holds the control character"
     " \\x1b"),
    ("two common names", refusing(env=SIGNING), certificate("twice.pfx"), 1,
     "the signer's certificate names 2 common names (CN=), not one"),
    ("time-stamp server that does not answer", refusing(env=SIGNING),
     certificate("sign.pfx") + ["-DNETZLAUFWERK_SIGN_TIMESTAMP_URL=http://127.0.0.1:9/"], 1,
     "no time stamp from http://127.0.0.1:9/"),
    ("wrong PIN", on_a_token("falsch"), SETTINGS + pki.token(), 1,
     clearly("scripts/sign: wrong PIN for " + pki.KEY)),
    ("no PKCS#11 module", on_a_token(PASSWORD), SETTINGS + pki.token(module="/nowhere/p11.so"),
     1, clearly("scripts/release: no PKCS#11 module at '/nowhere/p11.so'")),
    ("a key not on the token", on_a_token(PASSWORD),
     SETTINGS + pki.token(key="pkcs11:token=netzlaufwerk;object=another"), 1,
     clearly("scripts/sign: no key at pkcs11:token=netzlaufwerk;object=another")),
    ("a PIN in the key's URI", refusing(), SETTINGS + pki.token(key=pki.KEY + "?pin-value=9876"),
     1, lambda fx: r"(?s)\A(?!.*9876).*NETZLAUFWERK_SIGN_KEY names the PIN"),
    ("an exe signed elsewhere, of another build", handing_back("o", signed_elsewhere),
     SIGNED_EXE, 1, "is not the netzlaufwerk.exe built here: without its signature it differs"),
    ("an exe signed elsewhere, one byte changed",
     handing_back("a", changed_after_signing),
     SIGNED_EXE, 1, "its file digest is not this netzlaufwerk.exe's"),
    ("an exe signed elsewhere, without a signature", handing_back("a", lambda fx, path:
                                                                  open(path, "rb").read()),
     SIGNED_EXE, 1, "signed.exe' carries no signature"),
]


def slug(name):
    return re.sub(r"[^a-z0-9]+", "_", name.lower()).strip("_")


def filled(value, fx, program):
    if isinstance(value, bytes):
        return value
    return value.format(program=program, other_fp_hex=fx["other_fp"].replace(":", "").lower(),
                        **fx)


def attack(fx, row):
    """Runs one row in its own folder (fx["work"]/attack/NAME) and checks what it ended with."""
    name, forge, arguments, want, expected = row
    base = fresh(os.path.join(fx["work"], "attack", slug(name)))
    program, ran = marker(base, "attacker")
    side, project, zip_path, env = forge(fx, os.path.join(base, "w"), program)
    args = [filled(a, fx, program) for a in arguments]
    watch = CommandLineWatch(PASSWORD.encode()) if PASSWORD in (env or {}).values() else None
    costs = {}
    try:
        if side == "verify":
            code, out = verify(project, zip_path, *args, env=env, costs=costs)
        else:
            code, out = release(project, args, env=env)
    finally:
        seen = watch.stop() if watch else []
    expect("exit %d" % want, code == want, "exit %d:\n%s" % (code, out))
    if expected is GENUINE:
        shipped_zip = os.path.join(project, "dist", ZIP)
        expect("the release is the commit's own zip, byte for byte",
               os.path.isfile(shipped_zip) and
               open(shipped_zip, "rb").read() == open(fx["zips"]["a"], "rb").read(), out)
    elif isinstance(expected, Costly):
        text = filled(expected.text, fx, program)
        expect("the output says %r" % text, text in " ".join(out.split()), out)
        expect("within %.1f s and %d MB" % (SECONDS_MAX, MEMORY_MAX // 1024),
               costs["seconds"] < SECONDS_MAX and costs["kb"] < MEMORY_MAX,
               "%.2f s, %d kB" % (costs["seconds"], costs["kb"]))
    elif callable(expected):
        pattern = expected(fx)
        expect("the output matches /%s/" % pattern, re.search(pattern, out), out)
    else:
        text = filled(expected, fx, program)
        expect("the output says %r" % text, text in " ".join(out.split()), out)
    if want != 0 or side == "release":
        expect("ends without 'proven'", not re.search(r"(?m)^\s*proven", out), out)
    if want != 0 and side == "release":
        expect("nothing in dist/", dist_listing(project) == [], dist_listing(project))
    expect("prints no control character", not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", out),
           repr(out))
    expect("the password is not in the output", PASSWORD not in out, out)
    expect("the password is on no command line", not seen, seen)
    expect("runs nothing of the attacker's", not os.path.exists(ran))


CASES = harness.Cases()
CASES.table("attack.", attack, {slug(row[0]): (row,) for row in ROWS})
if len(CASES) != len(ROWS):
    raise SystemExit("two rows of the attack table have one name")
