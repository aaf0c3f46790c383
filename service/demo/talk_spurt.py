#!/usr/bin/env python3
"""The first translated talk spurt, end to end, on one machine.

Runs inside a network namespace of its own (the caller starts it under
`unshare -n`, as root): the loop-back interface gets multicast and a route for
224.0.0.0/4, so the demo's groups reach nothing outside.  Then it

  1. starts the translation back-end simulator (tools/linguistics-sim), which
     echoes each burst's speech and also answers a fixed transcript as text;
  2. starts corvelquendd under setsid with the demo configuration of this
     folder (one session, group A in English on PCMU, group B in French on
     Opus), in a run folder of its own;
  3. listens to both groups' multicast with a receiver of its own (written
     from the group wire format alone: RTP, and blobs carried in an RTP header
     extension of profile 0x0779) and decodes group B's Opus with ffmpeg as
     an RTP receiver into a WAV file;
  4. plays a short speech WAV into group A as PCMU RTP with ffmpeg;
  5. waits until the translated speech has come and gone in group B and the
     translated text has arrived there as a blob, then waits for two status
     reports written after that (the second carries the group statistics the
     first one asked for);
  6. writes what it saw to <run>/talk-spurt.json and prints a summary.

Without --stay it then stops the daemon (SIGTERM) and the simulator and exits
with the daemon's exit status; with --stay the daemon keeps running, with its
health check and status report, until Ctrl-C.

Exit status: 0 when the spurt ran (whatever it found: the caller judges the
figures), 2 when the set-up failed, or the daemon's non-zero status.
"""

import argparse
import json
import math
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SIMULATOR = os.path.join(ROOT, "tools", "linguistics-sim", "linguistics_sim.py")

GROUP_A = ("239.42.42.1", 42001)
GROUP_B = ("239.42.42.2", 42002)
GROUP_A_ID = "{demo-group-a}"
GROUP_B_ID = "{demo-group-b}"
OPUS_PAYLOAD_TYPE = 118
BACKEND_PORT = 47100
HEALTH_CHECK_PORT = 47101
HEALTH_CHECK_PROBES = 3
TRANSCRIPT = "Unité quatre au central. Demande d'une deuxième équipe à la porte nord, terminé."

# The blob header rides in an RTP header extension of this profile and
# length (35 header bytes and one pad byte, 9 words).
BLOB_PROFILE = 0x0779
BLOB_EXTENSION_WORDS = 9

# How long group B must stay quiet before the translated speech counts as
# over, and how long anything may take on a slow (sanitizer) build.
QUIET_S = 2.0
STEP_LIMIT_S = 90.0


def log(text):
    print("talk-spurt: " + text, flush=True)


def wait_for(predicate, limit_s, what):
    deadline = time.monotonic() + limit_s
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(0.05)


# ---------------------------------------------------------------------------
# The groups' receiver
# ---------------------------------------------------------------------------

def parse_datagram(data):
    """One group datagram: ("rtp", pt, ssrc, payload length) for audio,
    ("blob", blob payload type, body) for a blob, or None for anything that
    is not RTP version 2."""
    if len(data) < 12 or data[0] >> 6 != 2:
        return None
    csrc = data[0] & 0x0F
    has_extension = bool(data[0] & 0x10)
    pt = data[1] & 0x7F
    ssrc = struct.unpack_from("!I", data, 8)[0]
    offset = 12 + 4 * csrc
    if has_extension:
        if len(data) < offset + 4:
            return None
        profile, words = struct.unpack_from("!HH", data, offset)
        body_at = offset + 4
        offset = body_at + 4 * words
        if offset > len(data):
            return None
        if profile == BLOB_PROFILE and words == BLOB_EXTENSION_WORDS and data[body_at] == 1:
            return ("blob", data[body_at + 2], bytes(data[offset:]))
    return ("rtp", pt, ssrc, len(data) - offset)


