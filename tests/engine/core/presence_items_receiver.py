#!/usr/bin/env python3
"""A presence receiver written from the wire format alone: every datagram on a
presence group is a presence descriptor, compact JSON text followed by one NUL
byte.  Listens on --address/--port (loop-back) until it hears a descriptor
whose "comment" is --until (or --idle seconds pass quietly), then prints, for
that descriptor, one line per item of its "groupAliases":

  <groupId> <status> <alias>

"alias" is printed as "-" when empty.  Exits 1 when the awaited descriptor
never came.
"""
import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "groups"))
import multicast_listener  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--until", required=True)
    parser.add_argument("--idle", type=float, default=20.0)
    parser.add_argument("--ready")
    args = parser.parse_args()

    s = multicast_listener.join(args.address, args.port, args.idle, args.ready)
    for datagram in multicast_listener.datagrams(s, 10000):
        text, nul, _ = datagram.partition(b"\0")
        if not nul:
            continue
        try:
            descriptor = json.loads(text.decode("utf-8"))
        except ValueError:
            continue
        if not isinstance(descriptor, dict) or descriptor.get("comment") != args.until:
            continue
        for item in descriptor.get("groupAliases") or []:
            alias = item.get("alias") or "-"
            print("%s %d %s" % (item.get("groupId"), int(item.get("status", 0)), alias))
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
