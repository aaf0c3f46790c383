#!/usr/bin/env python3
"""A Cistech gv1 gateway's DNS-SD answer, made from the DNS message format
alone (struct and socket modules), for the Cistech discovery tests.

  cistech_gateway.py --to ADDRESS PORT [--from ADDRESS] [--separator SEP]
      [--pcap FILE] NAME GATEWAY_ADDRESS GATEWAY_PORT

Sends one DNS response holding one TXT record for gv1._roip._tcp.local whose
text is SEP NAME SEP GATEWAY_ADDRESS SEP GATEWAY_PORT SEP (SEP a double quote
by default, or a hyphen), from ADDRESS when given.  With --pcap the same
datagram is also written as a one-packet capture (Ethernet, IPv4, UDP), for
tshark to read.
"""
import argparse
import socket
import struct
import sys

SERVICE = ["gv1", "_roip", "_tcp", "local"]


def dns_answer(text):
    header = struct.pack("!HHHHHH", 0, 0x8400, 0, 1, 0, 0)  # response, authoritative, one answer
    name = b"".join(bytes([len(label)]) + label.encode() for label in SERVICE) + b"\x00"
    if len(text) > 255:
        raise ValueError("a TXT string holds at most 255 bytes")
    rdata = bytes([len(text)]) + text
    record = struct.pack("!HHIH", 16, 1, 120, len(rdata))  # TXT, IN, 120 s
    return header + name + record + rdata


def checksum(data):
    if len(data) % 2:
        data += b"\x00"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def pcap(payload, source, destination, source_port, port):
    udp = struct.pack("!HHHH", source_port, port, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                     socket.inet_aton(source), socket.inet_aton(destination))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    frame = b"\x01\x00\x5e\x00\x00\xfb" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00" + ip + udp
    head = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)  # pcap, Ethernet
    return head + struct.pack("<IIII", 0, 0, len(frame), len(frame)) + frame


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--to", nargs=2, required=True)
    parser.add_argument("--from", dest="source", default="127.0.0.1")
    parser.add_argument("--separator", default='"')
    parser.add_argument("--pcap")
    parser.add_argument("fields", nargs=3)
    args = parser.parse_args()

    sep = args.separator.encode()
    text = sep + sep.join(field.encode() for field in args.fields) + sep
    payload = dns_answer(text)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.source))
    sock.bind((args.source, 0))
    sock.sendto(payload, (args.to[0], int(args.to[1])))
    if args.pcap:
        with open(args.pcap, "wb") as f:
            f.write(pcap(payload, args.source, args.to[0], sock.getsockname()[1], int(args.to[1])))
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