class GroupListener(threading.Thread):
    """Records every datagram of one multicast group with its arrival time."""

    def __init__(self, address):
        super().__init__(daemon=True)
        self.address = address
        self.records = []   # (monotonic seconds, parsed datagram)
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", address[1]))
        membership = socket.inet_aton(address[0]) + socket.inet_aton("127.0.0.1")
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.sock.settimeout(0.2)
        self.running = True

    def run(self):
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            parsed = parse_datagram(data)
            if parsed is not None:
                with self.lock:
                    self.records.append((time.monotonic(), parsed))

    def stop(self):
        self.running = False
        self.join()
        self.sock.close()

    def snapshot(self):
        with self.lock:
            return list(self.records)

    def audio(self, pt=None, ssrc=None):
        return [(t, r) for t, r in self.snapshot()
                if r[0] == "rtp" and (pt is None or r[1] == pt) and (ssrc is None or r[2] == ssrc)]

    def blobs(self):
        return [(t, r) for t, r in self.snapshot() if r[0] == "blob"]


# ---------------------------------------------------------------------------
# Processes
# ---------------------------------------------------------------------------

def run_quietly(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(command), result.stdout.strip()))


def prepare_network():
    # A fresh namespace has lo down and no multicast route.
    run_quietly(["ip", "link", "set", "lo", "up", "multicast", "on"])
    run_quietly(["ip", "route", "replace", "224.0.0.0/4", "dev", "lo"])


def prepare_run_folder(run):
    os.makedirs(run, exist_ok=True)
    for name in ("corvelquendd_conf.json", "translation.json", "speech-en.wav"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(run, name))
    for stale in ("status.json", "translated-b.wav", "backend-events.jsonl", "talk-spurt.json"):
        if os.path.exists(os.path.join(run, stale)):
            os.unlink(os.path.join(run, stale))
    key = os.path.join(run, "identity-key.pem")
    if not os.path.exists(key) or os.path.getsize(key) == 0:
        # The engine signs with an identity certificate; the demo makes its own.
        run_quietly(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                     "-subj", "/CN=corvelquendd-demo", "-keyout", key,
                     "-out", os.path.join(run, "identity-cert.pem")])
        os.chmod(key, 0o600)


def start_simulator(run, back_end=()):
    """The back-end simulator on the demo's port; back_end: further options
    that choose how it answers (see tools/linguistics-sim/README.md)."""
    process = subprocess.Popen(
        [sys.executable, SIMULATOR, "--port", str(BACKEND_PORT), "--events",
         os.path.join(run, "backend-events.jsonl"), "--transcript", TRANSCRIPT] + list(back_end),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        # Ctrl-C reaches the driver alone, which stops the daemon before the
        # back end.
        start_new_session=True)
    line = process.stdout.readline()
    announced = time.monotonic()
    if not line.startswith("LISTENING"):
        process.kill()
        raise RuntimeError("the back-end simulator did not start: " + process.stderr.read())
    # The simulator stamps its events in ms since its own start; its first
    # event says when it announced itself, which happened just now.
    process.origin = announced - first_event(run)["tMs"] / 1000.0
    return process


def backend_events(run):
    with open(os.path.join(run, "backend-events.jsonl"), encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.endswith("\n")]


def first_event(run):
    wait_for(lambda: backend_events(run), STEP_LIMIT_S, "the simulator's first event")
    return backend_events(run)[0]


def start_daemon(daemon, run, log_level):
    output = open(os.path.join(run, "daemon.log"), "w")
    # A session of its own: the daemon's hung-shutdown monitor kills its
    # whole process group, which must not be ours.
    process = subprocess.Popen([daemon, "-cfg:corvelquendd_conf.json", "-ll:%d" % log_level], cwd=run,
                               stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                               start_new_session=True)
    output.close()
    return process


def wait_until_groups_connected(daemon, run, groups=None, what="both groups connected"):
    """Waits until the status report says the groups (by default A and B)
    are connected or joined (whatever the log level); raises when the
    daemon exits first."""
    groups = (GROUP_A_ID, GROUP_B_ID) if groups is None else tuple(groups)

    def ready():
        if daemon.poll() is not None:
            raise RuntimeError("the daemon exited with status %d" % daemon.returncode)
        try:
            with open(os.path.join(run, "status.json"), encoding="utf-8") as f:
                states = {g.get("id"): g.get("state") for g in json.load(f)["groups"]["detail"]}
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            return False
        return all(states.get(g) in (1, 5) for g in groups)

    wait_for(ready, STEP_LIMIT_S, what)


