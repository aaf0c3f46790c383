#!/usr/bin/env python3
"""Test relay server: the relay side of the relay link, for tests only.

One process plays one relay cluster: several listening entries, each "tcp"
(relay messages straight over TLS) or "wss" (TLS, then a WebSocket upgrade,
then one relay message per binary frame with every payload byte
complemented), one UDP streaming socket, a bridge port for the QUIC front,
a control socket taking JSON lines and an event log written as JSON lines.

It is a test peer, never a relay for real use: it trusts its control socket
completely and keeps everything in memory.  See README.md.
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, padding as sympadding, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

# ---------------------------------------------------------------- wire format

HEADER = struct.Struct("!BBHIH")  # version, reserved, op, transaction id, payload length
MAX_PAYLOAD = 0x7C00
SUBPROTOCOL = "hcx-vantor-v1"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"

OP_NAMES = {
    1: "registerStream", 2: "registerStream_Response", 3: "unregisterStream",
    4: "unregisterStream_Response", 6: "blockStream_Response", 8: "unblockStream_Response",
    9: "forwardStreamMessage", 10: "roundtrip_Request", 11: "roundtrip_Response",
    16: "serverMediaStreamingInfo", 17: "enableUdpStreaming", 18: "disableUdpStreaming",
    19: "hello", 20: "udpStreamingSenderReport", 21: "udpStreamingReceiverReport",
    22: "udpStreamingProbe_Request", 24: "peerAuth_Request", 25: "peerAuth_Response",
}

# The answer each request gets, so that "withhold" and "reply_op" can name them.
REPLY_OP = {1: 2, 3: 4, 10: 11}


def message(op, payload=b"", txid=0, version=1, reserved=0, length=None):
    """One relay message; `length` overrides the header's length field only."""
    return HEADER.pack(version, reserved, op, txid, len(payload) if length is None else length) + payload


def compact(doc):
    return json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()


def ws_accept(key):
    return base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()


def complement(data):
    return bytes(b ^ 0xFF for b in data)


