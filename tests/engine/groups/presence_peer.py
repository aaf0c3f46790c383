#!/usr/bin/env python3
"""An independent presence node, written from the wire format alone: a
presence descriptor is compact JSON text followed by one NUL byte, sent bare
in a UDP datagram to the group's address.  A group with media encryption
seals each datagram as 16 random IV bytes, then AES-256-CBC with PKCS#7
padding over the whole datagram; the 32-byte key is handed in (the test
derives it with `openssl kdf`), never computed here.

  send    one descriptor of --node-id, promising its next one --interval
          seconds after ts (0: the node is leaving), or --raw-hex bytes as
          they are
  listen  prints each datagram heard (opened when a key is given) as one
          line of hex, up to --count or until --idle seconds pass quietly
          after the first (waited for up to --first-wait seconds)
"""

import argparse
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import multicast_listener  # noqa: E402

from cryptography.hazmat.primitives import padding  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from encrypted_rtp_peer import seal  # noqa: E402  the same sealing as media packets


def open_sealed(key, datagram):
    decryptor = Cipher(algorithms.AES(key), modes.CBC(datagram[:16])).decryptor()
    plain = decryptor.update(datagram[16:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(plain) + unpadder.finalize()


def descriptor(node_id, interval, announce, comment):
    ts = int(time.time())
    body = {
        "identity": {"nodeId": node_id, "userId": "", "displayName": "python peer", "avatar": ""},
        "ts": ts,
        "nextUpdate": ts + interval,
        "announceOnReceive": announce,
        "comment": comment,
        "disposition": 0,
        "groupAliases": [],
        "custom": "",
    }
    return json.dumps(body, separators=(",", ":"), sort_keys=True).encode() + b"\0"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["send", "listen"])
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--key", help="64 hex digits (colons allowed)")
    parser.add_argument("--node-id")
    parser.add_argument("--interval", type=int, default=30)
    parser.add_argument("--announce", action="store_true")
    parser.add_argument("--comment", default="")
    parser.add_argument("--raw-hex")
    parser.add_argument("--count", type=int, default=1)
    parser.add_argument("--idle", type=float, default=5.0)
    parser.add_argument("--first-wait", type=float, default=60.0,
                        help="how long listen waits for its first datagram")
    parser.add_argument("--ready")
    args = parser.parse_args()

    key = bytes.fromhex(args.key.replace(":", "")) if args.key else None
    if key is not None and len(key) != 32:
        raise SystemExit("the key must be 32 bytes")

    if args.mode == "send":
        if args.raw_hex is not None:
            datagram = bytes.fromhex(args.raw_hex)
        else:
            datagram = descriptor(args.node_id, args.interval, args.announce, args.comment)
        if key is not None:
            datagram = seal(key, datagram)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        sock.sendto(datagram, (args.address, args.port))
        return

    s = multicast_listener.join(args.address, args.port, args.idle, args.ready)
    for datagram in multicast_listener.datagrams(s, args.count, args.first_wait):
        if key is not None:
            datagram = open_sealed(key, datagram)
        print(datagram.hex(), flush=True)


if __name__ == "__main__":
    main()