def cpu_seconds(pid):
    """User and system time of a process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_receiver(run):
    """ffmpeg as group B's RTP receiver: Opus in, 8 kHz mono WAV out.  The
    description names payload type 118 only, so blobs (another payload type)
    are not taken for audio."""
    sdp = os.path.join(run, "group-b.sdp")
    with open(sdp, "w") as f:
        f.write("v=0\no=- 0 0 IN IP4 127.0.0.1\ns=Group B\nc=IN IP4 %s/1\nt=0 0\n"
                "m=audio %d RTP/AVP %d\na=rtpmap:%d opus/48000/2\n"
                % (GROUP_B[0], GROUP_B[1], OPUS_PAYLOAD_TYPE, OPUS_PAYLOAD_TYPE))
    return subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-protocol_whitelist", "file,udp,rtp",
         "-i", sdp, "-ac", "1", "-ar", "8000", "-c:a", "pcm_s16le", "-y", os.path.join(run, "translated-b.wav")],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(os.path.join(run, "receiver.log"), "w"))


def play_into_group_a(run):
    subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-i",
                    os.path.join(run, "speech-en.wav"), "-ac", "1", "-ar", "8000", "-c:a", "pcm_mulaw",
                    "-f", "rtp", "rtp://%s:%d?ttl=1" % GROUP_A], check=True,
                   stdout=subprocess.DEVNULL)


def wav_figures(path):
    """Length in seconds and RMS level (of full scale) of a 16-bit WAV."""
    try:
        with wave.open(path, "rb") as w:
            frames = w.readframes(w.getnframes())
            rate = w.getframerate()
            width = w.getsampwidth()
    except (OSError, EOFError, wave.Error):
        return {"seconds": 0.0, "rms": 0.0, "samples": 0}
    if width != 2 or not frames:
        return {"seconds": 0.0, "rms": 0.0, "samples": 0}
    count = len(frames) // 2
    samples = struct.unpack("<%dh" % count, frames[:2 * count])
    rms = math.sqrt(sum(s * s for s in samples) / count) / 32768.0
    return {"seconds": count / rate, "rms": rms, "samples": count}


def status_reports_after(path, since, count, limit_s):
    """Waits until the status report file has been rewritten `count` times
    after `since` (wall clock); returns the last report read."""
    seen = []

    def rewritten():
        try:
            stamp = os.stat(path).st_mtime_ns
            with open(path, encoding="utf-8") as f:
                text = f.read()
            report = json.loads(text)
        except (OSError, ValueError):
            return False
        if stamp / 1e9 > since and (not seen or seen[-1][0] != stamp):
            seen.append((stamp, report))
        return len(seen) >= count

    wait_for(rewritten, limit_s, "%d status reports" % count)
    return seen[-1][1]


# ---------------------------------------------------------------------------
# The spurt
# ---------------------------------------------------------------------------

def probe_health_check(count):
    """Connects to the daemon's health check `count` times; the status report
    counts each."""
    for _ in range(count):
        with socket.create_connection(("127.0.0.1", HEALTH_CHECK_PORT), timeout=10) as probe:
            probe.recv(1)  # the responder closes at once: wait for its end


def talk_spurt(run, daemon_process, simulator, idle_seconds, second_after=0.0):
    a = GroupListener(GROUP_A)
    b = GroupListener(GROUP_B)
    a.start()
    b.start()
    receiver = start_receiver(run)
    try:
        time.sleep(0.5)  # the receiver joins the group
        idle_cpu = None
        if idle_seconds > 0:
            # The idle daemon's cost over the same kind of interval, the
            # reference for what talking costs.
            before = cpu_seconds(daemon_process.pid)
            time.sleep(idle_seconds)
            idle_cpu = (cpu_seconds(daemon_process.pid) - before) / idle_seconds
        cpu_before = cpu_seconds(daemon_process.pid)
        log("playing %s into group A (%s:%d, PCMU)" % ("speech-en.wav", GROUP_A[0], GROUP_A[1]))
        play_into_group_a(run)
        sent = a.audio(pt=0)
        first_in = sent[0][0] if sent else None
        log("sent %d RTP packets into group A; waiting for the translation in group B" % len(sent))

        def translated():
            audio = b.audio(pt=OPUS_PAYLOAD_TYPE)
            texts = [r for _, r in b.blobs() if r[1] == 2]
            return audio and texts and time.monotonic() - audio[-1][0] > QUIET_S

        try:
            wait_for(translated, STEP_LIMIT_S, "translated speech and text in group B")
        except TimeoutError as exc:
            log(str(exc))
        second = None
        if second_after > 0:
            # The same speech again after a silence long enough for the
            # daemon's idle devices to stop in between.
            time.sleep(second_after)
            second_start = time.monotonic()
            log("playing the speech into group A again after %.1f s of silence" % second_after)
            play_into_group_a(run)

            def translated_again():
                audio = [t for t, _ in b.audio(pt=OPUS_PAYLOAD_TYPE) if t >= second_start]
                texts = [r for t, r in b.blobs() if r[1] == 2 and t >= second_start]
                return audio and texts and time.monotonic() - audio[-1] > QUIET_S

            try:
                wait_for(translated_again, STEP_LIMIT_S, "the second translation in group B")
            except TimeoutError as exc:
                log(str(exc))
            second = {"packetsSent": len([t for t, _ in a.audio(pt=0) if t >= second_start]),
                      "translatedPackets": len([t for t, _ in b.audio(pt=OPUS_PAYLOAD_TYPE) if t >= second_start]),
                      "texts": len([r for t, r in b.blobs() if r[1] == 2 and t >= second_start])}
        out = b.audio(pt=OPUS_PAYLOAD_TYPE)
        cpu_after = cpu_seconds(daemon_process.pid)
        talk_end = out[-1][0] if out else time.monotonic()
    finally:
        receiver.send_signal(signal.SIGINT)  # ffmpeg finishes the WAV on SIGINT
        try:
            receiver.wait(timeout=30)
        except subprocess.TimeoutExpired:
            receiver.kill()
            receiver.wait()
        a.stop()
        b.stop()

    blobs = []
    for _, record in b.blobs():
        try:
            text = record[2].decode("utf-8")
        except UnicodeDecodeError:
            text = None
        blobs.append({"payloadType": record[1], "bytes": len(record[2]), "text": text})
    ffmpeg_ssrc = sent[0][1][2] if sent else None
    # The back end's side, on our clock: when its first speech arrived and
    # when it sent its first translated speech.
    events = backend_events(run)
    first_pcm = next((e["tMs"] for e in events if e["event"] == "pcm"), None)
    first_reply = next((e["tMs"] for e in events if e["event"] == "sent" and e.get("pcmBytes")), None)
    to_ms = lambda t_ms: None if t_ms is None or first_in is None else \
        (simulator.origin + t_ms / 1000.0 - first_in) * 1000.0
    return {
        "backend": {"firstSpeechInMs": to_ms(first_pcm), "firstReplyOutMs": to_ms(first_reply),
                    "turnaroundMs": None if first_pcm is None or first_reply is None else first_reply - first_pcm},
        "daemonIdleCpuPerSecond": idle_cpu,
        "groupA": {"packetsSent": len([r for r in sent if r[1][2] == ffmpeg_ssrc]),
                   "payloadBytesSent": sum(r[1][3] for r in sent if r[1][2] == ffmpeg_ssrc)},
        "groupB": {"audioPackets": len(out), "blobs": blobs,
                   "otherPackets": len(b.snapshot()) - len(out) - len(blobs)},
        "sourceWav": wav_figures(os.path.join(run, "speech-en.wav")),
        "translatedWav": wav_figures(os.path.join(run, "translated-b.wav")),
        "latencyMs": (out[0][0] - first_in) * 1000.0 if out and first_in is not None else None,
        "talkSeconds": (talk_end - first_in) if first_in is not None else None,
        "daemonCpuSeconds": cpu_after - cpu_before,
        "secondSpurt": second,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the corvelquendd executable")
    parser.add_argument("--run-dir", required=True, help="folder for the run's files")
    parser.add_argument("--stay", action="store_true",
                        help="keep the daemon running after the spurt until Ctrl-C")
    parser.add_argument("--log-level", type=int, default=4, help="the daemon's log level (default 4)")
    parser.add_argument("--reports", type=int, default=2,
                        help="status reports to wait for after the spurt (default 2)")
    parser.add_argument("--second-spurt-after", type=float, default=0.0,
                        help="play the speech again this many seconds after the first translation (default 0: once)")
    parser.add_argument("--idle-seconds", type=float, default=0.0,
                        help="measure the idle daemon's CPU this long before talking (default 0)")
    parser.add_argument("--back-end", default="", metavar="OPTIONS",
                        help="further options for the back-end simulator, choosing how it answers, e.g. "
                             "'--mode sentence --sentences-ms 1000,5000' or '--mode stream --answer-lag-ms 2500 "
                             "--lag-growth 0.4' (default: the whole burst answered at its end)")
    args = parser.parse_args(argv)
    run = os.path.abspath(args.run_dir)

    try:
        prepare_network()
        prepare_run_folder(run)
    except (RuntimeError, OSError) as exc:
        log("set-up failed: %s" % exc)
        return 2

    simulator = start_simulator(run, shlex.split(args.back_end))
    daemon = None
    interrupted = threading.Event()
    try:
        daemon = start_daemon(os.path.abspath(args.daemon), run, args.log_level)
        log("daemon %d started in %s (log in daemon.log)" % (daemon.pid, run))

        wait_until_groups_connected(daemon, run)
        probe_health_check(HEALTH_CHECK_PROBES)
        started = time.time()
        result = talk_spurt(run, daemon, simulator, args.idle_seconds, args.second_spurt_after)
        if args.reports > 0:
            log("waiting for %d status reports" % args.reports)
            result["status"] = status_reports_after(os.path.join(run, "status.json"), time.time(), args.reports,
                                                    STEP_LIMIT_S)
        result["spurtStartedAt"] = started
        result["healthChecksSent"] = HEALTH_CHECK_PROBES
        with open(os.path.join(run, "talk-spurt.json"), "w", encoding="utf-8") as f:
            json.dump(result, f, ensure_ascii=False, indent=1)
        wav = result["translatedWav"]
        log("group B: %d translated RTP packets, decoded %.2f s at RMS %.3f of full scale -> %s"
            % (result["groupB"]["audioPackets"], wav["seconds"], wav["rms"],
               os.path.join(run, "translated-b.wav")))
        for blob in result["groupB"]["blobs"]:
            # The engine's own blobs (a TX begin notification per
            # transmission) are not the translation.
            if blob["payloadType"] == 2:
                log("group B: translated text blob: %s" % blob["text"])
        if result["latencyMs"] is not None:
            log("first packet into A to first translated packet out of B: %.0f ms" % result["latencyMs"])

        if args.stay:
            signal.signal(signal.SIGINT, lambda *_: interrupted.set())
            signal.signal(signal.SIGTERM, lambda *_: interrupted.set())
            log("the daemon keeps running: status report %s, health check on TCP port %d inside this "
                "network namespace (nsenter --net=/proc/%d/ns/net ...); Ctrl-C stops it"
                % (os.path.join(run, "status.json"), HEALTH_CHECK_PORT, daemon.pid))
            while not interrupted.is_set() and daemon.poll() is None:
                interrupted.wait(1.0)
        return 0
    except (RuntimeError, TimeoutError, OSError, subprocess.CalledProcessError) as exc:
        log("failed: %s" % exc)
        return 2
    finally:
        status = None
        if daemon is not None:
            if daemon.poll() is None:
                daemon.send_signal(signal.SIGINT if interrupted.is_set() else signal.SIGTERM)
            try:
                status = daemon.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(daemon.pid, signal.SIGKILL)
                status = daemon.wait()
            log("daemon stopped with status %d" % status)
        simulator.send_signal(signal.SIGTERM)
        simulator.wait()
        if status:
            sys.exit(status if status > 0 else 3)


if __name__ == "__main__":
    sys.exit(main())
