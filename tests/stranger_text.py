#!/usr/bin/env python3
"""A stranger's text, printed safely the one way: one table over scripts/visible.py, as the
release's list prints it, as scripts/zip.py's diff names a stranger's file and as the signature
reader names the character it refuses."""
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import authenticode  # noqa: E402
import buildinfo  # noqa: E402

# text, as it is printed
ROWS = [
    ("LIESMICH.txt", "LIESMICH.txt"),
    ("Gr\u00fcn \u00e4\u00f6\u00df", "Gr\u00fcn \u00e4\u00f6\u00df"),
    ("a\x1b[2Kb", "a\\x1b[2Kb"),
    ("line\nbreak\r", "line\\x0abreak\\x0d"),
    ("tab\there", "tab\\x09here"),
    ("\x7f\x85", "\\x7f\\x85"),
    ("exe.\u202etxt", "exe.\\u202etxt"),  # right-to-left override
    ("zero\u200bwidth", "zero\\u200bwidth"),
    ("par\u2029sep", "par\\u2029sep"),
    ("tag\U000e0041", "tag\\U000e0041"),  # a hidden tag character, then no digit is ambiguous
    ("private\ue000", "private\\ue000"),
    ("no\u00a0break", "no\u00a0break"),  # a blank, which a support line may hold too
]
# Bytes that are not UTF-8, as they reach buildinfo.py: each the byte it was.
NOT_UTF8 = [("IT-Service Gr\udcfcn", "IT-Service Gr\\xfcn")]


def zip_diff_names(name):
    with tempfile.TemporaryDirectory() as d:
        a, b = os.path.join(d, "a.zip"), os.path.join(d, "b.zip")
        for path, names in ((a, ["netzlaufwerk.exe", name]), (b, ["netzlaufwerk.exe"])):
            with zipfile.ZipFile(path, "w") as z:
                for n in names:
                    z.writestr(n, b"x")
        # As scripts/verify runs it: isolated, so zip.py finds visible.py by itself.
        r = subprocess.run([sys.executable, "-I", os.path.join(ROOT, "scripts", "zip.py"),
                            "diff", a, b], capture_output=True, encoding="utf-8", check=False)
        return r.returncode, r.stdout


class StrangerText(unittest.TestCase):
    def test_visible(self):
        for text, shown in ROWS + NOT_UTF8:
            with self.subTest(text=text):
                self.assertEqual(buildinfo.visible(text), shown)

    def test_zip_diff_names_a_file_the_same_way(self):
        for text, shown in ROWS:
            with self.subTest(text=text):
                self.assertEqual(zip_diff_names(text), (1, shown + " (in one zip only)\n"))

    def test_signature_reader_names_the_character_the_same_way(self):
        for text, shown in ROWS:
            if text == shown:
                continue
            with self.subTest(text=text):
                with self.assertRaises(authenticode.Refused) as refused:
                    authenticode.text(text.encode("utf-8"), "utf-8")
                first = next(c for c, d in zip(text, shown) if c != d)
                self.assertEqual(str(refused.exception),
                                 "holds the control character %s" % buildinfo.visible(first))


if __name__ == "__main__":
    unittest.main()
