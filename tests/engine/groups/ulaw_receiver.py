#!/usr/bin/env python3
"""An independent receiver of G.711 mu-law RTP, written from RFC 3550 and
G.711 alone.  Joins a multicast group, decodes the payload of every RTP
packet of the payload type asked for into signed 16-bit little-endian PCM
(--out), and prints one summary line once nothing arrives for --idle seconds
(or on an interrupt):

  packets=<n> other=<n> payload=<sizes> tsstep=<steps> seqstep=<steps>

sizes and steps are the distinct values seen, comma-separated."""
import argparse
import socket
import struct
import sys

import multicast_listener


def ulaw_to_linear(code):
    code = ~code & 0xFF
    magnitude = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4)
    return 0x84 - magnitude if code & 0x80 else magnitude - 0x84


TABLE = [ulaw_to_linear(c) for c in range(256)]


def rtp_payload(d):
    """(pt, seq, ts, payload) of an RTP packet, None otherwise."""
    if len(d) < 12:
        return None
    b0, b1, seq, ts = struct.unpack("!BBHI", d[:8])
    if b0 >> 6 != 2:
        return None
    offset = 12 + 4 * (b0 & 0x0F)
    if b0 & 0x10:
        if len(d) < offset + 4:
            return None
        _, words = struct.unpack("!HH", d[offset:offset + 4])
        offset += 4 + 4 * words
    end = len(d)
    if b0 & 0x20 and end > offset:
        end -= d[-1]
    if offset > end:
        return None
    return b1 & 0x7F, seq, ts, d[offset:end]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--group", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pt", type=int, required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--idle", type=float, default=3.0)
    ap.add_argument("--ready", help="file created once the socket listens")
    a = ap.parse_args()
    s = multicast_listener.join(a.group, a.port, a.idle, a.ready)
    packets = other = 0
    sizes, ts_steps, seq_steps = set(), set(), set()
    last = None
    with open(a.out, "wb") as out:
        try:
            while True:
                try:
                    d, _ = s.recvfrom(70000)
                except socket.timeout:
                    break
                parsed = rtp_payload(d)
                if parsed is None or parsed[0] != a.pt or not parsed[3]:
                    other += 1
                    continue
                pt, seq, ts, payload = parsed
                packets += 1
                sizes.add(len(payload))
                if last is not None:
                    ts_steps.add((ts - last[1]) & 0xFFFFFFFF)
                    seq_steps.add((seq - last[0]) & 0xFFFF)
                last = (seq, ts)
                out.write(b"".join(struct.pack("<h", TABLE[c]) for c in payload))
        except KeyboardInterrupt:
            pass
    join = lambda values: ",".join(str(v) for v in sorted(values))
    print("packets=%d other=%d payload=%s tsstep=%s seqstep=%s" % (
        packets, other, join(sizes), join(ts_steps), join(seq_steps)))
    sys.stdout.flush()
    return 0 if packets else 1


if __name__ == "__main__":
    sys.exit(main())
