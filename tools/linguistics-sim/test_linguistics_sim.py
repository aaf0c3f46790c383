#!/usr/bin/env python3
"""Self-test of the translation back-end simulator.

Drives a real simulator process through sockets with a small client of its
own, written from the wire format rather than from the simulator's code, and
reads the simulator's event log the way the daemon's tests will.
"""

import json
import math
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "linguistics_sim.py")
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # keep the source tree clean when run from ctest
import linguistics_sim as simmod  # noqa: E402  (pure parts only)

WAIT_S = 10.0  # generous: the machine is shared, and nothing here is a timing test

# The client's own copy of the wire format.
HDR = struct.Struct("!BHHHH")
CREATE, DESTROY, PCM, TARGET_PCM, HEARTBEAT, START, END, TARGET_JSON, TEXT = 1, 2, 3, 4, 5, 6, 7, 9, 10


def frame(op, payload=b"", version=3, reserved=0, target=0):
    return HDR.pack(version, reserved, op, target, len(payload)) + payload


def describe(ident="p-g1", kind=0, source="en", idx=3, targets=(), **extra):
    doc = {"id": ident, "type": kind, "source": source, "mode": 0, "idx": idx,
           "wantAudio": True, "wantText": True,
           "targets": [{"idx": i, "language": lang, "voice": "v-" + lang,
                        "wantAudio": audio, "wantText": text}
                       for i, lang, audio, text in targets]}
    doc.update(extra)
    return doc


def compact(doc):
    return json.dumps(doc, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def speech(count, seed):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(count))


def wait_until(predicate, what):
    deadline = time.monotonic() + WAIT_S
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


