#!/usr/bin/env python3
"""A SAP/SDP advert peer written from the wire format alone (python3 stdlib).

  sap_peer.py check CONSTANT HEX
      reads one packet given as hex and prints its verdict as JSON
  sap_peer.py listen GROUP PORT CONSTANT COUNT TIMEOUT_SECS
      joins GROUP on 127.0.0.1, prints one JSON verdict per datagram until
      COUNT arrived or TIMEOUT_SECS passed; prints "ready" once joined
  sap_peer.py send GROUP PORT CONSTANT NODE LINE...
      sends one advert with the group LINEs and the node id NODE, digested
      with CONSTANT, from 127.0.0.1

Packet: flags, auth_len, hash (CRC-16/CCITT-FALSE of the body, big-endian),
IPv4 origin, a 28-character media type and its NUL, then CR LF text lines.
The digest line holds SHA-256 over CONSTANT and every earlier line.
"""
import binascii
import hashlib
import json
import select
import socket
import struct
import sys
import time

MEDIA_TYPE = b"application/vnd.corvel.group"
BODY_OFFSET = 8 + len(MEDIA_TYPE) + 1


def verdict(packet, constant):
    out = {"length": len(packet)}
    if len(packet) < BODY_OFFSET:
        out["error"] = "short"
        return out
    flags, auth_len, hash_field = struct.unpack("!BBH", packet[:4])
    body = packet[BODY_OFFSET:]
    crc = binascii.crc_hqx(body, 0xFFFF)
    lines = [line for line in body.decode("utf-8", "replace").split("\r\n") if line]
    digest_lines = [line for line in lines if line.startswith("a=corveldigest:")]
    covered = [line for line in lines if not line.startswith("a=corveldigest:")]
    sha = hashlib.sha256(constant.encode())
    for line in covered:
        sha.update(line.encode())
    out.update({
        "version": flags >> 5,
        "addressType": (flags >> 4) & 1,
        "messageType": (flags >> 2) & 1,
        "encrypted": (flags >> 1) & 1,
        "compressed": flags & 1,
        "authLen": auth_len,
        "hash": hash_field,
        "crc": crc,
        "hashOk": hash_field == (crc if crc != 0 else 1),
        "origin": socket.inet_ntoa(packet[4:8]),
        "payloadType": packet[8:8 + len(MEDIA_TYPE)].decode("ascii", "replace"),
        "payloadTypeEnds": packet[8 + len(MEDIA_TYPE)] == 0,
        "bodyEndsWithLine": body.endswith(b"\r\n"),
        "lines": lines,
        "digestOk": len(digest_lines) == 1 and lines[-1] == digest_lines[0]
        and digest_lines[0][len("a=corveldigest:"):] == sha.hexdigest().upper(),
    })
    return out


def listen(group, port, constant, count, timeout):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((group, port))
    membership = socket.inet_aton(group) + socket.inet_aton("127.0.0.1")
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    print("ready", flush=True)
    deadline = time.monotonic() + timeout
    seen = 0
    while seen < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([sock], [], [], left)
        if not ready:
            break
        packet = sock.recv(70000)
        print(json.dumps(verdict(packet, constant)), flush=True)
        seen += 1


def send(group, port, constant, node, group_lines):
    lines = list(group_lines) + ["t=0 0", "a=corvelnode:" + node, "a=tool:sap_peer.py"]
    sha = hashlib.sha256(constant.encode())
    for line in lines:
        sha.update(line.encode())
    lines.append("a=corveldigest:" + sha.hexdigest().upper())
    body = "".join(line + "\r\n" for line in lines).encode()
    crc = binascii.crc_hqx(body, 0xFFFF) or 1
    packet = struct.pack("!BBH", 0x20, 0, crc) + socket.inet_aton(group) + MEDIA_TYPE + b"\0" + body
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sock.sendto(packet, (group, port))


def main(argv):
    command = argv[1]
    if command == "check":
        print(json.dumps(verdict(bytes.fromhex(argv[3]), argv[2])))
    elif command == "listen":
        listen(argv[2], int(argv[3]), argv[4], int(argv[5]), float(argv[6]))
    elif command == "send":
        send(argv[2], int(argv[3]), argv[4], argv[5], argv[6:])
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
