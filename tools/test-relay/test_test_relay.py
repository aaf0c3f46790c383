#!/usr/bin/env python3
"""Self-test of the test relay server.

Drives a real relay process through its sockets with small clients of its
own, written from the wire format rather than from the relay's code, checks
the TLS side with `openssl s_client`, the WebSocket side with
python3-websockets, the UDP side against tests/crypto/iv_pool_reference.py and
`openssl enc`, and reads the relay's event log the way the link's tests will.
"""

import asyncio
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, padding as sympadding, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RELAY = os.path.join(HERE, "test_relay.py")
IV_POOL_REFERENCE = os.path.join(ROOT, "tests", "crypto", "iv_pool_reference.py")
# Debian's own openssl command line is the independent peer here.
OPENSSL = "/usr/bin/openssl" if os.path.exists("/usr/bin/openssl") else shutil.which("openssl")
QUIC_CLIENT = os.environ.get("TEST_RELAY_QUIC_CLIENT")
QUIC_FRONT = os.environ.get("TEST_RELAY_QUIC_FRONT")
sys.dont_write_bytecode = True

WAIT_S = 10.0  # generous: the machine is shared, and nothing here is a timing test
HDR = struct.Struct("!BBHIH")


def msg(op, payload=b"", txid=0, version=1):
    return HDR.pack(version, 0, op, txid, len(payload)) + payload


def jmsg(op, doc, txid=0):
    return msg(op, json.dumps(doc, separators=(",", ":")).encode(), txid)


def inv(data):
    return bytes(255 - b for b in data)


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT_S
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, **kw)


class Pki:
    """A test CA, a server certificate for 127.0.0.1 and a client certificate,
    made with the openssl command line."""

    def __init__(self, d):
        self.d = d
        p = lambda n: os.path.join(d, n)
        self.ca, self.ca_key = p("ca.pem"), p("ca.key")
        run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", self.ca_key, "-out", self.ca, "-days", "2", "-subj", "/CN=Test Relay CA"])
        self.server, self.server_key = self._leaf("server", "/CN=relay.test", "subjectAltName=IP:127.0.0.1", "rsa:2048")
        self.client, self.client_key = self._leaf("client", "/CN=leaf-client", "basicConstraints=CA:FALSE", "rsa:2048")

    def _leaf(self, name, subject, ext, keyspec):
        key, csr, crt = (os.path.join(self.d, name + s) for s in (".key", ".csr", ".pem"))
        extfile = os.path.join(self.d, name + ".ext")
        with open(extfile, "w") as f:
            f.write(ext + "\n")
        run([OPENSSL, "req", "-newkey", keyspec, "-nodes", "-keyout", key, "-out", csr, "-subj", subject])
        run([OPENSSL, "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key, "-CAcreateserial",
             "-out", crt, "-days", "2", "-extfile", extfile])
        return crt, key