class Link:
    """A daemon-side connection, as small as the wire format allows."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT_S)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.local = "%s:%d" % self.sock.getsockname()[:2]

    def send(self, data):
        self.sock.sendall(data)

    def exact(self, count):
        data = bytearray()
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError("closed after %d of %d bytes" % (len(data), count))
            data += chunk
        return bytes(data)

    def read(self):
        """(version, reserved, op, targetIndex, payload)."""
        version, reserved, op, target, length = HDR.unpack(self.exact(9))
        return version, reserved, op, target, self.exact(length)

    def read_until(self, op):
        """Frames up to and including the first with `op`."""
        frames = []
        while True:
            frames.append(self.read())
            if frames[-1][2] == op:
                return frames

    def closed_by_peer(self):
        # A peer that closes with our bytes still unread in its buffer makes
        # the kernel answer with a reset instead of an orderly end: both mean
        # the simulator closed the connection.
        self.sock.settimeout(WAIT_S)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def until_reset(self):
        """What arrives before the peer resets the connection; an orderly
        end instead fails."""
        self.sock.settimeout(WAIT_S)
        data = bytearray()
        while True:
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                return bytes(data)
            if not chunk:
                raise AssertionError("an orderly end, not a reset, after %d bytes" % len(data))
            data += chunk

    def close(self):
        self.sock.close()


class Sim:
    """One simulator process with its event file."""

    def __init__(self, mode="normal", delay_ms=0, events_to_stdout=False, extra=()):
        self.tmp = tempfile.TemporaryDirectory()
        self.events_path = None if events_to_stdout else os.path.join(self.tmp.name, "events.jsonl")
        cmd = [sys.executable, SIM, "--port", "0", "--mode", mode, "--reply-delay-ms", str(delay_ms)]
        cmd += list(extra)
        if self.events_path:
            cmd += ["--events", self.events_path]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.first_line = self.proc.stdout.readline()
        match = re.fullmatch(r"LISTENING (127\.0\.0\.1) (\d+)\n", self.first_line)
        if not match:
            self.proc.kill()
            raise AssertionError("bad first line %r: %s" % (self.first_line, self.proc.stderr.read()))
        self.port = int(match.group(2))
        self.stdout_lines = []

    def read_stdout_until(self, predicate):
        """With the log on standard output: read events until one matches."""
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("standard output ended first")
            self.stdout_lines.append(line)
            if predicate(json.loads(line)):
                return

    def events(self, kind=None, conn=None):
        records = self.read_event_log()
        return [r for r in records
                if (kind is None or r["event"] == kind) and (conn is None or r.get("conn") == conn)]

    def read_event_log(self):
        # The simulator appends while the test reads.  On a loaded machine a
        # read has met a line it could not parse, which the next read found
        # whole; a line that stays unreadable is a corrupt log and fails.
        for attempt in range(50):
            with open(self.events_path, encoding="utf-8") as f:
                lines = [line for line in f if line.endswith("\n")]
            try:
                return [json.loads(line) for line in lines]
            except json.JSONDecodeError:
                if attempt == 49:
                    raise
                time.sleep(0.01)

    def wait_for(self, kind, conn=None, count=1, **match):
        def found():
            hits = [e for e in self.events(kind, conn)
                    if all(e.get(k) == v for k, v in match.items())]
            return hits if len(hits) >= count else None
        return wait_until(found, "%s %r in the event log" % (kind, match))

    def conn_of(self, link):
        return self.wait_for("connection-opened", peer=link.local)[0]["conn"]

    def stop(self, signum=signal.SIGTERM):
        self.proc.send_signal(signum)
        out, err = self.proc.communicate(timeout=WAIT_S)
        self.stdout_lines += out.splitlines(keepends=True)
        self.stderr = err
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        self.tmp.cleanup()


def created(sim, doc, test=None):
    link = Link(sim.port)
    if test is not None:
        test.addCleanup(link.close)
    link.send(frame(CREATE, compact(doc)))
    conn = sim.conn_of(link)
    sim.wait_for("pipeline", conn)
    return link, conn


# ---------------------------------------------------------------------------
# Pure parts
# ---------------------------------------------------------------------------

class FrameReaderTest(unittest.TestCase):
    FRAMES = [(CREATE, b'{"id":"p-x"}'), (HEARTBEAT, b""), (PCM, b"p-x\0" + bytes(range(256)) * 8),
              (TEXT, b"\xc3\xa9t\xc3\xa9"), (PCM, b"p-x\0" + b"\x55" * 65531), (END, b"")]

    def stream(self):
        return b"".join(frame(op, payload) for op, payload in self.FRAMES)

    def test_any_split_gives_the_same_frames(self):
        data = self.stream()
        for piece in (1, 4, 5, 9, 10, 4096, len(data)):
            with self.subTest(piece=piece):
                reader = simmod.FrameReader()
                got = []
                for offset in range(0, len(data), piece):
                    got += reader.feed(data[offset:offset + piece])
                self.assertEqual([(f.op, f.payload) for f in got], self.FRAMES)
                self.assertEqual(reader.pending, 0)

    def test_a_wrong_version_stops_the_reader_at_its_header(self):
        reader = simmod.FrameReader()
        got = reader.feed(frame(HEARTBEAT) + frame(PCM, b"x\0yy", version=2) + frame(HEARTBEAT))
        self.assertEqual([(f.version, f.op, f.payload) for f in got],
                         [(3, HEARTBEAT, b""), (2, PCM, None)])
        self.assertTrue(reader.failed)
        self.assertEqual(reader.feed(frame(HEARTBEAT)), [])

    def test_random_bytes_never_raise_and_account_for_every_byte(self):
        rng = random.Random(1234)
        for trial in range(200):
            data = bytes([3]) + bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 3000)))
            reader = simmod.FrameReader()
            got = []
            offset = 0
            while offset < len(data):
                step = rng.randint(1, 700)
                got += reader.feed(data[offset:offset + step])
                offset += step
            if not reader.failed:
                used = sum(9 + len(f.payload) for f in got)
                self.assertEqual(used + reader.pending, len(data), trial)


class OutputShapingTest(unittest.TestCase):
    def test_odd_chunks_reassemble_and_keep_the_carry_alive(self):
        for total in (2, 4, 6, 8, 1602, 1603, 1604, 3204, 16000, 65536):
            with self.subTest(total=total):
                chunks = simmod.odd_chunks(bytes(total))
                self.assertEqual(sum(map(len, chunks)), total)
                self.assertTrue(all(len(c) >= 2 for c in chunks))
                self.assertTrue(all(len(c) % 2 for c in chunks[:-1]))
                if total >= 6:
                    self.assertTrue(len(chunks[0]) % 2)

    def test_tone_is_a_400_hz_sine(self):
        data = simmod.tone_bytes(8001)
        self.assertEqual(len(data), 8001)
        samples = struct.unpack("<4000h", data[:8000])
        expected = [round(8000 * math.sin(2 * math.pi * 400 * n / 8000)) for n in range(4000)]
        self.assertEqual(list(samples), expected)

    def test_speech_runs_leave_out_every_silent_10_ms_block(self):
        block = 80  # samples

        def pcm(*samples):
            return struct.pack("<%dh" % len(samples), *samples)
        quiet = pcm(*([64, -64, 0, 7] * 20))  # at the level: silent
        loud = pcm(*([0] * 79 + [65]))        # one sample above it is enough
        low = pcm(*([-65] + [0] * 79))
        rows = [
            ("all silent", quiet * 3, 64, []),
            ("speech, silence, speech", loud + quiet * 2 + low + loud, 64,
             [(0, loud), (3 * 2 * block, low + loud)]),
            ("silence first", quiet + low, 64, [(2 * block, low)]),
            ("a short tail is its own block", quiet + low[:20], 64, [(2 * block, low[:20])]),
            ("a short silent tail ends the run", loud + quiet[:20], 64, [(0, loud)]),
            ("level 0: any sample but 0 is speech", pcm(*([0] * 80 + [0, 1])), 0, [(2 * block, pcm(0, 1))]),
            ("level 32767: nothing but -32768 is speech", pcm(*([32767] * 80 + [-32768])), 32767,
             [(2 * block, pcm(-32768))]),
        ]
        for name, data, level, runs in rows:
            with self.subTest(name):
                self.assertEqual(simmod.speech_runs(data, level), runs)

    def test_pipeline_id_as_the_daemon_derives_it(self):
        for text, ident in (('{"id":"p-g"}', "p-g"), ('{"type":0}', "******"), ("[1]", "******"),
                            ('{"id":5}', ""), ("{not json", "")):
            with self.subTest(text=text):
                self.assertEqual(simmod.derive_pipeline_id(text), ident)

    def test_description_checks(self):
        one = [(3, "en", True, True)]
        rows = [
            ("type 0", describe(targets=[(5, "fr", True, True)]), None),
            ("type 1", describe(kind=1, targets=one, brevity=1, creativity=2, depth=3, cmd="c"), None),
            ("other type", describe(kind=4), None),
            ("type 1 without cmd", describe(kind=1, targets=one, brevity=1, creativity=2, depth=3),
             "missing cmd"),
            ("type 0 with cmd", describe(targets=[(5, "fr", True, True)], cmd="c"), "unexpected key cmd"),
            ("type 1 foreign target", describe(kind=1, targets=[(5, "fr", True, True)], brevity=1,
                                               creativity=2, depth=3, cmd="c"), "own group"),
            ("type 0 names itself", describe(targets=[(3, "fr", True, True)]), "own idx"),
            ("other type with targets", describe(kind=2, targets=[(5, "fr", True, True)]),
             "no targets"),
            ("idx too large", describe(idx=70000), "idx is not an index"),
            ("id prefix", describe(ident="g1"), "p-"),
            ("boolean as integer", describe(type=True), "type is not an integer"),
        ]
        for name, doc, problem in rows:
            with self.subTest(name):
                found = simmod.validate_description(doc)
                if problem is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(problem in p for p in found), found)


# ---------------------------------------------------------------------------
# Normal mode, one simulator for the class
# ---------------------------------------------------------------------------

THREE_TARGETS = [(5, "fr", True, True), (7, "de", True, False), (9, "es", False, True)]


class NormalModeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = Sim("normal")

    @classmethod
    def tearDownClass(cls):
        code = cls.sim.stop()
        cls.sim.close()
        assert code == 0, code

    def test_a_session_round_trip_is_answered_and_logged(self):
        doc = describe(targets=THREE_TARGETS)
        pcm = [speech(1600, 1), speech(8000, 2), speech(402, 3)]
        link, conn = created(self.sim, doc)
        stream = frame(HEARTBEAT) + frame(START)
        stream += b"".join(frame(PCM, b"p-g1\0" + p) for p in pcm)
        stream += frame(END) + frame(TEXT, "h\u00e9llo".encode()) + frame(HEARTBEAT)
        link.send(stream)

        replies = link.read_until(HEARTBEAT)
        self.assertEqual(replies[0][:4], (3, 0, HEARTBEAT, 0))
        replies = link.read_until(HEARTBEAT)[:-1]
        speech_back = {}
        texts = {}
        for version, reserved, op, target, payload in replies:
            self.assertEqual((version, reserved), (3, 0))
            lang, _, data = payload.partition(b"\0")
            if op == TARGET_PCM:
                speech_back.setdefault(target, [lang, b""])[1] += data
            else:
                self.assertEqual(op, TARGET_JSON)
                texts[target] = (lang, json.loads(data))
        # wantAudio false on es, wantText false on de
        self.assertEqual(speech_back, {5: [b"fr", b"".join(pcm)], 7: [b"de", b"".join(pcm)]})
        self.assertEqual(texts, {5: (b"fr", {"language": "fr", "source": "en", "text": "h\u00e9llo"}),
                                 9: (b"es", {"language": "es", "source": "en", "text": "h\u00e9llo"})})
        # the replies come in cause order: all speech, then the text
        self.assertEqual([r[2] for r in replies], [TARGET_PCM, TARGET_PCM, TARGET_JSON, TARGET_JSON])

        link.send(frame(DESTROY, b"p-g1"))
        link.close()
        self.sim.wait_for("connection-closed", conn, by="peer")
        events = self.sim.events(conn=conn)
        self.assertEqual(self.sim.events("pipeline", conn)[0]["description"], doc)
        self.assertEqual([e["opName"] for e in events if e["event"] == "frame"],
                         ["OP_CREATE_PIPELINE", "OP_HEARTBEAT", "OP_START_OF_BURST", "OP_PCM", "OP_PCM",
                          "OP_PCM", "OP_END_OF_BURST", "OP_TEXT", "OP_HEARTBEAT", "OP_DESTROY_PIPELINE"])
        order = [(e["event"], e.get("bytes")) for e in events
                 if e["event"] in ("burst-start", "pcm", "burst-end")]
        self.assertEqual(order, [("burst-start", None), ("pcm", 1600), ("pcm", 8000), ("pcm", 402),
                                 ("burst-end", None)])
        end = self.sim.events("burst-end", conn)[0]
        self.assertEqual((end["burst"], end["pcmBytes"], end["pcmFrames"]), (1, 10002, 3))
        self.assertEqual([e["text"] for e in self.sim.events("text", conn)], ["h\u00e9llo"])
        beats = self.sim.events("heartbeat", conn)
        self.assertEqual([b["count"] for b in beats], [1, 2])
        self.assertIsNone(beats[0]["intervalMs"])
        self.assertGreaterEqual(beats[1]["intervalMs"], 0)
        self.assertEqual(self.sim.events("destroy", conn)[0]["matches"], True)
        self.assertEqual(self.sim.events("protocol-error", conn), [])
        sent = self.sim.events("sent", conn)
        self.assertEqual(sum(s["pcmBytes"] for s in sent if s["op"] == TARGET_PCM), 2 * 10002)

    def test_a_long_burst_comes_back_in_frames_the_header_can_carry(self):
        pcm = speech(32768, 4) + speech(32768, 5) + speech(70000 - 65536, 6)
        link, conn = created(self.sim, describe(targets=[(5, "fr", True, True)]))
        link.send(frame(START) + b"".join(frame(PCM, b"p-g1\0" + pcm[i:i + 32768])
                                          for i in range(0, len(pcm), 32768)) + frame(END) + frame(HEARTBEAT))
        replies = link.read_until(HEARTBEAT)[:-1]
        self.assertGreater(len(replies), 1)
        self.assertTrue(all(len(p) <= 65535 and len(p[3:]) % 2 == 0 for *_, p in replies))
        self.assertEqual(b"".join(p[3:] for *_, p in replies), pcm)
        link.close()

    def test_frames_split_across_writes_are_read_whole(self):
        link, conn = created(self.sim, describe(targets=[(5, "fr", True, True)]))
        pcm = speech(1600, 7)
        stream = frame(START) + frame(PCM, b"p-g1\0" + pcm) + frame(END) + frame(HEARTBEAT)
        # header in 4 + 5 bytes, then the payload in odd pieces, each its own segment
        cuts = [0, 4, 9, 10, 13, 700, 1614, 1623, 1627, len(stream)]
        for a, b in zip(cuts, cuts[1:]):
            link.send(stream[a:b])
            time.sleep(0.02)
        replies = link.read_until(HEARTBEAT)
        self.assertEqual([(r[2], r[3], r[4]) for r in replies],
                         [(TARGET_PCM, 5, b"fr\0" + pcm), (HEARTBEAT, 0, b"")])
        self.assertEqual([e["bytes"] for e in self.sim.events("pcm", conn)], [1600])
        self.assertEqual(self.sim.events("protocol-error", conn), [])
        link.close()

    def test_many_connections_at_once_keep_their_own_pipelines(self):
        links = []
        for n in range(8):
            doc = describe(ident="p-g%d" % n, idx=100 + n, targets=[(200 + n, "l%d" % n, True, True)])
            links.append((n, Link(self.sim.port), doc))
        for n, link, doc in links:
            link.send(frame(CREATE, compact(doc)) + frame(START))
        for step in range(3):  # interleave the bursts across the connections
            for n, link, doc in links:
                link.send(frame(PCM, b"p-g%d\0" % n + speech(800, n * 10 + step)))
        for n, link, doc in links:
            link.send(frame(END) + frame(HEARTBEAT))
        for n, link, doc in links:
            replies = link.read_until(HEARTBEAT)[:-1]
            self.assertEqual({r[3] for r in replies}, {200 + n})
            self.assertEqual(b"".join(r[4].partition(b"\0")[2] for r in replies),
                             b"".join(speech(800, n * 10 + s) for s in range(3)))
        conns = {self.sim.conn_of(link) for _, link, _ in links}
        self.assertEqual(len(conns), 8)
        for c in conns:
            self.assertEqual(self.sim.events("protocol-error", c), [])
        for _, link, _ in links:
            link.close()

    def test_burst_marks_follow_what_the_daemon_may_send(self):
        link, conn = created(self.sim, describe(targets=[(5, "fr", True, True)]))
        a, b, stray = speech(400, 8), speech(600, 9), speech(200, 10)
        link.send(frame(START) + frame(PCM, b"p-g1\0" + a)
                  + frame(START)  # speech resumed inside the end-of-burst hold
                  + frame(PCM, b"p-g1\0" + b) + frame(END)
                  + frame(PCM, b"p-g1\0" + stray)  # outside any burst: logged, not answered
                  + frame(END) + frame(HEARTBEAT))
        replies = link.read_until(HEARTBEAT)
        self.assertEqual([(r[2], r[4]) for r in replies],
                         [(TARGET_PCM, b"fr\0" + a + b), (HEARTBEAT, b"")])
        self.assertEqual([(e["burst"], e["nested"]) for e in self.sim.events("burst-start", conn)],
                         [(1, False), (1, True)])
        self.assertEqual([(e["burst"], e["pcmBytes"], e["pcmFrames"])
                          for e in self.sim.events("burst-end", conn)], [(1, 1000, 2), (None, 0, 0)])
        self.assertEqual([e["burst"] for e in self.sim.events("pcm", conn)], [1, 1, None])
        link.close()

    def test_protocol_errors_are_named_and_only_a_bad_version_drops_the_link(self):
        good = compact(describe(targets=[(5, "fr", True, True)]))
        rows = [
            # name, frames, expected reason, connection stays up
            ("before create", frame(PCM, b"p-g1\0xx") + frame(CREATE, good), "before-create-pipeline", True),
            ("duplicate create", frame(CREATE, good) + frame(CREATE, good), "duplicate-create-pipeline", True),
            ("not canonical", frame(CREATE, json.dumps(json.loads(good)).encode()),
             "description-not-canonical", True),
            ("not json", frame(CREATE, b"{oops"), "description-not-json", True),
            ("bad shape", frame(CREATE, compact(describe(targets=[(5, "fr", True, True)], cmd="x"))),
             "description-invalid", True),
            ("undefined op", frame(CREATE, good) + frame(8, b"abc"), "unsupported-op", True),
            ("back-end op", frame(CREATE, good) + frame(TARGET_PCM, b"fr\0xx"), "unsupported-op", True),
            ("heartbeat payload", frame(CREATE, good) + frame(HEARTBEAT, b"xyz"), "unexpected-payload", True),
            ("burst mark payload", frame(CREATE, good) + frame(START, b"x"), "unexpected-payload", True),
            ("reserved", frame(CREATE, good) + frame(HEARTBEAT, reserved=1), "reserved-not-zero", True),
            ("target index", frame(CREATE, good) + frame(TEXT, b"t", target=4), "target-index-not-zero", True),
            ("odd pcm", frame(CREATE, good) + frame(PCM, b"p-g1\0abc"), "pcm-odd-length", True),
            ("empty pcm", frame(CREATE, good) + frame(PCM, b"p-g1\0"), "pcm-empty", True),
            ("large pcm", frame(CREATE, good) + frame(PCM, b"p-g1\0" + bytes(32770)), "pcm-too-large", True),
            ("pcm id", frame(CREATE, good) + frame(PCM, b"p-g2\0ab"), "pcm-wrong-pipeline-id", True),
            ("pcm no nul", frame(CREATE, good) + frame(PCM, b"p-g1ab"), "pcm-no-id-terminator", True),
            ("text utf8", frame(CREATE, good) + frame(TEXT, b"\xff\xfe"), "text-not-utf8", True),
            ("empty text", frame(CREATE, good) + frame(TEXT), "text-empty", True),
            ("text nul", frame(CREATE, good) + frame(TEXT, b"a\0b"), "text-has-nul", True),
            ("description utf8", frame(CREATE, b'{"id":"p-\xff"}'), "description-not-utf8", True),
            ("after destroy", frame(CREATE, good) + frame(DESTROY, b"p-g1") + frame(TEXT, b"t"),
             "after-destroy-pipeline", None),
            ("destroy id", frame(CREATE, good) + frame(DESTROY, b"p-zz"), "destroy-wrong-pipeline-id", None),
            ("version 2", frame(CREATE, good) + frame(HEARTBEAT, version=2), "bad-version", False),
        ]
        for name, data, reason, stays_up in rows:
            with self.subTest(name):
                link = Link(self.sim.port)
                link.send(data)
                conn = self.sim.conn_of(link)
                errors = self.sim.wait_for("protocol-error", conn, reason=reason)
                self.assertEqual(len(errors), 1)
                if stays_up:
                    link.send(frame(HEARTBEAT))
                    self.assertEqual(link.read_until(HEARTBEAT)[-1][4], b"")
                elif stays_up is False:
                    self.assertTrue(link.closed_by_peer())
                    self.sim.wait_for("connection-closed", conn, by="simulator")
                link.close()

    def test_a_peer_closing_mid_frame_is_reported(self):
        link, conn = created(self.sim, describe(targets=[(5, "fr", True, True)]))
        link.send(frame(PCM, b"p-g1\0" + bytes(100))[:50])
        self.sim.wait_for("frame", conn)  # the create was read before the cut
        link.close()
        closed = self.sim.wait_for("connection-closed", conn)[0]
        self.assertEqual((closed["by"], closed["midFrame"]), ("peer", True))
        self.assertEqual([e["reason"] for e in self.sim.events("protocol-error", conn)],
                         ["peer-closed-mid-frame"])


# ---------------------------------------------------------------------------
# Modes that change the answers, and fault modes
# ---------------------------------------------------------------------------

FR_DE = describe(targets=[(5, "fr", True, True), (7, "de", True, True)])


class ModeTest(unittest.TestCase):
    def run_sim(self, mode, **kw):
        sim = Sim(mode, **kw)
        self.addCleanup(sim.close)
        return sim

    def burst(self, link, pcm):
        link.send(frame(START) + frame(PCM, b"p-g1\0" + pcm) + frame(END) + frame(HEARTBEAT))
        return link.read_until(HEARTBEAT)[:-1]

    def test_echo_and_tone(self):
        pcm = speech(3000, 11)
        tone = struct.pack("<1500h", *[round(8000 * math.sin(2 * math.pi * 400 * n / 8000))
                                       for n in range(1500)])
        for mode, expected in (("echo", pcm), ("tone", tone)):
            with self.subTest(mode):
                sim = self.run_sim(mode)
                link, _ = created(sim, FR_DE, self)
                replies = self.burst(link, pcm)
                self.assertEqual([(r[2], r[3], r[4]) for r in replies],
                                 [(TARGET_PCM, 5, b"fr\0" + expected), (TARGET_PCM, 7, b"de\0" + expected)])
                link.close()

    def test_a_transcript_follows_each_burst_for_the_targets_that_want_text(self):
        sim = self.run_sim("normal", extra=("--transcript", "Unité quatre"))
        link, _ = created(sim, describe(targets=THREE_TARGETS), self)
        pcm = speech(200, 3)
        replies = self.burst(link, pcm)
        # Speech for the targets that want audio, then the text for those
        # that want text; a burst without speech is not answered at all.
        self.assertEqual([(r[2], r[3]) for r in replies],
                         [(TARGET_PCM, 5), (TARGET_PCM, 7), (TARGET_JSON, 5), (TARGET_JSON, 9)])
        self.assertEqual(replies[2][4], "fr\0".encode() + compact(
            {"language": "fr", "source": "en", "text": "Unité quatre"}))
        link.send(frame(START) + frame(END) + frame(HEARTBEAT))
        self.assertEqual([r[2] for r in link.read_until(HEARTBEAT)], [HEARTBEAT])

    def test_stream_answers_speech_as_it_listens_and_a_cut_ends_the_connection_mid_burst(self):
        # Each slice of speech is answered as it arrives, the end of the
        # burst only with the transcript; the burst whose speech reaches
        # --cut-after-bytes has its answers sent and its connection cut, and
        # what the daemon sends after that is never read.  Only one burst of
        # the run is cut.
        sim = self.run_sim("stream", extra=("--transcript", "Unité quatre", "--cut-after-bytes", "4000"))
        link, conn = created(sim, FR_DE, self)
        first, second, third = speech(2000, 1), speech(2000, 2), speech(2000, 3)
        link.send(frame(START) + frame(PCM, b"p-g1\0" + first) + frame(HEARTBEAT))
        self.assertEqual([(r[2], r[3], r[4]) for r in link.read_until(HEARTBEAT)[:-1]],
                         [(TARGET_PCM, 5, b"fr\0" + first), (TARGET_PCM, 7, b"de\0" + first)])
        link.send(frame(PCM, b"p-g1\0" + second))
        self.assertEqual([(r[2], r[3], r[4]) for r in (link.read(), link.read())],
                         [(TARGET_PCM, 5, b"fr\0" + second), (TARGET_PCM, 7, b"de\0" + second)])
        self.assertTrue(link.closed_by_peer())
        link.send(frame(PCM, b"p-g1\0" + third))
        sim.wait_for("fault", conn, mode="cut")
        self.assertEqual([e["bytes"] for e in sim.events("pcm", conn)], [2000, 2000])

        link2, conn2 = created(sim, FR_DE, self)
        link2.send(frame(START) + frame(PCM, b"p-g1\0" + third + first) + frame(END) + frame(HEARTBEAT))
        replies = link2.read_until(HEARTBEAT)[:-1]
        self.assertEqual([(r[2], r[3]) for r in replies],
                         [(TARGET_PCM, 5), (TARGET_PCM, 7), (TARGET_JSON, 5), (TARGET_JSON, 7)])
        self.assertEqual(replies[0][4], b"fr\0" + third + first)
        self.assertEqual(len([e for e in sim.events("fault") if e["mode"] == "cut"]), 1)

    def test_close_mid_frame_cuts_a_speech_frame_then_closes(self):
        sim = self.run_sim("close-mid-frame")
        link, conn = created(sim, FR_DE, self)
        version, reserved, op, target, length = HDR.unpack(link.exact(9))
        self.assertEqual((version, reserved, op, target, length), (3, 0, TARGET_PCM, 5, 3 + 1600))
        rest = b""
        while True:
            chunk = link.sock.recv(65536)
            if not chunk:
                break
            rest += chunk
        self.assertEqual(len(rest), 3 + 800)
        self.assertEqual(rest[:3], b"fr\0")
        sim.wait_for("fault", conn, mode="close-mid-frame")
        # the simulator still reads after closing its side
        link.send(frame(DESTROY, b"p-g1"))
        sim.wait_for("destroy", conn, matches=True)
        link.close()
        sim.wait_for("connection-closed", conn, by="peer")

    def test_one_odd_frame_first_then_normal_answers(self):
        rows = [("wrong-version", (2, 0, HEARTBEAT, 0, 0), b""),
                ("unsupported-op", (3, 0, 8, 0, 4), b"\xde\xad\xbe\xef"),
                ("heartbeat-payload", (3, 0, HEARTBEAT, 0, 3), b"\x01\x02\x03")]
        for mode, header, payload in rows:
            with self.subTest(mode):
                sim = self.run_sim(mode)
                link, conn = created(sim, FR_DE, self)
                self.assertEqual(HDR.unpack(link.exact(9)), header)
                self.assertEqual(link.exact(header[4]), payload)
                pcm = speech(1000, 12)
                self.assertEqual([(r[0], r[2], r[3], r[4]) for r in self.burst(link, pcm)],
                                 [(3, TARGET_PCM, 5, b"fr\0" + pcm), (3, TARGET_PCM, 7, b"de\0" + pcm)])
                self.assertEqual(len(sim.events("fault", conn)), 1)
                link.close()

    def test_odd_pcm_splits_speech_into_odd_frames(self):
        sim = self.run_sim("odd-pcm")
        link, _ = created(sim, describe(targets=[(5, "fr", True, True)]), self)
        pcm = speech(4000, 13)
        replies = self.burst(link, pcm)
        data = [r[4][3:] for r in replies]
        self.assertGreater(len(data), 1)
        self.assertTrue(all(len(d) % 2 for d in data[:-1]))
        self.assertTrue(all(len(d) >= 2 for d in data))
        self.assertEqual(b"".join(data), pcm)

    def test_bad_target_names_an_index_outside_the_pipeline(self):
        sim = self.run_sim("bad-target")
        link, _ = created(sim, FR_DE, self)
        pcm = speech(1000, 14)
        link.send(frame(TEXT, b"hi"))
        replies = self.burst(link, pcm)
        self.assertEqual([r[2] for r in replies], [TARGET_JSON, TARGET_PCM])
        self.assertEqual({r[3] for r in replies}, {0xFFFF})
        self.assertEqual(replies[1][4], b"fr\0" + pcm)

    def test_stop_reading_lets_the_daemon_writes_stall(self):
        sim = self.run_sim("stop-reading")
        link, conn = created(sim, FR_DE, self)
        sim.wait_for("fault", conn, mode="stop-reading")
        link.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
        link.sock.setblocking(False)
        chunk = frame(PCM, b"p-g1\0" + bytes(32000))
        written = 0
        stalled = False
        while written < 64 * 1024 * 1024:
            try:
                written += link.sock.send(chunk)
            except BlockingIOError:
                # a stall is a full buffer that stays full
                if not select.select([], [link.sock], [], 0.5)[1]:
                    stalled = True
                    break
        self.assertTrue(stalled, "wrote %d bytes without stalling" % written)
        self.assertEqual([e["opName"] for e in sim.events("frame", conn)], ["OP_CREATE_PIPELINE"])
        self.assertEqual(sim.stop(), 0)
        self.assertEqual(sim.events("connection-closed", conn)[0]["by"], "shutdown")
        link.close()

    def test_replies_wait_for_the_delay_and_keep_their_order(self):
        sim = self.run_sim("normal", delay_ms=300)
        link, conn = created(sim, describe(targets=[(5, "fr", True, True)]), self)
        pcm = speech(800, 15)
        began = time.monotonic()
        link.send(frame(HEARTBEAT) + frame(START) + frame(PCM, b"p-g1\0" + pcm) + frame(END)
                  + frame(TEXT, b"x") + frame(HEARTBEAT))
        first = link.read()
        self.assertGreaterEqual(time.monotonic() - began, 0.3)
        rest = link.read_until(HEARTBEAT)
        self.assertEqual([r[2] for r in [first] + rest], [HEARTBEAT, TARGET_PCM, TARGET_JSON, HEARTBEAT])
        link.close()


class AnswerLagTest(unittest.TestCase):
    """--answer-lag-ms: a back end that translates while it listens, but
    behind."""

    LAG_MS = 400

    def run_sim(self, mode, *extra):
        sim = Sim(mode, extra=extra)
        self.addCleanup(sim.close)
        return sim

    def test_speech_answers_lag_in_order_while_heartbeats_and_text_go_at_once(self):
        for mode in ("stream", "normal"):
            with self.subTest(mode):
                sim = self.run_sim(mode, "--answer-lag-ms", str(self.LAG_MS), "--transcript", "Unité quatre")
                link, conn = created(sim, FR_DE, self)
                pieces = [speech(1000, 21), speech(1200, 22), speech(1400, 23)]
                stream = frame(START)
                for piece in pieces:
                    stream += frame(PCM, b"p-g1\0" + piece) + frame(HEARTBEAT)
                stream += frame(END) + frame(TEXT, b"hi")
                began = time.monotonic()
                link.send(stream)
                # Everything arrived at once: the heartbeats and the text
                # are answered first, then every answer to speech, in the
                # order of what it answers.
                replies = [link.read() for _ in range(3 + 2 + (6 if mode == "stream" else 2) + 2)]
                answered = time.monotonic() - began
                self.assertEqual([r[2] for r in replies[:5]], [HEARTBEAT] * 3 + [TARGET_JSON] * 2)
                self.assertEqual(json.loads(replies[3][4].partition(b"\0")[2])["text"], "hi")
                if mode == "stream":
                    expected = [(TARGET_PCM, index, lang + b"\0" + piece)
                                for piece in pieces for index, lang in ((5, b"fr"), (7, b"de"))]
                else:
                    whole = b"".join(pieces)
                    expected = [(TARGET_PCM, 5, b"fr\0" + whole), (TARGET_PCM, 7, b"de\0" + whole)]
                self.assertEqual([(r[2], r[3], r[4]) for r in replies[5:-2]], expected)
                self.assertEqual([(r[2], r[3]) for r in replies[-2:]], [(TARGET_JSON, 5), (TARGET_JSON, 7)])
                self.assertEqual(json.loads(replies[-1][4].partition(b"\0")[2])["text"], "Unité quatre")
                # An answer never comes before its lag is over: on the wire,
                # and in the log against the frame that caused it.
                self.assertGreaterEqual(answered, self.LAG_MS / 1000.0)
                events = sim.events(conn=conn)
                caused = [e["tMs"] for e in events if e["event"] == ("pcm" if mode == "stream" else "burst-end")]
                sent = [e["tMs"] for e in events if e["event"] == "sent" and e["opName"] == "OP_CONSUME_TARGET_PCM"]
                self.assertEqual(len(sent), 2 * len(caused))
                for index, at in enumerate(sent):
                    self.assertGreaterEqual(at - caused[index // 2], self.LAG_MS)
                link.close()

    def test_a_cut_behind_the_lag_drops_the_held_answers_and_closes_at_once(self):
        # A lag far beyond the test's patience: the connection closing at
        # all shows that the cut did not wait for the held answers.
        sim = self.run_sim("stream", "--answer-lag-ms", "600000", "--cut-after-bytes", "4000")
        link, conn = created(sim, FR_DE, self)
        first, second, third = speech(2000, 31), speech(2000, 32), speech(2000, 33)
        link.send(frame(START) + frame(PCM, b"p-g1\0" + first) + frame(HEARTBEAT))
        self.assertEqual(link.read()[2], HEARTBEAT)
        link.send(frame(PCM, b"p-g1\0" + second) + frame(HEARTBEAT))
        # No answer and no heartbeat after the cut: the write side closed
        # right behind the first heartbeat's answer.
        self.assertEqual(link.sock.recv(1), b"")
        link.send(frame(PCM, b"p-g1\0" + third))
        sim.wait_for("fault", conn, mode="stop-reading")
        cut = sim.wait_for("fault", conn, mode="cut")
        self.assertEqual(len(cut), 1)
        events = sim.events(conn=conn)
        self.assertEqual([e["bytes"] for e in events if e["event"] == "pcm"], [2000, 2000])
        self.assertEqual([e for e in events if e["event"] == "sent"
                          and e["opName"] != "OP_HEARTBEAT"], [])
        dropped = [e for e in events if e["event"] == "reply-dropped"]
        self.assertEqual([(e["reason"], e["targetIndex"], e["pcmBytes"]) for e in dropped],
                         [("connection cut", 5, 2000), ("connection cut", 7, 2000)] * 2)
        # In the log: the cut, every held answer dropped, then no more reading.
        kinds = [e["event"] if e["event"] != "fault" else e["mode"] for e in events]
        at = kinds.index("cut")
        self.assertEqual(kinds[at:at + 6], ["cut"] + ["reply-dropped"] * 4 + ["stop-reading"])
        self.assertEqual(sim.events("connection-closed", conn), [])
        # The simulator never writes to the cut connection again.
        link.close()
        sim.wait_for("connection-closed", conn, by="peer")
        self.assertEqual(sim.stop(), 0)
        self.assertEqual(sim.events("shutdown")[0]["droppedReplies"], 0)

    def test_a_translator_that_skips_silence_answers_each_run_of_speech_when_it_was_spoken(self):
        # One second of speech, silence, speech: 100 ms, 700 ms, 200 ms.
        # With a lag of 1200 ms each run is answered 1200 ms after it was
        # spoken: the frame arrives as its speech ends, so the first run is
        # due 200 ms after the arrival and the second 800 ms after the first.
        # Frames of silence alone are not answered at all.
        sim = self.run_sim("stream", "--skip-silence", "--answer-lag-ms", "1200", "--transcript", "Unité")
        listening = sim.wait_for("listening")[0]
        self.assertEqual((listening["skipSilence"], listening["silenceLevel"]), (True, 64))
        link, conn = created(sim, FR_DE, self)
        rng = random.Random(70)

        def loud(ms):
            return struct.pack("<%dh" % (8 * ms), *[rng.choice((-1, 1)) * rng.randint(65, 20000)
                                                    for _ in range(8 * ms)])

        def quiet(ms):
            return struct.pack("<%dh" % (8 * ms), *[rng.randint(-64, 64) for _ in range(8 * ms)])
        first, second = loud(100), loud(200)
        link.send(frame(START) + frame(PCM, b"p-g1\0" + quiet(100))
                  + frame(PCM, b"p-g1\0" + first + quiet(700) + second)
                  + frame(PCM, b"p-g1\0" + quiet(300)) + frame(END))
        replies = [link.read() for _ in range(6)]
        self.assertEqual([(r[2], r[3], r[4]) for r in replies[:4]],
                         [(TARGET_PCM, 5, b"fr\0" + first), (TARGET_PCM, 7, b"de\0" + first),
                          (TARGET_PCM, 5, b"fr\0" + second), (TARGET_PCM, 7, b"de\0" + second)])
        self.assertEqual([(r[2], r[3]) for r in replies[4:]], [(TARGET_JSON, 5), (TARGET_JSON, 7)])
        events = sim.events(conn=conn)
        arrival = [e["tMs"] for e in events if e["event"] == "pcm"][1]
        sent = [e for e in events if e["event"] == "sent" and e["opName"] == "OP_CONSUME_TARGET_PCM"]
        self.assertEqual([(e["targetIndex"], e["fromMs"], e["pcmBytes"]) for e in sent],
                         [(5, 0, 1600), (7, 0, 1600), (5, 800, 3200), (7, 800, 3200)])
        # Never early; and spaced as the speech was, give or take a busy
        # machine's delay in sending the first.
        self.assertGreaterEqual(sent[0]["tMs"] - arrival, 200 - 1)
        self.assertLess(sent[0]["tMs"] - arrival, 1000)
        self.assertGreaterEqual(sent[2]["tMs"] - arrival, 1000 - 1)
        self.assertGreaterEqual(sent[2]["tMs"] - sent[0]["tMs"], 400)

        # Frames sent back to back, as a daemon resends what it kept: the
        # second frame's speech lies earlier in its frame than the first's
        # (due 200 ms after the arrival, the first's 1100 ms), yet it is
        # answered after it.
        late, early = loud(100), loud(100)
        link.send(frame(START) + frame(PCM, b"p-g1\0" + quiet(900) + late)
                  + frame(PCM, b"p-g1\0" + early + quiet(900)) + frame(END))
        replies = [link.read() for _ in range(6)]
        self.assertEqual([(r[3], r[4]) for r in replies[:4]],
                         [(5, b"fr\0" + late), (7, b"de\0" + late), (5, b"fr\0" + early), (7, b"de\0" + early)])
        self.assertEqual([r[2] for r in replies[4:]], [TARGET_JSON] * 2)
        events = sim.events(conn=conn)
        arrival = [e["tMs"] for e in events if e["event"] == "pcm"][3]
        sent = [e for e in events if e["event"] == "sent" and e["opName"] == "OP_CONSUME_TARGET_PCM"][4:]
        self.assertEqual([e["fromMs"] for e in sent], [900, 900, 0, 0])
        self.assertTrue(all(e["tMs"] - arrival >= 1100 - 1 for e in sent))
        link.close()


class BackEndModelTest(unittest.TestCase):
    """The back ends whose lag is not constant: a sentence translator, one
    slower than real time, one target behind another; and the cuts that
    fall between the daemon's frames."""

    def run_sim(self, mode, *extra):
        sim = Sim(mode, extra=extra)
        self.addCleanup(sim.close)
        return sim

    def test_the_sentence_translator_speaks_each_sentence_after_it_ends_in_real_time(self):
        # Sentences of 100 ms, then 300 ms (the last length repeats); the
        # burst's end ends the third early.  Spoken in 50 ms frames, 200 ms
        # after each sentence's end, one sentence after another.
        sim = self.run_sim("sentence", "--sentences-ms", "100,300", "--sentence-delay-ms", "200",
                           "--sentence-chunk-ms", "50", "--transcript", "Unité quatre")
        link, conn = created(sim, FR_DE, self)
        pieces = [speech(1000, 40 + n) for n in range(9)]
        link.send(frame(START) + b"".join(frame(PCM, b"p-g1\0" + p) for p in pieces) + frame(END))
        whole = b"".join(pieces)
        replies = [link.read() for _ in range(2 * (2 + 6 + 4) + 2)]
        for index, lang in ((5, b"fr"), (7, b"de")):
            mine = [r for r in replies if r[3] == index]
            self.assertEqual([r[2] for r in mine], [TARGET_PCM] * 12 + [TARGET_JSON])
            self.assertEqual(b"".join(r[4][3:] for r in mine[:-1]), whole)
            self.assertEqual([len(r[4]) - 3 for r in mine[:-1]], [800] * 11 + [200])
        events = sim.events(conn=conn)
        sentences = [e for e in events if e["event"] == "sentence"]
        self.assertEqual([(e["sentence"], e["bytes"]) for e in sentences], [(1, 1600), (2, 4800), (3, 2600)])
        pcm_seq = [e["seq"] for e in events if e["event"] == "pcm"]
        end_seq = [e["seq"] for e in events if e["event"] == "burst-end"][0]
        # A sentence ends with the frame that fills it, or with the burst.
        self.assertEqual([e["seq"] for e in sentences], [pcm_seq[1], pcm_seq[6], end_seq])
        for before, after in zip(sentences, sentences[1:]):
            self.assertGreaterEqual(after["speechFromMs"], before["speechToMs"])
        for sentence in sentences:
            self.assertGreaterEqual(sentence["speechFromMs"], sentence["tMs"] + 200 - 1)
            self.assertAlmostEqual(sentence["speechToMs"] - sentence["speechFromMs"], sentence["bytes"] / 16)
        # No frame goes before its place in the sentence's speech: real time,
        # never faster.
        sent = [e for e in events if e["event"] == "sent" and e["opName"] == "OP_CONSUME_TARGET_PCM"]
        for index in (5, 7):
            offset = {}
            for e in (e for e in sent if e["targetIndex"] == index):
                start = sentences[e["sentence"] - 1]["speechFromMs"]
                at = offset.get(e["sentence"], 0)
                self.assertGreaterEqual(e["tMs"], start + at * 50 - 1)
                offset[e["sentence"]] = at + 1
        text = [e for e in events if e["event"] == "sent" and e["opName"] == "OP_CONSUME_TARGET_JSON"]
        self.assertGreaterEqual(min(e["tMs"] for e in text), sentences[-1]["speechToMs"] - 1)

    def test_lags_that_grow_or_differ_per_target_answer_in_order(self):
        # (options, pause before the second frame in s, the lag of target 5
        # and 7 for a frame heard `since` ms after the pipeline was created)
        # The frame's time is logged once the simulator has taken the lag
        # for it, a moment later on a busy machine; a lag that grows g
        # seconds a second is then that moment times (1 + g) short of what
        # the logged time gives: allowed up to 25 ms.
        rows = [
            (("--lag-growth", "1.0"), 0.3, lambda since: (since, since), 1.0),
            (("--answer-lag-ms", "100", "--lag-growth", "0.5"), 0.3,
             lambda since: (100 + 0.5 * since, 100 + 0.5 * since), 0.5),
            (("--target-lag-ms", "fr=400,7=0"), 0.0, lambda since: (400, 0), 0.0),
            (("--answer-lag-ms", "50", "--target-lag-ms", "5=300"), 0.0, lambda since: (300, 50), 0.0),
        ]
        for options, pause, lags, growth in rows:
            with self.subTest(options=options):
                sim = self.run_sim("stream", *options)
                link, conn = created(sim, FR_DE, self)
                pieces = [speech(600, 50 + n) for n in range(3)]
                link.send(frame(START) + frame(PCM, b"p-g1\0" + pieces[0]))
                time.sleep(pause)
                link.send(frame(PCM, b"p-g1\0" + pieces[1]) + frame(PCM, b"p-g1\0" + pieces[2]) + frame(END))
                replies = [link.read() for _ in range(6)]
                # In order per target, each piece echoed.
                for index, lang in ((5, b"fr"), (7, b"de")):
                    self.assertEqual([r[4] for r in replies if r[3] == index],
                                     [lang + b"\0" + p for p in pieces])
                events = sim.events(conn=conn)
                created_ms = [e["tMs"] for e in events if e["event"] == "pipeline"][0]
                heard = [e["tMs"] for e in events if e["event"] == "pcm"]
                for index, column in ((5, 0), (7, 1)):
                    sent = [e["tMs"] for e in events if e["event"] == "sent" and e["targetIndex"] == index]
                    self.assertEqual(len(sent), 3)
                    for at, when in zip(heard, sent):
                        self.assertGreaterEqual(when - at, lags(at - created_ms)[column] - 2 - 25 * (1 + growth))
                if options[0] == "--target-lag-ms":
                    # The target without a lag is answered whole before the
                    # other's first answer.
                    self.assertEqual([r[3] for r in replies], [7, 7, 7, 5, 5, 5])
                link.close()

    def test_a_cut_after_the_end_or_inside_the_answer_drops_what_is_held_and_strikes_once(self):
        # (options, the cut's trigger, speech answered when it struck, per
        # target, and the answers it dropped: (targetIndex, speech bytes))
        rows = [
            (("--mode", "stream", "--answer-lag-ms", "600000", "--cut-after-end-ms", "300"), "after-end",
             {}, [(5, 2000), (7, 2000)] * 3),
            (("--mode", "normal", "--cut-after-end-ms", "300"), "after-end",
             {"5": 6000, "7": 6000}, []),
            (("--mode", "stream", "--target-lag-ms", "fr=0,de=400", "--cut-after-answered-bytes", "3000"),
             "answered-bytes", {"5": 6000, "7": 4000}, [(7, 2000)]),
            (("--mode", "sentence", "--sentences-ms", "125", "--sentence-delay-ms", "0",
              "--sentence-chunk-ms", "50", "--cut-after-answered-bytes", "2500"),
             "answered-bytes", {"5": 2800, "7": 2800},
             [(5, 800), (7, 800), (5, 400), (7, 400)] + [(5, 800), (7, 800)] * 2 + [(5, 400), (7, 400)]),
        ]
        for options, trigger, answered, dropped in rows:
            with self.subTest(options=options):
                sim = Sim(options[1], extra=options[2:])
                self.addCleanup(sim.close)
                link, conn = created(sim, FR_DE, self)
                pieces = [speech(2000, 60 + n) for n in range(3)]
                link.send(frame(START) + b"".join(frame(PCM, b"p-g1\0" + p) for p in pieces) + frame(END))
                # What was sent before the cut arrives, then the end of the
                # stream: nothing more is written.
                while True:
                    try:
                        link.read()
                    except EOFError:
                        break
                cut = sim.wait_for("fault", conn, mode="cut")[0]
                sim.wait_for("fault", conn, mode="stop-reading")
                self.assertEqual((cut["trigger"], cut["burst"]), (trigger, 1))
                self.assertEqual(cut["at"]["heardBytes"], 6000)
                self.assertEqual(cut["at"]["answeredBytes"], answered)
                if trigger == "after-end":
                    self.assertGreaterEqual(cut["at"]["msAfterEnd"], 300 - 1)
                events = sim.events(conn=conn)
                kinds = [e["event"] if e["event"] != "fault" else e["mode"] for e in events]
                at = kinds.index("cut")
                self.assertEqual(kinds[at:], ["cut"] + ["reply-dropped"] * len(dropped) + ["stop-reading"])
                self.assertEqual([(e["targetIndex"], e["pcmBytes"]) for e in events[at + 1:-1]], dropped)
                self.assertEqual({e["reason"] for e in events[at + 1:-1]}, {"connection cut"} if dropped else set())
                sent = [e for e in events if e["event"] == "sent" and e["opName"] == "OP_CONSUME_TARGET_PCM"]
                self.assertEqual({str(k): sum(e["pcmBytes"] for e in sent if e["targetIndex"] == k)
                                  for k in (5, 7) if any(e["targetIndex"] == k for e in sent)}, answered)
                # One cut a run: the next connection is answered whole.
                link2, conn2 = created(sim, FR_DE, self)
                link2.send(frame(START) + frame(PCM, b"p-g1\0" + pieces[0]) + frame(END))
                if options[2:4] != ("--answer-lag-ms", "600000"):
                    wait_until(lambda: [sum(e["pcmBytes"] for e in sim.events("sent", conn2)
                                            if e["targetIndex"] == k) for k in (5, 7)] == [2000, 2000],
                               "the next connection's answers")
                else:
                    time.sleep(0.4)
                self.assertEqual(len([e for e in sim.events("fault") if e["mode"] == "cut"]), 1)
                link.close()
                link2.close()

    def test_a_cut_on_the_kth_burst_with_speech_lets_the_earlier_ones_and_empty_ones_pass(self):
        # Bursts 1 and 3 are empty, 2 and 4 carry 6000 bytes each: burst 4
        # is the second with speech.  Counting from the first, an empty
        # burst's end takes a cut after the end, as it always has.
        pieces = [speech(2000, 80 + n) for n in range(3)]
        spoken = frame(START) + b"".join(frame(PCM, b"p-g1\0" + p) for p in pieces) + frame(END)
        empty = frame(START) + frame(END)
        rows = [
            (("--cut-after-bytes", "4000", "--cut-burst", "2"), "heard-bytes", 4, 4000),
            (("--cut-after-end-ms", "300", "--cut-burst", "2"), "after-end", 4, 6000),
            (("--cut-after-answered-bytes", "3000", "--cut-burst", "2"), "answered-bytes", 4, 4000),
            (("--cut-after-end-ms", "300", "--cut-burst", "1"), "after-end", 1, 0),
        ]
        for options, trigger, burst, heard in rows:
            with self.subTest(options=options):
                sim = self.run_sim("stream", *options)
                self.assertEqual(sim.wait_for("listening")[0]["cutBurst"], int(options[-1]))
                link, conn = created(sim, FR_DE, self)
                if burst == 1:
                    link.send(empty)
                else:
                    # A pause longer than the cut after the end: one struck
                    # too early would fall before the second half arrives.
                    link.send(empty + spoken)
                    time.sleep(0.5)
                    link.send(empty + spoken)
                while True:
                    try:
                        link.read()
                    except EOFError:
                        break
                cut = sim.wait_for("fault", conn, mode="cut")
                sim.wait_for("fault", conn, mode="stop-reading")
                self.assertEqual([(c["trigger"], c["burst"], c["at"]["heardBytes"]) for c in cut],
                                 [(trigger, burst, heard)])
                sent = [e for e in sim.events("sent", conn) if e["opName"] == "OP_CONSUME_TARGET_PCM"]
                if burst == 4:
                    # The first burst with speech was answered whole.
                    self.assertEqual([sum(e["pcmBytes"] for e in sent if (e["burst"], e["targetIndex"]) == key)
                                      for key in ((2, 5), (2, 7))], [6000, 6000])
                link.close()

    def test_a_second_cut_strikes_the_reconnected_pipeline_during_its_resend(self):
        # The first cut falls on p-g1 in its first burst.  Another pipeline
        # connecting then is left alone (its de answers, 1500 ms behind,
        # arrive); p-g1's next connection is cut 800 ms after its create,
        # while the answers to its resent burst are still held back for de
        # (fr answers at once).  The connection after that is left alone:
        # one second cut a run.
        sim = self.run_sim("stream", "--target-lag-ms", "fr=0,de=1500", "--cut-after-bytes", "4000",
                           "--cut-again-after-ms", "800")
        self.assertEqual(sim.wait_for("listening")[0]["cutAgainAfterMs"], 800)
        pieces = [speech(2000, 90 + n) for n in range(2)]
        burst = frame(START) + b"".join(frame(PCM, b"p-g1\0" + p) for p in pieces) + frame(END)
        link1, conn1 = created(sim, FR_DE, self)
        link1.send(burst)
        sim.wait_for("fault", conn1, mode="stop-reading")

        other = describe(ident="p-g2", targets=[(5, "fr", True, True), (7, "de", True, True)])
        link2, conn2 = created(sim, other, self)
        link2.send(frame(START) + frame(PCM, b"p-g2\0" + pieces[0]) + frame(END))
        self.assertEqual([(r[3], r[4]) for r in (link2.read(), link2.read())],
                         [(5, b"fr\0" + pieces[0]), (7, b"de\0" + pieces[0])])

        link3, conn3 = created(sim, FR_DE, self)
        link3.send(burst + frame(HEARTBEAT))
        replies = []
        while True:
            try:
                replies.append(link3.read())
            except EOFError:
                break
        # What was due before the cut went out: fr's answers, the heartbeat's.
        self.assertEqual(sorted((r[2], r[3], r[4]) for r in replies),
                         sorted([(TARGET_PCM, 5, b"fr\0" + p) for p in pieces] + [(HEARTBEAT, 0, b"")]))
        sim.wait_for("fault", conn3, mode="stop-reading")
        link3.send(frame(HEARTBEAT))
        cut = sim.wait_for("fault", conn3, mode="cut")
        self.assertEqual([(c["trigger"], c["burst"], c["at"]["heardBytes"], c["at"]["answeredBytes"]) for c in cut],
                         [("again-after-ms", 1, 4000, {"5": 4000})])
        self.assertGreaterEqual(cut[0]["tMs"] - sim.events("pipeline", conn3)[0]["tMs"], 800 - 50)
        events = sim.events(conn=conn3)
        kinds = [e["event"] if e["event"] != "fault" else e["mode"] for e in events]
        at = kinds.index("cut")
        self.assertEqual(kinds[at:], ["cut", "reply-dropped", "reply-dropped", "stop-reading"])
        self.assertEqual([(e["reason"], e["targetIndex"], e["pcmBytes"]) for e in events[at + 1:at + 3]],
                         [("connection cut", 7, 2000)] * 2)

        link4, conn4 = created(sim, FR_DE, self)
        link4.send(burst)
        self.assertEqual(sorted((r[3], r[4]) for r in (link4.read() for _ in range(4))),
                         sorted((index, lang + b"\0" + p) for p in pieces for index, lang in ((5, b"fr"), (7, b"de"))))
        self.assertEqual([(e["conn"], e["trigger"]) for e in sim.events("fault") if e["mode"] == "cut"],
                         [(conn1, "heard-bytes"), (conn3, "again-after-ms")])
        for link in (link1, link2, link3, link4):
            link.close()

    def test_a_sentence_delay_above_two_seconds_keeps_the_pause_a_longer_sentence_takes(self):
        # Sentences of 100, 100, then 3100 ms, heard in real time, each
        # translated 3200 ms after its end: the first two are spoken one
        # after the other, the third 3 s after the second's speech ends,
        # since it takes 3 s longer to hear.
        sim = self.run_sim("sentence", "--sentences-ms", "100,100,3100", "--sentence-delay-ms", "3200",
                           "--sentence-chunk-ms", "100")
        link, conn = created(sim, FR_DE, self)
        pieces = [speech(1600, 100 + n) for n in range(33)]
        began = time.monotonic()
        link.send(frame(START))
        for number, piece in enumerate(pieces):
            time.sleep(max(0.0, began + 0.1 * (number + 1) - time.monotonic()))
            link.send(frame(PCM, b"p-g1\0" + piece))
        link.send(frame(END))
        sentences = sim.wait_for("sentence", conn, count=3)
        self.assertEqual([(e["sentence"], e["bytes"]) for e in sentences], [(1, 1600), (2, 1600), (3, 49600)])
        # A line's tMs is taken as it is written, a moment after the frame
        # that ended the sentence was read: never before it.
        previous_end = 0
        for e in sentences:
            expected = max(previous_end, e["tMs"] + 3200)
            self.assertLessEqual(e["speechFromMs"], expected + 0.01)
            self.assertGreaterEqual(e["speechFromMs"], max(previous_end, e["tMs"] + 3200 - 250))
            previous_end = e["speechToMs"]
        # About 3 s; less by as much as a busy machine held back the
        # second sentence's frame.
        self.assertGreaterEqual(sentences[2]["speechFromMs"] - sentences[1]["speechToMs"], 2500)
        # On the wire: sentence 1, 2, then after the pause the third's first
        # frame, per target.
        replies = [link.read() for _ in range(6)]
        for index, lang in ((5, b"fr"), (7, b"de")):
            self.assertEqual([r[4] for r in replies if r[3] == index],
                             [lang + b"\0" + p for p in pieces[:3]])
        sent = sim.events("sent", conn)[:6]
        self.assertEqual([e["sentence"] for e in sent], [1, 1, 2, 2, 3, 3])
        self.assertGreaterEqual(sent[4]["tMs"] - sent[3]["tMs"], 2500)
        self.assertGreaterEqual(sent[4]["tMs"], sentences[2]["speechFromMs"] - 1)
        link.close()

    def test_options_that_cannot_describe_a_back_end_are_refused(self):
        for options in (("--cut-after-bytes", "10", "--cut-after-end-ms", "10"),
                        ("--cut-after-end-ms", "10", "--cut-after-answered-bytes", "10"),
                        ("--target-lag-ms", "fr"), ("--target-lag-ms", "fr=-1"),
                        ("--sentences-ms", "1000,0"), ("--sentences-ms", ""), ("--lag-growth", "-0.1"),
                        ("--sentence-chunk-ms", "0"),
                        ("--skip-silence",), ("--mode", "sentence", "--skip-silence"),
                        ("--mode", "stream", "--skip-silence", "--silence-level", "32768"),
                        ("--mode", "stream", "--skip-silence", "--silence-level", "-1"),
                        ("--mode", "stream", "--silence-level", "10"),
                        ("--cut-after-bytes", "10", "--cut-burst", "0"), ("--cut-burst", "2"),
                        ("--cut-again-after-ms", "100"), ("--cut-after-bytes", "10", "--cut-again-after-ms", "-1"),
                        ("--hang-after-end-ms", "10", "--cut-after-bytes", "10"),
                        ("--hang-after-end-ms", "10", "--cut-after-end-ms", "10"),
                        ("--hang-after-end-ms", "10", "--cut-after-answered-bytes", "10"),
                        ("--hang-after-end-ms", "-1"), ("--hang-after-end-ms", "10", "--hang-ms", "0"),
                        ("--hang-after-end-ms", "10", "--hang-burst", "0"),
                        ("--hang-ms", "100"), ("--hang-burst", "2")):
            with self.subTest(options=options):
                proc = subprocess.run([sys.executable, SIM, "--port", "0"] + list(options),
                                      capture_output=True, text=True, timeout=WAIT_S)
                self.assertEqual(proc.returncode, 2)
                self.assertEqual(proc.stdout, "")


