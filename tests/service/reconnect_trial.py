#!/usr/bin/env python3
"""One talk spurt whose back-end connection is cut in the middle.

Runs inside a network namespace of its own (the caller starts it under
`unshare -n`, as root), with the talk-spurt demo's daemon and configuration,
except that group B carries PCMU so this driver can read the translated
speech itself.  The back-end simulator runs in the mode given (`stream`
answers speech as it listens, `normal` at the burst's end), answers speech
--answer-lag-ms behind (a translating back end answers seconds after it
hears), and cuts its connection once group A's burst has brought it
--cut-after-ms of speech: at once, so the answers it still held back are
never sent.  Then it

  1. plays one talk spurt into group A: a sweep whose every 10 ms block of
     samples differs from every other, between two bits of silence;
  2. waits until the back end has answered the whole burst on a later
     connection (the burst's transcript, which follows every answer to its
     speech, has been sent), then until group B has carried the sweep's
     last block and as much speech as the back end sent it (or, should the
     daemon lose some of it, until group B has been quiet for a while), and
     for two status reports after that;
  3. counts, for every 10 ms block of the sweep as group A carried it
     (PCMU), how often exactly those samples come out of group B (PCMU
     decoded), and writes <run>/reconnect.json (those counts, the back end's
     speech per connection, the last status report) for the caller to judge.

Exit status: 0 when the trial ran (whatever it found), 2 when the set-up
failed, or the daemon's non-zero status.
"""

import argparse
import json
import math
import os
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import half_duplex_trial as hd  # noqa: E402  (senders, group B's reader, G.711)

demo = hd.demo

RATE = 8000
BLOCK = 80
# Long enough that a cut seconds into it leaves, at the longest lag, speech
# answered before the cut and speech still to come after it.
SWEEP_S = 12.0
SWEEP_FROM_HZ = 300.0
SWEEP_TO_HZ = 3000.0
LEVEL = 0.3
PAD_S = 0.2
BYTES_PER_MS = 2 * RATE // 1000
SPEAKER_SSRC = 0x5C0A0001
# Should group B never carry the sweep's end and all the speech the back end
# sent it, its being quiet this long after the back end's last answer ends
# the wait.
QUIET_S = 4.0
LIMIT_S = 180.0


def log(text):
    print("reconnect: " + text, flush=True)


def sweep(seconds, f0, f1, level):
    count = int(round(seconds * RATE))
    rate = (f1 - f0) / seconds
    return [int(level * 32767 * math.sin(2 * math.pi * (f0 * n / RATE + rate * (n / RATE) ** 2 / 2)))
            for n in range(count)]


def blocks_of(samples):
    return [struct.pack("<%dh" % BLOCK, *samples[at:at + BLOCK])
            for at in range(0, len(samples) - BLOCK + 1, BLOCK)]


