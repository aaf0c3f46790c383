#!/usr/bin/env python3
"""The daemon end to end under the conditions users meet: a lossy group
link, a slow or failing back end, spurts back to back or in both groups at
once, a long transmission and a loaded machine.

Runs inside a network namespace of its own (re-run under `unshare -n` when
not already in one; root), with the talk-spurt demo's daemon, back-end
simulator and configuration, except that both groups carry PCMU so this
driver reads the translated speech itself.  Each spurt is a tone of its own
frequency (a long spurt is a train of segments, each a tone of its own, with
short silences between them inside one burst), so every piece of speech
that comes back says which piece went in.  The trial counts, for each
direction:

  - the spurts' tones played, and the packets that carried them;
  - the speech samples the back end got per burst (its event log);
  - the tones heard in the other group, in arrival order, each with its
    length in samples: a tone heard twice, out of order, short or not at all
    is a loss, a duplicate, a reorder or a cut.

Conditions (any combination):

  --impair L,R,D,MS,JIT  impair the source groups' datagrams into the daemon
                     as netem's "loss L% reorder R% duplicate D% delay MSms
                     JITms" would (done by the sender itself: the machines'
                     kernels need not have netem), so the daemon's own output
                     and the back-end link are not impaired; every datagram
                     is delayed MS +- JIT ms, a reordered one goes out at
                     once ahead of those still held back
  --reply-delay-ms N the back end answers N ms late
  --mode M           the back-end simulator's mode (odd-pcm: replies in
                     frames of an odd byte count)
  --drop-backend-at I[,I...]  kill the back end (SIGKILL: its connections
                     end at once) --drop-after-s seconds into the playing of
                     the given spurts, and start it again --drop-pause-s
                     later (the spurts go on meanwhile)
  --both             spurts go into both groups at the same time
  --three            a third group C in the session: spurts go into A and C
                     at the same time, and both pipelines translate into B
                     at once (B's side must not interleave them)
  --gap S            silence between spurts (short: spurts run back to back
                     into one burst)
  --long S           one spurt of S seconds (tone segments of 0.8 s, each
                     followed by 0.2 s of silence)
  --load             a busy loop on every core while the trial runs
  --reload N         while the spurts play, N changes to the daemon's files
                     as operators make them, in turn: the service file
                     written in place, replaced by rename, truncated, made
                     invalid and fixed, written twice at once, its back-end
                     address and status report changed; the translation file's
                     groups added, removed, renamed, readdressed and
                     recoded, a session added and removed; the identity
                     certificate rotated.  The running daemon keeps the
                     configuration it started with, so every tone must still
                     come back; each invalid service file must be refused
                     with its error line and no other reload line may
                     appear, and the daemon's threads, descriptors and
                     memory are compared before and after the changes

Writes <run>/soak.json and prints a summary line per direction.  Exit status
0 when every tone came back once, whole and in order, 1 when one did not, 2
when the set-up failed, or the daemon's non-zero status.

Examples (an optimised daemon: build/release/service/corvelquendd):

  soak_trial.py --daemon D --run-dir /tmp/soak --both --spurts 20 --impair 5,10,1,20,10
  soak_trial.py --daemon D --run-dir /tmp/soak --long 70 --both --load --impair 5,10,1,20,10
  soak_trial.py --daemon D --run-dir /tmp/soak --spurts 6 --tone-s 1.5 --drop-backend-at 1,3 --drop-after-s 0.8
"""

import argparse
import json
import os
import random
import signal
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "service", "demo"))
sys.path.insert(0, os.path.join(ROOT, "tests", "service"))

import talk_spurt as demo  # noqa: E402
import half_duplex_trial as hd  # noqa: E402  (senders, mu-law, the tone finder)

RATE = hd.RATE
TONE_LEVEL = hd.TONE_LEVEL
SEGMENT_S = 0.8
SEGMENT_GAP_S = 0.2
QUIET_S = 20.0
DRAIN_LIMIT_S = 300.0


def log(text):
    print("soak: " + text, flush=True)