class RestartTest(unittest.TestCase):
    """A back end that hangs, then is killed and restarted by its
    supervisor; and one restarted on demand."""

    AFTER_END_MS = 200
    HANG_MS = 800

    def run_sim(self, mode, *extra):
        sim = Sim(mode, extra=extra)
        self.addCleanup(sim.close)
        return sim

    @staticmethod
    def summary(event):
        if event["event"] == "fault":
            return ("fault", event["mode"], event["action"])
        if event["event"] == "reply-dropped":
            return ("reply-dropped", event["conn"], event["reason"], event["targetIndex"], event["pcmBytes"])
        if event["event"] == "connection-closed":
            return ("closed", event["conn"], event["by"], event["reason"])
        return (event["event"], event.get("conn"))

    def test_a_hang_answers_nothing_then_every_connection_is_reset_and_a_fresh_back_end_serves(self):
        # fr is answered at once, de 500 ms behind: its answer to the last
        # burst falls due inside the hang, which comes 200 ms after that
        # burst's end, and so is never sent.  The hang follows the second
        # burst with speech, burst 3 (burst 1 is empty).
        n, d = self.AFTER_END_MS, self.HANG_MS
        sim = self.run_sim("stream", "--target-lag-ms", "fr=0,de=500", "--hang-after-end-ms", str(n),
                           "--hang-ms", str(d), "--hang-burst", "2")
        listening = sim.wait_for("listening")[0]
        self.assertEqual((listening["hangAfterEndMs"], listening["hangMs"], listening["hangBurst"]), (n, d, 2))
        link, conn = created(sim, FR_DE, self)
        idle, idle_conn = created(sim, describe(ident="p-g2", targets=[(5, "fr", True, True)]), self)
        first, second = speech(2000, 110), speech(2000, 111)
        link.send(frame(START) + frame(END) + frame(START) + frame(PCM, b"p-g1\0" + first) + frame(END)
                  + frame(HEARTBEAT))
        self.assertEqual([r[2:] for r in (link.read(), link.read(), link.read())],
                         [(TARGET_PCM, 5, b"fr\0" + first), (HEARTBEAT, 0, b""), (TARGET_PCM, 7, b"de\0" + first)])
        began = time.monotonic()
        link.send(frame(START) + frame(PCM, b"p-g1\0" + second) + frame(END))
        self.assertEqual(link.read()[2:], (TARGET_PCM, 5, b"fr\0" + second))

        hang = sim.wait_for("fault", conn, mode="hang")[0]
        # Hung: the kernel still takes the daemon's bytes and completes its
        # connections, but nothing is read, answered or accepted.
        reset_already = []
        for hung in (link, idle):
            try:
                hung.send(frame(HEARTBEAT))
            except (ConnectionResetError, BrokenPipeError):
                reset_already.append(hung)  # the machine held this test up past the whole hang
        queued = Link(sim.port)
        self.addCleanup(queued.close)
        queued.send(frame(CREATE, compact(FR_DE)) + frame(HEARTBEAT))
        # The restart resets the open connections before the queue, so a
        # connection made while they were open is reset as queued (unless
        # the machine held this test up past the whole hang).
        still_hung = not reset_already and not select.select([link.sock], [], [], 0)[0]
        for hung in (link, idle):
            if hung not in reset_already:
                self.assertEqual(hung.until_reset(), b"")
        self.assertGreaterEqual(time.monotonic() - began, (n + d) / 1000.0)
        restart = sim.wait_for("fault", mode="hang", action="restart")[0]
        self.assertEqual(restart["connectionsReset"], 2)
        if still_hung:
            self.assertEqual(queued.until_reset(), b"")
            self.assertEqual(restart["queuedReset"], 1)

        self.assertEqual((hang["trigger"], hang["burst"], hang["hangMs"]), ("after-end", 3, d))
        self.assertGreaterEqual(hang["at"]["msAfterEnd"], n - 1)
        self.assertGreaterEqual(restart["tMs"] - hang["tMs"], d)
        events = sim.events()
        at = events.index(hang)
        self.assertEqual([self.summary(e) for e in events[at:at + 5]],
                         [("fault", "hang", "hang"), ("fault", "hang", "restart"),
                          ("reply-dropped", conn, "restart", 7, 2000),
                          ("closed", conn, "simulator", "restart"), ("closed", idle_conn, "simulator", "restart")])
        self.assertEqual([e for e in sim.events("sent") if e["tMs"] > hang["tMs"] and e["conn"] in (conn, idle_conn)],
                         [])
        # What was written during the hang was never read.
        self.assertEqual([len(sim.events("heartbeat", c)) for c in (conn, idle_conn)], [1, 0])

        # A fresh back end, numbered on; the hang does not come again.
        fresh, fresh_conn = created(sim, describe(targets=[(5, "fr", True, True)]), self)
        self.assertGreater(fresh_conn, idle_conn)
        fresh.send(frame(START) + frame(PCM, b"p-g1\0" + first) + frame(END))
        time.sleep(2 * n / 1000.0)
        fresh.send(frame(START) + frame(PCM, b"p-g1\0" + second) + frame(END) + frame(HEARTBEAT))
        self.assertEqual([r[2:] for r in (fresh.read() for _ in range(3))],
                         [(TARGET_PCM, 5, b"fr\0" + first), (TARGET_PCM, 5, b"fr\0" + second),
                          (HEARTBEAT, 0, b"")])
        self.assertEqual([e["action"] for e in sim.events("fault") if e["mode"] == "hang"], ["hang", "restart"])
        self.assertEqual(sim.stop(), 0)
        self.assertEqual([e["event"] for e in sim.events()].count("listening"), 1)

    def test_sigusr1_resets_every_connection_drops_what_is_held_and_listens_again(self):
        sim = self.run_sim("stream", "--answer-lag-ms", "600000")
        piece = speech(2000, 120)
        link, conn = created(sim, FR_DE, self)
        for round_no in range(2):
            with self.subTest(restart=round_no + 1):
                link.send(frame(START) + frame(PCM, b"p-g1\0" + piece) + frame(HEARTBEAT))
                self.assertEqual(link.read()[2], HEARTBEAT)
                sim.proc.send_signal(signal.SIGUSR1)
                self.assertEqual(link.until_reset(), b"")
                restart = sim.wait_for("fault", mode="restart", count=round_no + 1)[-1]
                self.assertEqual((restart["action"], restart["trigger"], restart["connectionsReset"]),
                                 ("restart", "signal", 1))
                events = sim.events()
                at = events.index(restart)
                self.assertEqual([self.summary(e) for e in events[at + 1:at + 4]],
                                 [("reply-dropped", conn, "restart", 5, 2000),
                                  ("reply-dropped", conn, "restart", 7, 2000),
                                  ("closed", conn, "simulator", "restart")])
                # Served afresh on a new connection, numbered on.
                link, next_conn = created(sim, FR_DE, self)
                self.assertEqual(next_conn, conn + 1)
                conn = next_conn
        link.send(frame(HEARTBEAT))
        self.assertEqual(link.read()[2], HEARTBEAT)
        self.assertEqual(sim.stop(), 0)
        self.assertEqual(sim.events("shutdown")[0]["droppedReplies"], 0)


