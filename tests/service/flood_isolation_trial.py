#!/usr/bin/env python3
"""A talk spurt translated from group A into group B while a third group is
flooded by an independent RTP peer.

Runs inside a network namespace of its own (the caller starts it under
`unshare -n`, as root), with the talk-spurt demo's daemon, back-end simulator
and configuration, except that group B carries PCMU so this driver can read
the translated speech itself, and a second session joins two more groups, C
and D.  Then it

  1. plays a warm-up spurt into group A and waits for it in group B, and
     reads the daemon's resident memory once that has settled;
  2. floods group C with valid PCMU RTP for FLOOD_S seconds (or
     --flood-seconds): first a new SSRC
     on every datagram at 3000 datagrams/s, then three interleaved SSRCs at
     1000 datagrams/s each;
  3. plays one spurt into group A in each half of the flood, each a tone of
     its own frequency, and reads group B's speech from the daemon's packets;
  4. after the flood, waits SETTLE_S (or --settle-seconds) for the engine's
     housekeeping to hand the flood's memory back, and reads resident memory
     again;
  5. writes <run>/flood-isolation.json (tones heard with their sample counts,
     datagrams sent, resident memory before, at the peak and after, the last
     status report) for the caller to judge.

Exit status: 0 when the trial ran (whatever it found), 2 when the set-up
failed, or the daemon's non-zero status.
"""

import argparse
import json
import os
import random
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import half_duplex_trial as hd  # noqa: E402  (senders, group B's reader, tone finder)

demo = hd.demo

GROUP_C = ("239.42.42.3", 42003)
GROUP_D = ("239.42.42.4", 42004)
GROUP_C_ID = "{demo-group-c}"
GROUP_D_ID = "{demo-group-d}"
FLOOD_S = 60.0
NEW_SSRC_RATE = 3000
INTERLEAVED_SSRCS = 3
INTERLEAVED_RATE = 1000  # per SSRC
# The flood's datagrams leave in batches on a 10 ms schedule.
BATCH_S = 0.01
SETTLE_S = 20.0
# Warm-up spurt, then one spurt in each half of the flood, a quarter of the
# flood's length into each.
TONES_HZ = [500, 900, 1300]
SPURT_AT = [0.25, 0.75]
HEAR_LIMIT_S = 30.0


def log(text):
    print("flood-isolation: " + text, flush=True)


def write_configuration(run):
    """Group B on PCMU; a second session of groups C and D, both PCMU."""
    path = os.path.join(run, "translation.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    for group in document["groups"]:
        if group["id"] == demo.GROUP_B_ID:
            group["txAudio"]["encoder"] = 1
    for group_id, name, language, (address, port) in (
            (GROUP_C_ID, "Group C (flooded)", "de", GROUP_C),
            (GROUP_D_ID, "Group D", "it", GROUP_D)):
        document["groups"].append({
            "type": 1, "id": group_id, "name": name, "languageCode": language, "synVoice": language + "-demo",
            "rx": {"address": address, "port": port}, "tx": {"address": address, "port": port},
            "txAudio": {"encoder": 1, "framingMs": 20}})
    document["sessions"].append({"id": "flooded", "name": "German and Italian", "type": 0,
                                 "groups": [{"id": GROUP_C_ID}, {"id": GROUP_D_ID}]})
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)


def wait_until_all_connected(daemon, run):
    demo.wait_until_groups_connected(daemon, run, (demo.GROUP_A_ID, demo.GROUP_B_ID, GROUP_C_ID, GROUP_D_ID),
                                     "all four groups connected")


