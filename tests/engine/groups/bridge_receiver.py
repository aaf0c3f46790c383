#!/usr/bin/env python3
"""An independent receiver of a bridged group's output, written from the wire
format alone: prints one line per datagram as talk_receiver.py describes
them, and writes the audio of every PCMU packet (payload type 0), decoded
from G.711 mu-law, per SSRC to <out>-<ssrc>.raw (16-bit little-endian).
Stops after --idle seconds without a datagram once the first has arrived
(which it waits --first-wait seconds for)."""
import argparse
import struct
import sys

import multicast_listener
import talk_receiver


def ulaw_decode(byte):
    byte = ~byte & 0xFF
    sign = byte & 0x80
    exponent = (byte >> 4) & 0x07
    mantissa = byte & 0x0F
    magnitude = ((mantissa << 3) + 0x84) << exponent
    magnitude -= 0x84
    return -magnitude if sign else magnitude


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--group", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--idle", type=float, default=4.0)
    ap.add_argument("--first-wait", type=float, default=60.0)
    ap.add_argument("--ready")
    a = ap.parse_args()
    s = multicast_listener.join(a.group, a.port, a.idle, a.ready)
    audio = {}
    for d in multicast_listener.datagrams(s, 1 << 30, a.first_wait):
        for line in talk_receiver.describe(d):
            print(line)
        if len(d) < 12 or d[1] & 0x7F != 0:
            continue
        ssrc = struct.unpack("!I", d[8:12])[0]
        offset = 12
        if d[0] & 0x10:
            offset = 16 + 4 * struct.unpack("!H", d[14:16])[0]
        audio.setdefault(ssrc, bytearray()).extend(
            struct.pack("<%dh" % (len(d) - offset), *[ulaw_decode(b) for b in d[offset:]]))
    for ssrc, pcm in audio.items():
        with open("%s-%d.raw" % (a.out, ssrc), "wb") as f:
            f.write(pcm)
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