class RelayProcess:
    def __init__(self, d, pki, entries):
        self.events_path = os.path.join(d, "events-%d.jsonl" % id(self))
        cmd = [sys.executable, RELAY, "--cert", pki.server, "--key", pki.server_key, "--ca", pki.ca,
               "--events", self.events_path]
        for e in entries:
            cmd += ["--entry", e]
        if QUIC_FRONT:
            cmd += ["--quic-front", QUIC_FRONT]
        self.proc = subprocess.Popen(cmd, stderr=subprocess.PIPE)
        wait_until(lambda: any(e["event"] == "ready" for e in self.events()), "relay ready")
        self.ports = {e["entry"]: e["port"] for e in self.events() if e["event"] == "listening"}
        self.control_port = self.first("control_listening")["port"]
        self.udp_port = self.first("udp_listening")["port"]
        self.bridge_port = self.first("bridge_listening")["port"]
        self.ctl = socket.create_connection(("127.0.0.1", self.control_port), timeout=WAIT_S)
        self.ctl_file = self.ctl.makefile("rwb")

    def events(self, kind=None):
        try:
            with open(self.events_path, encoding="utf-8") as f:
                out = [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []
        return [e for e in out if kind is None or e["event"] == kind]

    def first(self, kind, **match):
        for e in self.events(kind):
            if all(e.get(k) == v for k, v in match.items()):
                return e
        return None

    def wait_event(self, kind, **match):
        return wait_until(lambda: self.first(kind, **match), "event %s %s" % (kind, match))

    def accepted_conn(self, sock):
        """The relay's id of the connection it accepted from this client socket."""
        local = "%s:%d" % sock.getsockname()[:2]
        # The last match: a client port may come round again within one run.
        return wait_until(lambda: next((e["conn"] for e in reversed(self.events("accepted"))
                                        if e["peer"] == local), None), "accepted " + local)

    def control(self, **req):
        self.ctl_file.write(json.dumps(req).encode() + b"\n")
        self.ctl_file.flush()
        reply = json.loads(self.ctl_file.readline())
        return reply

    def stop(self):
        self.ctl.close()
        self.proc.kill()
        self.proc.wait()
        self.proc.stderr.close()


def tls_client(raw, pki, cert=True):
    """The client's TLS handshake over a connected socket, or an error.

    wrap_socket alone takes a socket the peer has already ended for one not
    yet connected and hands it back without any handshake; the explicit
    handshake fails on it instead."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(pki.ca)
    if cert:
        ctx.load_cert_chain(pki.client, pki.client_key)
    try:
        sock = ctx.wrap_socket(raw, server_hostname="127.0.0.1", do_handshake_on_connect=False)
    except OSError:
        raw.close()
        raise
    try:
        sock.do_handshake()
    except OSError:
        sock.close()
        raise
    return sock


class Link:
    """A leaf-side relay link over TLS, optionally with the WebSocket upgrade."""

    def __init__(self, relay, port, pki, ws=False, cert=True, path="/relay"):
        self.sock = tls_client(socket.create_connection(("127.0.0.1", port), timeout=WAIT_S), pki, cert)
        self.relay = relay
        self.buf = b""
        self.ws = ws
        self.head = None
        if ws:
            self.key = "dGhlIHNhbXBsZSBub25jZQ=="
            self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                               "Sec-WebSocket-Protocol: hcx-vantor-v1,extra\r\n\r\n" % (path, port, self.key)).encode())
            while b"\r\n\r\n" not in self.buf:
                self.buf += self.read()
            self.head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.conn = relay.wait_event("tls", conn=relay.accepted_conn(self.sock))["conn"]

    def read(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        return data

    def send(self, data):
        if self.ws:
            self.send_frame(2, inv(data))
        else:
            self.sock.sendall(data)

    def send_frame(self, opcode, payload, mask=b"\x11\x22\x33\x44", fin=True):
        n = len(payload)
        head = bytes([(0x80 if fin else 0) | opcode])
        if n <= 125:
            head += bytes([0x80 | n])
        else:
            head += bytes([0x80 | 126]) + struct.pack("!H", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def frame(self):
        """(fin, rsv, opcode, payload) of the next server frame."""
        while True:
            if len(self.buf) >= 2:
                n, pos = self.buf[1] & 0x7F, 2
                if n == 126 and len(self.buf) >= 4:
                    n, pos = struct.unpack_from("!H", self.buf, 2)[0], 4
                elif n == 127 and len(self.buf) >= 10:
                    n, pos = struct.unpack_from("!Q", self.buf, 2)[0], 10
                    if n > 1 << 20:
                        b0, self.buf = self.buf[0], b""
                        return b0 >> 7, b0 >> 4 & 7, b0 & 15, n
                if self.buf[1] & 0x7F < 126 or pos > 2:
                    if self.buf[1] & 0x80:
                        raise AssertionError("server frames are never masked")
                    if len(self.buf) >= pos + n:
                        b0, payload, self.buf = self.buf[0], self.buf[pos:pos + n], self.buf[pos + n:]
                        return b0 >> 7, b0 >> 4 & 7, b0 & 15, payload
            self.buf += self.read()

    def recv(self):
        """(version, op, txid, payload) of the next relay message."""
        if self.ws:
            fin, rsv, opcode, payload = self.frame()
            assert (fin, rsv, opcode) == (1, 0, 2), (fin, rsv, opcode)
            data = inv(payload)
        else:
            while len(self.buf) < 10 or len(self.buf) < 10 + struct.unpack_from("!H", self.buf, 8)[0]:
                self.buf += self.read()
            n = 10 + struct.unpack_from("!H", self.buf, 8)[0]
            data, self.buf = self.buf[:n], self.buf[n:]
        version, _, op, txid, length = HDR.unpack_from(data)
        assert length == len(data) - 10
        return version, op, txid, data[10:]

    def recv_json(self):
        version, op, txid, payload = self.recv()
        return op, txid, json.loads(payload)

    def register(self, mission, stream, client_token, txid):
        self.send(jmsg(1, {"leafId": "l", "deviceId": "d", "nodeId": "n", "missionId": mission,
                           "streamId": stream, "clientToken": client_token, "multicastReflectRxAddress": "",
                           "multicastReflectRxPort": 0, "multicastReflectTxAddress": "",
                           "multicastReflectTxPort": 0, "forwardToUnicastMesh": False, "securityLevel": 0}, txid))
        return self.recv_json()

    def closed(self):
        """True once the relay has ended the link (EOF or reset)."""
        self.sock.settimeout(WAIT_S)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ConnectionError, ssl.SSLError, OSError):
            return True

    def close(self):
        self.sock.close()


class UdpLeaf:
    """The leaf's end of a UDP streaming session, from the datagram layout:
    the IV pool comes from the crypto tests' reference script."""

    SALT = b"5e0a9c17-6b43-4d8e-a7f1-c92b08e3d46a"

    def __init__(self, info):
        self.info = info
        self.key = PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=self.SALT,
                              iterations=15000).derive(bytes.fromhex(info["streamingPwd"]))
        self.chacha = info["cryptoType"] in (3, 4)
        n = info["bytesInIvField"]
        self.pool = bytes.fromhex(run([sys.executable, IV_POOL_REFERENCE, self.key.hex(), str(n)],
                                      text=True).stdout.strip()) if n else b""
        self.size = n // 2
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(WAIT_S)
        self.sock.bind(("127.0.0.1", 0))
        self.dest = (info["address"], info["port"])

    def close(self):
        self.sock.close()

    def _iv(self, offset):
        return (self.pool[offset:self.size] + self.pool[:self.size])[:16] if offset + 16 >= self.size \
            else self.pool[offset:offset + 16]

    def _cipher(self, iv):
        return Cipher(algorithms.ChaCha20(self.key, iv), None) if self.chacha else \
            Cipher(algorithms.AES(self.key), modes.CBC(iv))

    def seal(self, op, payload, counter, session=None):
        plain = struct.pack("!BBBQI", 1, 0, op, self.info["sessionId"] if session is None else session,
                            counter) + payload
        if self.size:
            offset = counter % self.size
            field, iv = struct.pack("!H", offset), self._iv(offset)
        else:
            field = iv = os.urandom(16)
        if not self.chacha:
            p = sympadding.PKCS7(128).padder()
            plain = p.update(plain) + p.finalize()
        e = self._cipher(iv).encryptor()
        return field + e.update(plain) + e.finalize()

    def open(self, data):
        if self.size:
            iv, body = self._iv(struct.unpack("!H", data[:2])[0]), data[2:]
        else:
            iv, body = data[:16], data[16:]
        d = self._cipher(iv).decryptor()
        plain = d.update(body) + d.finalize()
        if not self.chacha:
            u = sympadding.PKCS7(128).unpadder()
            plain = u.update(plain) + u.finalize()
        version, _, op, session, counter = struct.unpack_from("!BBBQI", plain)
        return version, op, session, counter, plain[15:]

    def send(self, op, payload, counter, session=None):
        self.sock.sendto(self.seal(op, payload, counter, session), self.dest)

    def recv(self):
        data, source = self.sock.recvfrom(65536)
        return self.open(data), source, data


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="test-relay-")
        cls.pki = Pki(cls.dir)
        cls.relay = RelayProcess(cls.dir, cls.pki, ["a:tcp:0", "b:tcp:0", "w:wss:0", "f:tcp:0", "g:wss:0"])

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def link(self, entry, **kw):
        link = Link(self.relay, self.relay.ports[entry], self.pki, ws=entry in ("w", "g"), **kw)
        self.addCleanup(link.close)
        return link

    def modes(self, entry, **set_):
        self.assertTrue(self.relay.control(cmd="mode", entry=entry, set=set_)["ok"])
        self.addCleanup(self.relay.control, cmd="mode", entry=entry, set={k: None for k in set_})

    # ------------------------------------------------------------------ TLS
    def test_openssl_s_client_handshake_with_client_certificate(self):
        port = self.relay.ports["a"]
        hello = jmsg(19, {"capabilities": ["udpStreaming"]})
        proc = subprocess.Popen([OPENSSL, "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile", self.pki.ca,
                                 "-cert", self.pki.client, "-key", self.pki.client_key, "-verify_return_error",
                                 "-quiet"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            proc.stdin.write(hello + jmsg(10, {"clientTs": 5}, 0x01020304))
            proc.stdin.flush()
            head = proc.stdout.read(10)
            self.assertEqual(head[:8], bytes([1, 0, 0, 11, 1, 2, 3, 4]))
            answer = json.loads(proc.stdout.read(struct.unpack("!H", head[8:])[0]))
            self.assertEqual(answer["clientTs"], 5)
        finally:
            proc.kill()
            _, err = proc.communicate()
        self.assertIn(b"verify return:1", err)
        e = self.relay.wait_event("message", dir="in", op=10, txid=0x01020304)
        tls = self.relay.first("tls", conn=e["conn"])
        self.assertEqual(tls["client_cert"]["subject"], "CN=leaf-client")
        e = self.relay.wait_event("message", conn=tls["conn"], dir="in", op=19)
        self.assertEqual(e["json"], {"capabilities": ["udpStreaming"]})

    def test_registration_fan_out_across_ports_and_transports(self):
        a, b, w = self.link("a"), self.link("b"), self.link("w")
        tokens = []
        for link, ct, tx in ((a, 1, 101), (b, 7, 202), (w, 3, 303)):
            op, txid, doc = link.register("m1", "s1", ct, tx)
            self.assertEqual((op, txid, doc["result"], doc["clientToken"]), (2, tx, "OK", ct))
            tokens.append(doc["serverToken"])
        op, txid, other = a.register("m2", "s1", 2, 104)  # same stream id, other mission: not a peer
        self.assertEqual(len(set(tokens + [other["serverToken"]])), 4)
        self.assertNotIn(0, tokens)
        a.send(msg(9, struct.pack("!H", tokens[0]) + b"abc"))
        for link, token in ((b, tokens[1]), (w, tokens[2])):
            version, op, txid, payload = link.recv()
            self.assertEqual((version, op, txid, payload), (1, 9, 0, struct.pack("!H", token) + b"abc"))
        e = self.relay.wait_event("fan_out", conn=a.conn)
        self.assertEqual(sorted(t for _, t in e["targets"]), sorted(tokens[1:]))
        # Unregistering stops the fan-out to that link.
        b.send(jmsg(3, {"serverToken": tokens[1]}, 55))
        self.assertEqual(b.recv_json()[:2], (4, 55))
        w.send(msg(9, struct.pack("!H", tokens[2]) + b"z"))
        self.assertEqual(a.recv()[3], struct.pack("!H", tokens[0]) + b"z")
        e = wait_until(lambda: [x for x in self.relay.events("fan_out") if x["conn"] == w.conn], "fan out")
        self.assertEqual(e[-1]["targets"], [[a.conn, tokens[0]]])

    def test_round_trip_answer_in_nanoseconds(self):
        a = self.link("a")
        a.send(jmsg(10, {"clientTs": 123456789012}, 77))
        op, txid, doc = a.recv_json()
        self.assertEqual((op, txid, doc["clientTs"]), (11, 77, 123456789012))
        self.assertLessEqual(doc["serverIoRxTsNs"], doc["serverIoTxTsNs"])
        self.assertGreater(doc["serverIoRxTsNs"], 10 ** 18)  # nanoseconds, not milliseconds

    def test_peer_auth_checks_signature_and_tls_certificate(self):
        with open(self.pki.client_key, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), None)
        with open(self.pki.client) as f:
            cert_pem = f.read()
        cases = [("good", True, True), ("bad signature", False, False)]
        for name, sign_right, ok in cases:
            with self.subTest(name):
                a = self.link("a")
                material = self.relay.control(cmd="peer_auth", conn=a.conn)["material"]
                op, txid, doc = a.recv_json()
                self.assertEqual((op, doc["material"]), (24, material))
                signed = material.encode() if sign_right else b"other"
                sig = key.sign(signed, padding.PKCS1v15(), hashes.SHA256()).hex().upper()
                a.send(jmsg(25, {"cert": cert_pem, "sig": sig}, 9000))
                self.assertEqual(a.recv()[1:3], (19, 9000))
                e = self.relay.wait_event("peer_auth", conn=a.conn)
                self.assertEqual((e["ok"], e["sig_ok"], e["cert_matches_tls"]), (ok, sign_right, True))
        # A link without a TLS client certificate never matches.
        n = self.link("a", cert=False)
        self.assertIsNone(self.relay.first("tls", conn=n.conn)["client_cert"])
        material = self.relay.control(cmd="peer_auth", conn=n.conn)["material"]
        n.recv_json()
        n.send(jmsg(25, {"cert": cert_pem, "sig": key.sign(material.encode(), padding.PKCS1v15(),
                                                             hashes.SHA256()).hex().upper()}, 1))
        e = self.relay.wait_event("peer_auth", conn=n.conn)
        self.assertEqual((e["sig_ok"], e["cert_matches_tls"], e["ok"]), (True, False, False))

    def test_registration_answers_by_mode(self):
        a = self.link("f")
        _, _, first = a.register("mx", "sx", 1, 1)
        rows = [  # modes, expected (result, server token or None for "fresh")
            ({"register_result": "NotAllowed"}, ("NotAllowed", 0)),
            ({"register_result": "Busy"}, ("Busy", 0)),
            ({"server_token": 0}, ("OK", 0)),
            ({"server_token": "repeat"}, ("OK", "repeat")),
        ]
        for i, (mode, (result, token)) in enumerate(rows):
            with self.subTest(mode):
                self.relay.control(cmd="mode", entry="f", set=mode)
                op, txid, doc = a.register("my", "s%d" % i, 10 + i, 500 + i)
                self.relay.control(cmd="mode", entry="f", set={k: None for k in mode})
                self.assertEqual((op, txid, doc["result"], doc["clientToken"]), (2, 500 + i, result, 10 + i))
                given = [e["serverToken"] for e in self.relay.events("registered") if e["serverToken"]]
                self.assertEqual(doc["serverToken"], given[0] if token == "repeat" else token)

    def test_reply_faults(self):
        cases = [  # modes, request, check of what comes back
            ({"version": 2}, jmsg(10, {"clientTs": 1}, 5), lambda l: self.assertEqual(l.recv()[:3], (2, 11, 5))),
            ({"reply_op": 5}, jmsg(10, {"clientTs": 1}, 6), lambda l: self.assertEqual(l.recv()[1:3], (5, 6))),
            ({"withhold": [10]}, jmsg(10, {"clientTs": 1}, 7), self.assert_silent),
            ({"silent": True}, jmsg(10, {"clientTs": 1}, 8), self.assert_silent),
            ({"close_after": 2}, jmsg(19, {}) + jmsg(19, {}), lambda l: self.assertTrue(l.closed())),
        ]
        for mode, request, check in cases:
            with self.subTest(mode):
                self.modes("f", **mode)
                link = self.link("f")
                link.sock.sendall(request)
                check(link)
                self.relay.control(cmd="mode", entry="f", set={k: None for k in mode})

    def assert_silent(self, link):
        # A round trip asked after the unanswered one shows nothing came in between.
        self.relay.wait_event("message", conn=link.conn, dir="in", op=10)
        self.relay.control(cmd="mode", entry="f", set={"withhold": None, "silent": None})
        link.sock.sendall(jmsg(10, {"clientTs": 2}, 4242))
        self.assertEqual(link.recv()[1:3], (11, 4242))

    def test_write_modes_split_and_coalesce(self):
        for mode in ("byte", "coalesce"):
            with self.subTest(mode):
                self.modes("f", write=mode)
                link = self.link("f")
                link.sock.sendall(jmsg(10, {"clientTs": 1}, 1) + jmsg(10, {"clientTs": 2}, 2))
                self.assertEqual([link.recv()[2] for _ in range(2)], [1, 2])

    def test_injected_messages_reach_the_link_as_given(self):
        link = self.link("f")
        rows = [
            ({"op": 5, "txid": 31, "hex": ""}, (1, 5, 31, b"")),
            ({"op": 2, "txid": 3, "hex": "7b7d", "version": 2}, (2, 2, 3, b"{}")),
        ]
        for req, expected in rows:
            self.assertTrue(self.relay.control(cmd="inject", conn=link.conn, **req)["ok"])
            self.assertEqual(link.recv(), expected)
        self.relay.control(cmd="inject", conn=link.conn, op=9, hex="0001", length=31745)
        link.buf += link.read()
        self.assertEqual(struct.unpack_from("!H", link.buf, 8)[0], 31745)

    def test_relay_closes_on_bad_headers(self):
        for name, data in (("version 2", msg(19, b"{}", version=2)),
                           ("length 31745", HDR.pack(1, 0, 9, 0, 31745))):
            with self.subTest(name):
                link = self.link("f")
                link.sock.sendall(data)
                self.assertTrue(link.closed())
                self.relay.wait_event("closed", conn=link.conn)
        # The largest payload is accepted.
        link = self.link("f")
        link.sock.sendall(msg(19, b" " * 31744) + jmsg(10, {"clientTs": 1}, 3))
        self.assertEqual(link.recv()[1:3], (11, 3))

    def test_connection_faults_and_entry_stop_start(self):
        port = self.relay.ports["f"]
        self.modes("f", refuse=True)
        with self.subTest("handshake at once"):
            with self.assertRaises((ConnectionError, ssl.SSLError, OSError)):
                Link(self.relay, port, self.pki)
        with self.subTest("handshake after the relay has refused"):
            # A loaded client may only start its handshake once the reset is
            # in, or even find its connect reset.
            with self.assertRaises(ConnectionResetError):
                raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
                self.addCleanup(raw.close)
                conn = self.relay.accepted_conn(raw)
                self.assertEqual(self.relay.wait_event("closed", conn=conn)["reason"], "refused")
                tls_client(raw, self.pki)
        self.relay.control(cmd="mode", entry="f", set={"refuse": None, "no_handshake": True})
        raw = socket.create_connection(("127.0.0.1", port), timeout=0.5)
        ctx = ssl.create_default_context(cafile=self.pki.ca)
        with self.assertRaises(socket.timeout):
            ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        raw.close()
        # Held: the hello waits unread until the mode is cleared, and the
        # handshake then completes on the same connection.
        self.relay.control(cmd="mode", entry="f", set={"no_handshake": None, "hold_handshake": True})
        raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
        self.addCleanup(raw.close)
        self.relay.wait_event("held", conn=self.relay.accepted_conn(raw))
        self.relay.control(cmd="mode", entry="f", set={"hold_handshake": None})
        tls_client(raw, self.pki).close()
        self.assertTrue(self.relay.control(cmd="stop", entry="f")["ok"])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
        self.assertEqual(self.relay.control(cmd="start", entry="f")["port"], port)
        self.link("f")

    def test_entry_stop_with_links_and_restart(self):
        port = self.relay.ports["f"]
        first, second = self.link("f"), self.link("f")
        reply = self.relay.control(cmd="restart", entry="f")
        self.assertEqual((reply["ok"], reply["port"], reply["links_closed"]), (True, port, 2))
        for link in (first, second):
            self.assertEqual(link.sock.recv(1), b"")
        third = self.link("f")  # listening again on the same port
        reply = self.relay.control(cmd="stop", entry="f", links=True)
        self.assertEqual((reply["ok"], reply["links_closed"]), (True, 1))
        self.assertEqual(third.sock.recv(1), b"")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
        self.relay.control(cmd="start", entry="f")

    # ------------------------------------------------------------ WebSocket
    def test_websockets_client_upgrade_ping_and_close(self):
        import websockets  # python3-websockets: an independent client

        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.load_verify_locations(self.pki.ca)
        ctx.load_cert_chain(self.pki.client, self.pki.client_key)
        uri = "wss://127.0.0.1:%d/relay" % self.relay.ports["w"]

        async def session():
            async with websockets.connect(uri, ssl=ctx, subprotocols=["hcx-vantor-v1"]) as ws:
                self.assertEqual(ws.subprotocol, "hcx-vantor-v1")
                await ws.send(inv(jmsg(10, {"clientTs": 99}, 0xABCDEF01)))
                reply = inv(await asyncio.wait_for(ws.recv(), WAIT_S))
                pong = await ws.ping(b"ping")
                await asyncio.wait_for(pong, WAIT_S)
                local = "%s:%d" % ws.local_address[:2]
            return reply, local

        reply, local = asyncio.run(session())
        self.assertEqual(HDR.unpack_from(reply)[:4], (1, 0, 11, 0xABCDEF01))
        self.assertEqual(json.loads(reply[10:])["clientTs"], 99)
        conn = next(e["conn"] for e in reversed(self.relay.events("accepted")) if e["peer"] == local)
        frames = [e for e in self.relay.events("frame") if e["conn"] == conn]
        self.assertTrue(all(f["masked"] for f in frames if f["dir"] == "in"))
        self.assertEqual([f["opcode"] for f in frames if f["dir"] == "in"], [2, 9, 8])
        self.assertIn(10, [f["opcode"] for f in frames if f["dir"] == "out"])
        self.assertEqual(self.relay.wait_event("closed", conn=conn)["reason"], "websocket close")

    def test_upgrade_answer_faults(self):
        rows = [  # modes, check of the head the client gets
            ({}, lambda h, l: self.assertIn(b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", h)),
            ({"ws_wrong_accept": True},
             lambda h, l: self.assertNotIn(b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", h)),
            ({"ws_redirect": {"status": 301, "location": "wss://127.0.0.1:1/other"}},
             lambda h, l: self.assertIn(b"Location: wss://127.0.0.1:1/other", h)),
            ({"ws_redirect": {"status": 307, "location": "/elsewhere"}},
             lambda h, l: self.assertIn(b"Location: /elsewhere", h)),
            ({"ws_redirect": {"status": 302}}, lambda h, l: self.assertNotIn(b"Location", h)),
            ({"ws_head_split": 7}, lambda h, l: self.assertTrue(h.startswith(b"HTTP/1.1 101"))),
            ({"ws_after_head": {"early": 1}},
             lambda h, l: self.assertEqual(json.loads(l.recv()[3]), {"early": 1})),
        ]
        for mode, check in rows:
            with self.subTest(mode):
                self.relay.control(cmd="mode", entry="g", set=mode)
                try:
                    link = self.link("g")
                finally:
                    self.relay.control(cmd="mode", entry="g", set={k: None for k in mode})
                self.assertTrue(link.head.startswith(b"HTTP/1.1 3" if "ws_redirect" in mode else b"HTTP/1.1 101"))
                check(link.head, link)

    def test_upgrade_never_answered(self):
        self.modes("g", silent=True)
        raw = socket.create_connection(("127.0.0.1", self.relay.ports["g"]), timeout=0.5)
        ctx = ssl.create_default_context(cafile=self.pki.ca)
        tls = ctx.wrap_socket(raw, server_hostname="127.0.0.1")
        self.addCleanup(tls.close)
        tls.sendall(b"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: hcx-vantor-v1\r\n\r\n")
        with self.assertRaises(socket.timeout):
            tls.recv(100)

    def test_server_frames_as_injected(self):
        link = self.link("w")
        big = 1 << 62
        rows = [  # ws_frame request, expected (fin, rsv, opcode, payload or announced length)
            ({"opcode": 9, "hex": "01020304"}, (1, 0, 9, b"\x01\x02\x03\x04")),
            ({"opcode": 8, "hex": "03e8"}, (1, 0, 8, b"\x03\xe8")),
            ({"opcode": 9, "hex": "", "rsv": 4}, (1, 4, 9, b"")),
            ({"opcode": 9, "hex": "00", "fin": False}, (0, 0, 9, b"\x00")),
            ({"opcode": 9, "hex": "ab" * 126}, (1, 0, 9, b"\xab" * 126)),
            ({"opcode": 1, "hex": "7b7d"}, (1, 0, 1, b"{}")),
            ({"opcode": 2, "hex": "0100", "complement": True}, (1, 0, 2, inv(b"\x01\x00"))),
            ({"opcode": 2, "hex": "", "length": big}, (1, 0, 2, big)),
        ]
        for req, expected in rows:
            with self.subTest(req):
                self.assertTrue(self.relay.control(cmd="ws_frame", conn=link.conn, **req)["ok"])
                self.assertEqual(link.frame(), expected)

    def test_relay_answers_client_ping_and_rejects_unmasked_frames(self):
        link = self.link("w")
        link.send_frame(9, b"hi")
        self.assertEqual(link.frame(), (1, 0, 10, b"hi"))
        link.sock.sendall(bytes([0x82, 10]) + inv(msg(19)))
        self.assertTrue(link.closed())
        self.assertEqual(self.relay.wait_event("closed", conn=link.conn)["reason"], "unmasked client frame")

    # ------------------------------------------------------------------ UDP
    def udp_session(self, link, **params):
        params.setdefault("streamingPwd", os.urandom(32).hex())
        reply = self.relay.control(cmd="media_info", conn=link.conn, **params)
        op, txid, info = link.recv_json()
        self.assertEqual((op, info), (16, reply["info"]))
        leaf = UdpLeaf(info)
        self.addCleanup(leaf.close)
        return leaf

    def test_udp_streaming_session(self):
        for crypto_type, iv_bytes in ((1, 64), (3, 40), (1, 0), (4, 0)):
            with self.subTest(cryptoType=crypto_type, bytesInIvField=iv_bytes):
                a, b = self.link("a"), self.link("b")
                mission = "mu%d%d" % (crypto_type, iv_bytes)
                ta = a.register(mission, "s", 1, 1)[2]["serverToken"]
                tb = b.register(mission, "s", 1, 1)[2]["serverToken"]
                leaf = self.udp_session(a, cryptoType=crypto_type, bytesInIvField=iv_bytes, lastCtr=41)
                # A keepalive probe comes back unchanged, under the relay's own counter.
                leaf.send(1, b"12345678", 1)
                (version, op, session, counter, body), source, _ = leaf.recv()
                self.assertEqual((version, op, session, counter, body),
                                 (1, 2, leaf.info["sessionId"], 42, b"12345678"))
                self.assertEqual(source, leaf.dest)
                self.assertEqual(a.recv()[1:], (17, 0, b""))  # enable goes over TLS
                # Data in over UDP fans out over TLS, and back out over UDP.
                leaf.send(0, msg(9, struct.pack("!H", ta) + b"up"), 2)
                self.assertEqual(b.recv(), (1, 9, 0, struct.pack("!H", tb) + b"up"))
                b.send(msg(9, struct.pack("!H", tb) + b"down"))
                (_, op, _, counter, body), _, _ = leaf.recv()
                self.assertEqual((op, counter, body), (0, 43, msg(9, struct.pack("!H", ta) + b"down")))
                # The relay's counter checks.
                for ctr, session, status in ((2, None, "replay"), (0, None, "replay"), (30, None, "jump"),
                                             (31, 999, "wrong_session"), (32, None, "ok"),
                                             (20, None, "reordered"), (20, None, "replay"), (2, None, "replay")):
                    seen = len(self.relay.events("datagram"))
                    leaf.send(0, msg(19), ctr, session)
                    e = wait_until(lambda: [x for x in self.relay.events("datagram")[seen:] if x["dir"] == "in"],
                                   "datagram")[0]
                    self.assertEqual((e["counter"], e["status"]), (ctr, status))

    def test_udp_datagram_goes_to_the_session_it_names(self):
        # The cipher has no MAC: a datagram of one session can open under an
        # earlier session's key into a plaintext with version 1 (under
        # ChaCha20 one in 256 do).  It is still the session's own.
        first = self.udp_session(self.link("a"), cryptoType=3)
        leaf = self.udp_session(self.link("b"), cryptoType=3)
        while True:
            data = leaf.seal(1, b"12345678", 1)
            if first._cipher(data[:16]).decryptor().update(data[16:])[0] == 1:
                break
        leaf.sock.sendto(data, leaf.dest)
        (_, op, session, _, body), _, _ = leaf.recv()
        self.assertEqual((op, session, body), (2, leaf.info["sessionId"], b"12345678"))
        e = self.relay.wait_event("datagram", dir="in", counter=1, session=leaf.info["sessionId"])
        self.assertEqual(e["status"], "ok")

    def test_udp_datagram_decrypts_with_openssl_enc(self):
        a = self.link("a")
        leaf = self.udp_session(a, cryptoType=2, bytesInIvField=0, lastCtr=0)
        leaf.send(1, b"\x01" * 8, 1)
        _, _, data = leaf.recv()
        plain = run([OPENSSL, "enc", "-d", "-aes-256-cbc", "-K", leaf.key.hex(), "-iv", data[:16].hex()],
                    input=data[16:]).stdout
        self.assertEqual(plain, struct.pack("!BBBQI", 1, 0, 2, leaf.info["sessionId"], 1) + b"\x01" * 8)

    def test_udp_faults(self):
        a = self.link("a")
        leaf = self.udp_session(a, cryptoType=1, bytesInIvField=32, lastCtr=100)
        leaf.send(1, b"probe001", 1)
        leaf.recv()
        a.recv()
        sid = leaf.info["sessionId"]
        ctl = lambda **req: self.relay.control(cmd="udp_inject", conn=a.conn, **req)
        # Replays: the same datagram twice.
        sent = ctl(op=0, message={"op": 19}, repeat=2)["sent"]
        self.assertEqual(len(sent), 2)
        self.assertNotEqual(sent[0], sent[1])  # each gets its own counter...
        self.assertEqual([leaf.recv()[0][3] for _ in range(2)], [102, 103])
        raw = ctl(op=0, message={"op": 19})["sent"][0]
        for _ in range(2):
            ctl(raw=raw)
        self.assertEqual([leaf.recv()[2].hex() for _ in range(3)], [raw] * 3)  # ...unless sent raw
        rows = [  # request, check of (version, op, session, counter, body)
            ({"op": 0, "counter": 200, "message": {"op": 19}}, lambda r: self.assertEqual(r[3], 200)),
            ({"op": 0, "session": sid + 1, "message": {"op": 19}}, lambda r: self.assertEqual(r[2], sid + 1)),
            ({"op": 1, "hex": "0102030405060708"}, lambda r: self.assertEqual(r[1], 1)),
            ({"op": 0, "message": {"op": 9, "hex": "0001ff", "length": 9}},
             lambda r: self.assertEqual(struct.unpack_from("!H", r[4], 8)[0], 9)),
        ]
        for req, check in rows:
            with self.subTest(req):
                self.assertTrue(ctl(**req)["ok"])
                check(leaf.recv()[0])
        ctl(op=0, message={"op": 19}, other_port=True)
        self.assertNotEqual(leaf.recv()[1], leaf.dest)
        ctl(raw="0100")
        self.assertEqual(leaf.sock.recvfrom(100)[0], b"\x01\x00")
        for length in (7, 9):
            self.relay.control(cmd="udp_mode", conn=a.conn, set={"keepalive_len": length})
            leaf.send(1, b"abcdefgh", 50 + length)
            self.assertEqual(leaf.recv()[0][4], b"abcdefgh\0"[:length])
        self.relay.control(cmd="udp_mode", conn=a.conn, set={"keepalive_len": None, "silent": True})
        leaf.send(1, b"abcdefgh", 70)
        self.relay.wait_event("datagram", dir="in", session=sid, counter=70)
        leaf.sock.settimeout(0.2)
        with self.assertRaises(socket.timeout):
            leaf.sock.recvfrom(100)

    def test_udp_counters_leave_in_order_whichever_thread_sends(self):
        # Keepalive answers leave from the relay's UDP thread and injected
        # datagrams from a control thread; a link refuses a counter below one
        # it has already taken, so both must leave in counter order.
        a = self.link("a")
        leaf = self.udp_session(a, cryptoType=1, bytesInIvField=0, lastCtr=0)
        leaf.send(1, b"probe000", 1)
        leaf.recv()
        injects, probes = 300, 300

        def inject():
            with socket.create_connection(("127.0.0.1", self.relay.control_port), timeout=WAIT_S) as ctl:
                f = ctl.makefile("rwb")
                for _ in range(injects):
                    f.write(json.dumps({"cmd": "udp_inject", "conn": a.conn, "op": 0,
                                        "message": {"op": 19}}).encode() + b"\n")
                    f.flush()
                    self.assertTrue(json.loads(f.readline())["ok"])

        def probe():
            for counter in range(2, probes + 2):
                leaf.send(1, b"probe%03d" % (counter % 1000), counter)
                # Paced so that the relay's socket never overflows: a datagram
                # lost on the way is not what this looks for.
                time.sleep(0.002)

        senders = [threading.Thread(target=inject), threading.Thread(target=probe)]
        for t in senders:
            t.start()
        counters = [leaf.recv()[0][3] for _ in range(injects + probes)]
        for t in senders:
            t.join()
        late = [(before, after) for before, after in zip(counters, counters[1:]) if after <= before]
        self.assertEqual([], late[:5])

    def test_udp_enable_and_disable_on_command(self):
        a = self.link("a")
        leaf = self.udp_session(a, cryptoType=1, bytesInIvField=0, modes={"auto_enable": False})
        leaf.send(1, b"probe001", 1)
        leaf.recv()
        for cmd, op in (("udp_enable", 17), ("udp_disable", 18)):
            self.relay.control(cmd=cmd, conn=a.conn)
            self.assertEqual(a.recv()[1:], (op, 0, b""))
        a.send(msg(18))
        self.assertFalse(self.relay.wait_event("udp_switch", conn=a.conn)["enable"])

    # ----------------------------------------------------------------- QUIC
    def quic_client(self, *args, cert=True):
        cmd = [QUIC_CLIENT, "--port", str(self.relay.ports["quic"]), "--ca", self.pki.ca]
        if cert:
            cmd += ["--cert", self.pki.client, "--key", self.pki.client_key]
        out = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=WAIT_S * 2)
        return [json.loads(line) for line in out.stdout.splitlines()]

    @unittest.skipUnless(QUIC_FRONT and QUIC_CLIENT, "the QUIC front is built by the project")
    def test_quic_stream_bridged_with_certificate_and_keying_material(self):
        tcp = self.link("a")
        tcp_token = tcp.register("mq", "sq", 1, 1)[2]["serverToken"]
        register = jmsg(1, {"missionId": "mq", "streamId": "sq", "clientToken": 4}, 0x77)
        lines = self.quic_client("--send", (jmsg(19, {"capabilities": []}) + register).hex(), "--expect", "1")
        self.assertEqual(lines[0]["version"], "QUICv1")
        version, _, op, txid, length = HDR.unpack(bytes.fromhex(lines[1]["message"])[:10])
        answer = json.loads(bytes.fromhex(lines[1]["message"])[10:])
        self.assertEqual((version, op, txid, answer["result"], answer["clientToken"]), (1, 2, 0x77, "OK", 4))
        handshake = [e for e in self.relay.events("quic_handshake")
                     if e["keying_material"] == lines[0]["keying_material"]]
        self.assertEqual(len(handshake), 1)
        self.assertEqual(handshake[0]["alpn"], "hcx-vantor-v1")
        bridged = self.relay.wait_event("quic", keying_material=lines[0]["keying_material"])
        self.assertEqual(bridged["client_cert"]["subject"], "CN=leaf-client")
        self.relay.wait_event("message", conn=bridged["conn"], dir="in", op=19)
        # A stream message over QUIC joins the same fan-out as one over TLS.
        self.modes("quic", server_token=4321)
        self.quic_client("--send", (register + msg(9, struct.pack("!H", 4321) + b"q")).hex(), "--expect", "1")
        self.assertEqual(tcp.recv(), (1, 9, 0, struct.pack("!H", tcp_token) + b"q"))

    @unittest.skipUnless(QUIC_FRONT and QUIC_CLIENT, "the QUIC front is built by the project")
    def test_quic_probe_and_refused_alpn(self):
        # A probe handshakes and leaves without a stream: reported, never
        # bridged, and the front goes on serving.
        lines = self.quic_client()
        self.assertTrue(lines[0]["handshake"])
        keying = lines[0]["keying_material"]
        self.relay.wait_event("quic_handshake", keying_material=keying)
        lines = self.quic_client("--send", jmsg(10, {"clientTs": 1}, 12).hex(), "--expect", "1")
        self.assertEqual(HDR.unpack(bytes.fromhex(lines[1]["message"])[:10])[2:4], (11, 12))
        self.assertEqual([e for e in self.relay.events("quic") if e["keying_material"] == keying], [])
        lines = self.quic_client("--alpn", "h3")
        self.assertFalse(lines[0]["handshake"])
        self.relay.wait_event("quic_alpn_refused")

    def test_probe_connections_end_quietly(self):
        # A failback probe handshakes (and upgrades on "wss") and leaves
        # without a relay message.
        for entry in ("a", "w"):
            with self.subTest(entry):
                link = self.link(entry)
                link.sock.close()
                closed = self.relay.wait_event("closed", conn=link.conn)
                self.assertEqual(closed["reason"], "peer closed")
                self.assertEqual([e for e in self.relay.events("message") if e["conn"] == link.conn], [])

    def test_control_errors(self):
        self.assertFalse(self.relay.control(cmd="inject", conn=99999, op=1)["ok"])
        self.assertFalse(self.relay.control(cmd="nonsense")["ok"])
        self.assertFalse(self.relay.control(cmd="stop", entry="nope")["ok"])
        self.assertFalse(self.relay.control(cmd="mode", entry="nope", set={"silent": True})["ok"])
        self.assertEqual(self.relay.control(cmd="status")["modes"], {})

    def test_udp_clear_datagrams(self):
        a, b = self.link("a"), self.link("b")
        ta = a.register("mc", "s", 1, 1)[2]["serverToken"]
        tb = b.register("mc", "s", 1, 1)[2]["serverToken"]
        info = self.relay.control(cmd="media_info", conn=a.conn, streamingPwd="")["info"]
        a.recv()
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)
        udp.settimeout(WAIT_S)
        dest = (info["address"], info["port"])
        udp.sendto(struct.pack("!BBBQ", 1, 0, 1, info["sessionId"]) + b"12345678", dest)
        self.assertEqual(udp.recv(100), struct.pack("!BBBQ", 1, 0, 2, info["sessionId"]) + b"12345678")
        self.assertEqual(a.recv()[1], 17)
        udp.sendto(struct.pack("!BBBQ", 1, 0, 0, info["sessionId"]) + msg(9, struct.pack("!H", ta) + b"c"), dest)
        self.assertEqual(b.recv()[3], struct.pack("!H", tb) + b"c")
        udp.sendto(struct.pack("!BBBQ", 1, 0, 0, info["sessionId"] + 5) + msg(19), dest)
        e = self.relay.wait_event("datagram", dir="in", status="wrong_session", session=info["sessionId"])
        self.assertIsNone(e["counter"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
