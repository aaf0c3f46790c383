#!/usr/bin/env python3
"""An HTTP/HTTPS server for the retriever tests, written from the socket and
ssl modules alone.

  http_peer.py MODE RESPONSE_FILE REQUEST_FILE [CERT KEY [CLIENT_CA]]

Serves one connection on 127.0.0.1 (port printed first), stores the request
head and body it read in REQUEST_FILE, then answers by MODE:
  whole    the response file in one write
  bytes    the response file one byte at a time
  close    the response file in one write, then closes at once
  silent   nothing; holds the connection until the client goes
  trickle  the response file one byte every 5 ms, for as long as the
           client stays (a body still arriving when the client's time ends)
  pieces   the response file cut at every PIECE_MARK, one write per piece
           with a pause between, so each piece reaches the client in a read
           of its own; then holds the connection like whole
  pieces-close  the same, then an orderly close (with TLS, close_notify
           first)
  pieces-drop   the same, then closes the socket at once (with TLS, without
           close_notify)
  pieces-reset  the same, then resets the connection
With CERT and KEY the connection is TLS; with CLIENT_CA a client
certificate signed by it is required.
"""
import socket
import ssl
import struct
import sys
import time

PIECE_MARK = b"<|piece|>"


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return data
        data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        piece = conn.recv(4096)
        if not piece:
            break
        body += piece
    return head + b"\r\n\r\n" + body


def main():
    mode, response_file, request_file = sys.argv[1:4]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)
    context = None
    if len(sys.argv) > 5:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[4], sys.argv[5])
        if len(sys.argv) > 6:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(sys.argv[6])
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn.settimeout(30)
    if context is not None:
        try:
            conn = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as error:
            print("handshake failed:", error, file=sys.stderr)
            return 0
    request = read_request(conn)
    with open(request_file, "wb") as out:
        out.write(request)
    response = open(response_file, "rb").read()
    if mode in ("whole", "close"):
        conn.sendall(response)
        if mode == "close":
            conn.close()
            return 0
    elif mode.startswith("pieces"):
        try:
            for piece in response.split(PIECE_MARK):
                conn.sendall(piece)
                time.sleep(0.05)
        except OSError:
            # The client may end the fetch before the last piece (a
            # failure it found, or a body that needs no more).
            pass
        ending = mode[len("pieces"):]
        if ending == "-close":
            if context is not None:
                try:
                    conn = conn.unwrap()
                except (ssl.SSLError, OSError):
                    pass
            conn.close()
            return 0
        if ending == "-drop":
            conn.close()
            return 0
        if ending == "-reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            return 0
    elif mode == "bytes":
        for i in range(len(response)):
            conn.sendall(response[i:i + 1])
            time.sleep(0.001)
    elif mode == "trickle":
        try:
            for i in range(len(response)):
                conn.sendall(response[i:i + 1])
                time.sleep(0.005)
        except OSError:
            return 0
    elif mode == "silent":
        try:
            conn.recv(1)
        except OSError:
            pass
    try:
        conn.recv(1)
    except OSError:
        pass
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
