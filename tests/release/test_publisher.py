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


if __name__ == "__main__":
    unittest.main()
