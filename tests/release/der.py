"""DER as an attacker edits it: a signature as a tree of [tag, children] or [tag, bytes],
walked with the reader's own element functions, changed in place and encoded anew; and a
program with another signature put in its certificate table."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts"))
import authenticode as reader  # noqa: E402

# ContentInfo > [0] > SignedData, whose children are: version, digest algorithms, content,
# certificates, signer infos; and its one SignerInfo, whose seventh child is its unsigned
# attributes.
SD = (1, 0)
SIGNER = SD + (4, 0)


def tree(data, el=None):
    el = el or reader.element(data, 0, len(data))
    if el.tag & 0x20:
        return [el.tag, [tree(data, k) for k in reader.children(data, el)]]
    return [el.tag, data[el.start:el.end]]


def der(node):
    tag, body = node
    body = b"".join(der(k) for k in body) if isinstance(body, list) else body
    return reader.header(tag, len(body)) + body


def at(node, *path):
    for i in path:
        node = node[1][i]
    return node


def token(t):
    """The time stamp inside a signature's tree: its unsigned attribute's one value."""
    return at(t, *SIGNER, 6, 0, 1, 0)


def oid(text):
    arcs = [int(a) for a in text.split(".")]
    body = bytes([arcs[0] * 40 + arcs[1]])
    for a in arcs[2:]:
        chunk = [a & 0x7f]
        while a > 0x7f:
            a >>= 7
            chunk.insert(0, 0x80 | (a & 0x7f))
        body += bytes(chunk)
    return [0x06, body]


def attribute(kind, value):
    return [0x30, [oid(kind), [0x31, [value]]]]


def signature(exe):
    return tree(reader.signature_of(exe))


def pe_with(exe, pkcs7, tail=b""):
    """The program without its signature, with `pkcs7` as its one WIN_CERTIFICATE instead,
    padded to 8 bytes."""
    _, table = reader.pe_layout(exe)
    end = int.from_bytes(exe[table:table + 4], "little") or len(exe)
    body = pkcs7 + tail
    entry = struct.pack("<IHH", 8 + len(body), 0x0200, 0x0002) + body
    entry += b"\0" * (-len(entry) % 8)
    return exe[:table] + struct.pack("<II", end, len(entry)) + exe[table + 8:end] + entry


def edited(exe, edit):
    """The program with its signature's tree changed by edit(tree)."""
    t = signature(exe)
    edit(t)
    return pe_with(exe, der(t))
