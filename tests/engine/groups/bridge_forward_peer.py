#!/usr/bin/env python3
"""An independent peer of a bridge, written from the wire format alone: it
listens on the target group's address and port, sends the datagrams given
in hex on the command line ("hex", or "hex@port" for another port), one
every 20 ms, to the source group's address and port, and prints "got <hex>" for every datagram the target then puts on
its wire, stopping after --idle seconds without one."""
import argparse
import socket
import sys
import time

import multicast_listener


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--group", required=True)
    ap.add_argument("--send-port", type=int, required=True)
    ap.add_argument("--recv-port", type=int, required=True)
    ap.add_argument("--idle", type=float, default=2.0)
    ap.add_argument("datagrams", nargs="*")
    a = ap.parse_args()
    listener = multicast_listener.join(a.group, a.recv_port, a.idle)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    for text in a.datagrams:
        hex_text, _, port = text.partition("@")
        sender.sendto(bytes.fromhex(hex_text), (a.group, int(port) if port else a.send_port))
        time.sleep(0.02)
    for d in multicast_listener.datagrams(listener, 1 << 20):
        print("got " + d.hex())
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
