#!/usr/bin/env python3
"""Independent checker of MELPe codebook table files.

Written from engine/codecs/melpe/TABLES.md alone, sharing no code with the
C++ loader, so that a misreading of the format cannot hide in both.

Usage: check_tables.py FILE
  accepted: prints "sha256 <hex>" and exits 0
  refused:  prints "<file>:<line>: <reason>" on stderr and exits 1
"""

import hashlib
import struct
import sys

MAX_FILE = 4 * 1024 * 1024
MAX_LINE = 4 * 1024


def tables():
    """(name, rows, columns) in canonical order."""
    out = []
    for stage, rows in enumerate((128, 64, 64, 64), 1):
        out.append(("melpeLsfCodebook2400.stage%d" % stage, rows, 10))
    out += [
        ("melpeFourierCodebook", 256, 10),
        ("melpePitchCodebook1200.twoVoiced", 512, 3),
        ("melpePitchCodebook1200.threeVoiced", 2048, 3),
        ("melpeGainCodebook1200", 1024, 6),
        ("melpeLsfCodebook512", 512, 10),
    ]
    for stage, rows in enumerate((256, 64, 32, 32), 1):
        out.append(("melpeLsfMsvqCodebook.stage%d" % stage, rows, 10))
    out.append(("melpeLsfInterpolationCoefficients", 16, 20))
    for stage, rows in enumerate((256, 64, 64, 64), 1):
        out.append(("melpeLsfResidualCodebook.stage%d" % stage, rows, 20))
    prefix = "melpeLsfCodebooks600."
    out.append((prefix + "class0.mean", 1, 20))
    for stage, rows in enumerate((64, 16, 16, 16), 1):
        out.append((prefix + "class0.stage%d" % stage, rows, 20))
    for c in range(1, 6):
        for kind, first in (("full", 128), ("reduced", 64)):
            out.append((prefix + "class%d.%s.mean" % (c, kind), 1, 20))
            for stage, rows in enumerate((first, 32, 16), 1):
                out.append((prefix + "class%d.%s.stage%d" % (c, kind, stage), rows, 20))
    out += [
        ("melpeGainCodebooks600.family0.stage1", 128, 8),
        ("melpeGainCodebooks600.family0.stage2", 64, 8),
        ("melpeGainCodebooks600.family1.stage1", 64, 8),
        ("melpeGainCodebooks600.family1.stage2", 32, 8),
        ("melpeGainCodebooks600.family2", 512, 8),
    ]
    return out


ANCHORS = [
    ("melpeLsfCodebook2400.stage1", 0, 0, [124, -1043, -5261, -6947, 8481, 7520, 2370, 2272, -729, -1243]),
    ("melpeLsfCodebook2400.stage2", 0, 0, [20, -347, -6, -477, -2294, 1224, -2446, -5309, -11261, -5000]),
    ("melpeLsfCodebook2400.stage3", 0, 0, [1097, 416, -2594, 70, 697, -622, 263, -1124, 2532, 1842]),
    ("melpeLsfCodebook2400.stage4", 0, 0, [465, -649, 607, -82, -793, 1796, -1088, -232, -2505, -2156]),
    ("melpeFourierCodebook", 0, 0, [7800, 13665, 5049, 10552, 6260, 4162, 3807, 4987, 6345, 4273]),
    ("melpeFourierCodebook", 255, 0, [14159, 10202, 10456, 10538, 4587, 4799, 4732, 4008, 3713, 3521]),
    ("melpePitchCodebook1200.twoVoiced", 0, 0, [5975, 6068, 6231]),
    ("melpePitchCodebook1200.twoVoiced", 1, 0, [6833, 5926, 7786]),
    ("melpePitchCodebook1200.threeVoiced", 0, 0, [5764, 5782, 6975]),
    ("melpeGainCodebook1200", 0, 0, [12002, 8416, 4630, 3423, 3122, 12695]),
    ("melpeGainCodebook1200", 1, 0, [2689, 2648, 2623, 2664, 2842, 5668]),
    ("melpeLsfInterpolationCoefficients", 0, 0, [14503, 16237, 17990, 18726]),
    ("melpeLsfInterpolationCoefficients", 0, 10, [9518, 14326, 18041]),
    ("melpeLsfInterpolationCoefficients", 1, 10, [680, -62, 1061]),
    ("melpeLsfCodebooks600.class0.mean", 0, 0,
     [2654, 4628, 7605, 10950, 14186, 16777, 20239, 22932, 26133, 28281]),
    ("melpeGainCodebooks600.family2", 0, 0, [18652, 18851, 18936, 18967]),
]


class Refused(Exception):
    def __init__(self, line, reason):
        super().__init__(reason)
        self.line = line
        self.reason = reason


def is_decimal(token):
    digits = token[1:] if token.startswith("-") else token
    return len(digits) > 0 and all(c in "0123456789" for c in digits)


