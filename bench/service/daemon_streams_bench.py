#!/usr/bin/env python3
"""The daemon's CPU per received stream and idle, against GStreamer.

Inside a network namespace of its own (re-run under `unshare -n` when not
already in one; root), for 1, 8 and 32 groups:

- the optimised daemon runs N sessions of one group each, with the demo's
  service configuration and the back-end simulator;
- one GStreamer process per stream receives the same group:
  `udpsrc ! rtpjitterbuffer ! rtppcmudepay ! mulawdec ! fakesink` (PCMU) or
  `udpsrc ! rtpjitterbuffer ! rtpopusdepay ! opusdec ! fakesink` (Opus);
- one bare receiver (a single thread: epoll, recvmmsg, a G.711 table or
  libopus per stream) joins every group too;
- all sit idle for a while (idle CPU), then one sender plays the same
  datagrams into every group at 20 ms spacing for the same window: all
  receive every datagram in that window.

It prints, per group count and codec, user + system time per stream per
second of the window (in % of a core) for the daemon, GStreamer and the bare
loop, the ratios daemon / GStreamer and daemon / bare loop, the idle CPU of
the daemon and of all GStreamer processes together, and the load average.
rx/gst is the daemon's receiving cost per stream beyond what it spends idle
in the same time (its 10 ms chain and heartbeats), against GStreamer's.
With --floor it also measures, in the same idle window, the least the
daemon's 10 ms thread chain costs on this machine (a timer thread, an engine
queue and a service queue handing each tick on and doing nothing else, the
timer under the daemon timer's real-time scheduling where permitted), and
prints the daemon's idle CPU against it, and, as floor/gst, that chain's
share per stream against GStreamer's cost per stream: a daemon receiving
on every group runs at least that chain, so its d/gst stays above floor/gst.
With --threads it prints, for the
idle window and for the receiving window, the daemon's wake-ups (context
switches) and CPU per thread name, to show where the daemon spends.  With
--fifo or --nice, the daemon's threads of the names given are put under
SCHED_FIFO or given a nice value once its groups are connected, to measure
what a scheduling of the media path costs without building another daemon.
Each figure is the best of CORVEL_BENCH_RUNS runs (default 3) and each ratio
the best of the runs' own ratios, both sides from one run; every run is
printed.  Nothing is pinned: the daemon's threads and the GStreamer
processes share the machine the way they would in the field.

Usage: daemon_streams_bench.py --daemon PATH --bare PATH [--floor PATH] [--groups 1,8,32] [--codecs pcmu,opus]
                               [--idle-seconds S] [--stream-seconds S] [--threads]
                               [--fifo NAME[,NAME...][:PRIORITY]] [--nice NAME[,NAME...]:VALUE]
"""

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEMO = os.path.join(ROOT, "service", "demo")
sys.path.insert(0, DEMO)
import talk_spurt  # noqa: E402  (the demo's driver: network, simulator, daemon, status)

OPUS_PAYLOAD_TYPE = 118
FRAME_S = 0.020
# Below the ephemeral range (32768-60999): a receiver's port there can be taken
# by another socket's ephemeral bind and the receiver then fails to start.
BASE_PORT = 23000


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def group_address(index):
    return ("239.43.%d.%d" % (index // 200, index % 200 + 1), BASE_PORT + index)


def group_id(index):
    return "{bench-group-%03d}" % index


def write_configuration(run, groups, codec):
    os.makedirs(run, exist_ok=True)
    for name in ("corvelquendd_conf.json", "speech-en.wav"):
        shutil.copyfile(os.path.join(DEMO, name), os.path.join(run, name))
    encoder = 1 if codec == "pcmu" else 21
    translation = {"sessions": [], "groups": []}
    for i in range(groups):
        address, port = group_address(i)
        translation["sessions"].append({"id": "bench-%03d" % i, "name": "Bench %d" % i, "type": 0,
                                        "groups": [{"id": group_id(i)}]})
        translation["groups"].append({"type": 1, "id": group_id(i), "name": "Bench group %d" % i,
                                      "languageCode": "en", "synVoice": "en-demo",
                                      "rx": {"address": address, "port": port},
                                      "tx": {"address": address, "port": port},
                                      "txAudio": {"encoder": encoder, "framingMs": 20}})
    with open(os.path.join(run, "translation.json"), "w", encoding="utf-8") as f:
        json.dump(translation, f, indent=1)
    key = os.path.join(run, "identity-key.pem")
    talk_spurt.run_quietly(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                            "-subj", "/CN=corvelquendd-bench", "-keyout", key,
                            "-out", os.path.join(run, "identity-cert.pem")])
    os.chmod(key, 0o600)


def wait_until_connected(daemon, run, groups):
    talk_spurt.wait_until_groups_connected(daemon, run, [group_id(i) for i in range(groups)],
                                           "%d groups connected" % groups)


# ---------------------------------------------------------------------------
# The datagrams: the demo's speech, encoded once, as RTP payloads.

def pcmu_payloads(run):
    raw = os.path.join(run, "speech.ul")
    talk_spurt.run_quietly(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i",
                            os.path.join(run, "speech-en.wav"), "-ac", "1", "-ar", "8000", "-f", "mulaw", raw])
    with open(raw, "rb") as f:
        data = f.read()
    return [data[i:i + 160] for i in range(0, len(data) - 159, 160)]


