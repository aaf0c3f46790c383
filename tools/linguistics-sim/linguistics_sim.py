#!/usr/bin/env python3
"""Translation back-end simulator: a test peer for the daemon's linguistics link.

It listens on TCP, accepts any number of connections, reads the daemon's
frames exactly, records everything it sees as one JSON object per line, and
answers like a translation back end would: heartbeats, translated speech per
target when a burst ends, translated text per target when text arrives.  One
fault mode at a time makes it misbehave in one recognisable way.

Standard library only.  The link is plain, unauthenticated TCP: run this next
to the daemon or on a trusted network, never facing one you do not control.
See README.md beside this file for the event keys and the modes.
"""

import argparse
import heapq
import json
import math
import os
import select
import signal
import socket
import struct
import sys
import time

# ---------------------------------------------------------------------------
# Wire format
# ---------------------------------------------------------------------------

HEADER = struct.Struct(">BHHHH")  # version, reserved, op, targetIndex, payloadLength
HEADER_SIZE = HEADER.size
assert HEADER_SIZE == 9
VERSION = 3
MAX_PAYLOAD = 0xFFFF
# The daemon never puts more than this much speech into one OP_PCM frame.
MAX_DAEMON_PCM = 32768

OP_CREATE_PIPELINE = 1
OP_DESTROY_PIPELINE = 2
OP_PCM = 3
OP_CONSUME_TARGET_PCM = 4
OP_HEARTBEAT = 5
OP_START_OF_BURST = 6
OP_END_OF_BURST = 7
OP_UNDEFINED_8 = 8
OP_CONSUME_TARGET_JSON = 9
OP_TEXT = 10

OP_NAMES = {
    OP_CREATE_PIPELINE: "OP_CREATE_PIPELINE",
    OP_DESTROY_PIPELINE: "OP_DESTROY_PIPELINE",
    OP_PCM: "OP_PCM",
    OP_CONSUME_TARGET_PCM: "OP_CONSUME_TARGET_PCM",
    OP_HEARTBEAT: "OP_HEARTBEAT",
    OP_START_OF_BURST: "OP_START_OF_BURST",
    OP_END_OF_BURST: "OP_END_OF_BURST",
    OP_CONSUME_TARGET_JSON: "OP_CONSUME_TARGET_JSON",
    OP_TEXT: "OP_TEXT",
}

# What a daemon may send; 4 and 9 flow the other way, the rest are undefined.
DAEMON_OPS = frozenset({OP_CREATE_PIPELINE, OP_DESTROY_PIPELINE, OP_PCM, OP_HEARTBEAT,
                        OP_START_OF_BURST, OP_END_OF_BURST, OP_TEXT})


def op_name(op):
    return OP_NAMES.get(op, "OP_UNDEFINED_%d" % op)


def encode_frame(op, payload=b"", target_index=0, version=VERSION, reserved=0):
    """One whole frame.  Refuses payloads the 16-bit length cannot describe
    rather than writing a header that lies about what follows."""
    if len(payload) > MAX_PAYLOAD:
        raise ValueError("payload of %d bytes does not fit one frame" % len(payload))
    return HEADER.pack(version, reserved, op, target_index, len(payload)) + bytes(payload)


class Frame:
    """One received frame.  `payload` is None for a header whose version is
    wrong: its length field cannot be trusted, so nothing after it is read."""

    __slots__ = ("version", "reserved", "op", "target_index", "payload_length", "payload")

    def __init__(self, version, reserved, op, target_index, payload_length, payload):
        self.version = version
        self.reserved = reserved
        self.op = op
        self.target_index = target_index
        self.payload_length = payload_length
        self.payload = payload


class FrameReader:
    """Cuts a byte stream into frames, however the stream was split by recv.

    Pure: no sockets.  After a header with a wrong version the reader stops
    (`failed`) and ignores further input, because every later frame boundary
    would be a guess."""

    def __init__(self):
        self._buffer = bytearray()
        self.failed = False

    @property
    def pending(self):
        """Bytes of an unfinished frame held back."""
        return len(self._buffer)

    def feed(self, data):
        if self.failed:
            return []
        self._buffer += data
        frames = []
        offset = 0
        size = len(self._buffer)
        while size - offset >= HEADER_SIZE:
            version, reserved, op, target_index, length = HEADER.unpack_from(self._buffer, offset)
            if version != VERSION:
                frames.append(Frame(version, reserved, op, target_index, length, None))
                self.failed = True
                offset = size
                break
            if size - offset - HEADER_SIZE < length:
                break
            start = offset + HEADER_SIZE
            frames.append(Frame(version, reserved, op, target_index, length,
                                bytes(self._buffer[start:start + length])))
            offset = start + length
        del self._buffer[:offset]
        return frames


# ---------------------------------------------------------------------------
# Pipeline descriptions
# ---------------------------------------------------------------------------

def _reject_constant(name):
    raise ValueError("non-standard JSON constant %s" % name)


def parse_json_strict(text):
    """json.loads without NaN/Infinity, which no conforming writer emits."""
    return json.loads(text, parse_constant=_reject_constant)


