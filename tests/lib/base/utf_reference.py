"""Reference conversions for the UTF-8/UTF-16 tests, made with Python's own codecs.

Input lines: "8 <hex bytes>" (UTF-8 to convert to UTF-16LE) or "16 <hex UTF-16LE bytes>" (to UTF-8).
Output: one line of hex per input line. Every bad UTF-8 byte becomes one U+FFFD and every bad
UTF-16 unit one U+FFFD: the error handlers resume right after the first offending byte/unit.
"""
import codecs
import sys

codecs.register_error("qx_one_byte", lambda e: ("\ufffd", e.start + 1))
codecs.register_error("qx_one_unit", lambda e: ("\ufffd", e.start + 2))


def main():
    src, dst = sys.argv[1], sys.argv[2]
    out = []
    with open(src) as f:
        for line in f:
            kind, _, hexdata = line.strip().partition(" ")
            data = bytes.fromhex(hexdata)
            if kind == "8":
                text = data.decode("utf-8", errors="qx_one_byte")
                out.append(text.encode("utf-16-le").hex())
            else:
                text = data.decode("utf-16-le", errors="qx_one_unit")
                out.append(text.encode("utf-8").hex())
    with open(dst, "w") as f:
        f.write("\n".join(out) + "\n")


main()
