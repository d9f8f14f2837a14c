"""How a stranger's text is printed: every character that moves the cursor, hides text or
breaks a line as an escape. One rule for the release's list, the signature reader and the zip
writer's diff."""
import unicodedata

# What moves the cursor, hides text or breaks a line: never in a value, and shown as an escape
# wherever something read from a stranger is printed.
HIDDEN = {"Cc", "Cf", "Cs", "Co", "Zl", "Zp"}


def visible(text):
    out = []
    for c in text:
        if "\udc80" <= c <= "\udcff":  # a byte that is not UTF-8
            out.append("\\x%02x" % (ord(c) - 0xdc00))
        elif unicodedata.category(c) in HIDDEN:
            o = ord(c)  # \U past 0xffff: a digit after the escape never reads as part of it
            out.append("\\x%02x" % o if o < 0x100 else "\\u%04x" % o if o < 0x10000 else
                       "\\U%08x" % o)
        else:
            out.append(c)
    return "".join(out)
