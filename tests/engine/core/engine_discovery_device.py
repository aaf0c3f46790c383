#!/usr/bin/env python3
"""A device that holds its answer to one configuration request until told
to give it, for the engine's discovery tests; written from the socket module
alone.

  engine_discovery_device.py --log FILE --release FILE --body FILE

Listens on 127.0.0.1 on any free port and prints it.  Takes one connection,
reads the request head and writes its request line to the log, then waits
(up to 60 s) until the release file exists before it answers 200 with the
body and closes.  If the client goes away meanwhile, the log gets "gone".
"""
import argparse
import os
import select
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("--body", required=True)
    args = parser.parse_args()
    with open(args.body, "rb") as f:
        body = f.read()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)
    print(listener.getsockname()[1], flush=True)

    conn, _ = listener.accept()
    conn.settimeout(30)
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            break
        data += piece
    with open(args.log, "a") as log:
        log.write(data.split(b"\r\n", 1)[0].decode("latin-1") + "\n")

    deadline = time.monotonic() + 60
    gone = False
    while not os.path.exists(args.release) and time.monotonic() < deadline:
        readable, _, _ = select.select([conn], [], [], 0.01)
        if readable and not conn.recv(1, socket.MSG_PEEK):
            gone = True
            break
    if gone:
        with open(args.log, "a") as log:
            log.write("gone\n")
    else:
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        except OSError:
            pass
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