def ws_frame(payload, opcode=2, fin=True, rsv=0, mask=None, length=None):
    """A WebSocket frame; the server sends unmasked frames.  `length` forces the
    announced length (for the oversized-length fault)."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv & 7) << 4 | opcode & 0x0F])
    maskbit = 0x80 if mask is not None else 0
    if n <= 125:
        head += bytes([maskbit | n])
    elif n <= 0xFFFF:
        head += bytes([maskbit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([maskbit | 127]) + struct.pack("!Q", n)
    if mask is not None:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


# ------------------------------------------------------------ shared-key UDP

SALT = b"5e0a9c17-6b43-4d8e-a7f1-c92b08e3d46a"
# The build constant both ends of a shared IV pool must hold alike.
POOL_CONSTANT = b"c3a1f7d2-94be-4e05-8b6a-2f0d71e9c548"


def derive_key(password):
    return PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=SALT, iterations=15000).derive(password)


def iv_pool(password, n):
    """The deterministic pool both ends derive from the streaming password."""
    key = derive_key(password)
    seed = bytearray(PBKDF2HMAC(algorithm=hashes.SHA1(), length=512, salt=SALT,
                                iterations=10000).derive(password + POOL_CONSTANT))
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    out = bytearray()
    carry = b""
    while len(out) < n:
        data = carry + bytes(seed[:511])
        whole = len(data) // 16 * 16
        block = enc.update(data[:whole])
        carry = data[whole:]
        seed[:len(block)] = block
        out += block
    return bytes(out[:n])


class UdpCrypto:
    """The streaming cipher of one session: AES-256-CBC (crypto types 1, 2) or
    ChaCha20 (3, 4); a full IV per datagram or a 2-byte offset into the pool."""

    def __init__(self, crypto_type, password_hex, iv_bytes):
        self.password = bytes.fromhex(password_hex.replace(":", ""))
        self.key = derive_key(self.password)
        self.chacha = crypto_type in (3, 4)
        if crypto_type not in (1, 2, 3, 4):
            raise ValueError("crypto type %d" % crypto_type)
        self.pool = iv_pool(self.key, iv_bytes) if iv_bytes else b""
        # Offsets and the 16-byte wrap run over the first half of the pool.
        self.pool_size = iv_bytes // 2

    def pool_iv(self, offset):
        size = self.pool_size
        if offset + 16 < size:
            return self.pool[offset:offset + 16]
        return (self.pool[offset:size] + self.pool[:size])[:16]

    def _cipher(self, iv):
        if self.chacha:
            return Cipher(algorithms.ChaCha20(self.key, iv), mode=None)
        return Cipher(algorithms.AES(self.key), modes.CBC(iv))

    def encrypt(self, plain, offset=None):
        if self.pool_size:
            offset = int.from_bytes(os.urandom(2), "big") % self.pool_size if offset is None else offset
            field, iv = struct.pack("!H", offset), self.pool_iv(offset)
        else:
            field = iv = os.urandom(16)
        if not self.chacha:
            padder = sympadding.PKCS7(128).padder()
            plain = padder.update(plain) + padder.finalize()
        enc = self._cipher(iv).encryptor()
        return field + enc.update(plain) + enc.finalize()

    def decrypt(self, data):
        """Plaintext, or None when the datagram does not decrypt."""
        least = 0 if self.chacha else 16
        if self.pool_size:
            if len(data) < 2 + least:
                return None
            offset = struct.unpack("!H", data[:2])[0]
            if offset > self.pool_size:
                return None
            iv, body = self.pool_iv(offset), data[2:]
        else:
            if len(data) < 16 + least:
                return None
            iv, body = data[:16], data[16:]
        try:
            dec = self._cipher(iv).decryptor()
            plain = dec.update(body) + dec.finalize()
            if not self.chacha:
                unpadder = sympadding.PKCS7(128).unpadder()
                plain = unpadder.update(plain) + unpadder.finalize()
            return plain
        except ValueError:
            return None


COUNTER_WINDOW = 64


def counter_steps(last, c):
    """Steps forward from one sent counter to another in the sending order,
    which skips 0: modulo 2^32 - 1, 0 for the same counter."""
    d = (c - last) & 0xFFFFFFFF
    return d - 1 if c < last else d


class ReceiveWindow:
    """The counters a session accepted lately, as SRTP and IPsec keep them:
    UDP reorders, and a datagram overtaken by a later one is still new.  A
    counter up to 24 steps ahead of the newest is "ok", further a "jump";
    one behind it within the window and never seen is "reordered"; 0, a
    counter seen before and one behind the window are a "replay"."""

    def __init__(self):
        self.newest = 0
        self.seen = 0  # bit i: the counter i steps behind the newest came

    def check(self, c):
        if not self.newest:
            return "ok"
        if c == 0:
            return "replay"
        d = counter_steps(self.newest, c)
        if d == 0:
            return "replay"
        if d < 1 << 31:
            return "jump" if d > 24 else "ok"
        behind = 0xFFFFFFFF - d
        if behind >= COUNTER_WINDOW or self.seen >> behind & 1:
            return "replay"
        return "reordered"

    def accept(self, c):
        if not self.newest:
            self.newest, self.seen = c, 1 if c else 0
            return
        d = counter_steps(self.newest, c)
        if d < 1 << 31:
            self.seen = 1 if d >= COUNTER_WINDOW else ((self.seen << d) | 1) & ((1 << COUNTER_WINDOW) - 1)
            self.newest = c
        else:
            self.seen |= 1 << (0xFFFFFFFF - d)


# ------------------------------------------------------------------- events

class EventLog:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.out = open(path, "a", encoding="utf-8") if path else sys.stdout

    def __call__(self, event, **fields):
        record = {"ts": time.time_ns(), "event": event}
        record.update(fields)
        line = json.dumps(record, separators=(",", ":"), default=str)
        with self.lock:
            self.out.write(line + "\n")
            self.out.flush()


def cert_record(der):
    cert = x509.load_der_x509_certificate(der)
    return {"subject": cert.subject.rfc4514_string(), "issuer": cert.issuer.rfc4514_string(),
            "sha256": hashlib.sha256(der).hexdigest(),
            "pem": cert.public_bytes(serialization.Encoding.PEM).decode()}


def verify_signature(cert, signature, data):
    key = cert.public_key()
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(signature, data, ec.ECDSA(hashes.SHA256()))
        else:
            key.verify(signature, data)
        return True
    except (InvalidSignature, TypeError, ValueError):
        return False


# -------------------------------------------------------------- connections

class Closed(Exception):
    pass


class Connection:
    """One accepted link; its reader runs on its own thread, writes go through
    one lock so fan-out from other readers never interleaves messages."""

    def __init__(self, relay, entry, sock, ident):
        self.relay, self.entry, self.sock, self.id = relay, entry, sock, ident
        self.kind = entry.kind
        self.tls = None
        self.client_cert_der = None
        self.write_lock = threading.Lock()
        self.pending = []  # coalesced writes waiting for the next flush
        self.messages_in = 0
        self.registrations = {}  # server token -> (missionId, streamId)
        self.alive = True
        self.reset = False  # ends with a reset alone, never an orderly end first
        self.udp = None  # the UDP session of this link, when one was announced

    # The transport ---------------------------------------------------------
    def _read(self, n):
        data = self.tls.recv(n)
        if not data:
            raise Closed("peer closed")
        return data

    def _write_raw(self, data):
        mode = self.relay.mode(self.entry, "write")
        if mode == "byte":
            for i in range(len(data)):
                self.tls.sendall(data[i:i + 1])
        elif mode == "coalesce":
            # Messages gather until two are waiting, then go in one record.
            self.pending.append(data)
            if len(self.pending) >= 2:
                self.tls.sendall(b"".join(self.pending))
                self.pending = []
        else:
            self.tls.sendall(data)

    def send_bytes(self, data, event=None):
        with self.write_lock:
            try:
                self._write_raw(data)
            except OSError as e:
                self.relay.log("write_failed", conn=self.id, error=str(e))

    def send(self, op, payload=b"", txid=0, **over):
        """Send one relay message over the link (framed on "wss" links)."""
        version = over.pop("version", self.relay.mode(self.entry, "version") or 1)
        data = message(op, payload, txid, version=version, length=over.pop("length", None))
        self.relay.log("message", conn=self.id, dir="out", op=op, txid=txid, len=len(payload),
                       **self.relay.describe_payload(op, payload))
        if self.kind == "wss":
            data = ws_frame(complement(data))
        self.send_bytes(data)

    def send_json(self, op, doc, txid=0):
        self.send(op, compact(doc), txid)

    def close(self, reason):
        if not self.alive:
            return
        self.alive = False
        if not self.reset:
            # A shutdown sends a FIN ahead of the lingerless close's RST, so the
            # client would see an orderly end where a reset was asked for.
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.sock.close()
        # Logged once the socket is closed: a test that waits for it may go on
        # to rely on what the peer has by then been sent.
        self.relay.log("closed", conn=self.id, reason=reason)
        self.relay.forget(self)

    # Set-up ----------------------------------------------------------------
    def run(self):
        try:
            self._serve()
        except (Closed, OSError, ssl.SSLError, ValueError) as e:
            self.close(str(e) or type(e).__name__)
        else:
            self.close("done")

    def _serve(self):
        relay = self.relay
        if relay.mode(self.entry, "refuse"):
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.reset = True
            raise Closed("refused")
        if relay.mode(self.entry, "no_handshake"):
            # Hold the socket open and never speak TLS.
            while self.alive and self.sock.recv(4096):
                pass
            raise Closed("no handshake")
        if relay.mode(self.entry, "hold_handshake"):
            # The client's hello waits unread until the mode is cleared, so a
            # test knows the client is inside its handshake for as long as it
            # needs to.
            relay.log("held", conn=self.id)
            while self.alive and relay.mode(self.entry, "hold_handshake"):
                time.sleep(0.01)
        self.sock.settimeout(30)
        try:
            self.tls = relay.tls_context.wrap_socket(self.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            relay.log("tls_failed", conn=self.id, error=str(e))
            raise Closed("handshake failed")
        self.sock = self.tls
        self.tls.settimeout(None)
        self.client_cert_der = self.tls.getpeercert(binary_form=True)
        relay.log("tls", conn=self.id, entry=self.entry.name, version=self.tls.version(),
                  cipher=self.tls.cipher()[0], sni=getattr(self.tls, "sni", None),
                  client_cert=cert_record(self.client_cert_der) if self.client_cert_der else None)
        if self.kind == "wss":
            self._upgrade()
            self._frames()
        else:
            self._stream()

    def _upgrade(self):
        relay = self.relay
        head = b""
        while b"\r\n\r\n" not in head:
            head += self._read(4096)
            if len(head) > 16384:
                raise Closed("upgrade head too long")
        head, rest = head.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        protocols = [p.strip() for p in fields.get("sec-websocket-protocol", "").split(",") if p.strip()]
        key = fields.get("sec-websocket-key", "")
        relay.log("ws_request", conn=self.id, request=lines[0], fields=fields, protocols=protocols)
        if relay.mode(self.entry, "silent"):
            while True:
                self._read(4096)
        redirect = relay.mode(self.entry, "ws_redirect")
        if redirect:
            status = int(redirect.get("status", 302))
            location = redirect.get("location")
            reply = "HTTP/1.1 %d Redirect\r\n" % status
            if location is not None:
                reply += "Location: %s\r\n" % location
            self.send_bytes((reply + "Content-Length: 0\r\n\r\n").encode())
            relay.log("ws_redirect", conn=self.id, status=status, location=location)
            raise Closed("redirected")
        ok = (fields.get("upgrade", "").lower() == "websocket" and "upgrade" in
              fields.get("connection", "").lower() and key and SUBPROTOCOL in protocols)
        if not ok:
            self.send_bytes(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            raise Closed("bad upgrade")
        accept = ws_accept(key)
        if relay.mode(self.entry, "ws_wrong_accept"):
            accept = ws_accept(key + "x")
        reply = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %s\r\n\r\n" % (accept, SUBPROTOCOL)).encode()
        after = relay.mode(self.entry, "ws_after_head")
        if after:
            # A frame in the same write as the head: the client must keep it.
            reply += ws_frame(complement(message(19, compact(after))))
        split = relay.mode(self.entry, "ws_head_split")
        with self.write_lock:
            if split:
                for i in range(0, len(reply), int(split)):
                    self.tls.sendall(reply[i:i + int(split)])
            else:
                self.tls.sendall(reply)
        relay.log("ws_upgraded", conn=self.id, accept=accept, extra_frame=bool(after))
        self.rest = rest

    # Readers ---------------------------------------------------------------
    def _stream(self):
        buf = b""
        while True:
            while len(buf) < HEADER.size:
                buf += self._read(65536)
            version, _, op, txid, length = HEADER.unpack_from(buf)
            if version != 1:
                raise Closed("invalid protocol version")
            if length > MAX_PAYLOAD:
                raise Closed("invalid payload size")
            while len(buf) < HEADER.size + length:
                buf += self._read(65536)
            self._deliver(op, txid, buf[HEADER.size:HEADER.size + length])
            buf = buf[HEADER.size + length:]

    def _frames(self):
        buf = self.rest
        while True:
            frame = self._parse_frame(buf)
            if frame is None:
                buf += self._read(65536)
                continue
            used, fin, rsv, opcode, masked, payload = frame
            buf = buf[used:]
            self.relay.log("frame", conn=self.id, dir="in", opcode=opcode, fin=fin, rsv=rsv,
                           masked=masked, len=len(payload))
            if not masked:
                raise Closed("unmasked client frame")
            if opcode == 9:
                self.send_bytes(ws_frame(payload, opcode=10))
                self.relay.log("frame", conn=self.id, dir="out", opcode=10, len=len(payload))
            elif opcode == 8:
                self.send_bytes(ws_frame(payload[:2], opcode=8))
                raise Closed("websocket close")
            elif opcode == 2:
                data = complement(payload)
                if len(data) < HEADER.size:
                    raise Closed("short binary frame")
                version, _, op, txid, length = HEADER.unpack_from(data)
                if version != 1:
                    raise Closed("invalid protocol version")
                if length > MAX_PAYLOAD or length != len(data) - HEADER.size:
                    raise Closed("invalid payload size")
                self._deliver(op, txid, data[HEADER.size:])

    @staticmethod
    def _parse_frame(buf):
        if len(buf) < 2:
            return None
        fin, rsv, opcode = buf[0] >> 7, buf[0] >> 4 & 7, buf[0] & 0x0F
        masked, n, pos = buf[1] >> 7, buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                return None
            n, pos = struct.unpack_from("!H", buf, 2)[0], 4
        elif n == 127:
            if len(buf) < 10:
                return None
            n, pos = struct.unpack_from("!Q", buf, 2)[0], 10
        if n > MAX_PAYLOAD + HEADER.size:
            raise Closed("frame too long")
        key = b""
        if masked:
            if len(buf) < pos + 4:
                return None
            key, pos = buf[pos:pos + 4], pos + 4
        if len(buf) < pos + n:
            return None
        payload = buf[pos:pos + n]
        if masked:
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        return pos + n, bool(fin), rsv, opcode, bool(masked), payload

    def _deliver(self, op, txid, payload):
        self.messages_in += 1
        self.relay.log("message", conn=self.id, dir="in", op=op, txid=txid, len=len(payload),
                       **self.relay.describe_payload(op, payload))
        self.relay.handle(self, op, txid, payload)
        limit = self.relay.mode(self.entry, "close_after")
        if limit and self.messages_in >= int(limit):
            raise Closed("close after %d messages" % self.messages_in)


class Entry:
    def __init__(self, name, kind, host, port):
        self.name, self.kind, self.host, self.port = name, kind, host, port
        self.listener = None
        # While stopped the port stays bound, never listening: a connection
        # to it is refused as to a closed port, and the port is not handed
        # to another process on the machine (tests run side by side, and
        # any of them could be given it) before the entry starts again.
        self.holder = None
        self.modes = {}

    def _socket(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        return s

    def start(self, relay):
        if self.listener:
            return
        if self.holder:
            self.holder.close()
            self.holder = None
        s = self._socket()
        s.bind((self.host, self.port))
        s.listen(16)
        self.port = s.getsockname()[1]  # an entry keeps its port across stop and start
        self.listener = s
        relay.log("listening", entry=self.name, kind=self.kind, host=self.host, port=self.port)
        threading.Thread(target=relay.accept_loop, args=(self, s), daemon=True).start()

    def stop(self, relay):
        if self.listener:
            s, self.listener = self.listener, None
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
            holder = self._socket()
            try:
                holder.bind((self.host, self.port))
                self.holder = holder
            except OSError:
                holder.close()
            relay.log("stopped", entry=self.name)


class QuicEntry(Entry):
    """The QUIC front as an entry: a child process that terminates QUIC and
    bridges each connection's first stream back to this process."""

    def __init__(self, port):
        super().__init__("quic", "quic", "127.0.0.1", port)
        self.proc = None

    def start(self, relay):
        if self.proc:
            return
        a = relay.quic_args
        cmd = [a.quic_front, "--cert", a.cert, "--key", a.key, "--host", a.host, "--port", str(self.port),
               "--bridge-port", str(relay.bridge_port)]
        if a.ca:
            cmd += ["--ca", a.ca]
        # The front ends when its stdin closes, so it never outlives us.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        started = threading.Event()
        threading.Thread(target=self._events, args=(relay, self.proc, started), daemon=True).start()
        started.wait(10)

    def _events(self, relay, proc, started):
        for line in proc.stdout:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            event = record.pop("event", "quic_unknown")
            if event == "quic_listening":
                self.port = record["port"]  # kept for the next start
                relay.log("listening", entry=self.name, kind="quic", host=self.host, port=self.port)
                started.set()
            else:
                relay.log(event, **record)

    def stop(self, relay):
        if self.proc:
            proc, self.proc = self.proc, None
            proc.terminate()
            proc.wait()
            relay.log("stopped", entry=self.name)


