#!/usr/bin/env python3
"""A talker written from the wire format alone: sends 8 kHz mono speech (raw
16-bit little-endian samples) as PCMU RTP in 20 ms packets, in real time, to
a multicast group, with the talker header extension (profile 0x0778): a start
body (flags 0x0040) on the first --burst packets, a plain body every
--interval packets, then --burst payload-less packets with an end body (flags
0x0002).  With --after-stream it first waits (at most 30 s) for another
sender's datagram on the group (creating --ready once it listens), so
that two talkers overlap however long each takes to start.  Prints the SSRC it used."""
import argparse
import socket
import struct
import sys
import time

from encrypted_rtp_peer import mulaw as ulaw

TALKER_PROFILE = 0x0778
FLAG_END = 0x0002
FLAG_START = 0x0040


def packet(seq, ts, ssrc, payload, flags=None, priority=0):
    b0 = 0x80 | (0x10 if flags is not None else 0)
    head = struct.pack("!BBHII", b0, 0, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
    if flags is not None:
        head += struct.pack("!HH", TALKER_PROFILE, 1) + struct.pack("!HBB", flags, priority, 0)
    return head + payload


def wait_for_stream(group, port, ready):
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("", port))
    mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("127.0.0.1"))
    listener.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    listener.settimeout(30)
    if ready:
        open(ready, "w").close()
    try:
        listener.recvfrom(2048)
    except socket.timeout:
        pass
    listener.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--group", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--speech", required=True)
    ap.add_argument("--ssrc", type=lambda v: int(v, 0), default=0x5A5A0001)
    ap.add_argument("--priority", type=int, default=2)
    ap.add_argument("--burst", type=int, default=5)
    ap.add_argument("--interval", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--after-stream", action="store_true")
    ap.add_argument("--ready", help="created once --after-stream listens")
    a = ap.parse_args()
    if a.after_stream:
        wait_for_stream(a.group, a.port, a.ready)

    raw = open(a.speech, "rb").read()
    samples = struct.unpack("<%dh" % (len(raw) // 2), raw[: len(raw) // 2 * 2])
    samples = samples[: int(a.seconds * 8000)]
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    seq, ts = 1000, 50000
    start = time.monotonic()
    frames = len(samples) // 160
    for i in range(frames):
        payload = bytes(ulaw(x) for x in samples[160 * i: 160 * (i + 1)])
        if i < a.burst:
            flags = FLAG_START
        elif a.interval and (i - a.burst + 1) % a.interval == 0:
            flags = 0
        else:
            flags = None
        s.sendto(packet(seq, ts, a.ssrc, payload, flags, a.priority), (a.group, a.port))
        seq += 1
        ts += 160
        time.sleep(max(0.0, start + 0.02 * (i + 1) - time.monotonic()))
    for _ in range(a.burst):
        s.sendto(packet(seq, ts, a.ssrc, b"", FLAG_END, a.priority), (a.group, a.port))
        seq += 1
    print("ssrc=%d" % a.ssrc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
