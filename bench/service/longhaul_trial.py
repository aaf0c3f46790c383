#!/usr/bin/env python3
"""The daemon left running for a long time under the traffic users make,
watched for anything that keeps growing.

Runs inside a network namespace of its own (re-run under `unshare -n` when
not already in one; root), with the soak trial's set-up (the demo's daemon,
back-end simulator and configuration, both groups on PCMU), plus the engine
database in a file and the engine's status report with its memory and
task-queue detail.  For --minutes it plays rounds of talk spurts, in turn:

  - short spurts back to back into group A (one burst);
  - spurts into both groups at the same time;
  - one long spurt into both groups;
  - short spurts into both groups, group B's starting half a spurt later.

Each round's tones are judged as the soak trial judges them (every tone
heard once, whole and in order in the other group).  Meanwhile the back end
is killed and started again every --kill-every-s seconds, in the middle of
a round, answering with another reply delay each time (none, a little,
late); every --reload-every-s seconds one of the soak trial's file changes
is made (the daemon keeps what it started with).  The health check is
probed every --probe-every-s seconds, and the status report runs a command
after each write.

Every --sample-s seconds it samples the daemon: VmRSS, VmHWM, VmSize and
threads (/proc/<pid>/status), open descriptors, the sizes of the database
and its aside files, of the log and of the status reports, and the engine
report's memory and task-queue figures.  The samples go to
<run>/samples.jsonl; at the end a least-squares line is fitted to each
quantity over the samples after --warm-up-min minutes, and its rise per
hour is printed with its first, warmed-up and last values.

Exit status: 0 when every tone came back whole and the daemon stopped with
status 0; 1 when a tone did not; 2 when the set-up failed; or the daemon's
non-zero status.

  longhaul_trial.py --daemon build/release/service/corvelquendd --run-dir /tmp/longhaul --minutes 50
"""

import argparse
import glob
import json
import os
import random
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import soak_trial as soak  # noqa: E402
from soak_trial import demo, hd  # noqa: E402

RUNNING_TOTALS = {"allocations", "allocationDenials", "cacheHits", "cacheMisses", "releases", "hitPercentage",
                  "missPercentage", "denialPercentage", "allocationsAllowed", "wakeUps", "spuriousWakeups",
                  "avgExecNanos", "minExecNanos", "maxExecNanos", "opsExecuted"}
ROUND_KINDS = ("back to back", "both at once", "long", "staggered")
REPLY_DELAYS_MS = (0, 250, 1500)
# A round is over when every tone came back and the groups stayed quiet
# ROUND_QUIET_S, or when they stayed quiet ROUND_GIVE_UP_S: past the back-off
# (4 s at most) and hang time with which a busy half-duplex group holds a
# translation back, and a late back end's answer.
ROUND_QUIET_S = 2.0
ROUND_GIVE_UP_S = 15.0
ROUND_LIMIT_S = 120.0


def log(text):
    print("longhaul: " + text, flush=True)


def configure(run):
    soak.configure(run, False, reload_checks=True)
    path = os.path.join(run, "corvelquendd_conf.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    policy = document["enginePolicy"]
    policy["database"] = {"type": 2, "fixedFileName": "corvel-engine.sqlite"}
    policy["statusReport"] = {"enabled": True, "fileName": "engine-status.json", "intervalSecs": 10,
                              "includeMemoryDetail": True, "includeTaskQueueDetail": True}
    document["statusReport"]["intervalSecs"] = 5
    # As operators ship the report elsewhere after each write.
    document["statusReport"]["runCmd"] = "cp ${fn} status-shipped.json"
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)


def numbers(value, prefix=""):
    """The numeric leaves of a JSON document, keyed by their path."""
    found = {}
    if isinstance(value, dict):
        for key, inner in value.items():
            found.update(numbers(inner, prefix + "." + key if prefix else key))
    elif isinstance(value, list):
        for index, inner in enumerate(value):
            name = inner.get("name") if isinstance(inner, dict) else None
            found.update(numbers(inner, "%s[%s]" % (prefix, name if isinstance(name, str) else index)))
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        found[prefix] = value
    return found


