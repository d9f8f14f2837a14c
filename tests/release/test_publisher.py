#!/usr/bin/env python3
"""The publisher LIESMICH.txt names, one table over certificates' subjects: the name Windows'
dialogs give the signer (the common name, else the organisational unit, else the organisation),
exactly one, without a control character."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import authenticode  # noqa: E402
from der import at, der, oid, tree  # noqa: E402

# subject (openssl -subj, UTF-8), then the publisher, or the refusal
ROWS = [
    ("/O=OLM Register/CN=Organisation f\u00fcr Tests", "Organisation f\u00fcr Tests"),
    ("/O=OLM/OU=IT-Service", "IT-Service"),
    ("/C=DE/O=OLM Organisation", "OLM Organisation"),
    ("/CN=IT\x1b[2K/O=OLM", Exception("the common name 'IT\\x1b[2K' in the signer's certificate"
                                      " holds the control character \\x1b")),
    ("/CN=IT/CN=OLM", Exception("the signer's certificate names 2 common names (CN=), not one")),
    ("/C=DE", Exception("the signer's certificate names no CN=, OU= or O=, not one")),
]

# subject, its common name's value as the certificate's DER then holds it, then the refusal
EDITED = [
    ("/O=OLM/CN=IT-Service", [0x30, [[0x0c, b"IT"]]],
     "the common name '\\x0c\\x02IT' in the signer's certificate is no text"),
    ("/O=OLM/CN=IT-Service", [0x0c, b""],
     "the common name '' in the signer's certificate is empty"),
    ("/O=OLM/CN=IT-Service", [0x0c, b"x" * 201], "the common name '%s' in the signer's certificate"
     " is longer than 200 characters" % ("x" * 201)),
]


def common_name_set(der_, value):
    """The certificate with the value of its subject's common name replaced."""
    t = tree(der_)
    for rdn in at(t, 0, 5)[1]:
        for pair in rdn[1]:
            if at(pair, 0) == oid("2.5.4.3"):
                pair[1][1] = value
    return der(t)


def certificate(d, subject):
    key, pem = os.path.join(d, "k"), os.path.join(d, "c.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", pem, "-days", "1", "-utf8", "-subj", subject], check=True,
                   capture_output=True)
    return subprocess.run(["openssl", "x509", "-in", pem, "-outform", "DER"], check=True,
                          capture_output=True).stdout


class Publisher(unittest.TestCase):
    def test_table(self):
        with tempfile.TemporaryDirectory() as d:
            for subject, want in ROWS:
                with self.subTest(subject=subject):
                    der = certificate(d, subject)
                    if isinstance(want, Exception):
                        with self.assertRaises(authenticode.Refused) as refused:
                            authenticode.publisher(der)
                        self.assertEqual(str(refused.exception), str(want))
                    else:
                        self.assertEqual(authenticode.publisher(der), want)

    def test_edited(self):
        with tempfile.TemporaryDirectory() as d:
            for subject, value, want in EDITED:
                with self.subTest(value=value):
                    der = common_name_set(certificate(d, subject), value)
                    with self.assertRaises(authenticode.Refused) as refused:
                        authenticode.publisher(der)
                    self.assertEqual(str(refused.exception), want)


if __name__ == "__main__":
    unittest.main()