def check(data):
    """Returns the digest hex of an accepted file; raises Refused."""
    if len(data) > MAX_FILE:
        raise Refused(0, "file over 4 MiB")
    shapes = {name: (rows, columns) for name, rows, columns in tables()}
    anchors = {}
    for name, row, column, values in ANCHORS:
        for i, value in enumerate(values):
            anchors[(name, row, column + i)] = value
    content = {}
    state = "magic"
    current = None
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    number = 0
    for raw in lines:
        number += 1
        if len(raw) > MAX_LINE:
            raise Refused(number, "line over 4 KiB")
        for byte in raw:
            if byte < 0x20 and byte not in (0x09, 0x0D, 0x0B, 0x0C):
                raise Refused(number, "control character")
        text = raw.split(b"#", 1)[0].decode("latin-1")
        tokens = text.replace("\r", " ").replace("\t", " ").replace("\v", " ").replace("\f", " ").split()
        if not tokens:
            continue
        if state == "magic":
            if tokens[0] != "corvel-melpe-tables":
                raise Refused(number, "bad magic")
            if tokens[1:] != ["1"]:
                raise Refused(number, "unsupported version")
            state = "set"
        elif state == "set":
            if tokens[0] != "set" or len(tokens) < 2:
                raise Refused(number, "missing set line")
            state = "provenance"
        elif state == "provenance":
            if tokens[0] != "provenance" or len(tokens) < 2:
                raise Refused(number, "missing provenance line")
            state = "tables"
        elif state == "done":
            raise Refused(number, "text after the digest")
        else:
            if current is not None and len(content[current]) < shapes[current][0] * shapes[current][1]:
                if tokens[0] in ("table", "sha256"):
                    raise Refused(number, "too few values in %s" % current)
                rows, columns = shapes[current]
                for token in tokens:
                    values = content[current]
                    if len(values) == rows * columns:
                        raise Refused(number, "too many values in %s" % current)
                    row, column = divmod(len(values), columns)
                    if not is_decimal(token):
                        raise Refused(number, "%s row %d column %d: not decimal" % (current, row, column))
                    value = int(token)
                    if value < -32768 or value > 32767:
                        raise Refused(number, "%s row %d column %d: not int16" % (current, row, column))
                    anchor = anchors.get((current, row, column))
                    if anchor is not None and anchor != value:
                        raise Refused(number, "%s row %d column %d: anchor moved" % (current, row, column))
                    values.append(value)
            elif tokens[0] == "table":
                if len(tokens) != 5:
                    raise Refused(number, "bad table line")
                name = tokens[1]
                if name not in shapes:
                    raise Refused(number, "unknown table")
                if name in content:
                    raise Refused(number, "duplicate table")
                if [tokens[2], tokens[3]] != [str(shapes[name][0]), str(shapes[name][1])]:
                    if not (is_decimal(tokens[2]) and is_decimal(tokens[3]) and
                            (int(tokens[2]), int(tokens[3])) == shapes[name]):
                        raise Refused(number, "wrong dimensions")
                content[name] = []
                current = name
            elif tokens[0] == "sha256":
                for name in shapes:
                    if name not in content:
                        raise Refused(number, "missing table %s" % name)
                digest = canonical_digest(content)
                if len(tokens) != 2 or len(tokens[1]) != 64 or \
                        any(c not in "0123456789abcdefABCDEF" for c in tokens[1]):
                    raise Refused(number, "malformed digest")
                if tokens[1].lower() != digest:
                    raise Refused(number, "wrong digest")
                state = "done"
            elif current is not None:
                raise Refused(number, "too many values in %s" % current)
            else:
                raise Refused(number, "expected a table")
    if state == "done":
        return canonical_digest(content)
    end = number + 1
    if state != "tables":
        raise Refused(end, "incomplete header")
    if current is not None and len(content[current]) < shapes[current][0] * shapes[current][1]:
        raise Refused(end, "too few values in %s" % current)
    for name in shapes:
        if name not in content:
            raise Refused(end, "missing table %s" % name)
    raise Refused(end, "missing digest")


def canonical_digest(content):
    h = hashlib.sha256()
    h.update(struct.pack("<I", 1))
    for name, rows, columns in tables():
        h.update(name.encode("ascii") + b"\0")
        h.update(struct.pack("<II", rows, columns))
        h.update(struct.pack("<%dh" % (rows * columns), *content[name]))
    return h.hexdigest()


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: check_tables.py FILE\n")
        return 2
    path = argv[1]
    with open(path, "rb") as f:
        data = f.read(MAX_FILE + 1)
    try:
        digest = check(data)
    except Refused as refusal:
        sys.stderr.write("%s:%d: %s\n" % (path, refusal.line, refusal.reason))
        return 1
    print("sha256 %s" % digest)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
