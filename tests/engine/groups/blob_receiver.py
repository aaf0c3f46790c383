#!/usr/bin/env python3
"""An independent receiver of a group's blobs, written from the wire format
alone: joins a multicast group, reads datagrams until the count is reached or
the time runs out, and prints one line per datagram:

  rtp pt=<pt> marker=<0|1> seq=<n> ssrc=<n> ts=<n> profile=<hex> words=<n> version=<v> type=<t> source=<hex> target=<hex> body=<hex>
  bare version=<v> type=<t> source=<hex> target=<hex> body=<hex>
  bad <reason>

--kind audio reads RTP-carried blobs, --kind presence bare ones."""
import argparse
import struct
import sys

import multicast_listener


def parse_header(h):
    version, _reserved, ptype = h[0], h[1], h[2]
    return "version=%d type=%d source=%s target=%s" % (version, ptype, h[3:19].hex(), h[19:35].hex())


def parse_rtp_blob(d):
    if len(d) < 12:
        return "bad short"
    b0, b1, seq, ts, ssrc = struct.unpack("!BBHII", d[:12])
    if b0 >> 6 != 2:
        return "bad version"
    if not b0 & 0x10:
        return "bad no-extension"
    if b0 & 0x0F:
        return "bad csrc"
    if len(d) < 16:
        return "bad short-extension"
    profile, words = struct.unpack("!HH", d[12:16])
    end = 16 + words * 4
    if end > len(d) or words * 4 < 35:
        return "bad extension-length"
    return "rtp pt=%d marker=%d seq=%d ssrc=%d ts=%d profile=%04x words=%d %s body=%s" % (
        b1 & 0x7F, b1 >> 7, seq, ssrc, ts, profile, words, parse_header(d[16:51]), d[end:].hex())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--group", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--kind", choices=["audio", "presence"], required=True)
    ap.add_argument("--timeout", type=float, default=10.0)
    ap.add_argument("--ready", help="file created once the socket listens")
    a = ap.parse_args()

    s = multicast_listener.join(a.group, a.port, a.timeout, a.ready)
    got = 0
    for d in multicast_listener.datagrams(s, a.count):
        got += 1
        if a.kind == "audio":
            print(parse_rtp_blob(d))
        elif len(d) < 35:
            print("bad short")
        else:
            print("bare %s body=%s" % (parse_header(d[:35]), d[35:].hex()))
    sys.stdout.flush()
    return 0 if got == a.count else 1


if __name__ == "__main__":
    sys.exit(main())