def spurt_plan(args, first_hz, step_hz):
    """The tones of every spurt: a list of spurts, each a list of (hz,
    seconds) segments."""
    if args.long:
        segments = int(args.long // (SEGMENT_S + SEGMENT_GAP_S))
        return [[(first_hz + i * step_hz, SEGMENT_S) for i in range(segments)]]
    return [[(first_hz + i * step_hz, args.tone_s)] for i in range(args.spurts)]


def segment_losses(segments, lost_at):
    """Per segment of a spurt, the lost datagrams that carried some of its
    tone."""
    losses = []
    at = int(0.1 * RATE)
    for _, seconds in segments:
        length = int(round(seconds * RATE))
        losses.append(sum(1 for o in lost_at if o < at + length and o + hd.PACKET_SAMPLES > at))
        at += length + int(SEGMENT_GAP_S * RATE)
    return losses


def spurt_samples(segments):
    samples = [0] * int(0.1 * RATE)
    for hz, seconds in segments:
        samples += hd.tone_samples(hz, seconds, TONE_LEVEL) + [0] * int(SEGMENT_GAP_S * RATE)
    return samples


class Listener(hd.PayloadListener):
    """Group listener keeping the daemon's PCMU payloads (not the senders')."""

    def __init__(self, address, foreign_ssrcs):
        super().__init__(address)
        self.foreign = foreign_ssrcs

    def daemon_packets(self):
        with self.lock:
            return [p for p in self.payloads if p[1] not in self.foreign]


class Load:
    def __init__(self):
        self.processes = []

    def start(self):
        for _ in range(os.cpu_count() or 1):
            self.processes.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))

    def stop(self):
        for process in self.processes:
            process.kill()
            process.wait()


class ImpairedSender(hd.RtpSender):
    """The half-duplex trial's sender with netem's impairments applied to
    its own datagrams: each is lost, duplicated, delayed with jitter, or
    sent at once ahead of the delayed ones (reordered)."""

    def __init__(self, group, ssrc, impair, rng):
        super().__init__(group, ssrc)
        self.loss, self.reorder, self.duplicate, self.delay_s, self.jitter_s = impair
        self.rng = rng
        self.lost = self.duplicated = self.reordered = 0
        self.lost_at = []  # sample offsets of the lost datagrams

    def play(self, samples, stop=None):
        padded = samples + [0] * (-len(samples) % hd.PACKET_SAMPLES)
        start = time.monotonic()
        schedule = []  # (send time, order, datagram)
        count = 0
        for at in range(0, len(padded), hd.PACKET_SAMPLES):
            nominal = start + count * hd.PACKET_SAMPLES / RATE
            payload = bytes(hd.mulaw_encode(s) for s in padded[at:at + hd.PACKET_SAMPLES])
            header = struct.pack("!BBHII", 0x80, 0, self.sequence & 0xFFFF, self.timestamp & 0xFFFFFFFF,
                                 self.ssrc)
            self.sequence += 1
            self.timestamp += hd.PACKET_SAMPLES
            count += 1
            if self.rng.random() < self.loss:
                self.lost += 1
                self.lost_at.append(at)
                continue
            if self.rng.random() < self.reorder:
                self.reordered += 1
                when = nominal
            else:
                when = nominal + self.delay_s + self.rng.uniform(-self.jitter_s, self.jitter_s)
            copies = 1
            if self.rng.random() < self.duplicate:
                self.duplicated += 1
                copies = 2
            for _ in range(copies):
                schedule.append((when, len(schedule), header + payload))
        schedule.sort()
        for when, _, datagram in schedule:
            delay = when - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.sock.sendto(datagram, self.group)
        return count


GROUP_C = ("239.42.42.3", 42003)
GROUP_C_ID = "{demo-group-c}"