def canonical_json(value):
    """Compact JSON with keys in ascending order and non-ASCII left as is,
    the form the daemon promises for what it writes."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def derive_pipeline_id(text):
    """The id a daemon derives from its own description: the string "id";
    "******" for a JSON value that is not an object or an object without "id";
    empty when the text does not parse or "id" is not a string."""
    try:
        document = parse_json_strict(text)
    except ValueError:
        return ""
    if not isinstance(document, dict) or "id" not in document:
        return "******"
    value = document["id"]
    return value if isinstance(value, str) else ""


def _is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


def _is_index(value):
    return _is_int(value) and 0 <= value <= 0xFFFF


TOP_KEYS = {"id", "type", "source", "mode", "idx", "wantAudio", "wantText", "targets"}
TYPE1_KEYS = {"brevity", "creativity", "depth", "cmd"}
TARGET_KEYS = {"idx", "language", "voice", "wantAudio", "wantText"}


def validate_description(doc):
    """Problems with a parsed pipeline description, as short texts; empty when
    it has exactly the keys and kinds a daemon writes."""
    problems = []
    if not isinstance(doc, dict):
        return ["description is not an object"]

    def need(key, check, kind):
        if key not in doc:
            problems.append("missing %s" % key)
        elif not check(doc[key]):
            problems.append("%s is not %s" % (key, kind))

    need("id", lambda v: isinstance(v, str), "a string")
    need("type", _is_int, "an integer")
    need("source", lambda v: isinstance(v, str), "a string")
    need("mode", _is_int, "an integer")
    need("idx", _is_index, "an index 0..65535")
    need("wantAudio", lambda v: isinstance(v, bool), "a boolean")
    need("wantText", lambda v: isinstance(v, bool), "a boolean")
    need("targets", lambda v: isinstance(v, list), "an array")
    if isinstance(doc.get("id"), str):
        if not doc["id"].startswith("p-"):
            problems.append("id does not start with p-")
        if len(doc["id"].encode("utf-8")) > 255:
            problems.append("id longer than 255 bytes")
    kind = doc.get("type")
    allowed = TOP_KEYS | (TYPE1_KEYS if kind == 1 else set())
    for key in sorted(set(doc) - allowed):
        problems.append("unexpected key %s" % key)
    if kind == 1:
        for key in ("brevity", "creativity", "depth"):
            need(key, _is_int, "an integer")
        need("cmd", lambda v: isinstance(v, str), "a string")
    targets = doc.get("targets")
    if not isinstance(targets, list):
        return problems
    seen = set()
    for number, target in enumerate(targets):
        if not isinstance(target, dict):
            problems.append("targets[%d] is not an object" % number)
            continue
        for key in sorted(TARGET_KEYS - set(target)):
            problems.append("targets[%d] missing %s" % (number, key))
        for key in sorted(set(target) - TARGET_KEYS):
            problems.append("targets[%d] unexpected key %s" % (number, key))
        if "idx" in target and not _is_index(target["idx"]):
            problems.append("targets[%d].idx is not an index 0..65535" % number)
        for key in ("language", "voice"):
            if key in target and not isinstance(target[key], str):
                problems.append("targets[%d].%s is not a string" % (number, key))
        for key in ("wantAudio", "wantText"):
            if key in target and not isinstance(target[key], bool):
                problems.append("targets[%d].%s is not a boolean" % (number, key))
        if _is_index(target.get("idx")):
            if target["idx"] in seen:
                problems.append("targets[%d].idx repeats %d" % (number, target["idx"]))
            seen.add(target["idx"])
    if kind == 0:
        if doc.get("idx") in seen:
            problems.append("a type 0 target names the pipeline's own idx")
    elif kind == 1:
        if len(targets) != 1:
            problems.append("type 1 needs exactly one target, has %d" % len(targets))
        elif isinstance(targets[0], dict) and (targets[0].get("idx") != doc.get("idx")
                                               or targets[0].get("language") != doc.get("source")):
            problems.append("type 1 target is not the pipeline's own group")
    elif targets:
        problems.append("type %r must have no targets" % (kind,))
    return problems


# ---------------------------------------------------------------------------
# Translated output
# ---------------------------------------------------------------------------

SAMPLE_RATE = 8000
TONE_HZ = 400
TONE_AMPLITUDE = 8000
# 400 Hz at 8 kHz repeats every 20 samples, so one period tiled is exact.
_TONE_PERIOD = SAMPLE_RATE // TONE_HZ


def _tone_period_bytes():
    samples = [int(round(TONE_AMPLITUDE * math.sin(2 * math.pi * n / _TONE_PERIOD)))
               for n in range(_TONE_PERIOD)]
    return struct.pack("<%dh" % _TONE_PERIOD, *samples)


TONE_PERIOD_BYTES = _tone_period_bytes()


def tone_bytes(count):
    """`count` bytes of a 400 Hz sine, little-endian 16-bit, phase 0 at byte 0."""
    period = len(TONE_PERIOD_BYTES)
    whole = TONE_PERIOD_BYTES * (count // period + 1)
    return whole[:count]


# Odd-pcm mode cuts replies into frames of this many bytes (odd on purpose),
# so a receiver must carry a byte from one frame to the next.
ODD_CHUNK = 1601


# The silence a translator skips is judged in blocks of 10 ms (80 samples).
SILENCE_BLOCK = 2 * SAMPLE_RATE // 100
DEFAULT_SILENCE_LEVEL = 64


def speech_runs(data, level):
    """(byte offset, bytes) of every run of consecutive 10 ms blocks of
    `data` that are not silent: a block is silent when no sample's absolute
    value exceeds `level`.  A tail shorter than a block is a block of
    its own; a lone trailing byte holds no sample and so is silent."""
    runs = []
    start = None
    for offset in range(0, len(data), SILENCE_BLOCK):
        block = data[offset:offset + SILENCE_BLOCK]
        samples = struct.unpack_from("<%dh" % (len(block) // 2), block)
        loud = bool(samples) and (max(samples) > level or min(samples) < -level)
        if loud and start is None:
            start = offset
        elif not loud and start is not None:
            runs.append((start, data[start:offset]))
            start = None
    if start is not None:
        runs.append((start, data[start:]))
    return runs


def even_chunks(data, limit):
    limit &= ~1
    return [data[i:i + limit] for i in range(0, len(data), limit)]


def odd_chunks(data):
    """Chunks of odd length wherever the total allows, never one of 1 byte
    (a receiver drops a frame with fewer than 2 speech bytes)."""
    chunks = []
    offset = 0
    while offset < len(data):
        rest = len(data) - offset
        if rest >= ODD_CHUNK + 2:
            take = ODD_CHUNK
        elif rest % 2 == 1 or rest < 6:
            take = rest
        else:
            take = rest - 3
        chunks.append(data[offset:offset + take])
        offset += take
    return chunks


# ---------------------------------------------------------------------------
# One connection's protocol state (no sockets: the server feeds it frames)
# ---------------------------------------------------------------------------

MODES = ("normal", "echo", "tone", "close-mid-frame", "wrong-version", "unsupported-op",
         "heartbeat-payload", "stop-reading", "odd-pcm", "bad-target", "stream", "sentence")

BYTES_PER_MS = 2 * SAMPLE_RATE // 1000

# Faults that strike once per connection, right after the pipeline is created.
FAULT_PARTIAL_PCM_BYTES = 1600
FAULT_UNSUPPORTED_OP_PAYLOAD = b"\xde\xad\xbe\xef"
FAULT_HEARTBEAT_PAYLOAD = b"\x01\x02\x03"
# mode -> (op, payload, version, what the log says)
ONE_FRAME_FAULTS = {
    "wrong-version": (OP_HEARTBEAT, b"", 2, "one OP_HEARTBEAT with version 2"),
    "unsupported-op": (OP_UNDEFINED_8, FAULT_UNSUPPORTED_OP_PAYLOAD, VERSION,
                       "one frame with op 8 and a 4-byte payload"),
    "heartbeat-payload": (OP_HEARTBEAT, FAULT_HEARTBEAT_PAYLOAD, VERSION,
                          "one OP_HEARTBEAT with a 3-byte payload"),
}


class Reply:
    """Bytes to write, with what the log says about them."""

    __slots__ = ("data", "record")

    def __init__(self, data, record):
        self.data = data
        self.record = record


class CutPlan:
    """The one cut of a run (every value 0: never), struck on the first
    connection that meets its condition in a burst with speech numbered
    `burst` or later on that connection (1: any burst, the end of an empty
    one included):
    after_bytes: a burst's heard speech reaches that many bytes;
    after_end_ms: that long after a burst's end was read;
    after_answered_bytes: every target that wants audio has been sent that
    many bytes of translated speech of one burst.
    again_after_ms: once that cut has struck, the next connection to create
    the cut pipeline again (the daemon reconnecting it) is cut that long
    after its OP_CREATE_PIPELINE; 0: never."""

    def __init__(self, after_bytes=0, after_end_ms=0, after_answered_bytes=0, burst=1, again_after_ms=0):
        self.after_bytes = after_bytes
        self.after_end_ms = after_end_ms
        self.after_answered_bytes = after_answered_bytes
        self.burst = burst
        self.again_after_ms = again_after_ms
        self.done = False
        self.struck_pipeline_id = None  # set when the first cut strikes
        self.again_claimed = False


DEFAULT_HANG_MS = 10000


class HangPlan:
    """The one hang of a run: `after_end_ms` (None: never) after the end of
    a connection's `burst`-th burst with speech or a later one, on the first
    connection that meets it, the whole back end stops for `hang_ms`, then
    dies and comes back fresh."""

    def __init__(self, after_end_ms=None, hang_ms=DEFAULT_HANG_MS, burst=1):
        self.after_end_ms = after_end_ms
        self.hang_ms = hang_ms
        self.burst = burst
        self.done = False  # claimed by a burst's end; given up again if a restart comes first

    @property
    def armed(self):
        return self.after_end_ms is not None


class Answering:
    """How late the back end answers speech.  Every answer to speech goes
    lag_ms(target) + lag_growth x (seconds since the pipeline was created)
    after the frame that caused it; the sentence translator schedules its
    speech later still (see PipelineSession._speak_sentence)."""

    def __init__(self, answer_lag_ms=0, target_lag_ms=None, lag_growth=0.0, sentences_ms=(),
                 sentence_delay_ms=0, sentence_chunk_ms=100, skip_silence=False,
                 silence_level=DEFAULT_SILENCE_LEVEL):
        self.answer_lag_ms = answer_lag_ms
        self.target_lag_ms = dict(target_lag_ms or {})  # idx (int) or language (str) -> ms
        self.lag_growth = lag_growth
        self.sentences_ms = list(sentences_ms) or [1000]
        self.sentence_delay_ms = sentence_delay_ms
        self.sentence_chunk_ms = sentence_chunk_ms
        self.skip_silence = skip_silence  # stream mode: silent 10 ms blocks get no answer
        self.silence_level = silence_level

    def behind(self, mode):
        """Whether answers can be held back when a cut strikes."""
        return (self.answer_lag_ms > 0 or any(self.target_lag_ms.values()) or self.lag_growth > 0
                or mode == "sentence")

    def lag_ms(self, target, since_pipeline_ms):
        lag = self.answer_lag_ms
        if target is not None:
            if target.get("idx") in self.target_lag_ms:
                lag = self.target_lag_ms[target["idx"]]
            elif target.get("language") in self.target_lag_ms:
                lag = self.target_lag_ms[target["language"]]
        return lag + self.lag_growth * max(0.0, since_pipeline_ms)

    def sentence_ms(self, number):
        """Length of a burst's sentence `number` (0-based): the list, its
        last value repeated."""
        return self.sentences_ms[min(number, len(self.sentences_ms) - 1)]


class Outcome:
    def __init__(self):
        self.replies = []
        # Answers to speech, each (Reply, ms after the frame that caused it):
        # what a back end that translates while it listens sends seconds
        # behind.
        self.answers = []
        self.shut_write_after = False  # half-close once these replies are out
        self.cut = False               # the frame reached --cut-after-bytes
        self.cut_in_ms = None          # cut this long after the frame (--cut-after-end-ms)
        self.cut_trigger = "after-end"  # what the cut_in_ms cut says struck it
        self.hang_after = None         # (burst, end ms): the hang falls --hang-after-end-ms after it
        self.close_now = False         # drop the connection, nothing more is read
        self.stop_reading = False      # never read from this connection again


class PipelineSession:
    """What one connection has seen and how the back end answers it."""

    def __init__(self, conn, mode, log, transcript=None, cut=None, answering=None, hang=None,
                 split_nested_starts=False):
        self.conn = conn
        self.mode = mode
        self.cut = cut if cut is not None else CutPlan()
        self.hang = hang if hang is not None else HangPlan()
        # A back end that takes every start as a new burst, rather than as
        # the daemon resuming the burst inside its end-of-burst hold.
        self.split_nested_starts = split_nested_starts
        self.answering = answering if answering is not None else Answering()
        self.transcript = transcript  # text "recognised" in every burst, or None
        self.log = log
        self.seq = 0
        self.description = None
        self.pipeline_id = None      # what the daemon will put in front of its speech
        self.created_ms = None
        self.destroyed = False
        self.write_closed = False
        self.in_burst = False
        self.burst_no = 0
        self.burst_pcm = bytearray()
        self.burst_frames = 0
        self.heartbeats = 0
        self.last_heartbeat_ms = None
        self.last_end_ms = None      # when the last burst's end was read
        self.last_burst_bytes = 0    # speech of the last ended burst
        # Translated speech sent per burst and target (the server reports
        # each frame as it goes): what --cut-after-answered-bytes counts.
        self.answered = {}           # burst -> {targetIndex: bytes}
        # Bursts that carried speech, counted 1, 2, ... as the cuts count
        # them: burst number -> its count.
        self.speech_bursts = 0
        self.speech_burst_of = {}
        # Per targetIndex, when its last answer to speech is due (tMs clock):
        # a silence-skipping stream never lets an answer overtake another.
        self.due_ms = {}
        # The sentence translator: the sentence in progress of the burst,
        # its number, and when the speech already scheduled ends.
        self.sentence = bytearray()
        self.sentence_no = 0
        self.speech_free_ms = 0.0

    # -- helpers ------------------------------------------------------------

    def _error(self, reason, detail, seq=None):
        fields = {"conn": self.conn, "reason": reason, "detail": detail}
        if seq is not None:
            fields["seq"] = seq
        self.log.emit("protocol-error", **fields)

    def _targets(self):
        doc = self.description if isinstance(self.description, dict) else {}
        targets = doc.get("targets")
        if not isinstance(targets, list):
            return []
        return [t for t in targets if isinstance(t, dict) and _is_index(t.get("idx"))]

    def _language(self, target):
        value = target.get("language")
        return value if isinstance(value, str) else ""

    def _source(self):
        doc = self.description if isinstance(self.description, dict) else {}
        value = doc.get("source")
        return value if isinstance(value, str) else ""

    def _bad_index(self):
        used = {t["idx"] for t in self._targets()}
        doc = self.description if isinstance(self.description, dict) else {}
        if _is_index(doc.get("idx")):
            used.add(doc["idx"])
        index = 0xFFFF
        while index in used:
            index -= 1
        return index

    def _pcm_replies(self, index, language, pcm, chunker, kind, **extra):
        lang = language.encode("utf-8")
        room = MAX_PAYLOAD - len(lang) - 1
        if room < 2:
            self.log.emit("reply-skipped", conn=self.conn, targetIndex=index,
                          reason="language id leaves no room for speech")
            return []
        replies = []
        for chunk in chunker(pcm, room):
            payload = lang + b"\0" + chunk
            replies.append(Reply(encode_frame(OP_CONSUME_TARGET_PCM, payload, index), {
                "op": OP_CONSUME_TARGET_PCM, "opName": op_name(OP_CONSUME_TARGET_PCM),
                "targetIndex": index, "payloadLength": len(payload), "language": language,
                "pcmBytes": len(chunk), "kind": kind, "burst": self.burst_no, **extra}))
        return replies

    def _json_reply(self, index, language, text):
        body = canonical_json({"language": language, "source": self._source(), "text": text})
        payload = language.encode("utf-8") + b"\0" + body.encode("utf-8")
        if len(payload) > MAX_PAYLOAD:
            self.log.emit("reply-skipped", conn=self.conn, targetIndex=index,
                          reason="translated text does not fit one frame")
            return []
        return [Reply(encode_frame(OP_CONSUME_TARGET_JSON, payload, index), {
            "op": OP_CONSUME_TARGET_JSON, "opName": op_name(OP_CONSUME_TARGET_JSON),
            "targetIndex": index, "payloadLength": len(payload), "language": language,
            "json": body})]

    def _plain_reply(self, op, payload=b"", version=VERSION, **extra):
        record = {"version": version, "op": op, "opName": op_name(op), "targetIndex": 0,
                  "payloadLength": len(payload)}
        record.update(extra)
        return Reply(encode_frame(op, payload, version=version), record)

    # -- frames -------------------------------------------------------------

    def on_frame(self, frame, now_ms):
        self.seq += 1
        seq = self.seq
        out = Outcome()
        record = {"conn": self.conn, "seq": seq, "op": frame.op, "opName": op_name(frame.op),
                  "version": frame.version, "reserved": frame.reserved,
                  "targetIndex": frame.target_index, "payloadLength": frame.payload_length}
        self.log.emit("frame", **record)
        if frame.payload is None:
            self._error("bad-version", "version %d, expected %d; connection dropped"
                        % (frame.version, VERSION), seq)
            out.close_now = True
            return out
        if frame.reserved != 0:
            self._error("reserved-not-zero", "reserved field is %d" % frame.reserved, seq)
        if frame.target_index != 0:
            self._error("target-index-not-zero", "targetIndex is %d" % frame.target_index, seq)
        if frame.op not in DAEMON_OPS:
            self._error("unsupported-op", "op %d (%s) is not one a daemon sends; frame dropped"
                        % (frame.op, op_name(frame.op)), seq)
            return out
        if frame.op == OP_CREATE_PIPELINE:
            self._on_create(frame.payload, seq, now_ms, out)
            return out
        if self.description is None:
            self._error("before-create-pipeline", "%s before OP_CREATE_PIPELINE; frame dropped"
                        % op_name(frame.op), seq)
            return out
        if self.destroyed:
            self._error("after-destroy-pipeline", "%s after OP_DESTROY_PIPELINE; frame dropped"
                        % op_name(frame.op), seq)
            return out
        handler = {
            OP_DESTROY_PIPELINE: self._on_destroy,
            OP_PCM: self._on_pcm,
            OP_HEARTBEAT: self._on_heartbeat,
            OP_START_OF_BURST: self._on_start,
            OP_END_OF_BURST: self._on_end,
            OP_TEXT: self._on_text,
        }[frame.op]
        closed_before = self.write_closed
        handler(frame.payload, seq, now_ms, out)
        if closed_before:
            out.replies = []
            out.answers = []
        return out

    def _on_create(self, payload, seq, now_ms, out):
        if self.description is not None:
            self._error("duplicate-create-pipeline",
                        "a connection carries one pipeline; second description ignored", seq)
            return
        document = None
        try:
            text = payload.decode("utf-8")
        except UnicodeDecodeError as exc:
            text = payload.decode("utf-8", "replace")
            self._error("description-not-utf8", str(exc), seq)
        else:
            try:
                document = parse_json_strict(text)
            except ValueError as exc:
                self._error("description-not-json", str(exc), seq)
        canonical = document is not None and canonical_json(document) == text
        if document is not None and not canonical:
            self._error("description-not-canonical",
                        "not compact JSON with keys in ascending order", seq)
        if document is not None:
            problems = validate_description(document)
            if problems:
                self._error("description-invalid", "; ".join(problems), seq)
        self.description = document if document is not None else {}
        self.pipeline_id = derive_pipeline_id(text)
        self.created_ms = now_ms
        self.log.emit("pipeline", conn=self.conn, seq=seq, pipelineId=self.pipeline_id,
                      canonical=canonical, description=document,
                      text=None if document is not None else text)
        plan = self.cut
        if plan.again_after_ms and plan.struck_pipeline_id is not None and not plan.again_claimed \
                and self.pipeline_id == plan.struck_pipeline_id:
            # The daemon reconnecting the pipeline it lost: claimed now, so
            # that no later reconnection takes the run's second cut.
            plan.again_claimed = True
            out.cut_in_ms = plan.again_after_ms
            out.cut_trigger = "again-after-ms"
        self._fault_on_create(out)

    def _fault_on_create(self, out):
        mode = self.mode
        if mode == "close-mid-frame":
            targets = self._targets()
            if targets:
                index, language = targets[0]["idx"], self._language(targets[0])
            else:
                doc = self.description
                index = doc.get("idx") if _is_index(doc.get("idx")) else 0
                language = self._source()
            lang = language.encode("utf-8")
            whole = encode_frame(OP_CONSUME_TARGET_PCM,
                                 lang + b"\0" + tone_bytes(FAULT_PARTIAL_PCM_BYTES), index)
            cut = HEADER_SIZE + len(lang) + 1 + FAULT_PARTIAL_PCM_BYTES // 2
            out.replies.append(Reply(whole[:cut], {
                "op": OP_CONSUME_TARGET_PCM, "opName": op_name(OP_CONSUME_TARGET_PCM),
                "targetIndex": index, "payloadLength": len(whole) - HEADER_SIZE,
                "language": language, "partial": True, "bytesSent": cut,
                "kind": "fault"}))
            out.shut_write_after = True
            self.write_closed = True
            self.log.emit("fault", conn=self.conn, mode=mode,
                          action="frame cut after %d of %d bytes, then write side closed"
                          % (cut, len(whole)))
        elif mode in ONE_FRAME_FAULTS:
            op, payload, version, action = ONE_FRAME_FAULTS[mode]
            out.replies.append(self._plain_reply(op, payload, version, kind="fault"))
            self.log.emit("fault", conn=self.conn, mode=mode, action=action)
        elif mode == "stop-reading":
            out.stop_reading = True
            # the server logs the fault: only it knows what it leaves unread

    def _on_destroy(self, payload, seq, now_ms, out):
        received = payload.decode("utf-8", "replace")
        matches = payload == self.pipeline_id.encode("utf-8")
        self.destroyed = True
        self.log.emit("destroy", conn=self.conn, seq=seq, pipelineId=received,
                      expected=self.pipeline_id, matches=matches)
        if not matches:
            self._error("destroy-wrong-pipeline-id", "destroy names %r, pipeline is %r"
                        % (received, self.pipeline_id), seq)

    def _on_pcm(self, payload, seq, now_ms, out):
        nul = payload.find(b"\0")
        if nul < 0:
            self._error("pcm-no-id-terminator", "no NUL after the pipeline id; frame dropped", seq)
            return
        ident = payload[:nul]
        data = payload[nul + 1:]
        if ident != self.pipeline_id.encode("utf-8"):
            self._error("pcm-wrong-pipeline-id", "speech for %r on pipeline %r"
                        % (ident.decode("utf-8", "replace"), self.pipeline_id), seq)
        if not data:
            self._error("pcm-empty", "no speech after the pipeline id", seq)
        elif len(data) > MAX_DAEMON_PCM:
            self._error("pcm-too-large", "%d speech bytes, at most %d"
                        % (len(data), MAX_DAEMON_PCM), seq)
        if len(data) % 2:
            self._error("pcm-odd-length", "%d speech bytes is not whole samples" % len(data), seq)
        if self.in_burst:
            if data and not self.burst_pcm:
                self.speech_bursts += 1
                self.speech_burst_of[self.burst_no] = self.speech_bursts
            self.burst_pcm += data
            self.burst_frames += 1
        self.log.emit("pcm", conn=self.conn, seq=seq, pipelineId=ident.decode("utf-8", "replace"),
                      bytes=len(data), burst=self.burst_no if self.in_burst else None,
                      burstBytes=len(self.burst_pcm) if self.in_burst else None,
                      burstFrames=self.burst_frames if self.in_burst else None)
        if self.in_burst and data and self.mode == "stream":
            # Answering as it listens: this speech is translated now, not at
            # the burst's end.
            if self.answering.skip_silence:
                out.answers += self._speech_run_replies(bytes(data), now_ms)
            else:
                out.answers += self._speech_replies(bytes(data), now_ms)
        if self.in_burst and data and self.mode == "sentence":
            self._hear_sentences(bytes(data), seq, now_ms, out)
        if self.in_burst and self.cut.after_bytes and not self.cut.done \
                and len(self.burst_pcm) >= self.cut.after_bytes and self._cut_burst_reached(self.burst_no):
            # The answers above go out (unless an answer lag holds them
            # back: then the server drops them), then the connection is cut
            # in the middle of the burst: nothing the daemon sends after this
            # frame is read.
            out.cut = True
            out.shut_write_after = True
            out.stop_reading = True
            self.strike_cut("heard-bytes", now_ms, seq)

    # -- the cut --------------------------------------------------------------

    def _cut_burst_reached(self, burst_no):
        """Whether burst `burst_no` is the connection's --cut-burst-th burst
        with speech or a later one."""
        return self._burst_counted(burst_no, self.cut.burst)

    def _burst_counted(self, burst_no, count):
        """Whether burst `burst_no` is the connection's `count`-th burst with
        speech or a later one."""
        return self.speech_burst_of.get(burst_no, 0) >= count

    def strike_cut(self, trigger, now_ms, seq=None):
        """Marks a cut as done on this connection and logs where it fell: in
        the burst's heard speech, after its end, in its answer, or while the
        daemon was resending on a new connection."""
        if trigger != "again-after-ms":
            self.cut.done = True
            self.cut.struck_pipeline_id = self.pipeline_id
        self.write_closed = True
        ended = not self.in_burst and self.last_end_ms is not None
        heard = len(self.burst_pcm) if self.in_burst else self.last_burst_bytes
        answered = {str(k): v for k, v in sorted(self.answered.get(self.burst_no, {}).items())}
        if trigger == "again-after-ms":
            action = "connection cut %d ms after its pipeline was created, %d speech bytes into burst %s" \
                % (self.cut.again_after_ms, heard, self.burst_no or "none")
        else:
            action = "connection cut after %d speech bytes of burst %d" % (heard, self.burst_no)
        if ended:
            action += ", %d ms after its end" % round(now_ms - self.last_end_ms)
        fields = {"conn": self.conn, "mode": "cut", "trigger": trigger, "burst": self.burst_no or None,
                  "action": action,
                  "at": {"heardBytes": heard,
                         "msAfterEnd": round(now_ms - self.last_end_ms, 3) if ended else None,
                         "answeredBytes": answered}}
        if seq is not None:
            fields["seq"] = seq
        self.log.emit("fault", **fields)

    def note_sent(self, record):
        """The server has handed a reply to the connection.  True when that
        makes the cut by answered bytes due: every target that wants audio
        has been sent --cut-after-answered-bytes of one burst's speech, so
        the slowest target sets the moment."""
        if record.get("op") != OP_CONSUME_TARGET_PCM or record.get("burst") is None \
                or "pcmBytes" not in record:
            return False
        per_target = self.answered.setdefault(record["burst"], {})
        per_target[record["targetIndex"]] = per_target.get(record["targetIndex"], 0) + record["pcmBytes"]
        need = self.cut.after_answered_bytes
        if not need or self.cut.done or self.write_closed or not self._cut_burst_reached(record["burst"]):
            return False
        wanted = [t["idx"] for t in self._targets() if t.get("wantAudio", True) is not False]
        return bool(wanted) and all(per_target.get(index, 0) >= need for index in wanted)

    # -- the sentence translator ----------------------------------------------

    def _hear_sentences(self, data, seq, now_ms, out):
        """Gathers heard speech into sentences; a sentence ends with the
        frame that fills it (its surplus starts the next) and is answered
        from then on."""
        while data:
            room = self.answering.sentence_ms(self.sentence_no) * BYTES_PER_MS - len(self.sentence)
            self.sentence += data[:room]
            data = data[room:]
            if len(self.sentence) >= self.answering.sentence_ms(self.sentence_no) * BYTES_PER_MS:
                self._speak_sentence(seq, now_ms, out)

    def _speak_sentence(self, seq, now_ms, out):
        """The sentence in progress ends now: its translation (the speech
        echoed) starts --sentence-delay-ms later, or when the translation
        before it has been spoken, and is spoken in real time, one frame of
        --sentence-chunk-ms every that long, per target."""
        pcm = bytes(self.sentence)
        number = self.sentence_no
        self.sentence = bytearray()
        self.sentence_no += 1
        start = max(self.speech_free_ms, now_ms + self.answering.sentence_delay_ms)
        length_ms = len(pcm) / BYTES_PER_MS
        self.speech_free_ms = start + length_ms
        self.log.emit("sentence", conn=self.conn, seq=seq, burst=self.burst_no, sentence=number + 1,
                      bytes=len(pcm), speechFromMs=round(start, 3), speechToMs=round(start + length_ms, 3))
        chunk_ms = self.answering.sentence_chunk_ms
        chunk = chunk_ms * BYTES_PER_MS
        for target in self._targets():
            if target.get("wantAudio", True) is False:
                continue
            extra = self.answering.lag_ms(target, now_ms - self.created_ms)
            replies = self._pcm_replies(target["idx"], self._language(target), pcm,
                                        lambda data, room: even_chunks(data, min(room, chunk)), "echo",
                                        sentence=number + 1)
            for number_in_sentence, reply in enumerate(replies):
                out.answers.append((reply, start - now_ms + number_in_sentence * chunk_ms + extra))

    def _on_heartbeat(self, payload, seq, now_ms, out):
        if payload:
            self._error("unexpected-payload", "OP_HEARTBEAT carries %d bytes" % len(payload), seq)
        self.heartbeats += 1
        interval = None if self.last_heartbeat_ms is None else round(now_ms - self.last_heartbeat_ms, 3)
        self.last_heartbeat_ms = now_ms
        self.log.emit("heartbeat", conn=self.conn, seq=seq, count=self.heartbeats,
                      intervalMs=interval, sincePipelineMs=round(now_ms - self.created_ms, 3))
        out.replies.append(self._plain_reply(OP_HEARTBEAT))

    def _on_start(self, payload, seq, now_ms, out):
        if payload:
            self._error("unexpected-payload", "OP_START_OF_BURST carries %d bytes" % len(payload), seq)
        # A start during a burst continues it: the daemon sends one when speech
        # resumes inside its end-of-burst hold, without an end in between.
        # A back end that splits such starts ends the burst first instead,
        # and answers it as if the end had come.
        nested = self.in_burst
        split = nested and self.split_nested_starts
        if split:
            self._end_burst(seq, now_ms, out, by_split=True)
        if not self.in_burst:
            self.in_burst = True
            self.burst_no += 1
            self.burst_pcm = bytearray()
            self.burst_frames = 0
            self.sentence = bytearray()
            self.sentence_no = 0
        fields = {"conn": self.conn, "seq": seq, "burst": self.burst_no, "nested": nested}
        if self.split_nested_starts:
            fields["split"] = split
        self.log.emit("burst-start", **fields)

    def _on_end(self, payload, seq, now_ms, out):
        if payload:
            self._error("unexpected-payload", "OP_END_OF_BURST carries %d bytes" % len(payload), seq)
        if not self.in_burst:
            self.log.emit("burst-end", conn=self.conn, seq=seq, burst=None, inBurst=False,
                          pcmBytes=0, pcmFrames=0)
            return
        self._end_burst(seq, now_ms, out)

    def _end_burst(self, seq, now_ms, out, by_split=False):
        """Ends the burst in progress and answers it: by its OP_END_OF_BURST,
        or by a start that splits it."""
        self.in_burst = False
        pcm = bytes(self.burst_pcm)
        fields = {"conn": self.conn, "seq": seq, "burst": self.burst_no, "inBurst": True,
                  "pcmBytes": len(pcm), "pcmFrames": self.burst_frames}
        if by_split:
            fields["bySplit"] = True
        self.log.emit("burst-end", **fields)
        self.burst_pcm = bytearray()
        self.last_end_ms = now_ms
        self.last_burst_bytes = len(pcm)
        if self.cut.after_end_ms and not self.cut.done and not self.write_closed \
                and (self.cut.burst == 1 or self._cut_burst_reached(self.burst_no)):
            # Claimed now, struck later by the server: no other connection
            # may take the run's one cut in between.  Counting from the
            # first burst, an empty burst's end takes the cut too.
            self.cut.done = True
            out.cut_in_ms = self.cut.after_end_ms
        if self.hang.armed and not self.hang.done and pcm and self._burst_counted(self.burst_no, self.hang.burst):
            # Claimed now, as the cut after the end is: one hang a run.
            self.hang.done = True
            out.hang_after = (self.burst_no, now_ms)
        if not pcm:
            return
        if self.mode == "sentence":
            # The end of the burst ends the sentence in progress.
            if self.sentence:
                self._speak_sentence(seq, now_ms, out)
        elif self.mode != "stream":
            # A stream answered the burst's speech as it came.
            out.answers += self._speech_replies(pcm, now_ms)
        # A back end that also transcribes: the burst's text follows its
        # speech, as translated text for every target that wants text.
        if self.transcript:
            spoken_ms = max(0.0, self.speech_free_ms - now_ms) if self.mode == "sentence" else 0.0
            for target in self._targets():
                if target.get("wantText", True) is False:
                    continue
                delay = spoken_ms + self.answering.lag_ms(target, now_ms - self.created_ms)
                if target["idx"] in self.due_ms:
                    delay = max(delay, self.due_ms[target["idx"]] - now_ms)
                out.answers += [(reply, delay) for reply in
                                self._json_reply(target["idx"], self._language(target), self.transcript)]

    def _speech_replies(self, pcm, now_ms):
        """Answers to `pcm`, each with its lag in ms."""
        since_ms = now_ms - self.created_ms
        if self.mode == "bad-target":
            targets = self._targets()
            language = self._language(targets[0]) if targets else self._source()
            delay = self.answering.lag_ms(None, since_ms)
            return [(reply, delay) for reply in
                    self._pcm_replies(self._bad_index(), language, pcm, even_chunks, "echo")]
        replies = []
        for target in self._targets():
            if target.get("wantAudio", True) is False:
                continue
            if self.mode == "tone":
                speech, chunker, kind = tone_bytes(len(pcm)), even_chunks, "tone"
            elif self.mode == "odd-pcm":
                speech, chunker, kind = pcm, (lambda data, room: odd_chunks(data)), "echo"
            else:
                speech, chunker, kind = pcm, even_chunks, "echo"
            delay = self.answering.lag_ms(target, since_ms)
            replies += [(reply, delay) for reply in
                        self._pcm_replies(target["idx"], self._language(target), speech, chunker, kind)]
        return replies

    def _speech_run_replies(self, pcm, now_ms):
        """Answers to `pcm` from a translator that says nothing for silence:
        each run of speech between silent 10 ms blocks is answered on its
        own, as long after the moment it was spoken as the target's lag.
        The frame arrives at the end of the speech it carries, so speech at
        offset o of a frame of d ms was spoken d - o before the arrival;
        never sooner than the arrival, never before the target's previous
        answer."""
        frame_ms = len(pcm) / BYTES_PER_MS
        since_ms = now_ms - self.created_ms
        replies = []
        for start, run in speech_runs(pcm, self.answering.silence_level):
            from_ms = start // BYTES_PER_MS
            for target in self._targets():
                if target.get("wantAudio", True) is False:
                    continue
                index = target["idx"]
                due = max(now_ms + self.answering.lag_ms(target, since_ms) - frame_ms + from_ms, now_ms,
                          self.due_ms.get(index, now_ms))
                self.due_ms[index] = due
                replies += [(reply, due - now_ms) for reply in
                            self._pcm_replies(index, self._language(target), run, even_chunks, "echo",
                                              fromMs=from_ms)]
        return replies

    def _on_text(self, payload, seq, now_ms, out):
        try:
            text = payload.decode("utf-8")
        except UnicodeDecodeError as exc:
            text = payload.decode("utf-8", "replace")
            self._error("text-not-utf8", str(exc), seq)
        if not payload:
            self._error("text-empty", "OP_TEXT without text", seq)
        if b"\0" in payload:
            self._error("text-has-nul", "OP_TEXT holds a NUL byte", seq)
        self.log.emit("text", conn=self.conn, seq=seq, text=text, bytes=len(payload))
        if not payload:
            return
        if self.mode == "bad-target":
            targets = self._targets()
            language = self._language(targets[0]) if targets else self._source()
            out.replies += self._json_reply(self._bad_index(), language, text)
            return
        for target in self._targets():
            if target.get("wantText", True) is False:
                continue
            out.replies += self._json_reply(target["idx"], self._language(target), text)


# ---------------------------------------------------------------------------
# Event log
# ---------------------------------------------------------------------------

class EventLog:
    """One JSON object per line, flushed per line, so a test can read the
    file while the simulator runs."""

    def __init__(self, stream, clock):
        self._stream = stream
        self._clock = clock
        self._start = clock()

    def now_ms(self):
        return self.ms_at(self._clock())

    def ms_at(self, instant):
        """`instant` of the clock on the log's tMs scale."""
        return (instant - self._start) * 1000.0

    def emit(self, event, **fields):
        if self._stream is None:
            return
        record = {"event": event, "tMs": round(self.now_ms(), 3)}
        record.update(fields)
        try:
            self._stream.write(json.dumps(record, separators=(",", ":")) + "\n")
            self._stream.flush()
        except OSError:
            # A reader that went away must not take the simulator down with it.
            self._stream = None


