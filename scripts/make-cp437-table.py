#!/usr/bin/env python3
"""Makes the code page 437 table of common/cp437.cc from this machine's
iconv (glibc's IBM437, which follows Unicode's published mapping of code
page 437) and checks it against Python's cp437 codec.

    scripts/make-cp437-table.py                    # print the table
    scripts/make-cp437-table.py common/cp437.cc    # put it into the file

The table goes between the lines "// BEGIN TABLE" and "// END TABLE" of the
file.  Every byte is converted on its own, so that a byte iconv would not
convert stops the script instead of shifting the rest of the table.
"""
import subprocess
import sys

BEGIN, END = "// BEGIN TABLE", "// END TABLE"


def code_point(byte):
    result = subprocess.run(["iconv", "-f", "IBM437", "-t", "UTF-32BE"],
                            input=bytes([byte]), capture_output=True, check=True)
    if len(result.stdout) != 4:
        sys.exit("iconv gave %r for byte 0x%02x" % (result.stdout, byte))
    return int.from_bytes(result.stdout, "big")


def table():
    points = [code_point(b) for b in range(256)]
    # Losslessness rests on this: one distinct code point per byte, and the
    # same ones Python's codec gives, control bytes included.
    if len(set(points)) != 256:
        sys.exit("iconv maps two bytes to one code point")
    for b, point in enumerate(points):
        python = ord(bytes([b]).decode("cp437"))
        if point != python:
            sys.exit("byte 0x%02x: iconv U+%04X, Python U+%04X" % (b, point, python))
    lines = []
    for row in range(0, 256, 8):
        cells = ", ".join("0x%04X" % p for p in points[row:row + 8])
        lines.append("    %s,  // 0x%02X" % (cells, row))
    return lines


def main(argv):
    lines = table()
    if len(argv) == 1:
        print("\n".join(lines))
        return
    path = argv[1]
    with open(path) as f:
        text = f.read().split("\n")
    begin = next(i for i, line in enumerate(text) if line.strip() == BEGIN)
    end = next(i for i, line in enumerate(text) if line.strip() == END)
    text[begin + 1:end] = lines
    with open(path, "w") as f:
        f.write("\n".join(text))


if __name__ == "__main__":
    main(sys.argv)
