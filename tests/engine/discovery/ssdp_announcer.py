#!/usr/bin/env python3
"""A device announcing itself the SSDP way: one NOTIFY datagram per run,
written from the protocol alone (request line, header lines, empty line)
and sent from a chosen source address to a multicast or broadcast address.

  ssdp_announcer.py --source 127.0.0.1 --to 239.255.255.250 --port 1900 \
      --nts ssdp:alive --id dev-1 --cv 5 --location http://... --max-age 1800

Headers whose option is not given are left out."""

import argparse
import socket


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--to", required=True)
    parser.add_argument("--port", type=int, default=1900)
    parser.add_argument("--nts", default="ssdp:alive")
    parser.add_argument("--id")
    parser.add_argument("--cv")
    parser.add_argument("--location")
    parser.add_argument("--max-age")
    args = parser.parse_args()

    lines = ["NOTIFY * HTTP/1.1", "HOST: %s:%d" % (args.to, args.port), "NT: upnp:rootdevice",
             "NTS: " + args.nts, "SERVER: announcer/1.0 UPnP/1.0"]
    if args.max_age is not None:
        lines.append("CACHE-CONTROL: max-age=" + args.max_age)
    if args.location is not None:
        lines.append("LOCATION: " + args.location)
    if args.id is not None:
        lines.append("X-KESTRIN-ID: " + args.id)
    if args.cv is not None:
        lines.append("X-KESTRIN-CV: " + args.cv)
    datagram = ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.source))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    sock.bind((args.source, 0))
    sock.sendto(datagram, (args.to, args.port))
    sock.close()


if __name__ == "__main__":
    main()
