#!/usr/bin/env python3
"""Translations into a half-duplex group that has a talker of its own.

Runs inside a network namespace of its own (the caller starts it under
`unshare -n`, as root), with the talk-spurt demo's daemon, back-end simulator
and configuration, except that group B carries PCMU so this driver can read
the translated speech itself.  Then it

  1. plays TRANSLATIONS short talk spurts into group A, one after the other,
     each a pure tone of its own frequency between two bits of silence;
  2. meanwhile a talker of group B's own talks in random busy periods (a
     seeded random schedule), so the daemon's translated speech keeps meeting
     a busy half-duplex group;
  3. waits until every spurt's tone has been heard in group B, or until
     group B stays quiet long after the last spurt;
  4. reads group B's speech from the daemon's packets only and turns it into
     the list of tones heard, each with its frequency and sample count;
  5. writes <run>/half-duplex.json (tones heard, what was sent, the daemon's
     own resident memory after the first spurts and at the end, its last
     status report) for the caller to judge.

Exit status: 0 when the trial ran (whatever it found), 2 when the set-up
failed, or the daemon's non-zero status.
"""

import argparse
import json
import math
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "service", "demo"))

import talk_spurt as demo  # noqa: E402  (the demo's set-up and receiver)

TRANSLATIONS = 50
RATE = 8000
PACKET_SAMPLES = 160  # 20 ms of PCMU
# Tone i is at FIRST_HZ + i * STEP_HZ: far enough apart that a frequency
# measured over a whole tone names exactly one of them.
FIRST_HZ = 400
STEP_HZ = 50
TONE_S = 0.4
PAD_S = 0.1
# Group A must stay quiet this long for the daemon to end the burst (the
# engine's end of receive plus the daemon's one-second hold: about 1.7 s
# after the spurt's last packet).
BURST_GAP_S = 2.2
# A loaded machine may end a burst a second or more late, and a spurt that
# came first would join it, as the hold means it to: the next spurt waits
# for the back end to have seen the end, up to this long, then this margin.
BURST_END_LIMIT_S = 15.0
BURST_END_MARGIN_S = 0.3
# The daemon's status report period in the trial: the trial waits for reports
# at the start (groups connected) and at the end (the figures after the last
# spurt), so a short period shortens both waits.
STATUS_INTERVAL_S = 1
TONE_LEVEL = 0.3
TALKER_SSRC = 0x7A1C0001
TALKER_HZ = 180
TALKER_LEVEL = 0.05
# How long group B must stay quiet after the last spurt before the trial
# gives up waiting for missing tones.
DRAIN_QUIET_S = 20.0
DRAIN_LIMIT_S = 240.0
# The first spurts after which resident memory is read the first time.
RSS_WARM_UP = 10


def log(text):
    print("half-duplex: " + text, flush=True)


# ---------------------------------------------------------------------------
# G.711 mu-law, written from the standard (segments of 16 steps, bias 0x84)
# ---------------------------------------------------------------------------

def mulaw_encode(sample):
    sign = 0x80 if sample < 0 else 0
    magnitude = min(-sample if sample < 0 else sample, 32635) + 0x84
    exponent = 7
    mask = 0x4000
    while exponent > 0 and not magnitude & mask:
        exponent -= 1
        mask >>= 1
    mantissa = (magnitude >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def mulaw_decode(byte):
    byte = ~byte & 0xFF
    magnitude = (((byte & 0x0F) << 3) + 0x84) << ((byte >> 4) & 0x07)
    return (0x84 - magnitude) if byte & 0x80 else (magnitude - 0x84)


MULAW_TABLE = [mulaw_decode(b) for b in range(256)]


def tone_samples(hz, seconds, level, phase_samples=0):
    count = int(round(seconds * RATE))
    return [int(level * 32767 * math.sin(2 * math.pi * hz * (phase_samples + n) / RATE)) for n in range(count)]


# ---------------------------------------------------------------------------
# Senders
# ---------------------------------------------------------------------------

class RtpSender:
    """PCMU RTP into one group, paced at 20 ms on an absolute schedule."""

    def __init__(self, group, ssrc):
        self.group = group
        self.ssrc = ssrc
        self.sequence = random.randrange(0, 65536)
        self.timestamp = random.randrange(0, 1 << 32)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))

    def play(self, samples, stop=None):
        """Sends the samples (padded to whole packets) in real time; returns
        the packets sent.  `stop` (an Event) ends it early."""
        padded = samples + [0] * (-len(samples) % PACKET_SAMPLES)
        start = time.monotonic()
        sent = 0
        for at in range(0, len(padded), PACKET_SAMPLES):
            if stop is not None and stop.is_set():
                break
            delay = start + sent * PACKET_SAMPLES / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            payload = bytes(mulaw_encode(s) for s in padded[at:at + PACKET_SAMPLES])
            header = struct.pack("!BBHII", 0x80, 0, self.sequence & 0xFFFF, self.timestamp & 0xFFFFFFFF, self.ssrc)
            self.sock.sendto(header + payload, self.group)
            self.sequence += 1
            self.timestamp += PACKET_SAMPLES
            sent += 1
        return sent

    def close(self):
        self.sock.close()


