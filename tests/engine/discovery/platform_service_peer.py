#!/usr/bin/env python3
"""A device that serves configuration documents over HTTP/1.1, plain or TLS,
for the platform-service tests; written from the socket and ssl modules
alone.

  platform_service_peer.py --log FILE [--port N] [--connections K]
      [--route PATH STATUS BODY_FILE]... [--cert CERT --key KEY [--client-ca CA]]
      [--hold FILE]

Listens on 127.0.0.1 (port N, or any free one), prints the port, then serves
K connections one after another.  Each request's path is answered with its
route's status and body (an unknown path gets 404 and no body).  One line per
request goes to the log: the request line, then "client-cert" or
"no-client-cert" (TLS only).  With --hold, each answer waits (up to 30 s)
until FILE exists, so that a test can keep a fetch running.
"""
import argparse
import os
import socket
import ssl
import sys
import time

REASONS = {200: "OK", 404: "Not Found", 500: "Internal Server Error"}


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            break
        data += piece
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--route", nargs=3, action="append", default=[])
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--hold")
    args = parser.parse_args()

    routes = {}
    for path, status, body_file in args.route:
        with open(body_file, "rb") as f:
            routes[path] = (int(status), f.read())

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        if args.client_ca:
            # Asked for, not required: the log says whether one came.
            context.verify_mode = ssl.CERT_OPTIONAL
            context.load_verify_locations(args.client_ca)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    listener.settimeout(60)
    print(listener.getsockname()[1], flush=True)

    with open(args.log, "w") as log:
        for _ in range(args.connections):
            conn, _ = listener.accept()
            conn.settimeout(30)
            try:
                if context is not None:
                    conn = context.wrap_socket(conn, server_side=True)
                head = read_head(conn)
                request_line = head.split("\r\n", 1)[0]
                note = ""
                if context is not None:
                    note = " client-cert" if conn.getpeercert() else " no-client-cert"
                log.write(request_line + note + "\n")
                log.flush()
                parts = request_line.split(" ")
                path = parts[1] if len(parts) > 1 else ""
                status, body = routes.get(path, (404, b""))
                if args.hold:
                    deadline = time.monotonic() + 30
                    while not os.path.exists(args.hold) and time.monotonic() < deadline:
                        time.sleep(0.02)
                response = ("HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                            % (status, REASONS.get(status, "Status"), len(body))).encode() + body
                conn.sendall(response)
            except (OSError, ssl.SSLError) as error:
                log.write("error %s\n" % error)
                log.flush()
            finally:
                conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