# ------------------------------------------------------------- UDP sessions

class UdpSession:
    def __init__(self, conn, session_id, crypto_type, password, iv_bytes, last_ctr):
        self.conn, self.id = conn, session_id
        self.crypto = UdpCrypto(crypto_type, password, iv_bytes) if password else None
        self.tx_ctr = last_ctr & 0xFFFFFFFF  # the relay's own sending counter
        self.rx_window = ReceiveWindow()
        self.peer = None
        self.enabled = False  # the relay told the link to stream over UDP
        self.modes = {}
        # Keepalive answers (UDP thread), fan-out (link threads) and injected
        # datagrams (control threads) share the counter: each takes its
        # counter and sends under this lock, or a later counter can leave
        # first and the link rightly refuses the earlier one as late.
        self.send_lock = threading.Lock()

    def next_ctr(self):
        self.tx_ctr = 1 if self.tx_ctr == 0xFFFFFFFF else self.tx_ctr + 1
        return self.tx_ctr

    def build(self, op, payload, counter=None, session=None):
        sid = self.id if session is None else session
        if self.crypto is None:
            return struct.pack("!BBBQ", 1, 0, op, sid) + payload
        ctr = self.next_ctr() if counter is None else counter
        return self.crypto.encrypt(struct.pack("!BBBQI", 1, 0, op, sid, ctr) + payload)


