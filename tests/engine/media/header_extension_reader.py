#!/usr/bin/env python3
"""Reads the talker header extension (profile 0x0778) of RTP datagrams.

Written from the wire format alone, for the tests: it shares no code with the
engine's reader.  Input: one datagram per line, as hexadecimal text.  Output:
one line per datagram, either a refusal word or the decoded fields:

  flags=XXXX pri=N ext=XX alias=HEX|- spc=XXXX|- node=HEX|- tag=XXXX|- txid=XXXXXXXX|-

The refusal words: "not-rtp" (datagram too short for its header), "absent"
(no X bit), "profile" (another profile), "length" (0 or more than 11 words),
"short" (a field the extension flags name does not fit in the body).
"""
import struct
import sys

PROFILE = 0x0778
MAX_WORDS = 11


def read(datagram):
    if len(datagram) < 12:
        return "not-rtp"
    first = datagram[0]
    csrc_count = first & 0x0F
    offset = 12 + 4 * csrc_count
    if not first & 0x10:
        return "absent"
    if len(datagram) < offset + 4:
        return "not-rtp"
    profile, words = struct.unpack_from(">HH", datagram, offset)
    offset += 4
    if len(datagram) < offset + 4 * words:
        return "not-rtp"
    if profile != PROFILE:
        return "profile"
    if words == 0 or words > MAX_WORDS:
        return "length"
    body = datagram[offset:offset + 4 * words]

    flags, priority, ext = struct.unpack_from(">HBB", body, 0)
    pos = 4
    fields = {"alias": "-", "spc": "-", "node": "-", "tag": "-", "txid": "-"}

    def take(n):
        nonlocal pos
        if pos + n > len(body):
            raise ValueError("short")
        chunk = body[pos:pos + n]
        pos += n
        return chunk

    try:
        # Transmitters from before the extension flags sent an alias alone.
        if ext & 0x01 or (ext == 0 and len(body) > 19):
            alias = take(16)
            end = alias.find(b"\x00")
            text = alias if end < 0 else alias[:end]
            fields["alias"] = text.hex() if text else "''"
            if 0 <= end and end + 2 < 16:
                fields["spc"] = "%04x" % struct.unpack(">H", alias[end + 1:end + 3])[0]
        if ext & 0x02:
            fields["node"] = take(16).hex()
        if ext & 0x04:
            fields["tag"] = "%04x" % struct.unpack(">H", take(2))[0]
        if ext & 0x08:
            fields["txid"] = "%08x" % struct.unpack(">I", take(4))[0]
    except ValueError:
        return "short"
    return "flags=%04x pri=%d ext=%02x alias=%s spc=%s node=%s tag=%s txid=%s" % (
        flags, priority, ext, fields["alias"], fields["spc"], fields["node"], fields["tag"], fields["txid"])


def main():
    for line in sys.stdin:
        line = line.strip()
        if line:
            print(read(bytes.fromhex(line)))


if __name__ == "__main__":
    main()
