#!/usr/bin/env python3
"""A UDP peer for the datagram connection tests, written from the socket API
alone.

  udp_peer.py send ADDRESS PORT HEX...
      sends each payload to ADDRESS:PORT (multicast out of 127.0.0.1 for an
      IPv4 group) and prints the local port it sent from.
  udp_peer.py recv ADDRESS PORT COUNT
      binds ADDRESS:PORT (joining ADDRESS on 127.0.0.1 when it is an IPv4
      group), prints "ready", then one line "HEX SOURCEPORT" per datagram
      until COUNT arrived (20 s at most).
"""
import ipaddress
import socket
import sys


def main():
    mode, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    group = ipaddress.ip_address(address).is_multicast
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if mode == "send":
        if group:
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        for payload in sys.argv[4:]:
            sock.sendto(bytes.fromhex(payload), (address, port))
        print(sock.getsockname()[1], flush=True)
        return 0
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    if group:
        request = socket.inet_aton(address) + socket.inet_aton("127.0.0.1")
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, request)
    print("ready", flush=True)
    sock.settimeout(20)
    for _ in range(int(sys.argv[4])):
        data, source = sock.recvfrom(65536)
        print(data.hex(), source[1], flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