class BusyTalker(threading.Thread):
    """Group B's own talker: talks and pauses by a seeded random schedule
    until stopped; records each busy period on the monotonic clock."""

    def __init__(self, seed):
        super().__init__(daemon=True)
        self.random = random.Random(seed)
        self.sender = RtpSender(demo.GROUP_B, TALKER_SSRC)
        self.stop_event = threading.Event()
        self.periods = []

    def run(self):
        phase = 0
        while not self.stop_event.is_set():
            if self.stop_event.wait(self.random.uniform(0.3, 2.5)):
                break
            seconds = self.random.uniform(0.3, 2.0)
            began = time.monotonic()
            samples = tone_samples(TALKER_HZ, seconds, TALKER_LEVEL, phase)
            phase += len(samples)
            self.sender.play(samples, self.stop_event)
            self.periods.append((began, time.monotonic()))
        self.sender.close()

    def stop(self):
        self.stop_event.set()
        self.join()


# ---------------------------------------------------------------------------
# Reading group B
# ---------------------------------------------------------------------------

class PayloadListener(demo.GroupListener):
    """The demo's receiver, keeping each PCMU payload of the daemon's
    packets too (the demo's parser keeps lengths only)."""

    def __init__(self, address):
        super().__init__(address)
        self.payloads = []  # (monotonic seconds, ssrc, sequence, payload)

    def run(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            parsed = demo.parse_datagram(data)
            if parsed is None:
                continue
            with self.lock:
                self.records.append((time.monotonic(), parsed))
                if parsed[0] == "rtp" and parsed[1] == 0 and parsed[2] != TALKER_SSRC:
                    payload = data[len(data) - parsed[3]:]
                    sequence = struct.unpack_from("!H", data, 2)[0]
                    self.payloads.append((time.monotonic(), parsed[2], sequence, payload))

    def daemon_packets(self):
        with self.lock:
            return list(self.payloads)


def tones_heard(packets, expected_hz):
    """Runs of tone in the daemon's speech, in the order heard: each as
    {"index", "hz", "samples"}; a run whose frequency names no sent tone has
    index -1.  Packets are taken in arrival order; a packet counts as tone
    when its level is well above the codec's silence."""
    samples = []
    for _, _, _, payload in packets:
        samples.extend(MULAW_TABLE[b] for b in payload)
        # A packet boundary never joins two runs that arrived apart: the
        # daemon's own silence separates spurts, and a resumed spurt is
        # merged below by its frequency.
    runs = []
    threshold = 0.5 * TONE_LEVEL * 32767 / math.sqrt(2)  # half the tone's RMS
    window = PACKET_SAMPLES // 2
    current = None
    for at in range(0, len(samples) - window + 1, window):
        chunk = samples[at:at + window]
        rms = math.sqrt(sum(s * s for s in chunk) / window)
        if rms >= threshold:
            if current is None:
                current = [at, at + window]
            else:
                current[1] = at + window
        elif current is not None:
            runs.append(current)
            current = None
    if current is not None:
        runs.append(current)

    heard = []
    for begin, end in runs:
        chunk = samples[begin:end]
        crossings = [n for n in range(1, len(chunk)) if (chunk[n - 1] < 0) != (chunk[n] < 0)]
        if len(crossings) < 3:
            continue
        hz = (len(crossings) - 1) / 2.0 / ((crossings[-1] - crossings[0]) / RATE)
        index = min(range(len(expected_hz)), key=lambda i: abs(expected_hz[i] - hz))
        if abs(expected_hz[index] - hz) > STEP_HZ / 3:
            index = -1
        # The crossings of a piece of a packet or two measure its frequency
        # only to a step or so: such a piece right after a tone, within a
        # step of it, is the rest of that tone cut by a gap.
        if (index < 0 and heard and heard[-1]["index"] >= 0 and end - begin <= 2 * PACKET_SAMPLES
                and abs(expected_hz[heard[-1]["index"]] - hz) <= STEP_HZ):
            index = heard[-1]["index"]
        if heard and heard[-1]["index"] == index and index >= 0:
            # A spurt cut by the busy group and resumed later.
            heard[-1]["samples"] += end - begin
            heard[-1]["pieces"] += 1
        else:
            heard.append({"index": index, "hz": round(hz, 1), "samples": end - begin, "pieces": 1})
    return heard


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


# A ThreadSanitizer build of the daemon keeps much of its resident memory for
# itself: shadow memory of every byte the daemon touches, meta shadow, the
# threads' traces, sync objects.  It grows with the daemon's work even when
# the daemon's own memory does not (a run measured 38 MB of VmRSS growth, of
# which the daemon's heap and mappings were 6 MB).  Such a build writes its
# own accounting of that memory, several times a second, to this file (with
# ".<pid>" appended) when TSAN_OPTIONS names it; other builds ignore the
# option and their VmRSS is the daemon's own.
TSAN_PROFILE_NAME = "tsan-memory"
# The runtime's own parts of a profile line, in MB.
TSAN_OWN_PARTS = ("shadow", "meta", "trace", "syncobj", "intalloc", "memblocks")
PROFILE_WAIT_S = 5.0
PROFILE_LINE = re.compile(r"^\s*\d+s: RSS (\d+) MB: (.*)$")


def ask_for_sanitizer_profile(run):
    """Has a ThreadSanitizer build of the daemon started from now on write its
    memory profile into the run folder."""
    option = "profile_memory=" + os.path.join(run, TSAN_PROFILE_NAME)
    current = os.environ.get("TSAN_OPTIONS", "")
    os.environ["TSAN_OPTIONS"] = current + ":" + option if current else option


def sanitizer_profile(run, pid):
    """The last line of the daemon's ThreadSanitizer memory profile written
    after this call (MB figures by name, "rss" the total); None when the
    daemon writes none (not such a build)."""
    path = os.path.join(run, TSAN_PROFILE_NAME) + ".%d" % pid
    if not os.path.exists(path):
        return None

    def lines():
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line for line in f.read().split("\n")[:-1] if PROFILE_LINE.match(line)]

    seen = len(lines())
    deadline = time.monotonic() + PROFILE_WAIT_S
    current = lines()
    while len(current) <= seen and time.monotonic() < deadline:
        time.sleep(0.05)
        current = lines()
    if not current:
        return None
    match = PROFILE_LINE.match(current[-1])
    figures = {"rss": int(match.group(1))}
    for name, value in re.findall(r"(\w+)[:=](\d+)", match.group(2)):
        figures[name] = int(value)
    return figures


