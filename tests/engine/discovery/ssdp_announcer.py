#!/usr/bin/env python3
"""Devices announcing themselves the SSDP way: one NOTIFY datagram per entry
of a JSON list given as the only argument, each written from the protocol
alone (request line, header lines, empty line) and sent in list order from
its source address to a multicast or broadcast address.

  ssdp_announcer.py '[{"source": "127.0.0.1", "to": "239.255.255.250",
      "port": 1900, "nts": "ssdp:alive", "id": "dev-1", "cv": "5",
      "location": "http://...", "maxAge": "1800"}]'

Headers whose key is missing are left out."""

import json
import socket
import sys


def datagram(notice):
    lines = ["NOTIFY * HTTP/1.1", "HOST: %s:%d" % (notice["to"], notice.get("port", 1900)),
             "NT: upnp:rootdevice", "NTS: " + notice.get("nts", "ssdp:alive"),
             "SERVER: announcer/1.0 UPnP/1.0"]
    for key, header in (("maxAge", "CACHE-CONTROL: max-age="), ("location", "LOCATION: "),
                        ("id", "X-KESTRIN-ID: "), ("cv", "X-KESTRIN-CV: ")):
        if key in notice:
            lines.append(header + notice[key])
    return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")


def main():
    for notice in json.loads(sys.argv[1]):
        source = notice.get("source", "127.0.0.1")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
        sock.bind((source, 0))
        sock.sendto(datagram(notice), (notice["to"], notice.get("port", 1900)))
        sock.close()


if __name__ == "__main__":
    main()