def ogg_packets(data):
    """The packets of an Ogg stream (one logical stream), in order."""
    packets = []
    partial = b""
    at = 0
    while at + 27 <= len(data) and data[at:at + 4] == b"OggS":
        segments = data[at + 26]
        table = data[at + 27:at + 27 + segments]
        body = at + 27 + segments
        for lacing in table:
            partial += data[body:body + lacing]
            body += lacing
            if lacing < 255:
                packets.append(partial)
                partial = b""
        at = body
    return packets


def opus_payloads(run):
    path = os.path.join(run, "speech.opus")
    talk_spurt.run_quietly(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-i",
                            os.path.join(run, "speech-en.wav"), "-ac", "1", "-ar", "48000", "-c:a", "libopus",
                            "-b:a", "24k", "-frame_duration", "20", "-f", "ogg", path])
    with open(path, "rb") as f:
        packets = ogg_packets(f.read())
    # The identification and comment headers are not audio.
    return [p for p in packets if not p.startswith(b"OpusHead") and not p.startswith(b"OpusTags")]


def send_streams(groups, codec, payloads, seconds):
    """Plays the payloads in a loop into every group at 20 ms spacing, on an
    absolute schedule; returns the datagrams sent per group."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    pt = 0 if codec == "pcmu" else OPUS_PAYLOAD_TYPE
    step = 160 if codec == "pcmu" else 960
    count = int(seconds / FRAME_S)
    start = time.monotonic()
    for n in range(count):
        delay = start + n * FRAME_S - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        payload = payloads[n % len(payloads)]
        for i in range(groups):
            header = struct.pack("!BBHII", 0x80, pt | (0x80 if n == 0 else 0), n & 0xFFFF,
                                 (n * step) & 0xFFFFFFFF, 0x5EED0000 + i)
            sock.sendto(header + payload, group_address(i))
    sock.close()
    return count


def start_gstreamer(index, codec):
    address, port = group_address(index)
    if codec == "pcmu":
        caps = "application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0"
        chain = ["rtppcmudepay", "!", "mulawdec"]
    else:
        caps = ("application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=%d"
                % OPUS_PAYLOAD_TYPE)
        chain = ["rtpopusdepay", "!", "opusdec"]
    command = (["gst-launch-1.0", "-q", "udpsrc", "address=%s" % address, "port=%d" % port,
                "multicast-iface=lo", "caps=%s" % caps, "!", "rtpjitterbuffer", "!"]
               + chain + ["!", "fakesink"])
    # Errors only (-q): kept to say why a receiver ended.
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def cpu_of(pids):
    total = 0.0
    for pid in pids:
        total += talk_spurt.cpu_seconds(pid)
    return total


def thread_counters(pid):
    """Per thread of a process: (name, context switches, CPU seconds).  A
    thread that blocks and is woken again counts one voluntary switch per
    wake-up; the involuntary ones are preemptions."""
    counters = {}
    tick = os.sysconf("SC_CLK_TCK")
    task_dir = "/proc/%d/task" % pid
    for tid in os.listdir(task_dir):
        try:
            with open(os.path.join(task_dir, tid, "stat")) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(os.path.join(task_dir, tid, "comm")) as f:
                name = f.read().strip()
            switches = 0
            with open(os.path.join(task_dir, tid, "status")) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches") or line.startswith("nonvoluntary_ctxt_switches"):
                        switches += int(line.split()[1])
        except OSError:
            continue  # the thread ended meanwhile
        cpu = (int(fields[11]) + int(fields[12])) / tick
        try:
            # Time on a CPU in nanoseconds: the clock ticks of stat are far too
            # coarse for a thread that runs a few microseconds at a time.
            with open(os.path.join(task_dir, tid, "schedstat")) as f:
                cpu = int(f.read().split()[0]) / 1e9
        except (OSError, ValueError, IndexError):
            pass
        counters[tid] = (name, switches, cpu)
    return counters


def idle_cpu_of(pids):
    """CPU seconds of the processes' threads, to the nanosecond where the
    kernel keeps it: an idle window of a few seconds at 1% of a core is a
    handful of clock ticks, too coarse to compare.  Threads that ended are
    not counted, which an idle window does not miss."""
    return sum(cpu for pid in pids for _, _, cpu in thread_counters(pid).values())


def thread_profile(before, after, seconds):
    """Wake-ups per second and CPU % per thread name between two samples,
    dearest first; threads present in both samples only."""
    by_name = {}
    for tid, (name, switches, cpu) in after.items():
        if tid not in before:
            continue
        entry = by_name.setdefault(name, [0, 0.0, 0.0])
        entry[0] += 1
        entry[1] += (switches - before[tid][1]) / seconds
        entry[2] += 100.0 * (cpu - before[tid][2]) / seconds
    return sorted(((name, n, w, c) for name, (n, w, c) in by_name.items()), key=lambda row: -row[2])


def start_bare(bare_path, groups, codec):
    specs = ["%s:%d" % group_address(i) for i in range(groups)]
    process = subprocess.Popen([bare_path, codec] + specs, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    if process.stdout.readline().strip() != "READY":
        process.kill()
        raise RuntimeError("the bare receiver did not start: " + process.stderr.read())
    return process


def start_floor(floor_path):
    process = subprocess.Popen([floor_path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, start_new_session=True)
    if process.stdout.readline().strip() != "READY":
        process.kill()
        process.wait()
        raise RuntimeError("the idle floor did not start")
    return process


def schedule_threads(pid, policies):
    """Puts the daemon's threads named in policies under the scheduling
    given for their name: ("fifo", priority) or ("nice", value).  Returns
    how many threads were changed."""
    changed = 0
    for tid, (name, _, _) in thread_counters(pid).items():
        policy = policies.get(name)
        if policy is None:
            continue
        try:
            if policy[0] == "fifo":
                os.sched_setscheduler(int(tid), os.SCHED_FIFO, os.sched_param(policy[1]))
            else:
                os.setpriority(os.PRIO_PROCESS, int(tid), policy[1])
            changed += 1
        except OSError:
            continue  # the thread ended meanwhile, or the change was refused
    return changed


def one_run(daemon_path, bare_path, floor_path, groups, codec, idle_s, stream_s, policies=None):
    with tempfile.TemporaryDirectory() as run:
        write_configuration(run, groups, codec)
        payloads = pcmu_payloads(run) if codec == "pcmu" else opus_payloads(run)
        if not payloads:
            raise RuntimeError("no %s payloads from the demo speech" % codec)
        simulator = talk_spurt.start_simulator(run)
        daemon = talk_spurt.start_daemon(daemon_path, run, 3)
        gst = []
        bare = None
        floor = None
        try:
            wait_until_connected(daemon, run, groups)
            if policies and schedule_threads(daemon.pid, policies) == 0:
                raise RuntimeError("no daemon thread took the scheduling asked for")
            gst = [start_gstreamer(i, codec) for i in range(groups)]
            bare = start_bare(bare_path, groups, codec)
            if floor_path:
                floor = start_floor(floor_path)
            # Start-up work (configuration, joins, the pipelines' set-up)
            # settles before anything is counted.
            time.sleep(2.0)
            for p in gst:
                if p.poll() is not None:
                    raise RuntimeError("a GStreamer receiver exited with status %d: %s"
                                       % (p.returncode, p.stderr.read().strip()[-2000:]))
            gst_pids = [p.pid for p in gst]
            floor_pids = [floor.pid] if floor is not None else []
            threads0 = thread_counters(daemon.pid)
            floorThreads0 = thread_counters(floor.pid) if floor is not None else {}
            i0, g0, f0, t0 = idle_cpu_of([daemon.pid]), cpu_of(gst_pids), idle_cpu_of(floor_pids), time.monotonic()
            time.sleep(idle_s)
            i1, g1, f1, t1 = idle_cpu_of([daemon.pid]), cpu_of(gst_pids), idle_cpu_of(floor_pids), time.monotonic()
            # The receiving window is counted in the same units as GStreamer's.
            d1, b1 = cpu_of([daemon.pid]), cpu_of([bare.pid])
            threads = thread_profile(threads0, thread_counters(daemon.pid), t1 - t0)
            floorThreads = (thread_profile(floorThreads0, thread_counters(floor.pid), t1 - t0)
                            if floor is not None else [])
            if floor is not None:
                floor.kill()
                floor.wait()
                floor = None
            receiving0 = thread_counters(daemon.pid)
            sent = send_streams(groups, codec, payloads, stream_s)
            # What was queued inside the receivers drains before the count.
            time.sleep(0.2)
            d2, g2, b2, t2 = cpu_of([daemon.pid]), cpu_of(gst_pids), cpu_of([bare.pid]), time.monotonic()
            receiving = thread_profile(receiving0, thread_counters(daemon.pid), t2 - t1)
            if daemon.poll() is not None:
                raise RuntimeError("the daemon exited with status %d" % daemon.returncode)
            bare_out, _ = bare.communicate("", timeout=30)
            bare = None
            received = int(bare_out.split()[1]) if bare_out.startswith("datagrams") else 0
            if received < sent * groups * 0.99:
                raise RuntimeError("the bare receiver saw %d of %d datagrams" % (received, sent * groups))
        finally:
            if floor is not None:
                floor.kill()
                floor.wait()
            if bare is not None:
                bare.kill()
                bare.wait()
            for p in gst:
                p.terminate()
            for p in gst:
                p.wait()
            daemon.terminate()
            daemon.wait()
            simulator.terminate()
            simulator.wait()
    window = t2 - t1
    return {
        "daemonIdle": 100.0 * (i1 - i0) / (t1 - t0),
        "gstIdle": 100.0 * (g1 - g0) / (t1 - t0),
        "floorIdle": 100.0 * (f1 - f0) / (t1 - t0) if floor_path else float("nan"),
        "daemonPerStream": 100.0 * (d2 - d1) / window / groups,
        # Beyond what the idle daemon spends in the same time (its 10 ms
        # chain, heartbeats): what receiving itself costs per stream.
        "daemonReceivePerStream": (100.0 * (d2 - d1) / window - 100.0 * (i1 - i0) / (t1 - t0)) / groups,
        "gstPerStream": 100.0 * (g2 - g1) / window / groups,
        "barePerStream": 100.0 * (b2 - b1) / window / groups,
        "threads": threads,
        "floorThreads": floorThreads,
        "receivingThreads": receiving,
    }


def print_threads(rows, window="idle", who="daemon"):
    print("       %s %s by thread name: threads, wake-ups/s (all of them), CPU %%" % (window, who))
    for name, count, wakeups, cpu in rows:
        if wakeups < 0.05 and cpu < 0.005:
            continue
        print("         %-16s %4d %9.1f %7.2f" % (name, count, wakeups, cpu))


def thread_policies(fifo, nice):
    """{thread name: (kind, value)} from the --fifo and --nice arguments."""
    policies = {}
    for kind, text, default in (("fifo", fifo, 8), ("nice", nice, None)):
        if not text:
            continue
        names, _, value = text.partition(":")
        if not value and default is None:
            raise SystemExit("--%s needs a value: NAME[,NAME...]:VALUE" % kind)
        for name in names.split(","):
            policies[name] = (kind, int(value) if value else default)
    return policies


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--bare", required=True, help="the bare recvmmsg + decode receiver")
    parser.add_argument("--floor", help="the idle thread chain doing no work (idle_tick_floor)")
    parser.add_argument("--groups", default="1,8,32")
    parser.add_argument("--codecs", default="pcmu,opus")
    parser.add_argument("--idle-seconds", type=float, default=5.0)
    parser.add_argument("--stream-seconds", type=float, default=10.0)
    parser.add_argument("--fifo", default="",
                        help="thread names put under SCHED_FIFO at PRIORITY once the groups are connected, as "
                        "NAME[,NAME...][:PRIORITY] (default priority 8, the media queues')")
    parser.add_argument("--nice", default="",
                        help="thread names given a nice value once the groups are connected, as NAME[,NAME...]:VALUE")
    parser.add_argument("--threads", action="store_true",
                        help="also print the idle daemon's wake-ups and CPU per thread name, run by run")
    args = parser.parse_args()
    if os.environ.get("CORVEL_BENCH_NETNS") != "1":
        if subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
            print("skipped: the streams need a network namespace of their own (root)")
            return 0
        env = dict(os.environ, CORVEL_BENCH_NETNS="1")
        return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)] + sys.argv[1:],
                              env=env).returncode
    talk_spurt.prepare_network()
    policies = thread_policies(args.fifo, args.nice)
    runs = max(1, int(os.environ.get("CORVEL_BENCH_RUNS", "3")))
    daemon = os.path.abspath(args.daemon)
    bare = os.path.abspath(args.bare)
    floor = os.path.abspath(args.floor) if args.floor else None
    print("load average before: %s" % load_average())
    if policies:
        print("daemon threads rescheduled: %s" % ", ".join("%s %s %d" % (name, kind, value)
                                                          for name, (kind, value) in sorted(policies.items())))
    print("CPU in % of one core: per stream while receiving (utime + stime / stream / s), idle for the "
          "whole daemon and for all GStreamer processes together")
    header = ("groups", "codec", "run", "daemon/stream", "gst/stream", "bare/stream", "d/gst", "d/bare",
              "rx/gst", "daemon idle", "gst idle", "floor idle", "d/floor", "floor/gst", "load")
    print("%6s %5s %4s %14s %11s %12s %6s %7s %6s %12s %9s %11s %8s %9s  %s" % header)
    for groups in [int(g) for g in args.groups.split(",")]:
        for codec in args.codecs.split(","):
            results = []
            for n in range(runs):
                r = one_run(daemon, bare, floor, groups, codec, args.idle_seconds, args.stream_seconds, policies)
                results.append(r)
                print("%6d %5s %4d %14.3f %11.3f %12.3f %6.2f %7.2f %6.2f %12.2f %9.2f %11.2f %8.2f %9.2f  %s"
                      % (groups, codec, n + 1, r["daemonPerStream"], r["gstPerStream"], r["barePerStream"],
                         r["daemonPerStream"] / max(r["gstPerStream"], 1e-9),
                         r["daemonPerStream"] / max(r["barePerStream"], 1e-9),
                         r["daemonReceivePerStream"] / max(r["gstPerStream"], 1e-9), r["daemonIdle"], r["gstIdle"],
                         r["floorIdle"], r["daemonIdle"] / max(r["floorIdle"], 1e-9),
                         r["floorIdle"] / groups / max(r["gstPerStream"], 1e-9), load_average()), flush=True)
                if args.threads:
                    print_threads(r["threads"])
                    if r["floorThreads"]:
                        print_threads(r["floorThreads"], who="floor")
                    print_threads(r["receivingThreads"], "receiving")
            best = {key: min(r[key] for r in results)
                    for key in ("daemonPerStream", "gstPerStream", "barePerStream", "daemonIdle", "gstIdle",
                                "floorIdle", "daemonReceivePerStream")}
            # Ratios pair the two sides run by run, as both measured the same
            # window: the best of each side alone may come from different runs.
            def paired(top, bottom):
                return min(r[top] / max(r[bottom], 1e-9) for r in results)
            print("%6d %5s best %14.3f %11.3f %12.3f %6.2f %7.2f %6.2f %12.2f %9.2f %11.2f %8.2f %9.2f"
                  % (groups, codec, best["daemonPerStream"], best["gstPerStream"], best["barePerStream"],
                     paired("daemonPerStream", "gstPerStream"), paired("daemonPerStream", "barePerStream"),
                     paired("daemonReceivePerStream", "gstPerStream"), best["daemonIdle"],
                     best["gstIdle"], best["floorIdle"], paired("daemonIdle", "floorIdle"),
                     min(r["floorIdle"] / groups / max(r["gstPerStream"], 1e-9) for r in results)),
                  flush=True)
    print("load average after: %s" % load_average())
    return 0


if __name__ == "__main__":
    sys.exit(main())