class SplitStartTest(unittest.TestCase):
    """--split-nested-starts: a back end that takes every start as a new
    burst."""

    def test_a_start_inside_a_burst_ends_it_only_with_the_flag(self):
        a, b = speech(1200, 130), speech(1600, 131)
        stream = (frame(START) + frame(PCM, b"p-g1\0" + a) + frame(START) + frame(PCM, b"p-g1\0" + b)
                  + frame(END) + frame(HEARTBEAT))
        fr = [(5, "fr", True, True)]
        rows = [
            # mode, split, replies (op, payload), burst starts (burst, nested, split), ends (burst, bytes, bySplit)
            ("normal", False, [(TARGET_PCM, a + b), (TARGET_JSON, None), (HEARTBEAT, b"")],
             [(1, False, None), (1, True, None)], [(1, 2800, None)]),
            ("normal", True, [(TARGET_PCM, a), (TARGET_JSON, None), (TARGET_PCM, b), (TARGET_JSON, None),
                              (HEARTBEAT, b"")],
             [(1, False, False), (2, True, True)], [(1, 1200, True), (2, 1600, None)]),
            ("stream", True, [(TARGET_PCM, a), (TARGET_JSON, None), (TARGET_PCM, b), (TARGET_JSON, None),
                              (HEARTBEAT, b"")],
             [(1, False, False), (2, True, True)], [(1, 1200, True), (2, 1600, None)]),
        ]
        for mode, split, replies, starts, ends in rows:
            with self.subTest(mode=mode, split=split):
                sim = Sim(mode, extra=("--transcript", "Deux") + (("--split-nested-starts",) if split else ()))
                self.addCleanup(sim.close)
                self.assertEqual(sim.wait_for("listening")[0]["splitNestedStarts"], split)
                link, conn = created(sim, describe(targets=fr), self)
                link.send(stream)
                got = link.read_until(HEARTBEAT)
                self.assertEqual([(r[2], r[4].partition(b"\0")[2] if r[2] == TARGET_PCM else
                                   None if r[2] == TARGET_JSON else r[4]) for r in got], replies)
                self.assertEqual({json.loads(r[4].partition(b"\0")[2])["text"] for r in got if r[2] == TARGET_JSON},
                                 {"Deux"})
                self.assertEqual([(e["burst"], e["nested"], e.get("split")) for e in sim.events("burst-start", conn)],
                                 starts)
                self.assertEqual([(e["burst"], e["pcmBytes"], e.get("bySplit"))
                                  for e in sim.events("burst-end", conn)], ends)
                link.close()

    def test_split_bursts_count_for_the_hang(self):
        a, b = speech(1200, 132), speech(1600, 133)
        sim = Sim("normal", extra=("--split-nested-starts", "--hang-after-end-ms", "0", "--hang-ms", "300",
                                   "--hang-burst", "2"))
        self.addCleanup(sim.close)
        link, conn = created(sim, describe(targets=[(5, "fr", True, True)]), self)
        link.send(frame(START) + frame(PCM, b"p-g1\0" + a) + frame(START) + frame(PCM, b"p-g1\0" + b)
                  + frame(END) + frame(HEARTBEAT))
        # Both bursts are answered; the heartbeat behind the second's end is not.
        self.assertEqual([r[4] for r in (link.read(), link.read())], [b"fr\0" + a, b"fr\0" + b])
        self.assertEqual(link.until_reset(), b"")
        hang = sim.wait_for("fault", conn, mode="hang", action="hang")[0]
        self.assertEqual(hang["burst"], 2)
        self.assertEqual(sim.events("heartbeat", conn), [])


