#!/usr/bin/env python3
"""An independent receiver of a group's transmissions, written from the wire
format alone.  Joins a multicast group and prints one line per datagram
until the count is reached or nothing arrives for --idle seconds:

  ranger
  blob pt=<pt> marker=<0|1> seq=<n> ssrc=<n> ts=<n> version=<v> type=<t> source=<hex> target=<hex> body=<hex>
  txbegin ssrc=<n> pt=<n> flags=<hex> priority=<n> extflags=<hex> alias=<text>
  rtp pt=<pt> marker=<0|1> seq=<n> ts=<n> ssrc=<n> payload=<bytes> ext=<none|flags=<hex>,priority=<n>,extflags=<hex>,words=<n>,alias=<text>>
  bad <reason>

A TX begin blob (blob type 42) prints its "blob" line and then its "txbegin"
line.  With --key (64 hex digits) every datagram is first opened as the
group's media encryption seals it: 16 IV bytes, then AES-256-CBC with PKCS#7
padding over the whole datagram."""
import argparse
import struct
import sys

import multicast_listener

TALKER_PROFILE = 0x0778
BLOB_PROFILE = 0x0779


def open_sealed(key, d):
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    if len(d) < 32 or (len(d) - 16) % 16:
        raise ValueError("sealed length")
    decryptor = Cipher(algorithms.AES(key), modes.CBC(d[:16])).decryptor()
    plain = decryptor.update(d[16:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(plain) + unpadder.finalize()


def talker_body(body):
    """flags, priority, extension flags and the alias text of a talker body."""
    if len(body) < 4:
        return None
    flags, priority, extflags = struct.unpack("!HBB", body[:4])
    alias = ""
    if extflags & 1 and len(body) >= 20:
        alias = body[4:20].split(b"\0")[0].decode("utf-8", "replace")
    return flags, priority, extflags, alias


def describe(d):
    lines = []
    if d == b"275RR":
        return ["ranger"]
    if len(d) < 12:
        return ["bad short"]
    b0, b1, seq, ts, ssrc = struct.unpack("!BBHII", d[:12])
    if b0 >> 6 != 2 or b0 & 0x0F:
        return ["bad header"]
    offset = 12
    profile = None
    body = b""
    if b0 & 0x10:
        if len(d) < 16:
            return ["bad short-extension"]
        profile, words = struct.unpack("!HH", d[12:16])
        offset = 16 + 4 * words
        if offset > len(d):
            return ["bad extension-length"]
        body = d[16:offset]
    payload = d[offset:]
    pt, marker = b1 & 0x7F, b1 >> 7
    if profile == BLOB_PROFILE:
        if len(body) < 35:
            return ["bad blob-header"]
        version, blob_type = body[0], body[2]
        lines.append("blob pt=%d marker=%d seq=%d ssrc=%d ts=%d version=%d type=%d source=%s target=%s body=%s" % (
            pt, marker, seq, ssrc, ts, version, blob_type, body[3:19].hex(), body[19:35].hex(), payload.hex()))
        if blob_type == 42:
            if len(payload) < 10 or payload[:2] != b"\x00\x01":
                lines.append("bad txbegin")
            else:
                _, count, tssrc, tpt = struct.unpack("!HHIH", payload[:10])
                ext = talker_body(payload[10:])
                if count != len(payload) - 4 or ext is None:
                    lines.append("bad txbegin-length")
                else:
                    lines.append("txbegin ssrc=%d pt=%d flags=%04x priority=%d extflags=%02x alias=%s" % (
                        tssrc, tpt, ext[0], ext[1], ext[2], ext[3]))
        return lines
    ext = "none"
    if profile == TALKER_PROFILE:
        parsed = talker_body(body)
        if parsed is None:
            return ["bad talker-extension"]
        ext = "flags=%04x,priority=%d,extflags=%02x,words=%d,alias=%s" % (
            parsed[0], parsed[1], parsed[2], len(body) // 4, parsed[3])
    elif profile is not None:
        ext = "profile=%04x" % profile
    return ["rtp pt=%d marker=%d seq=%d ts=%d ssrc=%d payload=%d ext=%s" % (
        pt, marker, seq, ts, ssrc, len(payload), ext)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--group", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--idle", type=float, default=3.0)
    ap.add_argument("--key", help="AES-256 key, 64 hex digits")
    ap.add_argument("--ready", help="file created once the socket listens")
    a = ap.parse_args()
    key = bytes.fromhex(a.key) if a.key else None

    s = multicast_listener.join(a.group, a.port, a.idle, a.ready)
    got = 0
    for d in multicast_listener.datagrams(s, a.count):
        got += 1
        if key is not None and d != b"275RR":
            try:
                d = open_sealed(key, d)
            except ValueError as e:
                print("bad sealed %s" % e)
                continue
        for line in describe(d):
            print(line)
    sys.stdout.flush()
    return 0 if got == a.count else 1


if __name__ == "__main__":
    sys.exit(main())
