#!/usr/bin/env python3
"""Two daemons on the same groups: a redundant pair, or an old process a
restart left behind.

Runs inside a network namespace of its own (the caller starts it under
`unshare -n`, as root), with the talk-spurt demo's back-end simulator and
configuration, except that group B carries PCMU so this driver can read the
translated speech itself, and that every group gives the daemons' own
transmissions an alias (ALIAS) and ignores talkers with that alias
("ignoreSources"), which is what keeps one daemon from translating the
other's translated speech (--without-ignore-sources leaves the ignore list
out, to show the loop it breaks).  Two daemons run that same session, each
in a run folder of its own.  Then it

  1. plays one talk spurt into group A: a tone between two bits of silence;
  2. waits until group B has carried the translations and been quiet for a
     while (or, without the ignore list, until the back end has been given
     speech of group B, the loop's first turn);
  3. watches both groups for SILENCE_S more seconds;
  4. writes <run>/two-daemons.json (the tone heard in group B, the daemons'
     packets in A and B before and during the watch, the bursts the back end
     got per pipeline) for the caller to judge.

Exit status: 0 when the trial ran (whatever it found), 2 when the set-up
failed, or a daemon's non-zero status.
"""

import argparse
import json
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import half_duplex_trial as hd  # noqa: E402  (senders, group readers, tone finder)

demo = hd.demo

ALIAS = "xlat-demo"
TONE_HZ = 700
TONE_S = 0.8
PAD_S = 0.2
TALKER_SSRC = 0x2D0E0001
SECOND_HEALTH_CHECK_PORT = 47102
QUIET_S = 3.0
SILENCE_S = 10.0
LIMIT_S = 120.0


def log(text):
    print("two-daemons: " + text, flush=True)


def write_configuration(run, ignore_sources):
    """The demo's session with group B on PCMU, a status report every
    second, and on every group the daemons' alias (and, unless told not to,
    that alias ignored)."""
    hd.write_configuration(run)
    path = os.path.join(run, "translation.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    for group in document["groups"]:
        group["alias"] = ALIAS
        if ignore_sources:
            group["ignoreSources"] = [{"alias": ALIAS}]
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)


def second_folder(run):
    """The second daemon's folder: the same files, its own status report and
    log, and a health check port of its own."""
    second = os.path.join(run, "second")
    os.makedirs(second, exist_ok=True)
    for name in os.listdir(run):
        if os.path.isfile(os.path.join(run, name)) and (name.endswith(".json") or name.endswith(".pem")):
            if name not in ("status.json",):
                shutil.copyfile(os.path.join(run, name), os.path.join(second, name))
    path = os.path.join(second, "corvelquendd_conf.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    document["externalHealthCheckResponder"]["listenPort"] = SECOND_HEALTH_CHECK_PORT
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)
    return second


def bursts_per_pipeline(run):
    """Bursts with speech the back end got, per pipeline id."""
    events = demo.backend_events(run)
    pipeline_of = {e["conn"]: e["pipelineId"] for e in events if e["event"] == "pipeline"}
    out = {}
    for e in events:
        if e["event"] == "burst-end" and e.get("inBurst") and e.get("pcmBytes"):
            out.setdefault(pipeline_of.get(e["conn"], "?"), []).append(e["pcmBytes"])
    return out


def daemon_audio(listener, since):
    """Audio packets in a group, the trial's talker's left out, that arrived
    after `since` (monotonic seconds)."""
    return [t for t, r in listener.snapshot() if r[0] == "rtp" and r[1] == 0 and r[2] != TALKER_SSRC and t > since]


def trial(run, ignore_sources):
    a = hd.PayloadListener(demo.GROUP_A)
    b = hd.PayloadListener(demo.GROUP_B)
    a.start()
    b.start()
    sender = hd.RtpSender(demo.GROUP_A, TALKER_SSRC)
    try:
        time.sleep(0.5)  # the listeners join the groups
        silence = [0] * int(PAD_S * hd.RATE)
        packets = sender.play(silence + hd.tone_samples(TONE_HZ, TONE_S, hd.TONE_LEVEL) + silence)
        sent_at = time.monotonic()
        log("sent %d packets into group A; waiting for group B" % packets)
        deadline = sent_at + LIMIT_S
        while time.monotonic() < deadline:
            if not ignore_sources and "p-" + demo.GROUP_B_ID in bursts_per_pipeline(run):
                break  # the loop has begun: B's translated speech went to the back end
            heard = b.daemon_packets()
            if heard and time.monotonic() - heard[-1][0] > QUIET_S:
                break
            time.sleep(0.2)
        watch_from = time.monotonic()
        log("watching both groups for %.0f s" % SILENCE_S)
        time.sleep(SILENCE_S)
    finally:
        sender.close()
        a.stop()
        b.stop()
    heard = hd.tones_heard(b.daemon_packets(), [TONE_HZ])
    return {
        "ignoreSources": ignore_sources,
        "expectedToneSamples": int(round(TONE_S * hd.RATE)),
        "toneSamplesInB": sum(h["samples"] for h in heard if h["index"] == 0),
        "otherSoundsInB": [h for h in heard if h["index"] != 0],
        "daemonPacketsInA": len(daemon_audio(a, 0)),
        "daemonPacketsInB": len(daemon_audio(b, 0)),
        "watchSeconds": SILENCE_S,
        "daemonPacketsInAWhileWatched": len(daemon_audio(a, watch_from)),
        "daemonPacketsInBWhileWatched": len(daemon_audio(b, watch_from)),
        "bursts": bursts_per_pipeline(run),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the corvelquendd executable")
    parser.add_argument("--run-dir", required=True, help="folder for the run's files")
    parser.add_argument("--without-ignore-sources", action="store_true",
                        help="leave the groups' ignore list out (the daemons then translate each other)")
    parser.add_argument("--log-level", type=int, default=3, help="the daemons' log level (default 3)")
    args = parser.parse_args(argv)
    run = os.path.abspath(args.run_dir)
    ignore_sources = not args.without_ignore_sources
    try:
        demo.prepare_network()
        demo.prepare_run_folder(run)
        write_configuration(run, ignore_sources)
        second = second_folder(run)
    except (RuntimeError, OSError, ValueError, KeyError) as exc:
        log("set-up failed: %s" % exc)
        return 2
    simulator = demo.start_simulator(run)
    daemons = []
    try:
        for folder in (run, second):
            daemon = demo.start_daemon(os.path.abspath(args.daemon), folder, args.log_level)
            daemons.append(daemon)
            log("daemon %d started in %s (log in daemon.log)" % (daemon.pid, folder))
        for daemon, folder in zip(daemons, (run, second)):
            demo.wait_until_groups_connected(daemon, folder)
        result = trial(run, ignore_sources)
        with open(os.path.join(run, "two-daemons.json"), "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
        log("group B carried %d tone samples (%d each expected); daemon packets while watched: A %d, B %d; "
            "bursts %s" % (result["toneSamplesInB"], result["expectedToneSamples"],
                           result["daemonPacketsInAWhileWatched"], result["daemonPacketsInBWhileWatched"],
                           {k: len(v) for k, v in result["bursts"].items()}))
        return 0
    except (RuntimeError, TimeoutError, OSError) as exc:
        log("failed: %s" % exc)
        return 2
    finally:
        statuses = [hd.stop_daemon(daemon, log) for daemon in daemons]
        simulator.terminate()
        simulator.wait()
        failed = [s for s in statuses if s]
        if failed:
            sys.exit(failed[0] if failed[0] > 0 else 3)


if __name__ == "__main__":
    sys.exit(main())