# ---------------------------------------------------------------------------
# Start and stop
# ---------------------------------------------------------------------------

class LifecycleTest(unittest.TestCase):
    def test_signals_stop_it_cleanly_with_connections_open(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signum.name):
                sim = Sim("normal", delay_ms=60000, events_to_stdout=True)
                self.addCleanup(sim.close)
                links = [Link(sim.port) for _ in range(3)]
                links[0].send(frame(CREATE, compact(FR_DE)) + frame(HEARTBEAT))  # reply held back
                links[1].send(frame(CREATE, compact(FR_DE))[:20])  # mid-frame
                seen = set()

                def ready(event):
                    seen.add((event["event"], event.get("conn")))
                    return {("heartbeat", 1), ("connection-opened", 3)} <= seen
                sim.read_stdout_until(ready)
                self.assertEqual(sim.stop(signum), 0)
                self.assertEqual(sim.stderr, "")
                events = [json.loads(line) for line in sim.stdout_lines]
                self.assertEqual(events[0]["event"], "listening")
                self.assertEqual(events[-1]["event"], "stopped")
                shutdown = [e for e in events if e["event"] == "shutdown"][0]
                self.assertEqual((shutdown["signal"], shutdown["openConnections"],
                                  shutdown["droppedReplies"]), (signum.name, 3, 1))
                closed = [e for e in events if e["event"] == "connection-closed"]
                self.assertEqual(sorted((e["conn"], e["by"]) for e in closed),
                                 [(1, "shutdown"), (2, "shutdown"), (3, "shutdown")])
                for link in links:
                    self.assertTrue(link.closed_by_peer())
                    link.close()

    def test_a_busy_port_is_refused_with_a_message(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        proc = subprocess.run([sys.executable, SIM, "--port", str(port)], capture_output=True,
                              text=True, timeout=WAIT_S)
        self.assertEqual(proc.returncode, 2)
        self.assertEqual(proc.stdout, "")
        self.assertIn("cannot listen", proc.stderr)


if __name__ == "__main__":
    unittest.main()