# ---------------------------------------------------------------------------
# Sockets
# ---------------------------------------------------------------------------

READ_CHUNK = 65536
# A single poll turn reads at most this much from one connection, so one busy
# daemon cannot starve the others.
READ_BUDGET = 1 << 20
# Small receive window for stop-reading, so the daemon's writes stall after a
# few kilobytes instead of after megabytes of kernel buffering.
STOP_READING_RCVBUF = 4096

POLL_IN = select.POLLIN | select.POLLRDHUP
POLL_OUT = select.POLLOUT
POLL_GONE = select.POLLHUP | select.POLLERR | select.POLLNVAL | select.POLLRDHUP


def _set_reset_on_close(sock):
    """Closing `sock` then resets the connection, as a killed process's
    connections are, instead of ending it in order."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass


class Connection:
    def __init__(self, number, sock, peer, session):
        self.number = number
        self.sock = sock
        self.peer = peer
        self.session = session
        self.reader = FrameReader()
        self.out = bytearray()
        self.reading = True
        self.shut_write_pending = False
        self.write_shut = False
        self.frames = 0
        self.bytes_in = 0
        self.closed = False
        self.cut = False  # the simulator cut it: a reply still coming is dropped


class FaultMark:
    """Stands in a scheduled entry's reply for a fault set up to strike
    later: it falls due like a reply, behind the replies due before it."""

    __slots__ = ()


class CutMark(FaultMark):
    """A cut after the end or again after the create (--cut-after-end-ms,
    --cut-again-after-ms)."""

    __slots__ = ("trigger",)

    def __init__(self, trigger):
        self.trigger = trigger


class HangMark(FaultMark):
    """The hang (--hang-after-end-ms): it stops the whole back end, so it
    falls due whether or not the connection that met it is still open."""

    __slots__ = ("conn", "burst", "end_ms")

    def __init__(self, conn, burst, end_ms):
        self.conn = conn  # the number of the connection that met it
        self.burst = burst
        self.end_ms = end_ms


class Server:
    def __init__(self, host, port, mode, reply_delay_ms, log, transcript=None, cut=None, answering=None,
                 hang=None, split_nested_starts=False):
        self.mode = mode
        self.transcript = transcript
        self.cut = cut if cut is not None else CutPlan()
        self.hang = hang if hang is not None else HangPlan()
        self.split_nested_starts = split_nested_starts
        self.answering = answering if answering is not None else Answering()
        self.reply_delay_s = reply_delay_ms / 1000.0
        self.log = log
        self.poller = select.poll()
        self.conns = {}          # fd -> Connection
        self.by_number = {}      # connection number -> Connection
        self.next_number = 1
        self.scheduled = []      # heap of (due, order, connection number, Reply, shut_write)
        self.order = 0
        self.stop_signal = None
        self.restart_asked = False  # SIGUSR1: die and come back fresh at the next turn
        self.hang_mark = None    # the hang fell due: the loop carries it out before anything else
        self.reading_now = None  # the connection whose frames are being handled

        info = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0]
        self.listener = socket.socket(info[0], socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if mode == "stop-reading":
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, STOP_READING_RCVBUF)
        self.listener.bind(info[4])
        self.listener.listen(128)
        self.listener.setblocking(False)
        self.address = self.listener.getsockname()[:2]
        self.poller.register(self.listener.fileno(), select.POLLIN)

        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        os.set_blocking(self.wake_w, False)
        self.poller.register(self.wake_r, select.POLLIN)

    # -- signals ------------------------------------------------------------

    def install_signals(self):
        def on_signal(number, _frame):
            if self.stop_signal is None:
                self.stop_signal = signal.Signals(number).name

        def on_restart(_number, _frame):
            # Only a flag: the loop restarts between its turns, never in the
            # middle of handling a frame.
            self.restart_asked = True
        signal.set_wakeup_fd(self.wake_w)
        signal.signal(signal.SIGTERM, on_signal)
        signal.signal(signal.SIGINT, on_signal)
        signal.signal(signal.SIGUSR1, on_restart)

    # -- loop ---------------------------------------------------------------

    def run(self):
        while self.stop_signal is None:
            timeout = None
            if self.scheduled:
                timeout = max(0, int((self.scheduled[0][0] - time.monotonic()) * 1000) + 1)
            try:
                ready = self.poller.poll(timeout)
            except InterruptedError:
                continue
            for fd, events in ready:
                if self.hang_mark is not None:
                    break  # a stopped back end services nothing more
                if fd == self.wake_r:
                    self._drain_wake()
                elif fd == self.listener.fileno():
                    self._accept()
                elif fd in self.conns:
                    self._service(self.conns[fd], events)
            self._run_due()
            if self.hang_mark is not None:
                self._hang()
            if self.restart_asked and self.stop_signal is None:
                self.restart_asked = False
                self._restart("restart", "signal")
        self._shutdown()

    def _hang(self):
        """The back end stops as a stopped process does: nothing is read,
        written or accepted, while the kernel goes on taking the daemon's
        bytes and connections.  Then it dies and comes back fresh.  A signal
        that stops the simulator ends the hang at once, so that no test
        waits it out."""
        mark, self.hang_mark = self.hang_mark, None
        now_ms = self.log.now_ms()
        hang_ms = self.hang.hang_ms
        self.log.emit("fault", conn=mark.conn, mode="hang", action="hang", burst=mark.burst,
                      trigger="after-end", at={"msAfterEnd": round(now_ms - mark.end_ms, 3)},
                      hangMs=hang_ms)
        deadline = time.monotonic() + hang_ms / 1000.0
        while self.stop_signal is None:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(left, 0.05))
        if self.stop_signal is None:
            self._restart("hang")

    def _restart(self, mode, trigger=None):
        """The back end dies and a fresh one takes its place, as when a
        supervisor kills and restarts it: every connection is reset (as a
        killed process's are), those the kernel completed but the back end
        never accepted too, every reply held back is dropped, and nothing of
        the connections is remembered.  Numbering goes on, so the log stays
        one run."""
        conns = sorted(self.conns.values(), key=lambda c: c.number)
        closed = []
        for conn in conns:
            _set_reset_on_close(conn.sock)
            closed.append(self._release(conn))
        # After the connections: one that a client made while they were still
        # open is in the queue by now.
        queued = self._reset_queued()
        fields = {"mode": mode, "action": "restart"}
        if trigger is not None:
            fields["trigger"] = trigger
        fields.update(connectionsReset=len(conns), queuedReset=queued)
        self.log.emit("fault", **fields)
        held = sorted(self.scheduled, key=lambda entry: entry[:2])
        self.scheduled = []
        for entry in held:
            # A fault claimed but not struck yet goes with the back end that
            # claimed it: the fresh one may still meet it.
            mark = entry[3]
            if isinstance(mark, HangMark):
                self.hang.done = False
            elif isinstance(mark, CutMark):
                if mark.trigger == "again-after-ms":
                    self.cut.again_claimed = False
                else:
                    self.cut.done = False
        for conn, record in zip(conns, closed):
            for entry in held:
                if entry[2] == conn.number and isinstance(entry[3], Reply):
                    self.log.emit("reply-dropped", conn=conn.number, reason="restart", **entry[3].record)
            self.log.emit("connection-closed", conn=conn.number, by="simulator", reason="restart", **record)
        numbers = {conn.number for conn in conns}
        for entry in held:
            if entry[2] not in numbers and isinstance(entry[3], Reply):
                self.log.emit("reply-dropped", conn=entry[2], reason="restart", **entry[3].record)

    def _reset_queued(self):
        """Resets the connections waiting in the listen queue; how many."""
        count = 0
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return count
            _set_reset_on_close(sock)
            sock.close()
            count += 1

    def _drain_wake(self):
        try:
            while os.read(self.wake_r, 512):
                pass
        except BlockingIOError:
            pass

    def _accept(self):
        while True:
            try:
                sock, peer = self.listener.accept()
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                # Out of descriptors and the like: say so and keep serving.
                self.log.emit("accept-failed", error=str(exc))
                return
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            number = self.next_number
            self.next_number += 1
            conn = Connection(number, sock, peer, PipelineSession(number, self.mode, self.log, self.transcript,
                                                                   self.cut, self.answering, self.hang,
                                                                   self.split_nested_starts))
            self.conns[sock.fileno()] = conn
            self.by_number[number] = conn
            self.poller.register(sock.fileno(), POLL_IN)
            self.log.emit("connection-opened", conn=number, peer="%s:%d" % peer[:2])

    def _service(self, conn, events):
        if events & POLL_OUT:
            if not self._flush(conn):
                return
        if conn.reading and events & (select.POLLIN | POLL_GONE):
            self._read(conn)
        elif not conn.reading and events & POLL_GONE:
            # Stopped reading: the peer's close is all that is still noticed.
            self._close(conn, "peer", "closed while not being read")

    def _read(self, conn):
        self.reading_now = conn
        try:
            self._read_frames(conn)
        finally:
            self.reading_now = None

    def _read_frames(self, conn):
        budget = READ_BUDGET
        while budget > 0 and conn.reading and self.hang_mark is None:
            try:
                data = conn.sock.recv(READ_CHUNK)
            except (BlockingIOError, InterruptedError):
                return
            except OSError as exc:
                self._close(conn, "peer", "read error: %s" % exc.strerror)
                return
            if not data:
                if conn.reader.pending:
                    conn.session._error("peer-closed-mid-frame", "connection closed with %d bytes"
                                        " of an unfinished frame" % conn.reader.pending)
                self._close(conn, "peer", "end of stream")
                return
            budget -= len(data)
            conn.bytes_in += len(data)
            frames = conn.reader.feed(data)
            for index, frame in enumerate(frames):
                # What fell due before this frame goes first: an answer due
                # at once must not overtake an earlier one of its target
                # still waiting for this loop to reach it.  A cut among them
                # leaves this frame unread.
                arrival = time.monotonic()
                self._run_due(arrival)
                if conn.closed or self.hang_mark is not None:
                    return  # a hang leaves the frames in hand unhandled, as a stopped process would
                if conn.cut and conn.reading:
                    self._stop_reading(conn, frames[index:])
                    return
                conn.frames += 1
                outcome = conn.session.on_frame(frame, self.log.ms_at(arrival))
                for reply in outcome.replies:
                    self._schedule(conn, reply, False, 0.0, arrival)
                for reply, lag_ms in outcome.answers:
                    self._schedule(conn, reply, False, lag_ms / 1000.0, arrival)
                if outcome.cut_in_ms is not None:
                    self.order += 1
                    heapq.heappush(self.scheduled, (arrival + outcome.cut_in_ms / 1000.0, self.order,
                                                    conn.number, CutMark(outcome.cut_trigger), False))
                if outcome.hang_after is not None:
                    self.order += 1
                    heapq.heappush(self.scheduled, (arrival + self.hang.after_end_ms / 1000.0, self.order,
                                                    conn.number, HangMark(conn.number, *outcome.hang_after), False))
                if outcome.cut and self.answering.behind(self.mode):
                    self._cut_now(conn)
                elif outcome.shut_write_after:
                    self._schedule(conn, None, True)
                if conn.closed:
                    return  # a reply's write found the peer gone
                if conn.cut and conn.reading:
                    # An answer sent above completed --cut-after-answered-bytes.
                    self._stop_reading(conn, frames[index + 1:])
                    return
                if outcome.close_now:
                    self._close(conn, "simulator", "bad frame version")
                    return
                if outcome.stop_reading:
                    self._stop_reading(conn, frames[index + 1:])
                    return

    def _stop_reading(self, conn, unhandled):
        conn.reading = False
        self.poller.modify(conn.sock.fileno(), select.POLLRDHUP | (POLL_OUT if conn.out else 0))
        ignored = sum(HEADER_SIZE + f.payload_length for f in unhandled) + conn.reader.pending
        self.log.emit("fault", conn=conn.number, mode="stop-reading",
                      action="no further reads on this connection", bytesIgnored=ignored)

    def _schedule(self, conn, reply, shut_write, lag_s=0.0, since=None):
        """Sends the reply now, or holds it back by the reply delay (and the
        answer lag for an answer to speech), counted from `since`, when the
        frame that caused it was read (default now), so that the answers of
        one frame keep the spacing the session gave them."""
        delay = self.reply_delay_s + lag_s
        if delay <= 0:
            self._deliver(conn, reply, shut_write)
            return
        self.order += 1
        base = time.monotonic() if since is None else since
        heapq.heappush(self.scheduled, (base + delay, self.order, conn.number, reply, shut_write))

    def _cut_now(self, conn):
        """The cut of a back end that answers behind: the connection goes at
        once, and the answers it had not sent yet go with it, as a real back
        end's would.  What fell due before the cut has gone out."""
        self._run_due()
        if conn.closed:
            return
        conn.cut = True
        self._drop_held(conn)
        conn.shut_write_pending = True
        self._flush(conn)

    def _drop_held(self, conn):
        kept = []
        # In the order they were due, so the log reads as the answer would have.
        for entry in sorted(self.scheduled, key=lambda entry: entry[:2]):
            if entry[2] != conn.number or isinstance(entry[3], HangMark):
                kept.append(entry)
            elif isinstance(entry[3], Reply):
                self.log.emit("reply-dropped", conn=conn.number, reason="connection cut", **entry[3].record)
        heapq.heapify(kept)
        self.scheduled = kept

    def _cut_struck(self, conn, trigger):
        """A cut that falls between frames (after a burst's end, inside an
        answer, or a while into a reconnection): as the cut behind a lag, the
        replies due before it have gone out, every one still held back is
        dropped, the write side closes and nothing more is read."""
        if conn.closed or conn.cut:
            return
        conn.cut = True
        conn.session.strike_cut(trigger, self.log.now_ms())
        self._drop_held(conn)
        conn.shut_write_pending = True
        # Inside _read, the frames left in hand are counted as ignored there.
        if self._flush(conn) and conn.reading and conn is not self.reading_now:
            self._stop_reading(conn, [])

    def _run_due(self, now=None):
        if now is None:
            now = time.monotonic()
        while self.hang_mark is None and self.scheduled and self.scheduled[0][0] <= now:
            _, _, number, reply, shut_write = heapq.heappop(self.scheduled)
            if isinstance(reply, HangMark):
                # Nothing due after it goes out: the loop hangs next.
                self.hang_mark = reply
                return
            conn = self.by_number.get(number)
            if isinstance(reply, CutMark):
                if conn is not None:
                    self._cut_struck(conn, reply.trigger)
                continue
            if conn is None:
                self.log.emit("reply-dropped", conn=number, reason="connection closed",
                              **(reply.record if reply else {}))
                continue
            self._deliver(conn, reply, shut_write)

    def _deliver(self, conn, reply, shut_write):
        if conn.closed or conn.write_shut:
            return
        if conn.cut:
            # A reply of the frame that struck the cut, after the answer
            # that struck it.
            if reply is not None:
                self.log.emit("reply-dropped", conn=conn.number, reason="connection cut", **reply.record)
            return
        if reply is not None:
            conn.out += reply.data
            self.log.emit("sent", conn=conn.number, **dict({"version": VERSION}, **reply.record))
            if conn.session.note_sent(reply.record):
                self._cut_struck(conn, "answered-bytes")
                return
        if shut_write:
            conn.shut_write_pending = True
        self._flush(conn)

    def _flush(self, conn):
        """Write what is queued; False when the connection went away."""
        while conn.out:
            try:
                sent = conn.sock.send(conn.out)
            except (BlockingIOError, InterruptedError):
                break
            except OSError as exc:
                self._close(conn, "peer", "write error: %s" % exc.strerror)
                return False
            del conn.out[:sent]
        if not conn.out and conn.shut_write_pending and not conn.write_shut:
            conn.write_shut = True
            try:
                conn.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        mask = (POLL_IN if conn.reading else select.POLLRDHUP) | (POLL_OUT if conn.out else 0)
        self.poller.modify(conn.sock.fileno(), mask)
        return True

    def _close(self, conn, by, reason):
        if conn.closed:
            return
        record = self._release(conn)
        self.log.emit("connection-closed", conn=conn.number, by=by, reason=reason, **record)

    def _release(self, conn):
        """Closes the connection's socket and forgets it; what its
        connection-closed line says about it."""
        conn.closed = True
        fd = conn.sock.fileno()
        self.poller.unregister(fd)
        del self.conns[fd]
        del self.by_number[conn.number]
        mid_frame = conn.reader.pending > 0
        conn.sock.close()
        return {"framesReceived": conn.frames, "bytesReceived": conn.bytes_in,
                "midFrame": mid_frame, "unsentBytes": len(conn.out)}

    def _shutdown(self):
        self.log.emit("shutdown", signal=self.stop_signal, openConnections=len(self.conns),
                      droppedReplies=sum(1 for entry in self.scheduled if not isinstance(entry[3], FaultMark)))
        for conn in list(self.conns.values()):
            self._close(conn, "shutdown", "simulator stopping")
        self.scheduled = []
        self.poller.unregister(self.listener.fileno())
        self.listener.close()
        signal.set_wakeup_fd(-1)
        os.close(self.wake_r)
        os.close(self.wake_w)
        self.log.emit("stopped")


def target_lags(text):
    """"fr=500,7=4000" -> {"fr": 500, 7: 4000}: a key of digits is an idx."""
    lags = {}
    for item in text.split(","):
        key, sep, value = item.partition("=")
        key = key.strip()
        try:
            ms = int(value)
        except ValueError:
            ms = -1
        if not sep or not key or ms < 0:
            raise argparse.ArgumentTypeError("expected TARGET=MS[,TARGET=MS...], got %r" % text)
        lags[int(key) if key.isdigit() else key] = ms
    return lags


def sentence_lengths(text):
    try:
        lengths = [int(item) for item in text.split(",")]
    except ValueError:
        lengths = []
    if not lengths or min(lengths) < 1:
        raise argparse.ArgumentTypeError("expected MS[,MS...] of at least 1 ms each, got %r" % text)
    return lengths


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Translation back-end simulator (plain TCP; trusted hosts only).")
    parser.add_argument("--port", type=int, default=0,
                        help="TCP port to listen on; 0 picks a free one (default 0)")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--mode", choices=MODES, default="normal",
                        help="answering behaviour or fault (default normal)")
    parser.add_argument("--events", metavar="FILE",
                        help="append the event log to FILE instead of standard output")
    parser.add_argument("--reply-delay-ms", type=int, default=0, metavar="N",
                        help="hold every reply back this many milliseconds (default 0)")
    parser.add_argument("--transcript", metavar="TEXT",
                        help="after a burst's speech, also answer TEXT as translated text")
    parser.add_argument("--cut-after-bytes", type=int, default=0, metavar="N",
                        help="cut the connection of the first burst whose speech reaches N bytes"
                             " (default 0: never)")
    parser.add_argument("--answer-lag-ms", type=int, default=0, metavar="N",
                        help="answer speech N ms after it arrived, as a back end that translates"
                             " while it listens answers behind; heartbeats and text go at once"
                             " (default 0)")
    parser.add_argument("--target-lag-ms", type=target_lags, default={}, metavar="T=MS[,T=MS...]",
                        help="per target, answer speech this far behind instead of --answer-lag-ms;"
                             " T is a target's idx or its language (default none)")
    parser.add_argument("--lag-growth", type=float, default=0.0, metavar="F",
                        help="a back end slower than real time: every answer's lag grows by F seconds"
                             " per second since the pipeline was created (default 0)")
    parser.add_argument("--sentences-ms", type=sentence_lengths, default=[1000], metavar="MS[,MS...]",
                        help="sentence mode: the lengths of a burst's sentences; the last repeats"
                             " (default 1000)")
    parser.add_argument("--sentence-delay-ms", type=int, default=500, metavar="N",
                        help="sentence mode: a sentence's translation starts N ms after its end"
                             " (default 500)")
    parser.add_argument("--sentence-chunk-ms", type=int, default=100, metavar="N",
                        help="sentence mode: translated speech goes in frames of N ms, one every N ms"
                             " (default 100)")
    parser.add_argument("--cut-after-end-ms", type=int, default=0, metavar="N",
                        help="cut the connection N ms after the first burst end of the run was read"
                             " (default 0: never)")
    parser.add_argument("--cut-after-answered-bytes", type=int, default=0, metavar="N",
                        help="cut the connection once every target that wants audio has been sent"
                             " N bytes of one burst's translated speech (default 0: never)")
    parser.add_argument("--cut-burst", type=int, default=1, metavar="K",
                        help="the cut strikes on a connection's K-th burst with speech, or a later one"
                             " (default 1)")
    parser.add_argument("--cut-again-after-ms", type=int, default=0, metavar="N",
                        help="after the cut, cut the next connection of the same pipeline id N ms after"
                             " its OP_CREATE_PIPELINE (default 0: never)")
    parser.add_argument("--hang-after-end-ms", type=int, default=None, metavar="N",
                        help="N ms after the end of a connection's --hang-burst-th burst with speech,"
                             " the whole simulator hangs for --hang-ms, then resets every connection"
                             " and listens again as a fresh back end (default: never)")
    parser.add_argument("--hang-ms", type=int, default=None, metavar="D",
                        help="with --hang-after-end-ms: how long the hang lasts (default %d)" % DEFAULT_HANG_MS)
    parser.add_argument("--hang-burst", type=int, default=None, metavar="K",
                        help="with --hang-after-end-ms: the hang follows a connection's K-th burst with"
                             " speech (default 1)")
    parser.add_argument("--split-nested-starts", action="store_true",
                        help="take a start while a burst is in progress as the end of that burst and"
                             " the start of a new one")
    parser.add_argument("--skip-silence", action="store_true",
                        help="stream mode: answer no silent 10 ms block; each run of speech between"
                             " silences goes back on its own, spaced as it was heard")
    parser.add_argument("--silence-level", type=int, default=None, metavar="N",
                        help="with --skip-silence: a 10 ms block is silent when no sample's absolute"
                             " value exceeds N, 0..32767 (default %d)" % DEFAULT_SILENCE_LEVEL)
    args = parser.parse_args(argv)
    if not 0 <= args.port <= 0xFFFF:
        parser.error("--port must be 0..65535")
    if args.reply_delay_ms < 0:
        parser.error("--reply-delay-ms must not be negative")
    if args.cut_after_bytes < 0:
        parser.error("--cut-after-bytes must not be negative")
    if args.answer_lag_ms < 0:
        parser.error("--answer-lag-ms must not be negative")
    if args.lag_growth < 0 or not math.isfinite(args.lag_growth):
        parser.error("--lag-growth must be a number not below 0")
    if args.sentence_delay_ms < 0:
        parser.error("--sentence-delay-ms must not be negative")
    if not 1 <= args.sentence_chunk_ms <= 2000:
        parser.error("--sentence-chunk-ms must be 1..2000")
    if args.cut_after_end_ms < 0 or args.cut_after_answered_bytes < 0:
        parser.error("the cut options must not be negative")
    cuts = sum(1 for n in (args.cut_after_bytes, args.cut_after_end_ms, args.cut_after_answered_bytes) if n)
    if cuts > 1:
        parser.error("a run has one cut: give at most one of --cut-after-bytes, --cut-after-end-ms"
                     " and --cut-after-answered-bytes")
    if args.cut_burst < 1:
        parser.error("--cut-burst must be at least 1")
    if args.cut_burst > 1 and not cuts:
        parser.error("--cut-burst chooses the burst of a cut: give one of the --cut-after-... options")
    if args.cut_again_after_ms < 0:
        parser.error("--cut-again-after-ms must not be negative")
    if args.cut_again_after_ms and not cuts:
        parser.error("--cut-again-after-ms cuts again after a first cut: give one of the"
                     " --cut-after-... options")
    if args.hang_after_end_ms is None:
        if args.hang_ms is not None or args.hang_burst is not None:
            parser.error("--hang-ms and --hang-burst shape a hang: give --hang-after-end-ms")
    elif args.hang_after_end_ms < 0:
        parser.error("--hang-after-end-ms must not be negative")
    elif cuts:
        parser.error("a run has one fault of this kind: --hang-after-end-ms goes with none of the"
                     " --cut-after-... options")
    if args.hang_ms is None:
        args.hang_ms = DEFAULT_HANG_MS
    if args.hang_ms < 1:
        parser.error("--hang-ms must be at least 1")
    if args.hang_burst is None:
        args.hang_burst = 1
    if args.hang_burst < 1:
        parser.error("--hang-burst must be at least 1")
    if args.skip_silence and args.mode != "stream":
        parser.error("--skip-silence needs --mode stream")
    if args.silence_level is not None and not args.skip_silence:
        parser.error("--silence-level needs --skip-silence")
    if args.silence_level is None:
        args.silence_level = DEFAULT_SILENCE_LEVEL
    if not 0 <= args.silence_level <= 32767:
        parser.error("--silence-level must be 0..32767")
    if args.transcript is not None and (not args.transcript or "\0" in args.transcript):
        parser.error("--transcript must be a non-empty text without NUL")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    stream = open(args.events, "a", encoding="utf-8") if args.events else sys.stdout
    log = EventLog(stream, time.monotonic)
    try:
        server = Server(args.host, args.port, args.mode, args.reply_delay_ms, log, args.transcript,
                        CutPlan(args.cut_after_bytes, args.cut_after_end_ms, args.cut_after_answered_bytes,
                                args.cut_burst, args.cut_again_after_ms),
                        Answering(args.answer_lag_ms, args.target_lag_ms, args.lag_growth, args.sentences_ms,
                                  args.sentence_delay_ms, args.sentence_chunk_ms, args.skip_silence,
                                  args.silence_level),
                        HangPlan(args.hang_after_end_ms, args.hang_ms, args.hang_burst),
                        args.split_nested_starts)
    except OSError as exc:
        print("linguistics_sim: cannot listen on %s:%d: %s" % (args.host, args.port, exc),
              file=sys.stderr)
        return 2
    # Signals are caught before the port is announced, so a test that stops
    # the simulator right after reading the line always gets a clean stop.
    server.install_signals()
    host, port = server.address
    sys.stdout.write("LISTENING %s %d\n" % (host, port))
    sys.stdout.flush()
    log.emit("listening", host=host, port=port, mode=args.mode,
             replyDelayMs=args.reply_delay_ms, cutAfterBytes=args.cut_after_bytes,
             answerLagMs=args.answer_lag_ms,
             targetLagMs={str(k): v for k, v in args.target_lag_ms.items()}, lagGrowth=args.lag_growth,
             sentencesMs=args.sentences_ms, sentenceDelayMs=args.sentence_delay_ms,
             sentenceChunkMs=args.sentence_chunk_ms, cutAfterEndMs=args.cut_after_end_ms,
             cutAfterAnsweredBytes=args.cut_after_answered_bytes, cutBurst=args.cut_burst,
             cutAgainAfterMs=args.cut_again_after_ms, skipSilence=args.skip_silence,
             silenceLevel=args.silence_level, hangAfterEndMs=args.hang_after_end_ms, hangMs=args.hang_ms,
             hangBurst=args.hang_burst, splitNestedStarts=args.split_nested_starts)
    server.run()
    if stream is not sys.stdout:
        stream.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
