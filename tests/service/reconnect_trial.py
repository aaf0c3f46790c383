#!/usr/bin/env python3
"""One talk spurt whose back-end connection is cut in the middle.

Runs inside a network namespace of its own (the caller starts it under
`unshare -n`, as root), with the talk-spurt demo's daemon and configuration,
except that group B carries PCMU so this driver can read the translated
speech itself.  The back-end simulator runs in the mode given (`stream`
answers speech as it listens, `normal` at the burst's end) and cuts its
connection once group A's burst has brought it CUT_AFTER_BYTES of speech.
Then it

  1. plays one talk spurt into group A: a sweep whose every 10 ms block of
     samples differs from every other, between two bits of silence;
  2. waits until group B has been quiet for a while after the daemon's last
     packet, and for two status reports after that;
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
SWEEP_S = 4.0
SWEEP_FROM_HZ = 300.0
SWEEP_TO_HZ = 3000.0
LEVEL = 0.3
PAD_S = 0.2
# 1.5 s of speech (16-bit, 8 kHz): the connection goes in the middle of the
# sweep, with speech answered before the cut and speech still to come.
CUT_AFTER_BYTES = 24000
SPEAKER_SSRC = 0x5C0A0001
QUIET_S = 4.0
LIMIT_S = 120.0


def log(text):
    print("reconnect: " + text, flush=True)


def sweep(seconds, f0, f1, level):
    count = int(round(seconds * RATE))
    rate = (f1 - f0) / seconds
    return [int(level * 32767 * math.sin(2 * math.pi * (f0 * n / RATE + rate * (n / RATE) ** 2 / 2)))
            for n in range(count)]


def start_simulator(run, mode):
    """The demo's simulator on the demo's port, in `mode`, cutting once."""
    process = subprocess.Popen(
        [sys.executable, demo.SIMULATOR, "--port", str(demo.BACKEND_PORT), "--mode", mode, "--events",
         os.path.join(run, "backend-events.jsonl"), "--transcript", demo.TRANSCRIPT, "--cut-after-bytes",
         str(CUT_AFTER_BYTES)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    if not process.stdout.readline().startswith("LISTENING"):
        process.kill()
        raise RuntimeError("the back-end simulator did not start: " + process.stderr.read())
    return process


def speech_per_connection(run):
    """Group A's speech at the back end: per connection, its bursts' bytes."""
    events = demo.backend_events(run)
    connections = sorted({e["conn"] for e in events
                          if e["event"] == "pipeline" and e["pipelineId"] == "p-" + demo.GROUP_A_ID})
    out = []
    for conn in connections:
        bursts = [e["pcmBytes"] for e in events if e["event"] == "burst-end" and e["conn"] == conn and e["inBurst"]]
        in_burst = sum(e["bytes"] for e in events if e["event"] == "pcm" and e["conn"] == conn and e["burst"])
        out.append({"conn": conn, "burstEnds": bursts, "speechBytes": in_burst})
    return out


def count_blocks(sent, heard):
    """How often each BLOCK-sample block of `sent` occurs in `heard`
    (lists of linear samples), compared bit for bit."""
    heard_bytes = struct.pack("<%dh" % len(heard), *heard)
    counts = []
    for at in range(0, len(sent) - BLOCK + 1, BLOCK):
        block = struct.pack("<%dh" % BLOCK, *sent[at:at + BLOCK])
        found = 0
        start = heard_bytes.find(block)
        while start >= 0:
            if start % 2 == 0:
                found += 1
            start = heard_bytes.find(block, start + 1)
        counts.append(found)
    return counts


def trial(run, mode):
    b = hd.PayloadListener(demo.GROUP_B)
    b.start()
    sender = hd.RtpSender(demo.GROUP_A, SPEAKER_SSRC)
    try:
        time.sleep(0.5)  # the listener joins the group
        silence = [0] * int(PAD_S * RATE)
        signal_samples = sweep(SWEEP_S, SWEEP_FROM_HZ, SWEEP_TO_HZ, LEVEL)
        packets = sender.play(silence + signal_samples + silence)
        sent_at = time.monotonic()
        log("sent %d packets into group A (%s back end, cut after %d bytes)" % (packets, mode, CUT_AFTER_BYTES))
        deadline = sent_at + LIMIT_S
        while time.monotonic() < deadline:
            heard = b.daemon_packets()
            last = heard[-1][0] if heard else sent_at
            ended = any(e["event"] == "burst-end" and e.get("inBurst") for e in demo.backend_events(run))
            if ended and heard and time.monotonic() - max(last, sent_at) > QUIET_S:
                break
            time.sleep(0.2)
    finally:
        sender.close()
        b.stop()
    # Group A carried the sweep as PCMU: that, decoded, is what the daemon
    # could hear and what group B should carry, sample for sample.
    carried = [hd.MULAW_TABLE[hd.mulaw_encode(s)] for s in signal_samples]
    heard = []
    for _, _, _, payload in b.daemon_packets():
        heard.extend(hd.MULAW_TABLE[byte] for byte in payload)
    counts = count_blocks(carried, heard)
    return {
        "mode": mode,
        "cutAfterBytes": CUT_AFTER_BYTES,
        "blocks": len(counts),
        "blocksOnce": sum(1 for c in counts if c == 1),
        "blocksMissing": [i for i, c in enumerate(counts) if c == 0],
        "blocksRepeated": [i for i, c in enumerate(counts) if c > 1],
        "daemonPackets": len(b.daemon_packets()),
        "backEnd": speech_per_connection(run),
        "cuts": sum(1 for e in demo.backend_events(run) if e["event"] == "fault" and e.get("mode") == "cut"),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the corvelquendd executable")
    parser.add_argument("--run-dir", required=True, help="folder for the run's files")
    parser.add_argument("--mode", choices=("stream", "normal"), default="stream",
                        help="how the back end answers: as it listens, or at the burst's end (default stream)")
    parser.add_argument("--log-level", type=int, default=3, help="the daemon's log level (default 3)")
    args = parser.parse_args(argv)
    run = os.path.abspath(args.run_dir)
    try:
        demo.prepare_network()
        demo.prepare_run_folder(run)
        hd.write_configuration(run)
        simulator = start_simulator(run, args.mode)
    except (RuntimeError, OSError, ValueError, KeyError) as exc:
        log("set-up failed: %s" % exc)
        return 2
    daemon = None
    try:
        daemon = demo.start_daemon(os.path.abspath(args.daemon), run, args.log_level)
        log("daemon %d started in %s (log in daemon.log)" % (daemon.pid, run))
        demo.wait_until_groups_connected(daemon, run)
        result = trial(run, args.mode)
        result["status"] = demo.status_reports_after(os.path.join(run, "status.json"), time.time(), 2,
                                                     demo.STEP_LIMIT_S)
        with open(os.path.join(run, "reconnect.json"), "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
        log("%d of %d blocks heard once, %d missing, %d repeated; back end %s"
            % (result["blocksOnce"], result["blocks"], len(result["blocksMissing"]),
               len(result["blocksRepeated"]), result["backEnd"]))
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