# ---------------------------------------------------------------- the relay

class Relay:
    def __init__(self, args):
        self.log = EventLog(args.events)
        self.lock = threading.RLock()
        self.entries = {}
        self.conns = {}
        self.next_conn = 1
        self.next_token = 1
        self.given_tokens = []
        self.next_session = 1
        self.sessions = {}
        self.global_modes = {}
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        if args.ca:
            ctx.load_verify_locations(args.ca)
        # Client certificates are asked for and recorded; a link without one
        # still connects, so tests can see what the client sent.
        ctx.verify_mode = ssl.CERT_OPTIONAL
        ctx.sni_callback = self._note_sni
        self.tls_context = ctx
        self.host = args.host
        for spec in args.entry:
            name, kind, port = spec.split(":")
            if kind not in ("tcp", "wss"):
                raise SystemExit("entry kind must be tcp or wss: " + spec)
            self.entries[name] = Entry(name, kind, args.host, int(port))
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((args.host, args.udp_port))
        self.udp_other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp_other.bind((args.host, 0))
        self.bridge_port = args.bridge_port
        self.control_port = args.control_port
        self.quic_args = args
        self.quic_front = None
        if args.quic_front:
            self.entries["quic"] = QuicEntry(args.quic_port)

    @staticmethod
    def _note_sni(sock, name, _ctx):
        sock.sni = name

    # Modes ---------------------------------------------------------------
    def mode(self, entry, name):
        with self.lock:
            if name in entry.modes:
                return entry.modes[name]
            return self.global_modes.get(name)

    def describe_payload(self, op, payload):
        if op == 9:
            token = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            return {"token": token, "data": payload[2:].hex()}
        if payload[:1] == b"{":
            try:
                return {"json": json.loads(payload)}
            except ValueError:
                pass
        return {"hex": payload[:64].hex()} if payload else {}

    # Connections -----------------------------------------------------------
    def accept_loop(self, entry, listener):
        while True:
            try:
                sock, peer = listener.accept()
            except OSError:
                return
            # Each message goes out at once, as a relay's must: the link's
            # timing is what the tests measure, not this peer's.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                ident = self.next_conn
                self.next_conn += 1
                conn = Connection(self, entry, sock, ident)
                self.conns[ident] = conn
            self.log("accepted", conn=ident, entry=entry.name, kind=entry.kind, peer="%s:%d" % peer[:2])
            threading.Thread(target=conn.run, daemon=True).start()

    def forget(self, conn):
        with self.lock:
            self.conns.pop(conn.id, None)
            for sid in [s for s, sess in self.sessions.items() if sess.conn is conn]:
                del self.sessions[sid]

    # Protocol --------------------------------------------------------------
    def handle(self, conn, op, txid, payload):
        entry = conn.entry
        if self.mode(entry, "silent"):
            return
        withhold = self.mode(entry, "withhold") or []
        if op in REPLY_OP and op in withhold:
            self.log("withheld", conn=conn.id, op=op, txid=txid)
            return
        reply_op = self.mode(entry, "reply_op")
        if op in REPLY_OP and reply_op:
            # An op the link does not handle, carrying the pending id.
            conn.send_json(int(reply_op), {"result": "OK"}, txid)
            return
        doc = None
        if op in (1, 3, 10, 25):
            try:
                doc = json.loads(payload)
            except ValueError:
                self.log("bad_json", conn=conn.id, op=op)
                return
        if op == 1:
            self._register(conn, txid, doc)
        elif op == 3:
            with self.lock:
                token = doc.get("serverToken")
                gone = conn.registrations.pop(token, None)
            conn.send_json(4, {"result": "OK" if gone else "NotFound", "serverToken": token}, txid)
        elif op == 9:
            self.fan_out(conn, payload, via_udp=False)
        elif op == 10:
            rx = time.time_ns()
            conn.send_json(11, {"clientTs": doc.get("clientTs", 0), "serverIoRxTsNs": rx,
                                "serverIoTxTsNs": time.time_ns()}, txid)
        elif op == 25:
            self._peer_auth(conn, txid, doc)
        elif op == 17 or op == 18:
            sess = conn.udp
            # The client says whether the relay's datagrams reach it: a relay
            # that kept sending its streams over a path the client has given
            # up would lose them all.
            if sess and (op == 18 or sess.peer):
                sess.enabled = op == 17
            self.log("udp_switch", conn=conn.id, enable=op == 17, session=sess.id if sess else None)

    def _register(self, conn, txid, doc):
        result = self.mode(conn.entry, "register_result") or "OK"
        forced = self.mode(conn.entry, "server_token")
        with self.lock:
            if result != "OK":
                token = 0
            elif forced == "repeat" and self.given_tokens:
                token = self.given_tokens[0]
            elif forced is not None and forced != "repeat":
                token = int(forced)
            else:
                token = self.next_token
                self.next_token = self.next_token % 0xFFFF + 1
                self.given_tokens.append(token)
            if token and result == "OK":
                conn.registrations[token] = (doc.get("missionId"), doc.get("streamId"))
        self.log("registered", conn=conn.id, result=result, serverToken=token,
                 missionId=doc.get("missionId"), streamId=doc.get("streamId"),
                 clientToken=doc.get("clientToken"))
        conn.send_json(2, {"result": result, "clientToken": doc.get("clientToken", 0),
                           "serverToken": token}, txid)

    def fan_out(self, source, payload, via_udp):
        if len(payload) < 2:
            return
        token = struct.unpack("!H", payload[:2])[0]
        with self.lock:
            key = source.registrations.get(token)
            targets = []
            if key:
                for conn in self.conns.values():
                    for t, k in conn.registrations.items():
                        if k == key and not (conn is source and t == token):
                            targets.append((conn, t))
        self.log("fan_out", conn=source.id, token=token, via_udp=via_udp, known=bool(key),
                 targets=[[c.id, t] for c, t in targets])
        for conn, t in targets:
            body = struct.pack("!H", t) + payload[2:]
            sess = conn.udp
            if sess and sess.enabled and sess.peer:
                self.udp_send(sess, 0, message(9, body))
            else:
                conn.send(9, body)

    def _peer_auth(self, conn, txid, doc):
        material = getattr(conn, "auth_material", None)
        cert_pem = doc.get("cert", "")
        sig_hex = doc.get("sig", "")
        record = {"conn": conn.id, "txid": txid, "sig_upper_hex": sig_hex == sig_hex.upper(),
                  "cert_has_private_key": "PRIVATE KEY" in cert_pem}
        try:
            cert = x509.load_pem_x509_certificate(cert_pem.encode())
            sig = bytes.fromhex(sig_hex)
            record["sig_ok"] = material is not None and verify_signature(cert, sig, material.encode())
            record["cert_matches_tls"] = (conn.client_cert_der is not None and
                                          cert.public_bytes(serialization.Encoding.DER) == conn.client_cert_der)
        except ValueError as e:
            record.update(sig_ok=False, cert_matches_tls=False, error=str(e))
        ok = record["sig_ok"] and record["cert_matches_tls"]
        self.log("peer_auth", ok=ok, **record)
        # The answer only has to carry the transaction id; a hello is what the
        # link merely logs.
        conn.send_json(19, {"peerAuth": "OK" if ok else "Failed"}, txid)

    # UDP -------------------------------------------------------------------
    def udp_send(self, sess, op, payload, counter=None, session=None, other_port=False, raw=None):
        sock = self.udp_other if other_port else self.udp
        with sess.send_lock:
            data = raw if raw is not None else sess.build(op, payload, counter, session)
            self.log("datagram", dir="out", session=sess.id, op=op, len=len(data), other_port=other_port,
                     counter=sess.tx_ctr if sess.crypto else None, hex=data.hex())
            if sess.peer:
                sock.sendto(data, sess.peer)
        return data

    def udp_loop(self):
        while True:
            data, peer = self.udp.recvfrom(65536)
            self._datagram(data, peer)

    def _datagram(self, data, peer):
        with self.lock:
            sessions = list(self.sessions.values())
        # The session that already knows this peer is tried first.
        sessions.sort(key=lambda s: s.peer != peer)
        where = "%s:%d" % peer[:2]
        # The cipher has no MAC: another session's key opens about one
        # datagram in 65536 into a plaintext that passes the padding and
        # version checks (one in 256 under ChaCha20).  Such a datagram is
        # taken by the session whose id it carries; only when none does is
        # it the first opening session's "wrong_session".
        stranger = None
        for sess in sessions:
            opened = self._open(sess, data, peer)
            if opened is None:
                continue
            if opened[1] == sess.id:
                self._session_datagram(sess, *opened, peer, where, len(data))
                return
            if stranger is None:
                stranger = (sess, opened)
        if stranger is not None:
            sess, opened = stranger
            self._session_datagram(sess, *opened, peer, where, len(data))
            return
        self.log("datagram", dir="in", status="undecodable", peer=where, len=len(data))

    @staticmethod
    def _open(sess, data, peer):
        """(op, session id, counter, body) of a datagram as the session reads
        it, or None when it is not the session's form."""
        if sess.crypto is None:
            if len(data) < 11:
                return None
            version, _, op, sid = struct.unpack_from("!BBBQ", data)
            # Clear datagrams carry no proof of their session: take them
            # by session id, or by the peer the session already knows.
            if sid != sess.id and sess.peer != peer:
                return None
            body, ctr = data[11:], None
        else:
            if len(data) < 17:
                return None
            plain = sess.crypto.decrypt(data)
            if plain is None or len(plain) < 15 or plain[0] != 1:
                return None
            version, _, op, sid, ctr = struct.unpack_from("!BBBQI", plain)
            body = plain[15:]
        if version != 1:
            return None
        return op, sid, ctr, body

    def _session_datagram(self, sess, op, sid, ctr, body, peer, where, size):
        status = "ok"
        if sid != sess.id:
            status = "wrong_session"
        elif ctr is not None:
            status = sess.rx_window.check(ctr)
            if status != "replay":
                sess.rx_window.accept(ctr)
        self.log("datagram", dir="in", session=sess.id, op=op, counter=ctr, status=status,
                 peer=where, len=size, payload_len=len(body))
        if status in ("wrong_session", "replay"):
            return
        first = sess.peer is None
        sess.peer = peer
        if sess.modes.get("silent"):
            return
        if op == 1:
            answer = body
            size = sess.modes.get("keepalive_len")
            if size is not None:
                answer = (body + b"\0" * 8)[:int(size)]
            self.udp_send(sess, 2, answer)
        elif op == 0:
            if len(body) < HEADER.size:
                self.log("udp_message", session=sess.id, status="short")
                return
            version, _, mop, txid, length = HEADER.unpack_from(body)
            ok = version == 1 and length == len(body) - HEADER.size
            self.log("udp_message", session=sess.id, status="ok" if ok else "bad_header", op=mop,
                     txid=txid, len=length, **self.describe_payload(mop, body[HEADER.size:]))
            if ok and mop == 9:
                self.fan_out(sess.conn, body[HEADER.size:], via_udp=True)
        if first and sess.modes.get("auto_enable", True):
            sess.enabled = True
            sess.conn.send(17)

    # Control ---------------------------------------------------------------
    def control(self, req):
        cmd = req.get("cmd")
        with self.lock:
            conn = self.conns.get(req.get("conn"))
            entry = self.entries.get(req.get("entry"))
        if cmd == "status":
            with self.lock:
                return {"ok": True, "entries": {n: {"kind": e.kind, "port": e.port, "up": bool(e.listener),
                                                    "modes": e.modes} for n, e in self.entries.items()},
                        "conns": {c.id: {"entry": c.entry.name, "registrations":
                                         {str(t): list(k) for t, k in c.registrations.items()}}
                                  for c in self.conns.values()},
                        "udp_port": self.udp.getsockname()[1], "modes": self.global_modes}
        if cmd in ("start", "stop", "restart"):
            if not entry:
                return {"ok": False, "error": "no such entry"}
            ended = 0
            if cmd != "start":
                # A relay going down takes its links with it; a plain stop
                # keeps them unless asked, so a test can shut the door alone.
                with_links = cmd == "restart" or req.get("links")
                doomed = []
                if with_links:
                    with self.lock:
                        doomed = [c for c in self.conns.values() if c.entry is entry]
                if entry.kind == "quic":
                    # The front turns each link's end into a QUIC close; a
                    # front stopped first would leave its clients to find
                    # out by their idle timeout.
                    for c in doomed:
                        c.close("entry " + cmd)
                    if doomed:
                        time.sleep(0.2)
                entry.stop(self)
                if with_links:
                    with self.lock:
                        doomed += [c for c in self.conns.values() if c.entry is entry and c not in doomed]
                    for c in doomed:
                        c.close("entry " + cmd)
                    ended = len(doomed)
            if cmd != "stop":
                entry.start(self)
            return {"ok": True, "port": entry.port, "links_closed": ended}
        if cmd == "mode":
            if "entry" in req and not entry:
                # A misspelt entry must not quietly change every entry.
                return {"ok": False, "error": "no such entry"}
            with self.lock:
                target = entry.modes if entry else self.global_modes
                for k, v in req.get("set", {}).items():
                    if v is None:
                        target.pop(k, None)
                    else:
                        target[k] = v
            return {"ok": True}
        if not conn:
            return {"ok": False, "error": "no such connection"}
        if cmd == "inject":
            payload = bytes.fromhex(req["hex"]) if "hex" in req else (
                compact(req["json"]) if "json" in req else b"")
            data = message(int(req["op"]), payload, int(req.get("txid", 0)), version=int(req.get("version", 1)),
                           reserved=int(req.get("reserved", 0)), length=req.get("length"))
            if conn.kind == "wss" and not req.get("unframed"):
                data = ws_frame(complement(data))
            self.log("injected", conn=conn.id, op=int(req["op"]), len=len(data))
            conn.send_bytes(data)
            return {"ok": True}
        if cmd == "ws_frame":
            payload = bytes.fromhex(req.get("hex", ""))
            if req.get("complement"):
                payload = complement(payload)
            data = ws_frame(payload, int(req.get("opcode", 2)), req.get("fin", True), int(req.get("rsv", 0)),
                            length=req.get("length"))
            self.log("frame", conn=conn.id, dir="out", opcode=int(req.get("opcode", 2)), len=len(payload))
            conn.send_bytes(data)
            return {"ok": True}
        if cmd == "close":
            conn.close("control")
            return {"ok": True}
        if cmd == "peer_auth":
            conn.auth_material = req.get("material") or base64.b16encode(os.urandom(16)).decode()
            conn.send_json(24, {"material": conn.auth_material}, int(req.get("txid", 0)))
            return {"ok": True, "material": conn.auth_material}
        if cmd == "media_info":
            return self._media_info(conn, req)
        if cmd in ("udp_enable", "udp_disable"):
            if conn.udp:
                conn.udp.enabled = cmd == "udp_enable"
            conn.send(17 if cmd == "udp_enable" else 18)
            return {"ok": True}
        if cmd == "udp_mode":
            if not conn.udp:
                return {"ok": False, "error": "no udp session"}
            conn.udp.modes.update(req.get("set", {}))
            return {"ok": True}
        if cmd == "udp_inject":
            sess = conn.udp
            if not sess or not sess.peer:
                return {"ok": False, "error": "no udp peer yet"}
            raw = bytes.fromhex(req["raw"]) if "raw" in req else None
            payload = bytes.fromhex(req.get("hex", ""))
            if "message" in req:
                m = req["message"]
                payload = message(int(m["op"]), bytes.fromhex(m.get("hex", "")), int(m.get("txid", 0)),
                                  version=int(m.get("version", 1)), length=m.get("length"))
            sent = []
            for _ in range(int(req.get("repeat", 1))):
                sent.append(self.udp_send(sess, int(req.get("op", 0)), payload, req.get("counter"),
                                          req.get("session"), bool(req.get("other_port")), raw))
            return {"ok": True, "sent": [d.hex() for d in sent]}
        return {"ok": False, "error": "unknown command"}

    def _media_info(self, conn, req):
        password = req.get("streamingPwd", os.urandom(32).hex())
        crypto_type = int(req.get("cryptoType", 1))
        iv_bytes = int(req.get("bytesInIvField", 0))
        with self.lock:
            sid = int(req.get("sessionId", self.next_session))
            self.next_session += 1
            sess = UdpSession(conn, sid, crypto_type, password, iv_bytes, int(req.get("lastCtr", 0)))
            sess.modes.update(req.get("modes", {}))
            self.sessions[sid] = sess
            conn.udp = sess
        doc = {"cryptoType": crypto_type, "sessionId": sid, "lastCtr": int(req.get("lastCtr", 0)),
               "address": req.get("address", self.host), "keepaliveIntervalSecs": int(req.get("keepaliveIntervalSecs", 15)),
               "port": int(req.get("port", self.udp.getsockname()[1])), "streamingPwd": password,
               "bytesInIvField": iv_bytes}
        self.log("udp_session", conn=conn.id, session=sid, key=sess.crypto.key.hex() if sess.crypto else None)
        conn.send_json(16, doc, int(req.get("txid", 0)))
        return {"ok": True, "session": sid, "info": doc}

    def control_loop(self, listener):
        while True:
            sock, _ = listener.accept()
            threading.Thread(target=self._control_client, args=(sock,), daemon=True).start()

    def _control_client(self, sock):
        f = sock.makefile("rwb")
        for line in f:
            try:
                req = json.loads(line)
                self.log("control", request=req)
                reply = self.control(req)
            except (ValueError, KeyError, TypeError, OSError) as e:
                # An entry that cannot listen again (its port taken) fails
                # the request with the reason instead of leaving the test
                # waiting for an answer.
                reply = {"ok": False, "error": str(e)}
            f.write(compact(reply) + b"\n")
            f.flush()

    # QUIC bridge -----------------------------------------------------------
    def bridge_loop(self, listener):
        """The QUIC front hands each connection's first stream over here,
        preceded by one JSON line naming its certificate and keying material."""
        while True:
            sock, _ = listener.accept()
            threading.Thread(target=self._bridge_client, args=(sock,), daemon=True).start()

    def _bridge_client(self, sock):
        entry = self.entries.setdefault("quic", QuicEntry(0))
        with self.lock:
            ident = self.next_conn
            self.next_conn += 1
        line = b""
        while not line.endswith(b"\n"):
            chunk = sock.recv(1)
            if not chunk:
                sock.close()
                return
            line += chunk
        info = json.loads(line)
        conn = Connection(self, entry, sock, ident)
        conn.tls = sock  # the front terminates QUIC; the bridge carries plain bytes
        pem = info.get("client_cert")
        if pem:
            conn.client_cert_der = x509.load_pem_x509_certificate(pem.encode()).public_bytes(
                serialization.Encoding.DER)
        with self.lock:
            self.conns[ident] = conn
        self.log("quic", conn=ident, alpn=info.get("alpn"),
                 keying_material=info.get("keying_material"),
                 client_cert=cert_record(conn.client_cert_der) if conn.client_cert_der else None)

        def run():
            try:
                conn._stream()
            except (Closed, OSError, ValueError) as e:
                conn.close(str(e))
        threading.Thread(target=run, daemon=True).start()

    def serve(self):
        bridge = socket.create_server((self.host, self.bridge_port))
        self.bridge_port = bridge.getsockname()[1]
        self.log("bridge_listening", port=self.bridge_port)
        threading.Thread(target=self.bridge_loop, args=(bridge,), daemon=True).start()
        for entry in self.entries.values():
            entry.start(self)
        ctl = socket.create_server((self.host, self.control_port))
        self.log("control_listening", port=ctl.getsockname()[1])
        threading.Thread(target=self.control_loop, args=(ctl,), daemon=True).start()
        self.log("udp_listening", port=self.udp.getsockname()[1])
        self.log("ready")
        self.udp_loop()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Test relay server (a test peer, never a relay for real use)")
    ap.add_argument("--cert", required=True, help="server certificate chain, PEM")
    ap.add_argument("--key", required=True, help="server private key, PEM")
    ap.add_argument("--ca", help="CA certificates that client certificates are checked against, PEM")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--entry", action="append", default=[], metavar="NAME:KIND:PORT",
                    help="a listening entry; KIND is tcp or wss; port 0 picks one")
    ap.add_argument("--udp-port", type=int, default=0)
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--bridge-port", type=int, default=0, help="where the QUIC front hands streams over")
    ap.add_argument("--events", help="event log file (JSON lines); standard output by default")
    ap.add_argument("--quic-front", help="the QUIC front executable; without it there is no QUIC entry")
    ap.add_argument("--quic-port", type=int, default=0, help="UDP port of the QUIC entry; 0 picks one")
    args = ap.parse_args(argv)
    Relay(args).serve()


if __name__ == "__main__":
    main()