def start_simulator(run, mode, lag_ms, cut_bytes):
    """The demo's simulator on the demo's port, in `mode`, answering speech
    lag_ms behind, cutting once."""
    process = subprocess.Popen(
        [sys.executable, demo.SIMULATOR, "--port", str(demo.BACKEND_PORT), "--mode", mode, "--events",
         os.path.join(run, "backend-events.jsonl"), "--transcript", demo.TRANSCRIPT, "--cut-after-bytes",
         str(cut_bytes), "--answer-lag-ms", str(lag_ms)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    if not process.stdout.readline().startswith("LISTENING"):
        process.kill()
        raise RuntimeError("the back-end simulator did not start: " + process.stderr.read())
    return process


def group_a_connections(events):
    return sorted({e["conn"] for e in events
                   if e["event"] == "pipeline" and e["pipelineId"] == "p-" + demo.GROUP_A_ID})


def speech_per_connection(events):
    """Group A's speech at the back end: per connection, its bursts' bytes."""
    out = []
    for conn in group_a_connections(events):
        bursts = [e["pcmBytes"] for e in events if e["event"] == "burst-end" and e["conn"] == conn and e["inBurst"]]
        in_burst = sum(e["bytes"] for e in events if e["event"] == "pcm" and e["conn"] == conn and e["burst"])
        answered = sum(e["pcmBytes"] for e in events
                       if e["event"] == "sent" and e["conn"] == conn and e["opName"] == "OP_CONSUME_TARGET_PCM")
        dropped = sum(e.get("pcmBytes", 0) for e in events if e["event"] == "reply-dropped" and e["conn"] == conn)
        out.append({"conn": conn, "burstEnds": bursts, "speechBytes": in_burst, "answeredBytes": answered,
                    "answersDroppedBytes": dropped})
    return out


def answered_in_full(events):
    """Speech bytes the back end sent for group A's speech, once it has
    answered a whole burst of it (None before): the transcript goes after
    every answer to the burst's speech."""
    conns = set(group_a_connections(events))
    if not any(e["event"] == "sent" and e["conn"] in conns and e["opName"] == "OP_CONSUME_TARGET_JSON"
               for e in events):
        return None
    return sum(e["pcmBytes"] for e in events
               if e["event"] == "sent" and e["conn"] in conns and e["opName"] == "OP_CONSUME_TARGET_PCM")


class HeardSoFar:
    """Group B's speech from the daemon, decoded as it comes in."""

    def __init__(self, listener):
        self.listener = listener
        self.packets = 0
        self.samples = bytearray()  # 16-bit little-endian

    def update(self):
        packets = self.listener.daemon_packets()
        for _, _, _, payload in packets[self.packets:]:
            self.samples += struct.pack("<%dh" % len(payload), *(hd.MULAW_TABLE[byte] for byte in payload))
        self.packets = len(packets)
        return packets[-1][0] if packets else None


def occurrences(block, heard_bytes):
    """How often `block` occurs in `heard_bytes` on a sample boundary."""
    found = 0
    start = heard_bytes.find(block)
    while start >= 0:
        if start % 2 == 0:
            found += 1
        start = heard_bytes.find(block, start + 1)
    return found


def wait_for_the_translation(run, heard, last_block, began):
    """Until group B has carried the sweep's last block and as much speech
    as the back end sent it, once the back end has answered the burst whole;
    how the wait ended.  The daemon plays the back end's answers in the order
    they came, and they came in the order of the speech, so nothing of the
    sweep follows its last block; it may add samples of its own (more were
    heard than answered), so the count alone cannot tell the end."""
    deadline = began + LIMIT_S
    answered_at = None
    while time.monotonic() < deadline:
        sent = answered_in_full(demo.backend_events(run))
        if sent is not None:
            answered_at = answered_at or time.monotonic()
            last = heard.update()
            # The daemon's last packet may hold back a partial one's samples.
            if occurrences(last_block, heard.samples) and \
                    len(heard.samples) // 2 >= sent // 2 - (hd.PACKET_SAMPLES - 1):
                return "group B carried the sweep's end and what the back end sent"
            if time.monotonic() - max(last or answered_at, answered_at) > QUIET_S:
                return "group B quiet for %.0f s before it carried the sweep's end" % QUIET_S
        time.sleep(0.1)
    raise TimeoutError("the back end had not answered the spurt whole after %.0f s" % LIMIT_S)


def count_blocks(blocks, heard_bytes):
    """How often each block occurs in what was heard, bit for bit."""
    return [occurrences(block, heard_bytes) for block in blocks]


def trial(run, mode, lag_ms, cut_bytes):
    signal_samples = sweep(SWEEP_S, SWEEP_FROM_HZ, SWEEP_TO_HZ, LEVEL)
    # Group A carries the sweep as PCMU: that, decoded, is what the daemon
    # can hear and what group B should carry, sample for sample.  Each of
    # its blocks must be unique, or a repeat could pass for another block.
    carried = [hd.MULAW_TABLE[hd.mulaw_encode(s)] for s in signal_samples]
    blocks = blocks_of(carried)
    if len(set(blocks)) != len(blocks):
        raise RuntimeError("the sweep repeats a %d-sample block" % BLOCK)
    b = hd.PayloadListener(demo.GROUP_B)
    b.start()
    heard = HeardSoFar(b)
    sender = hd.RtpSender(demo.GROUP_A, SPEAKER_SSRC)
    try:
        time.sleep(0.5)  # the listener joins the group
        silence = [0] * int(PAD_S * RATE)
        began = time.monotonic()
        packets = sender.play(silence + signal_samples + silence)
        log("sent %d packets into group A (%s back end, answer lag %d ms, cut after %d bytes)"
            % (packets, mode, lag_ms, cut_bytes))
        ended_by = wait_for_the_translation(run, heard, blocks[-1], began)
        seconds = time.monotonic() - began
    finally:
        sender.close()
        b.stop()
    heard.update()
    counts = count_blocks(blocks, heard.samples)
    events = demo.backend_events(run)
    return {
        "mode": mode,
        "answerLagMs": lag_ms,
        "cutAfterBytes": cut_bytes,
        "blocks": len(counts),
        "blocksOnce": sum(1 for c in counts if c == 1),
        "blocksMissing": [i for i, c in enumerate(counts) if c == 0],
        "blocksRepeated": [i for i, c in enumerate(counts) if c > 1],
        "blocksHeardMoreThanTwice": [i for i, c in enumerate(counts) if c > 2],
        "daemonPackets": len(b.daemon_packets()),
        "samplesHeard": len(heard.samples) // 2,
        "samplesAnswered": (answered_in_full(events) or 0) // 2,
        "endedBy": ended_by,
        "spurtSeconds": round(seconds, 1),
        "backEnd": speech_per_connection(events),
        "cuts": sum(1 for e in events if e["event"] == "fault" and e.get("mode") == "cut"),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the corvelquendd executable")
    parser.add_argument("--run-dir", required=True, help="folder for the run's files")
    parser.add_argument("--mode", choices=("stream", "normal"), default="stream",
                        help="how the back end answers: as it listens, or at the burst's end (default stream)")
    parser.add_argument("--answer-lag-ms", type=int, default=0,
                        help="how far behind the back end answers speech (default 0)")
    parser.add_argument("--cut-after-ms", type=int, default=9000,
                        help="speech of the spurt the back end takes before it cuts (default 9000)")
    parser.add_argument("--log-level", type=int, default=3, help="the daemon's log level (default 3)")
    args = parser.parse_args(argv)
    if args.answer_lag_ms < 0 or not 0 < args.cut_after_ms < SWEEP_S * 1000:
        parser.error("the lag must not be negative, the cut must fall inside the %.0f s sweep" % SWEEP_S)
    cut_bytes = args.cut_after_ms * BYTES_PER_MS
    run = os.path.abspath(args.run_dir)
    try:
        demo.prepare_network()
        demo.prepare_run_folder(run)
        hd.write_configuration(run)
        simulator = start_simulator(run, args.mode, args.answer_lag_ms, cut_bytes)
    except (RuntimeError, OSError, ValueError, KeyError) as exc:
        log("set-up failed: %s" % exc)
        return 2
    daemon = None
    try:
        daemon = demo.start_daemon(os.path.abspath(args.daemon), run, args.log_level)
        log("daemon %d started in %s (log in daemon.log)" % (daemon.pid, run))
        demo.wait_until_groups_connected(daemon, run)
        result = trial(run, args.mode, args.answer_lag_ms, cut_bytes)
        result["status"] = demo.status_reports_after(os.path.join(run, "status.json"), time.time(), 2,
                                                     demo.STEP_LIMIT_S)
        with open(os.path.join(run, "reconnect.json"), "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
        log("%s back end, answer lag %d ms, cut after %.1f s of speech: %d blocks, %d heard once, %d missing,"
            " %d heard twice, %d more often; %s; spurt and translation took %.1f s; back end %s"
            % (args.mode, args.answer_lag_ms, args.cut_after_ms / 1000.0, result["blocks"], result["blocksOnce"],
               len(result["blocksMissing"]), len(result["blocksRepeated"]) - len(result["blocksHeardMoreThanTwice"]),
               len(result["blocksHeardMoreThanTwice"]), result["endedBy"], result["spurtSeconds"],
               result["backEnd"]))
        return 0
    except (RuntimeError, TimeoutError, OSError) as exc:
        log("failed: %s" % exc)
        return 2
    finally:
        status = hd.stop_daemon(daemon, log)
        simulator.terminate()
        simulator.wait()
        if status:
            sys.exit(status if status > 0 else 3)


if __name__ == "__main__":
    sys.exit(main())