class Flood(threading.Thread):
    """The independent peer: valid RTP (version 2, PCMU, 20 ms of silence per
    datagram) into group C on a paced schedule, in two phases."""

    def __init__(self, seconds, daemon_pid):
        super().__init__(daemon=True)
        self.seconds = seconds
        self.daemon_pid = daemon_pid
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
        self.sent = {"newSsrc": 0, "interleaved": 0}
        self.peak_kib = 0
        self.stop_event = threading.Event()
        self.payload = bytes([0xFF]) * hd.PACKET_SAMPLES

    def datagram(self, ssrc, sequence, timestamp):
        return struct.pack("!BBHII", 0x80, 0, sequence & 0xFFFF, timestamp & 0xFFFFFFFF, ssrc) + self.payload

    def run(self):
        rng = random.Random(66)
        start = time.monotonic()
        half = self.seconds / 2
        batch = 0
        interleaved = [[0x1F000000 + i, rng.randrange(65536), rng.randrange(1 << 32)]
                       for i in range(INTERLEAVED_SSRCS)]
        next_ssrc = 0x2E000000
        while not self.stop_event.is_set():
            elapsed = time.monotonic() - start
            if elapsed >= self.seconds:
                break
            if elapsed < half:
                for _ in range(int(NEW_SSRC_RATE * BATCH_S)):
                    next_ssrc += 1
                    self.sock.sendto(self.datagram(next_ssrc, rng.randrange(65536), rng.randrange(1 << 32)),
                                     GROUP_C)
                    self.sent["newSsrc"] += 1
            else:
                for _ in range(int(INTERLEAVED_RATE * BATCH_S)):
                    for talker in interleaved:
                        self.sock.sendto(self.datagram(*talker), GROUP_C)
                        talker[1] += 1
                        talker[2] += hd.PACKET_SAMPLES
                        self.sent["interleaved"] += 1
            batch += 1
            if batch % 100 == 0:
                self.peak_kib = max(self.peak_kib, hd.resident_kib(self.daemon_pid) or 0)
            delay = start + batch * BATCH_S - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        self.sock.close()

    def stop(self):
        self.stop_event.set()
        self.join()


def play_spurt(hz, index):
    sender = hd.RtpSender(demo.GROUP_A, 0x5B000000 + index)
    try:
        silence = [0] * int(hd.PAD_S * hd.RATE)
        sender.play(silence + hd.tone_samples(hz, hd.TONE_S, hd.TONE_LEVEL) + silence)
    finally:
        sender.close()


def wait_heard(listener, count, limit_s):
    """Waits until `count` tones were heard in group B (or the limit)."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        heard = hd.tones_heard(listener.daemon_packets(), TONES_HZ)
        if len([h for h in heard if h["index"] >= 0]) >= count:
            return True
        time.sleep(0.25)
    return False


def trial(daemon, flood_s, settle_s):
    b = hd.PayloadListener(demo.GROUP_B)
    b.start()
    flood = None
    rss = {}
    try:
        time.sleep(0.5)  # the listener joins the group
        play_spurt(TONES_HZ[0], 0)
        if not wait_heard(b, 1, HEAR_LIMIT_S):
            raise RuntimeError("the warm-up spurt was not heard in group B")
        time.sleep(hd.BURST_GAP_S + 5.0)  # the burst ends and memory settles
        rss["beforeFloodKiB"] = hd.resident_kib(daemon.pid)

        flood = Flood(flood_s, daemon.pid)
        began = time.monotonic()
        flood.start()
        log("flooding group C for %.0f s" % flood_s)
        for index, at in enumerate(SPURT_AT, 1):
            delay = began + at * flood_s - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            log("spurt %d into group A, %.1f s into the flood" % (index, time.monotonic() - began))
            play_spurt(TONES_HZ[index], index)
        flood.join()
        rss["floodPeakKiB"] = flood.peak_kib
        log("flood over: %s datagrams" % flood.sent)
        wait_heard(b, len(TONES_HZ), HEAR_LIMIT_S)
        time.sleep(settle_s)
        rss["afterSettleKiB"] = hd.resident_kib(daemon.pid)
    finally:
        if flood is not None and flood.is_alive():
            flood.stop()
        b.stop()
    packets = b.daemon_packets()
    return {
        "tonesHz": TONES_HZ,
        "expectedToneSamples": int(round(hd.TONE_S * hd.RATE)),
        "heard": hd.tones_heard(packets, TONES_HZ),
        "daemonPackets": len(packets),
        "floodDatagrams": flood.sent if flood is not None else {},
        "residentMemory": rss,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the corvelquendd executable")
    parser.add_argument("--run-dir", required=True, help="folder for the run's files")
    parser.add_argument("--log-level", type=int, default=3, help="the daemon's log level (default 3)")
    parser.add_argument("--flood-seconds", type=float, default=FLOOD_S,
                        help="length of the flood, both phases (default %.0f)" % FLOOD_S)
    parser.add_argument("--settle-seconds", type=float, default=SETTLE_S,
                        help="wait after the flood before resident memory is read again (default %.0f)" % SETTLE_S)
    args = parser.parse_args(argv)
    return hd.run_with_demo(args.daemon, args.run_dir, args.log_level, write_configuration, "flood-isolation.json",
                            lambda daemon, run: trial(daemon, args.flood_seconds, args.settle_seconds),
                            lambda result: "group B heard %s; resident memory %s" % (
                                [(h["index"], h["samples"]) for h in result["heard"]], result["residentMemory"]),
                            log, wait_until_all_connected)

if __name__ == "__main__":
    sys.exit(main())