def own_resident_kib(run, pid):
    """The daemon's own resident memory in KiB, and how it was read: VmRSS,
    less the ThreadSanitizer runtime's own memory as its profile counts it
    when the daemon is such a build."""
    figures = sanitizer_profile(run, pid)
    rss = resident_kib(pid)
    if figures is None:
        return rss, {"residentKiB": rss}
    runtime = sum(figures.get(name, 0) for name in TSAN_OWN_PARTS)
    return (figures["rss"] - runtime) * 1024, {"residentKiB": rss, "sanitizerProfileMB": figures}


# ---------------------------------------------------------------------------
# The trial
# ---------------------------------------------------------------------------

def write_status_interval(run, seconds):
    path = os.path.join(run, "corvelquendd_conf.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    document["statusReport"]["intervalSecs"] = seconds
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)


def write_configuration(run):
    """Group B on PCMU (encoder 1) and a status report every second: the
    demo's configuration otherwise."""
    write_status_interval(run, STATUS_INTERVAL_S)
    path = os.path.join(run, "translation.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    for group in document["groups"]:
        if group["id"] == demo.GROUP_B_ID:
            group["txAudio"]["encoder"] = 1
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)


def burst_ends(run):
    """Ends of a burst the back end saw on group A's pipeline."""
    events = demo.backend_events(run)
    connections = {e["conn"] for e in events
                   if e["event"] == "pipeline" and e["pipelineId"] == "p-" + demo.GROUP_A_ID}
    return sum(1 for e in events if e["event"] == "burst-end" and e.get("inBurst") and e["conn"] in connections)