class Sampler(threading.Thread):
    def __init__(self, run, pid, period_s):
        super().__init__(daemon=True)
        self.run_dir = run
        self.pid = pid
        self.period = period_s
        self.stopped = threading.Event()
        self.samples = []
        self.started = time.monotonic()
        self.out = open(os.path.join(run, "samples.jsonl"), "w", encoding="utf-8")

    def sample(self):
        fields = {"t": round(time.monotonic() - self.started, 1)}
        with open("/proc/%d/status" % self.pid, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("Threads", "VmRSS", "VmHWM", "VmSize"):
                    fields[key] = int(value.split()[0])
        fields["fds"] = len(os.listdir("/proc/%d/fd" % self.pid))
        for path in sorted(glob.glob(os.path.join(self.run_dir, "corvel-engine.sqlite*"))
                           + glob.glob(os.path.join(self.run_dir, "timelines", "**", "*"), recursive=True)
                           + [os.path.join(self.run_dir, name) for name in
                              ("daemon.log", "status.json", "engine-status.json")]):
            try:
                fields["size:" + os.path.relpath(path, self.run_dir)] = os.path.getsize(path)
            except OSError:
                pass
        try:
            with open(os.path.join(self.run_dir, "engine-status.json"), encoding="utf-8") as f:
                report = json.load(f)
            for key, value in numbers(report).items():
                if "memory" in key.lower() or "queue" in key.lower() or "pool" in key.lower():
                    fields["engine:" + key] = value
        except (OSError, ValueError):
            pass
        return fields

    def run(self):
        while True:
            try:
                fields = self.sample()
            except OSError:
                return
            self.samples.append(fields)
            self.out.write(json.dumps(fields) + "\n")
            self.out.flush()
            if self.stopped.wait(self.period):
                return

    def stop(self):
        self.stopped.set()
        self.join()
        self.out.close()


def fit(samples, warm_up_s):
    """Per quantity: first, warmed-up and last value and the least-squares
    rise per hour after the warm-up."""
    after = [s for s in samples if s["t"] >= warm_up_s]
    keys = sorted({k for s in samples for k in s if k != "t"})
    result = {}
    for key in keys:
        points = [(s["t"], s[key]) for s in after if key in s]
        every = [s[key] for s in samples if key in s]
        if len(points) < 3:
            continue
        n = len(points)
        mean_t = sum(t for t, _ in points) / n
        mean_v = sum(v for _, v in points) / n
        spread = sum((t - mean_t) ** 2 for t, _ in points)
        slope = sum((t - mean_t) * (v - mean_v) for t, v in points) / spread if spread else 0.0
        result[key] = {"first": every[0], "warm": points[0][1], "last": every[-1],
                       "min": min(v for _, v in points), "max": max(v for _, v in points),
                       "perHour": round(slope * 3600, 2)}
    return result


class HealthProbes(threading.Thread):
    """An orchestrator's liveness probe: connects to the health check every
    period and waits for the responder to close."""

    def __init__(self, period_s):
        super().__init__(daemon=True)
        self.period = period_s
        self.stopped = threading.Event()
        self.sent = 0
        self.failed = 0

    def run(self):
        while not self.stopped.wait(self.period):
            try:
                demo.probe_health_check(1)
                self.sent += 1
            except OSError:
                self.failed += 1

    def stop(self):
        self.stopped.set()
        self.join()


class OurSenders:
    """The SSRCs the trial's own senders used, which the listeners leave
    out: only the daemon's packets are judged.  Exactly those: the daemon
    draws a random SSRC for each transmission, and a range would now and
    then take one of its transmissions for ours."""

    def __init__(self):
        self.ssrcs = set()
        self.lock = threading.Lock()

    def add(self, ssrc):
        with self.lock:
            self.ssrcs.add(ssrc)

    def __contains__(self, ssrc):
        with self.lock:
            return ssrc in self.ssrcs


class Rounds:
    def __init__(self, run, backend, args):
        self.run_dir = run
        self.backend = backend
        self.args = args
        self.rng = random.Random(args.seed)
        self.ours = OurSenders()
        self.out_a = soak.Listener(demo.GROUP_A, self.ours)
        self.out_b = soak.Listener(demo.GROUP_B, self.ours)
        self.ssrc = 0
        self.results = []
        # The daemon's packets judged so far in each group.
        self.counted = {"inB": 0, "inA": 0}

    def plan(self, kind):
        short = self.rng.choice((0.3, 0.6, 1.2))
        if kind == "back to back":
            return [[(400 + i * 50, short)] for i in range(4)], [], 0.3, 0.0
        if kind == "both at once":
            return ([[(400 + i * 50, short)] for i in range(3)], [[(425 + i * 50, short)] for i in range(3)],
                    2.5, 0.0)
        if kind == "long":
            segments = self.rng.choice((6, 12))
            return ([[(400 + i * 50, soak.SEGMENT_S) for i in range(segments)]],
                    [[(425 + i * 50, soak.SEGMENT_S) for i in range(segments)]], 0.0, 0.0)
        return ([[(400 + i * 50, short)] for i in range(3)], [[(425 + i * 50, short)] for i in range(3)],
                2.5, short / 2)

    def play_round(self, number, kind, kill_at_s):
        plan_a, plan_b, gap, offset_b = self.plan(kind)
        started_at = time.time()
        ended_at_start = time.monotonic()
        from_a = self.counted["inB"]
        from_b = self.counted["inA"]
        lost = {"a": [], "b": []}
        impair = None
        if self.args.impair:
            loss, reorder, duplicate, delay_ms, jitter_ms = (float(x) for x in self.args.impair.split(","))
            impair = (loss / 100, reorder / 100, duplicate / 100, delay_ms / 1000, jitter_ms / 1000)

        def play(plan, group, base, key, delay_s):
            time.sleep(delay_s)
            for segments in plan:
                self.ssrc = (self.ssrc + 1) % 1000000
                self.ours.add(base + self.ssrc)
                if impair:
                    sender = soak.ImpairedSender(group, base + self.ssrc, impair, self.rng)
                else:
                    sender = hd.RtpSender(group, base + self.ssrc)
                sender.play(soak.spurt_samples(segments))
                lost[key].extend(soak.segment_losses(segments, sender.lost_at) if impair else [0] * len(segments))
                sender.close()
                time.sleep(gap)

        players = [threading.Thread(target=play, args=(plan_a, demo.GROUP_A, 0x5A000000, "a", 0.0))]
        if plan_b:
            players.append(threading.Thread(target=play, args=(plan_b, demo.GROUP_B, 0x5B000000, "b", offset_b)))
        for p in players:
            p.start()
        killed = False
        if kill_at_s is not None:
            time.sleep(kill_at_s)
            self.backend.delay = self.rng.choice(REPLY_DELAYS_MS)
            log("round %d: killing the back end %.1f s in; it comes back answering %d ms late"
                % (number, kill_at_s, self.backend.delay))
            self.backend.kill_and_restart(self.args.drop_pause_s)
            killed = True
        for p in players:
            p.join()
        ended = time.monotonic()
        judged = [("inB", self.out_b, from_a, plan_a, lost["a"]), ("inA", self.out_a, from_b, plan_b, lost["b"])]
        judged = [j for j in judged if j[3]]

        def verdicts():
            found = {}
            for key, listener, start, plan, plan_lost in judged:
                expected = [hz for spurt in plan for hz, _ in spurt]
                packets = listener.daemon_packets()[start:]
                heard = hd.tones_heard(packets, expected)
                segment = int(round(plan[0][0][1] * soak.RATE))
                found[key] = soak.judge({key: {"heard": heard}}, len(expected), segment, key, plan_lost)
                found[key]["lastPacketAt"] = packets[-1][0] if packets else None
                found[key]["tones"] = heard
                # Arrival (s after the round's start), SSRC and sequence
                # number of each packet, for a round that went wrong.
                found[key]["packets"] = [(round(t - ended_at_start, 3), ssrc, seq) for t, ssrc, seq, _ in packets]
            return found

        # Over when every tone came back and the groups went quiet, or when
        # they stayed quiet long past what a busy half-duplex group's
        # back-off and hang time can hold a translation (then what is
        # missing is lost).  The next round starts counting where this one
        # stops, so nothing falls between two rounds.
        while True:
            found = verdicts()
            last = max([ended] + [v["lastPacketAt"] for v in found.values() if v["lastPacketAt"]])
            quiet = time.monotonic() - last
            complete = all(v["heard"] >= v["expected"] for v in found.values())
            if (complete and quiet > ROUND_QUIET_S) or quiet > ROUND_GIVE_UP_S \
                    or time.monotonic() - ended > ROUND_LIMIT_S:
                break
            time.sleep(0.5)
        verdict = {"round": number, "kind": kind, "killed": killed, "delayMs": self.backend.delay,
                   "startedAt": round(started_at, 1), "endedAt": round(time.time(), 1)}
        verdict.update(found)
        for key in found:
            if soak.clean(found[key]):
                del found[key]["packets"]
        self.counted = {"inB": len(self.out_b.daemon_packets()) if plan_a else from_a,
                        "inA": len(self.out_a.daemon_packets()) if plan_b else from_b}
        self.results.append(verdict)
        faults = [key for key in ("inB", "inA") if key in verdict and not soak.clean(verdict[key])]
        if faults:
            log("round %d (%s%s): %s" % (number, kind, ", back end killed" if killed else "",
                                         "; ".join("%s heard %d of %d missing %s repeated %s short %d long %d "
                                                   "strangers %d" % (k, verdict[k]["heard"], verdict[k]["expected"],
                                                                     verdict[k]["missing"], verdict[k]["repeated"],
                                                                     len(verdict[k]["short"]),
                                                                     len(verdict[k]["long"]),
                                                                     len(verdict[k]["strangers"]))
                                                   for k in faults)))
        return not faults


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--run-dir", required=True)
    parser.add_argument("--minutes", type=float, default=50.0)
    parser.add_argument("--sample-s", type=float, default=30.0)
    parser.add_argument("--warm-up-min", type=float, default=10.0)
    parser.add_argument("--kill-every-s", type=float, default=180.0)
    parser.add_argument("--drop-pause-s", type=float, default=1.0)
    parser.add_argument("--reload-every-s", type=float, default=150.0)
    parser.add_argument("--kinds", default="", help="the kinds of round to play, comma-separated (default: all)")
    parser.add_argument("--probe-every-s", type=float, default=2.0)
    parser.add_argument("--impair", default="", help="loss%%,reorder%%,duplicate%%,delay ms,jitter ms")
    parser.add_argument("--seed", type=int, default=24)
    parser.add_argument("--log-level", type=int, default=3)
    args = parser.parse_args(argv)
    if os.environ.get("SOAK_IN_NAMESPACE") != "1":
        return soak.run_in_own_namespace(__file__)

    run = os.path.abspath(args.run_dir)
    try:
        demo.prepare_network()
        demo.prepare_run_folder(run)
        configure(run)
    except (RuntimeError, OSError, ValueError, KeyError) as exc:
        log("set-up failed: %s" % exc)
        return 2
    backend = soak.Backend(run, 0, "")
    backend.start()
    daemon = None
    sampler = None
    status = None
    whole = True
    try:
        daemon = demo.start_daemon(os.path.abspath(args.daemon), run, args.log_level)
        log("daemon %d started in %s" % (daemon.pid, run))
        demo.wait_until_groups_connected(daemon, run)
        sampler = Sampler(run, daemon.pid, args.sample_s)
        sampler.start()
        probes = HealthProbes(args.probe_every_s)
        probes.start()
        reloads = soak.Reloads(run, daemon, 0)
        changes = reloads.changes()
        rounds = Rounds(run, backend, args)
        rounds.out_a.start()
        rounds.out_b.start()
        kinds = args.kinds.split(",") if args.kinds else ROUND_KINDS
        began = time.monotonic()
        next_kill = began + args.kill_every_s
        next_reload = began + args.reload_every_s
        reloads_done = 0
        number = 0
        while time.monotonic() - began < args.minutes * 60:
            if daemon.poll() is not None:
                raise RuntimeError("the daemon exited with status %d" % daemon.returncode)
            kind = kinds[number % len(kinds)]
            kill_at = None
            if time.monotonic() >= next_kill:
                kill_at = rounds.rng.uniform(0.2, 1.5)
                next_kill += args.kill_every_s
            whole = rounds.play_round(number, kind, kill_at) and whole
            number += 1
            if time.monotonic() >= next_reload:
                next_reload += args.reload_every_s
                name, change = changes[reloads_done % len(changes)]
                reloads.mtime = max(reloads.mtime, int(time.time()) + 1)
                log("reload: %s" % name)
                change()
                reloads_done += 1
            time.sleep(rounds.rng.uniform(0.0, 2.0))
        reloads.mtime = max(reloads.mtime, int(time.time()) + 1)
        reloads.write(reloads.service, reloads.original_service)
        reloads.write(reloads.translation, reloads.original_translation)
        rounds.out_a.stop()
        rounds.out_b.stop()
        probes.stop()
        # Idle for two samples: what the daemon holds when nobody talks.
        time.sleep(2 * args.sample_s + 1)
        sampler.stop()
        kinds = {}
        for verdict in rounds.results:
            entry = kinds.setdefault(verdict["kind"], {"rounds": 0, "tones": 0, "heard": 0, "faulty": 0})
            entry["rounds"] += 1
            for key in ("inB", "inA"):
                if key in verdict:
                    entry["tones"] += verdict[key]["expected"]
                    entry["heard"] += verdict[key]["heard"]
                    entry["faulty"] += 0 if soak.clean(verdict[key]) else 1
        fitted = fit(sampler.samples, args.warm_up_min * 60)
        summary = {"rounds": rounds.results, "perKind": kinds, "backendKills": backend.kills,
                   "reloads": reloads_done, "healthProbes": probes.sent, "healthProbesFailed": probes.failed,
                   "fit": fitted, "samples": len(sampler.samples)}
        with open(os.path.join(run, "longhaul.json"), "w", encoding="utf-8") as f:
            json.dump(summary, f, indent=1)
        log("%d rounds, %d back-end kills, %d reloads, %d health probes (%d failed); per kind %s"
            % (number, backend.kills, reloads_done, probes.sent, probes.failed, json.dumps(kinds)))
        for key, value in fitted.items():
            # The engine's running totals (allocations, hits, wake-ups, ...)
            # and high-water marks rise by nature; what it holds is what
            # counts.
            last = key.rsplit(".", 1)[-1]
            if key.startswith("engine:") and (not value["perHour"] or last in RUNNING_TOTALS or "Max" in last):
                continue
            log("%-40s first %-10s warm %-10s last %-10s rise/h %s" % (key, value["first"], value["warm"],
                                                                      value["last"], value["perHour"]))
        return 0 if whole else 1
    except (RuntimeError, TimeoutError, OSError) as exc:
        log("failed: %s" % exc)
        return 2
    finally:
        if sampler is not None and sampler.is_alive():
            sampler.stop()
        status = hd.stop_daemon(daemon, log)
        backend.stop()
        if status:
            sys.exit(status if status > 0 else 3)


if __name__ == "__main__":
    sys.exit(main())
