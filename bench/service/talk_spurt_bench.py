#!/usr/bin/env python3
"""Talk-spurt latency and the daemon's CPU per session group while talking.

Runs the demo's talk spurt (service/demo/talk_spurt.py, each run in a network
namespace of its own) several times with the optimised daemon and prints, per
run and for the best run:

- latency: the first RTP packet into group A to the first translated RTP
  packet out of group B, against the design floor measured in the same run:
  500 ms hand-over (the audio pump hands speech to the back end every 500 ms)
  + the back end's turnaround (its first speech in to its first translated
  speech out, from its own event log) + the jitter buffer's minimum (100 ms,
  the engine's default, which the demo keeps);
- where the rest went: the daemon's receive path (first packet into A to the
  back end's first speech) and transmit path (the back end's first reply to
  the first packet out of B), on one clock;
- CPU: the daemon's user + system time while talking (first packet in to
  last packet out) per second and per session group, beside the idle
  daemon's, measured just before in the same run.

The daemon is not pinned: it is the engine's dozen threads that run, and
pinning them to one core would measure the scheduler, not the daemon.

Usage: talk_spurt_bench.py --daemon PATH   (CORVEL_BENCH_RUNS runs, default 3)
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DRIVER = os.path.join(ROOT, "service", "demo", "talk_spurt.py")
HAND_OVER_MS = 500.0
JITTER_MIN_MS = 100.0
SESSION_GROUPS = 2
IDLE_SECONDS = 3.0


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def one_run(daemon):
    with tempfile.TemporaryDirectory() as run:
        result = subprocess.run(["unshare", "-n", sys.executable, DRIVER, "--daemon", daemon, "--run-dir", run,
                                 "--reports", "0", "--log-level", "3", "--idle-seconds", str(IDLE_SECONDS)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        path = os.path.join(run, "talk-spurt.json")
        if result.returncode != 0 or not os.path.exists(path):
            raise RuntimeError("talk spurt failed:\n" + result.stdout)
        with open(path, encoding="utf-8") as f:
            spurt = json.load(f)
    backend = spurt["backend"]
    if spurt["latencyMs"] is None or backend["turnaroundMs"] is None:
        raise RuntimeError("no translated speech came back:\n" + result.stdout)
    floor = HAND_OVER_MS + backend["turnaroundMs"] + JITTER_MIN_MS
    return {
        "latency": spurt["latencyMs"],
        "floor": floor,
        "ratio": spurt["latencyMs"] / floor,
        "receive": backend["firstSpeechInMs"],
        "turnaround": backend["turnaroundMs"],
        "transmit": spurt["latencyMs"] - backend["firstReplyOutMs"],
        "talk": spurt["talkSeconds"],
        "cpu": spurt["daemonCpuSeconds"],
        "talkCpuPerGroup": 100.0 * spurt["daemonCpuSeconds"] / spurt["talkSeconds"] / SESSION_GROUPS,
        "idleCpuPerGroup": 100.0 * spurt["daemonIdleCpuPerSecond"] / SESSION_GROUPS,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True)
    args = parser.parse_args()
    runs = max(1, int(os.environ.get("CORVEL_BENCH_RUNS", "3")))
    if subprocess.run(["unshare", "-n", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        # The other benchmarks still run.
        print("skipped: the talk spurt needs a network namespace of its own (root)")
        return 0
    print("load average before: %s" % load_average())
    header = ("run", "latency ms", "floor ms", "ratio", "receive ms", "turnaround ms", "transmit ms",
              "talk s", "daemon cpu s", "cpu %/group talking", "cpu %/group idle")
    print("%-4s %11s %9s %6s %11s %14s %12s %7s %13s %20s %17s" % header)
    results = []
    for n in range(runs):
        r = one_run(os.path.abspath(args.daemon))
        results.append(r)
        print("%-4d %11.0f %9.0f %6.3f %11.0f %14.0f %12.0f %7.2f %13.2f %20.2f %17.2f"
              % (n + 1, r["latency"], r["floor"], r["ratio"], r["receive"], r["turnaround"], r["transmit"],
                 r["talk"], r["cpu"], r["talkCpuPerGroup"], r["idleCpuPerGroup"]), flush=True)
    best = min(results, key=lambda r: r["ratio"])
    print("best of %d: latency %.0f ms = %.3f x the design floor %.0f ms (500 hand-over + %.0f back-end "
          "turnaround + %.0f jitter minimum); receive path %.0f ms, transmit path %.0f ms"
          % (runs, best["latency"], best["ratio"], best["floor"], best["turnaround"], JITTER_MIN_MS,
             best["receive"], best["transmit"]))
    cheapest = min(results, key=lambda r: r["talkCpuPerGroup"])
    print("best of %d: daemon CPU while talking %.2f %% of a core per session group (idle: %.2f %%), "
          "%.2fx idle" % (runs, cheapest["talkCpuPerGroup"], cheapest["idleCpuPerGroup"],
                          cheapest["talkCpuPerGroup"] / max(cheapest["idleCpuPerGroup"], 1e-9)))
    print("load average after: %s" % load_average())
    return 0


if __name__ == "__main__":
    sys.exit(main())