def wait_for_burst_end(run, ended_before):
    """Until the back end has seen one more of group A's bursts end than
    ended_before, or the limit: a burst that never ends, or two spurts that
    became one, leave the count short, which the test sees (and the next
    spurt does not wait for it again)."""
    deadline = time.monotonic() + BURST_END_LIMIT_S
    while burst_ends(run) <= ended_before:
        if time.monotonic() > deadline:
            log("group A's burst had not ended after %.0f s" % BURST_END_LIMIT_S)
            return
        time.sleep(0.05)
    time.sleep(BURST_END_MARGIN_S)


def trial(run, daemon, seed, translations):
    expected_hz = [FIRST_HZ + i * STEP_HZ for i in range(translations)]
    b = PayloadListener(demo.GROUP_B)
    b.start()
    talker = BusyTalker(seed)
    sender = None
    rss = {}
    try:
        time.sleep(0.5)  # the listener joins the group
        talker.start()
        sent = []
        for index, hz in enumerate(expected_hz):
            # A sender of its own per spurt: a new talker each time, as
            # separate pushes of a radio's key would be.
            ended_before = burst_ends(run)
            sender = RtpSender(demo.GROUP_A, 0x5A000000 + index)
            silence = [0] * int(PAD_S * RATE)
            packets = sender.play(silence + tone_samples(hz, TONE_S, TONE_LEVEL) + silence)
            sender.close()
            sender = None
            sent.append({"index": index, "hz": hz, "packets": packets})
            if index + 1 == RSS_WARM_UP:
                rss["afterWarmUpKiB"], rss["afterWarmUp"] = own_resident_kib(run, daemon.pid)
            time.sleep(BURST_GAP_S)
            wait_for_burst_end(run, ended_before)
        log("sent %d spurts into group A; waiting for group B" % len(sent))
        talker.stop()

        sending_ended = time.monotonic()
        deadline = sending_ended + DRAIN_LIMIT_S
        while time.monotonic() < deadline:
            packets = b.daemon_packets()
            heard = tones_heard(packets, expected_hz)
            if len({h["index"] for h in heard if h["index"] >= 0}) >= translations:
                time.sleep(2.0)  # anything still following would be a repeat
                break
            last = max(packets[-1][0] if packets else 0, sending_ended)
            if time.monotonic() - last > DRAIN_QUIET_S:
                break
            time.sleep(0.5)
        rss["endKiB"], rss["end"] = own_resident_kib(run, daemon.pid)
    finally:
        if sender is not None:
            sender.close()
        if talker.is_alive():
            talker.stop()
        b.stop()
    packets = b.daemon_packets()
    # Every packet of the daemon's speech with its level, beside group B's
    # busy periods: where a tone came out short, this shows which packets
    # around a cut are missing or quiet.
    with open(os.path.join(run, "group-b-packets.jsonl"), "w", encoding="utf-8") as f:
        for at, ssrc, sequence, payload in packets:
            levels = [MULAW_TABLE[byte] for byte in payload]
            rms = math.sqrt(sum(s * s for s in levels) / len(levels)) if levels else 0.0
            f.write(json.dumps({"t": round(at, 4), "ssrc": ssrc, "seq": sequence, "samples": len(payload),
                                "rms": round(rms)}) + "\n")
        for began, ended in talker.periods:
            f.write(json.dumps({"busyFrom": round(began, 4), "busyTo": round(ended, 4)}) + "\n")
    return {
        "sent": sent,
        "expectedToneSamples": int(round(TONE_S * RATE)),
        "heard": tones_heard(packets, expected_hz),
        "daemonPackets": len(packets),
        "daemonSsrcs": sorted({p[1] for p in packets}),
        "busyPeriods": len(talker.periods),
        "busySeconds": round(sum(e - s for s, e in talker.periods), 2),
        "residentMemory": rss,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the corvelquendd executable")
    parser.add_argument("--run-dir", required=True, help="folder for the run's files")
    parser.add_argument("--seed", type=int, default=7, help="seed of group B's busy periods (default 7)")
    parser.add_argument("--log-level", type=int, default=3, help="the daemon's log level (default 3)")
    parser.add_argument("--translations", type=int, default=TRANSLATIONS,
                        help="talk spurts to play into group A (default %d)" % TRANSLATIONS)
    args = parser.parse_args(argv)
    ask_for_sanitizer_profile(os.path.abspath(args.run_dir))
    return run_with_demo(args.daemon, args.run_dir, args.log_level, write_configuration, "half-duplex.json",
                         lambda daemon, run: trial(run, daemon, args.seed, args.translations),
                         lambda result: "group B: %d tones heard (%d busy periods, %.1f s busy); resident memory %s"
                         % (len(result["heard"]), result["busyPeriods"], result["busySeconds"],
                            result["residentMemory"]),
                         log)


def stop_daemon(daemon, say):
    """Stops the daemon (None: never started) with SIGTERM, its process
    group killed if it outlives a minute; its exit status, None if none."""
    if daemon is None:
        return None
    if daemon.poll() is None:
        daemon.send_signal(signal.SIGTERM)
    try:
        status = daemon.wait(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(daemon.pid, signal.SIGKILL)
        status = daemon.wait()
    say("daemon stopped with status %d" % status)
    return status


def run_with_demo(daemon_path, run_dir, log_level, configure, result_name, run_trial, summary, say,
                  wait_connected=None):
    """The demo's network, folder and back-end simulator with `configure`
    applied to its folder, the daemon started, `run_trial(daemon, run)` run
    once the groups are connected (`wait_connected(daemon, run)`, by default
    the demo's two groups), its result written with the last status report
    to <run>/<result_name>, and the daemon and the simulator stopped.
    Returns 0 when the trial ran, 2 when the set-up failed; exits with the
    daemon's non-zero status."""
    run = os.path.abspath(run_dir)
    try:
        demo.prepare_network()
        demo.prepare_run_folder(run)
        configure(run)
    except (RuntimeError, OSError, ValueError, KeyError) as exc:
        say("set-up failed: %s" % exc)
        return 2

    simulator = demo.start_simulator(run)
    daemon = None
    try:
        daemon = demo.start_daemon(os.path.abspath(daemon_path), run, log_level)
        say("daemon %d started in %s (log in daemon.log)" % (daemon.pid, run))
        (wait_connected or demo.wait_until_groups_connected)(daemon, run)
        result = run_trial(daemon, run)
        result["status"] = demo.status_reports_after(os.path.join(run, "status.json"), time.time(), 2,
                                                     demo.STEP_LIMIT_S)
        with open(os.path.join(run, result_name), "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
        say(summary(result))
        return 0
    except (RuntimeError, TimeoutError, OSError) as exc:
        say("failed: %s" % exc)
        return 2
    finally:
        status = stop_daemon(daemon, say)
        simulator.send_signal(signal.SIGTERM)
        simulator.wait()
        if status:
            sys.exit(status if status > 0 else 3)

if __name__ == "__main__":
    sys.exit(main())