class Reloads:
    """Changes the daemon's files while the spurts play.  Each change gets a
    modification time a second later than the one before, so the watcher
    (which compares whole seconds, checked every second here) sees every
    one of them, except where the change is two writes at once."""

    REFUSED = "policy file changed but cannot be loaded"

    def __init__(self, run, daemon, count):
        self.run = run
        self.daemon = daemon
        self.count = count
        self.service = os.path.join(run, "corvelquendd_conf.json")
        self.translation = os.path.join(run, "translation.json")
        with open(self.service, encoding="utf-8") as f:
            self.original_service = f.read()
        with open(self.translation, encoding="utf-8") as f:
            self.original_translation = f.read()
        self.mtime = int(time.time()) + 1
        self.invalid = 0
        self.done = []
        self.before = None
        self.after = None
        self.thread = threading.Thread(target=self.main)

    def resources(self):
        """The least of five samples half a second apart: the engine's own
        short-lived threads and file reads come and go meanwhile."""
        samples = []
        for _ in range(5):
            samples.append(self.sample())
            time.sleep(0.5)
        least = {key: min(s[key] for s in samples) for key in ("Threads", "VmRSS", "VmSize", "fds")}
        least["fdTargets"] = min((s["fdTargets"] for s in samples), key=len)
        return least

    def sample(self):
        pid = self.daemon.pid
        fields = {}
        with open("/proc/%d/status" % pid, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("Threads", "VmRSS", "VmSize"):
                    fields[key] = int(value.split()[0])
        targets = []
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                targets.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
            except OSError:
                pass
        fields["fds"] = len(targets)
        fields["fdTargets"] = sorted(targets)
        return fields

    def stamp(self, path):
        self.mtime += 1
        os.utime(path, (self.mtime, self.mtime))

    def write(self, path, text, rename=False):
        if rename:
            temporary = path + ".new"
            with open(temporary, "w", encoding="utf-8") as f:
                f.write(text)
            os.utime(temporary, (self.mtime + 1, self.mtime + 1))
            os.rename(temporary, path)
            self.mtime += 1
            return
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        self.stamp(path)

    def service_with(self, change):
        document = json.loads(self.original_service)
        change(document)
        return json.dumps(document, indent=1)

    def translation_with(self, change):
        document = json.loads(self.original_translation)
        change(document)
        return json.dumps(document, indent=1)

    def changes(self):
        def group_added(d):
            d["groups"].append({"type": 1, "id": "{reload-group}", "name": "added", "languageCode": "es",
                                "synVoice": "es-demo", "rx": {"address": "239.42.42.9", "port": 42009},
                                "tx": {"address": "239.42.42.9", "port": 42009},
                                "txAudio": {"encoder": 1, "framingMs": 20}})
            d["sessions"][0]["groups"].append({"id": "{reload-group}"})

        def group_removed(d):
            d["sessions"][0]["groups"] = d["sessions"][0]["groups"][:1]

        def group_renamed(d):
            d["groups"][1]["id"] = "{renamed}"
            d["sessions"][0]["groups"][1]["id"] = "{renamed}"

        def group_readdressed(d):
            d["groups"][1]["rx"]["port"] += 100
            d["groups"][1]["tx"]["address"] = "239.42.42.8"
            d["groups"][1]["txAudio"]["encoder"] = 0

        def session_added(d):
            d["sessions"].append({"id": "added", "enabled": True, "type": 1, "group": d["groups"][0]["id"]})

        def session_removed(d):
            d["sessions"] = []

        def backend_moved(d):
            d["proxy"] = {"address": "127.0.0.2", "port": 47199}

        def status_moved(d):
            d["statusReport"]["fileName"] = "status-moved.json"

        def valid(rename=False):
            return lambda: self.write(self.service, self.service_with(lambda d: d.update(id="reload-%d" % self.mtime)),
                                      rename)

        def invalid_then_fixed():
            self.invalid += 1
            self.write(self.service, self.original_service[:len(self.original_service) // 2])
            time.sleep(1.5)
            self.write(self.service, self.original_service)

        def truncated():
            self.invalid += 1
            with open(self.service, "w", encoding="utf-8"):
                pass
            self.stamp(self.service)
            time.sleep(1.5)
            self.write(self.service, self.original_service)

        def twice():
            with open(self.service, "w", encoding="utf-8") as f:
                f.write("{")
            with open(self.service, "w", encoding="utf-8") as f:
                f.write(self.service_with(backend_moved))
            self.stamp(self.service)

        def certificate_rotated():
            certificate = os.path.join(self.run, "identity-cert.pem")
            with open(certificate, encoding="utf-8") as f:
                text = f.read()
            self.write(certificate, text, rename=True)
            self.write(self.service, self.original_service)

        translation_changes = [group_added, group_removed, group_renamed, group_readdressed, session_added,
                               session_removed]
        return [
            ("in place", valid()),
            ("by rename", valid(rename=True)),
            ("invalid then fixed", invalid_then_fixed),
            ("truncated then fixed", truncated),
            ("twice at once", twice),
            ("back end moved", lambda: self.write(self.service, self.service_with(backend_moved))),
            ("status report moved", lambda: self.write(self.service, self.service_with(status_moved), True)),
            ("certificate rotated", certificate_rotated),
        ] + [("translation: " + c.__name__,
              (lambda c: lambda: (self.write(self.translation, self.translation_with(c), True),
                                  self.write(self.service, self.original_service)))(c))
             for c in translation_changes]

    def main(self):
        changes = self.changes()
        # The first round of changes (half of them when there are fewer
        # than two rounds) and the speech meanwhile come before the
        # baseline: the engine opens some files and threads once, on first
        # use.
        baseline_at = min(len(changes), self.count // 2)
        for index in range(self.count):
            if index == baseline_at:
                self.before = self.resources()
            name, change = changes[index % len(changes)]
            change()
            self.done.append(name)
            time.sleep(1.5)
        self.write(self.service, self.original_service)
        self.write(self.translation, self.original_translation)
        time.sleep(2.5)
        self.after = self.resources()

    def start(self):
        self.thread.start()

    def finish(self):
        self.thread.join()
        with open(os.path.join(self.run, "daemon.log"), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        refused = [line for line in lines if self.REFUSED in line]
        # Any other line about the file changing or being (re)loaded after
        # start-up would report a change the daemon did not make.
        running = next((i for i, line in enumerate(lines) if "reached non-interactive running state" in line),
                       len(lines))
        claimed = [line for line in lines[running + 1:]
                   if any(word in line.lower() for word in ("reload", "changed", "applied", "loaded"))
                   and self.REFUSED not in line]
        return {"changes": self.done, "invalidWritten": self.invalid, "refused": len(refused),
                "otherReloadLines": claimed[:20], "before": self.before, "after": self.after}


def configure(run, three, reload_checks=False):
    hd.write_configuration(run)
    if reload_checks:
        # Checked every second, so a change is seen while the spurts play.
        path = os.path.join(run, "corvelquendd_conf.json")
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        document["serviceConfigurationFileCheckSecs"] = 1
        with open(path, "w", encoding="utf-8") as f:
            json.dump(document, f, indent=1)
    path = os.path.join(run, "translation.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    if three:
        document["groups"].append({
            "type": 1, "id": GROUP_C_ID, "name": "Group C (German, PCMU)", "languageCode": "de",
            "synVoice": "de-demo", "rx": {"address": GROUP_C[0], "port": GROUP_C[1]},
            "tx": {"address": GROUP_C[0], "port": GROUP_C[1]}, "txAudio": {"encoder": 1, "framingMs": 20}})
        document["sessions"][0]["groups"].append({"id": GROUP_C_ID})
    for group in document["groups"]:
        group["txAudio"]["encoder"] = 1
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)


class Backend:
    """The simulator, which the trial may kill and start again."""

    def __init__(self, run, reply_delay_ms, mode):
        self.run = run
        self.delay = reply_delay_ms
        self.mode = mode
        self.process = None
        self.kills = 0

    def start(self):
        command = [sys.executable, demo.SIMULATOR, "--port", str(demo.BACKEND_PORT), "--events",
                   os.path.join(self.run, "backend-events.jsonl"), "--transcript", demo.TRANSCRIPT]
        if self.delay:
            command += ["--reply-delay-ms", str(self.delay)]
        if self.mode:
            command += ["--mode", self.mode]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
        line = self.process.stdout.readline()
        if not line.startswith("LISTENING"):
            raise RuntimeError("the back-end simulator did not start: " + self.process.stderr.read())

    def kill_and_restart(self, pause_s):
        self.process.kill()
        self.process.wait()
        self.kills += 1
        time.sleep(pause_s)
        self.start()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait()


def bursts_at_backend(run):
    """Per pipeline id: the speech samples of every burst the back end saw
    end, in order (connections numbered afresh by a restarted simulator are
    told apart by their order in the file)."""
    pipelines = {}
    generation = 0
    samples = {}
    result = {}
    for event in demo.backend_events(run):
        if event["event"] == "listening":
            generation += 1
        key = (generation, event.get("conn"))
        if event["event"] == "pipeline":
            pipelines[key] = event["pipelineId"]
        elif event["event"] == "pcm" and event.get("burst") is not None:
            samples[key] = samples.get(key, 0) + event["bytes"] // 2
        elif event["event"] == "burst-end" and event.get("inBurst"):
            result.setdefault(pipelines.get(key, "?"), []).append(samples.pop(key, 0))
        elif event["event"] == "connection-closed" and key in samples:
            result.setdefault(pipelines.get(key, "?") + " (open at close)", []).append(samples.pop(key))
    return result


def trial(run, daemon, backend, args):
    plan_a = spurt_plan(args, 400, 50)
    plan_b = spurt_plan(args, 425, 50) if args.both or args.three else []
    second_source = (GROUP_C, 0x5C000000) if args.three else (demo.GROUP_B, 0x5B000000)
    hz_a = [hz for spurt in plan_a for hz, _ in spurt]
    hz_b = [hz for spurt in plan_b for hz, _ in spurt]
    foreign = set()
    for base in (0x5A000000, 0x5B000000, 0x5C000000):
        foreign |= set(range(base, base + 1000))
    out_b = Listener(demo.GROUP_B, foreign)
    out_a = Listener(demo.GROUP_A, foreign)
    out_b.start()
    out_a.start()
    load = Load()
    sent = {"a": 0, "b": 0}
    impaired = {"lost": 0, "duplicated": 0, "reordered": 0}
    impair = None
    if args.impair:
        loss, reorder, duplicate, delay_ms, jitter_ms = (float(x) for x in args.impair.split(","))
        impair = (loss / 100, reorder / 100, duplicate / 100, delay_ms / 1000, jitter_ms / 1000)
    rng = random.Random(args.seed)
    lost_per_segment = {"a": [], "b": []}
    try:
        time.sleep(0.5)
        if args.load:
            load.start()
        drops = set(int(x) for x in args.drop_backend_at.split(",")) if args.drop_backend_at else set()
        restarters = []
        for index in range(len(plan_a)):
            players = []

            def play(plan, group, base, key):
                if impair:
                    sender = ImpairedSender(group, base + index, impair, rng)
                else:
                    sender = hd.RtpSender(group, base + index)
                sent[key] += sender.play(spurt_samples(plan[index]))
                if impair:
                    for what in ("lost", "duplicated", "reordered"):
                        impaired[what] += getattr(sender, what)
                    lost_per_segment[key].extend(segment_losses(plan[index], sender.lost_at))
                else:
                    lost_per_segment[key].extend([0] * len(plan[index]))
                sender.close()

            players.append(threading.Thread(target=play, args=(plan_a, demo.GROUP_A, 0x5A000000, "a")))
            if plan_b:
                players.append(threading.Thread(target=play, args=(plan_b, second_source[0], second_source[1], "b")))
            for p in players:
                p.start()
            if index in drops:
                time.sleep(args.drop_after_s)
                log("killing the back end during spurt %d" % index)
                # The spurts go on while the back end is away.
                restarter = threading.Thread(target=backend.kill_and_restart, args=(args.drop_pause_s,))
                restarter.start()
                restarters.append(restarter)
            for p in players:
                p.join()
            time.sleep(args.gap)
        for restarter in restarters:
            restarter.join()
        log("sent %d spurts (%d packets into A, %d into B); waiting for the translations"
            % (len(plan_a), sent["a"], sent["b"]))
        ended = time.monotonic()
        deadline = ended + DRAIN_LIMIT_S
        while time.monotonic() < deadline:
            pa = out_a.daemon_packets()
            pb = out_b.daemon_packets()
            last = max([ended] + [p[-1][0] for p in (pa, pb) if p])
            if time.monotonic() - last > args.quiet:
                break
            time.sleep(0.5)
    finally:
        load.stop()
        out_a.stop()
        out_b.stop()

    def heard(listener, expected):
        packets = listener.daemon_packets()
        found = hd.tones_heard(packets, expected) if expected else []
        texts = [r[2].decode("utf-8", "replace") for _, r in listener.blobs() if r[1] == 2]
        return {"packets": len(packets), "ssrcs": sorted({p[1] for p in packets}), "heard": found,
                "texts": len(texts), "distinctTexts": len(set(texts))}

    result = {
        "plan": {"a": plan_a, "b": plan_b},
        "packetsSent": sent,
        "expectedSegmentSamples": [[int(round(s * RATE)) for _, s in spurt] for spurt in plan_a],
        "inB": heard(out_b, hz_a + hz_b if args.three else hz_a),
        "inA": heard(out_a, hz_b),
        "backendKills": backend.kills,
        "impaired": impaired,
        "lostPerSegment": lost_per_segment,
    }
    result["backendBursts"] = bursts_at_backend(run)
    return result


def judge(result, expected_count, segment_samples, key, lost):
    """A tone is short when it lacks more than what its lost datagrams
    carried and a window per piece (the tone finder's resolution)."""
    heard = result[key]["heard"]
    indexes = [h["index"] for h in heard]
    missing = sorted(set(range(expected_count)) - set(indexes))
    repeated = sorted({i for i in indexes if indexes.count(i) > 1})
    order_ok = indexes == sorted(indexes)
    short = [dict(h, lost=lost[h["index"]]) for h in heard
             if h["index"] >= 0 and h["samples"] < segment_samples - hd.PACKET_SAMPLES * lost[h["index"]]
             - 2 * 80 * h["pieces"]]
    long_ = [h for h in heard if h["index"] >= 0 and h["samples"] > segment_samples + 160]
    return {"expected": expected_count, "heard": len(heard), "missing": missing, "repeated": repeated,
            "inOrder": order_ok, "short": short, "long": long_,
            "strangers": [h for h in heard if h["index"] < 0]}


def judge_three(result, segment_samples):
    """Group B hears A's and C's tones: each once and whole, A's in their
    order and C's in theirs (the two pipelines' utterances may come in
    either order, never interleaved: an interleaved tone comes in pieces)."""
    heard = result["inB"]["heard"]
    count = sum(len(s) for s in result["plan"]["a"])
    lost = result["lostPerSegment"]["a"] + result["lostPerSegment"]["b"]
    indexes = [h["index"] for h in heard]
    a = [i for i in indexes if 0 <= i < count]
    c = [i for i in indexes if i >= count]
    return {"expected": 2 * count, "heard": len(heard),
            "missing": sorted(set(range(2 * count)) - set(indexes)),
            "repeated": sorted({i for i in indexes if indexes.count(i) > 1}),
            "inOrder": a == sorted(a) and c == sorted(c),
            "short": [h for h in heard if h["index"] >= 0 and h["samples"] < segment_samples
                      - hd.PACKET_SAMPLES * lost[h["index"]] - 2 * 80 * h["pieces"]],
            "long": [h for h in heard if h["index"] >= 0 and h["samples"] > segment_samples + 160],
            "strangers": [h for h in heard if h["index"] < 0],
            "pieces": max([h["pieces"] for h in heard] or [0])}


def clean(judged):
    return not (judged["missing"] or judged["repeated"] or not judged["inOrder"] or judged["short"]
                or judged["long"] or judged["strangers"])


def run_in_own_namespace(script):
    """Runs the script again, with this process's arguments, under `unshare -n`
    (its multicast groups stay off the host's network) and returns its exit
    status; the run inside finds SOAK_IN_NAMESPACE set and goes on."""
    env = dict(os.environ, SOAK_IN_NAMESPACE="1")
    return subprocess.call(["unshare", "-n", sys.executable, os.path.abspath(script)] + sys.argv[1:], env=env)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--log-level", type=int, default=3)
    parser.add_argument("--spurts", type=int, default=10)
    parser.add_argument("--tone-s", type=float, default=0.6)
    parser.add_argument("--gap", type=float, default=2.5)
    parser.add_argument("--long", type=float, default=0.0)
    parser.add_argument("--both", action="store_true")
    parser.add_argument("--three", action="store_true")
    parser.add_argument("--impair", default="", help="loss%%,reorder%%,duplicate%%,delay ms,jitter ms")
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--reply-delay-ms", type=int, default=0)
    parser.add_argument("--mode", default="", help="the back-end simulator's mode (odd-pcm, tone, ...)")
    parser.add_argument("--drop-backend-at", default="")
    parser.add_argument("--drop-after-s", type=float, default=0.4)
    parser.add_argument("--drop-pause-s", type=float, default=1.0,
                        help="how long the killed back end stays away (the spurts go on meanwhile)")
    parser.add_argument("--load", action="store_true")
    parser.add_argument("--quiet", type=float, default=QUIET_S)
    parser.add_argument("--reload", type=int, default=0)
    args = parser.parse_args(argv)
    if os.environ.get("SOAK_IN_NAMESPACE") != "1":
        return run_in_own_namespace(__file__)

    run = os.path.abspath(args.run_dir)
    try:
        demo.prepare_network()
        demo.prepare_run_folder(run)
        configure(run, args.three, args.reload > 0)
    except (RuntimeError, OSError, ValueError, KeyError) as exc:
        log("set-up failed: %s" % exc)
        return 2
    backend = Backend(run, args.reply_delay_ms, args.mode)
    backend.start()
    daemon = None
    status = None
    try:
        daemon = demo.start_daemon(os.path.abspath(args.daemon), run, args.log_level)
        log("daemon %d started in %s" % (daemon.pid, run))
        demo.wait_until_groups_connected(
            daemon, run, (demo.GROUP_A_ID, demo.GROUP_B_ID) + ((GROUP_C_ID,) if args.three else ()))
        reloads = Reloads(run, daemon, args.reload) if args.reload else None
        if reloads:
            reloads.start()
        result = trial(run, daemon, backend, args)
        reload_faults = []
        if reloads:
            result["reloads"] = reloads.finish()
            r = result["reloads"]
            log("reloads: %d changes, %d invalid files written, %d refused; before %s after %s"
                % (len(r["changes"]), r["invalidWritten"], r["refused"], r["before"], r["after"]))
            if r["refused"] < r["invalidWritten"]:
                reload_faults.append("an invalid service file was not refused")
            if r["otherReloadLines"]:
                reload_faults.append("lines about a reload: %s" % r["otherReloadLines"])
            if r["after"]["Threads"] > r["before"]["Threads"] or r["after"]["fds"] > r["before"]["fds"]:
                reload_faults.append("threads or descriptors grew")
        result["status"] = demo.status_reports_after(os.path.join(run, "status.json"), time.time(), 2,
                                                     demo.STEP_LIMIT_S)
        segment = result["expectedSegmentSamples"][0][0]
        count_a = sum(len(s) for s in result["plan"]["a"])
        if args.three:
            result["judgedB"] = judge_three(result, segment)
        else:
            result["judgedB"] = judge(result, count_a, segment, "inB", result["lostPerSegment"]["a"])
        if args.both:
            result["judgedA"] = judge(result, sum(len(s) for s in result["plan"]["b"]), segment, "inA",
                                      result["lostPerSegment"]["b"])
        with open(os.path.join(run, "soak.json"), "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
        for key in ("judgedB", "judgedA"):
            if key in result:
                j = result[key]
                texts = result["inB" if key == "judgedB" else "inA"]["texts"]
                log("%s: expected %d heard %d missing %s repeated %s inOrder %s short %d long %d strangers %d; "
                    "%d text blobs" % (key, j["expected"], j["heard"], j["missing"], j["repeated"], j["inOrder"],
                                       len(j["short"]), len(j["long"]), len(j["strangers"]), texts))
        log("impaired: %s; back end bursts: %s" % (result["impaired"], json.dumps(result["backendBursts"])))
        for session in result["status"].get("sessions", []):
            for group in session.get("groups", []):
                log("status %s: rx %s tx %s" % (group.get("id"), group.get("rxSamples"), group.get("txSamples")))
        faults = [key for key in ("judgedB", "judgedA") if key in result and not clean(result[key])]
        if reloads and reload_faults:
            log("reload faults: %s" % "; ".join(reload_faults))
            return 1
        if faults:
            log("speech lost, repeated, reordered or cut: %s" % ", ".join(faults))
            return 1
        return 0
    except (RuntimeError, TimeoutError, OSError) as exc:
        log("failed: %s" % exc)
        return 2
    finally:
        status = hd.stop_daemon(daemon, log)
        backend.stop()
        if status:
            # A crash, or a leak or race a sanitizer found at exit.
            sys.exit(status if status > 0 else 3)


if __name__ == "__main__":
    sys.exit(main())
