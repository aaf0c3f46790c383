#!/usr/bin/env python3
"""One talk spurt whose back-end connection is cut once, by one back end.

Runs inside a network namespace of its own (the caller starts it under
`unshare -n`, as root), with the talk-spurt demo's daemon and configuration,
except that group B carries PCMU so this driver can read the translated
speech itself, and, for a back end with two targets, a third group C
(Spanish, PCMU too) that A's pipeline translates into as well.

The back-end simulator plays one of the back ends of BACK_ENDS (a constant
lag, answers at the burst's end, a sentence translator, a lag that grows,
two targets at lags of their own) and cuts its connection once, at one of
the cut points of CUT_POINTS (heard speech, time after the burst's end, or
answered speech).  Then it

  1. plays one talk spurt into group A: a sweep whose every 10 ms block of
     samples differs from every other, between two bits of silence;
  2. waits until every target group has carried the sweep's last block and
     as much speech as the back end sent it, the back end has answered every
     burst of the connection after the cut and stayed quiet a moment; or,
     should the daemon lose speech, until the back end and the groups have
     been quiet for QUIET_S; then for two status reports;
  3. counts, per target group, for every 10 ms block of the sweep as group A
     carried it (PCMU), how often exactly those samples come out of the
     group (PCMU decoded), and writes <run>/reconnect.json (those counts,
     where the cut fell, the back end's speech per connection, the last
     status report) for the caller to judge.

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

import half_duplex_trial as hd  # noqa: E402  (senders, group readers, G.711)

demo = hd.demo

RATE = 8000
BLOCK = 80
BLOCK_BYTES = 2 * BLOCK  # one block of the back end's 16-bit speech
# Long enough that a cut seconds into it leaves, at the longest lag, speech
# answered before the cut and speech still to come after it.
SWEEP_S = 12.0
SWEEP_FROM_HZ = 300.0
SWEEP_TO_HZ = 3000.0
LEVEL = 0.3
PAD_S = 0.2
BYTES_PER_MS = 2 * RATE // 1000
SPEAKER_SSRC = 0x5C0A0001
# The back end must have sent no speech and seen none this long before the
# wait may end: a reconnect may still bring the kept speech to it, and the
# repeats it causes are part of the count.
SETTLE_S = 2.0
# Should a group never carry the sweep's end and all the speech the back end
# sent it (the daemon lost some), the back end and every group being quiet
# this long ends the wait.  Longer than any pause a back end of BACK_ENDS
# makes inside an answer (4 s, target C's lag).
QUIET_S = 8.0
LIMIT_S = 180.0
# A cut inside the burst may make a group hear again what was answered of
# it before the cut; beyond that this much more is accepted (1 s, in blocks).
REPEAT_MARGIN_BLOCKS = 100

GROUP_C = ("239.42.42.3", 42003)
GROUP_C_ID = "{demo-group-c}"

# The back ends, by name: the simulator's options, and the target groups
# that carry the translation (the language the back end's targets go by).
# "lag-N" with any N is a stream N ms behind, as the four below.
BACK_ENDS = {
    "lag-0": ["--mode", "stream"],
    "lag-1000": ["--mode", "stream", "--answer-lag-ms", "1000"],
    "lag-2500": ["--mode", "stream", "--answer-lag-ms", "2500"],
    "lag-5000": ["--mode", "stream", "--answer-lag-ms", "5000"],
    # Answers each burst whole at its end.
    "normal": ["--mode", "normal"],
    # Waits for the end of each sentence, then speaks it in real time 0.5 s
    # later; sentences of 1 s, then 5 s (and 5 s from then on).
    "sentence-1s-5s": ["--mode", "sentence", "--sentences-ms", "1000,5000", "--sentence-delay-ms", "500"],
    "sentence-2s-4s": ["--mode", "sentence", "--sentences-ms", "2000,4000", "--sentence-delay-ms", "500"],
    # Slower than real time: 0.4 s more lag for every second of the pipeline.
    "growing-0.4": ["--mode", "stream", "--lag-growth", "0.4"],
    # Group B answered 0.5 s behind, group C 4 s behind.
    "two-targets": ["--mode", "stream", "--target-lag-ms", "fr=500,es=4000"],
}
TWO_GROUP_BACK_ENDS = {"two-targets"}
GROUPS = {"B": (demo.GROUP_B, "fr"), "C": (GROUP_C, "es")}

# The cut points, by name: "heard-MS" cuts once the back end heard MS of the
# burst's speech, "end-MS" MS after it read the burst's end, "answered-MS"
# once every target has been sent MS of the burst's translated speech (the
# slowest target sets the moment).
CUT_POINTS = {
    "early": "heard-3000",
    # During a later sentence's translation, for the sentence translators.
    "sentence": "heard-10000",
    "end": "end-300",
    # The answer to the sweep's 11th second: for the back ends that still
    # answer after the burst's end (5 s behind, the sentences, the growing
    # lag, target C), inside the last answer.
    "answer": "answered-11200",
}


def log(text):
    print("reconnect: " + text, flush=True)


def back_end_options(name):
    if name in BACK_ENDS:
        return list(BACK_ENDS[name])
    if name.startswith("lag-") and name[4:].isdigit():
        return ["--mode", "stream", "--answer-lag-ms", name[4:]]
    raise ValueError("no back end %r (one of %s, or lag-MS)" % (name, ", ".join(BACK_ENDS)))


def cut_options(point):
    """The simulator's option for a cut point: (option, value)."""
    kind, _, ms = CUT_POINTS.get(point, point).partition("-")
    if not ms.isdigit() or int(ms) <= 0:
        raise ValueError("no cut point %r (one of %s, or heard-MS, end-MS, answered-MS)"
                         % (point, ", ".join(CUT_POINTS)))
    ms = int(ms)
    if kind == "heard":
        if ms >= SWEEP_S * 1000:
            raise ValueError("a cut by heard speech must fall inside the %.0f s sweep" % SWEEP_S)
        return ["--cut-after-bytes", str(ms * BYTES_PER_MS)]
    if kind == "end":
        return ["--cut-after-end-ms", str(ms)]
    if kind == "answered":
        return ["--cut-after-answered-bytes", str(ms * BYTES_PER_MS)]
    raise ValueError("no cut point %r" % point)


def sweep(seconds, f0, f1, level):
    count = int(round(seconds * RATE))
    rate = (f1 - f0) / seconds
    return [int(level * 32767 * math.sin(2 * math.pi * (f0 * n / RATE + rate * (n / RATE) ** 2 / 2)))
            for n in range(count)]


def blocks_of(samples):
    return [struct.pack("<%dh" % BLOCK, *samples[at:at + BLOCK])
            for at in range(0, len(samples) - BLOCK + 1, BLOCK)]


def write_configuration(run, with_group_c):
    """The half-duplex trial's configuration (group B on PCMU), and group C
    on PCMU in the session when the back end has two targets."""
    hd.write_configuration(run)
    if not with_group_c:
        return
    path = os.path.join(run, "translation.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    document["groups"].append({
        "type": 1, "id": GROUP_C_ID, "name": "Group C (Spanish, PCMU)", "languageCode": "es",
        "synVoice": "es-demo", "rx": {"address": GROUP_C[0], "port": GROUP_C[1]},
        "tx": {"address": GROUP_C[0], "port": GROUP_C[1]}, "txAudio": {"encoder": 1, "framingMs": 20}})
    document["sessions"][0]["groups"].append({"id": GROUP_C_ID})
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)


def start_simulator(run, options):
    """The demo's simulator on the demo's port, as the back end `options`
    describe, with the demo's transcript after every burst."""
    process = subprocess.Popen(
        [sys.executable, demo.SIMULATOR, "--port", str(demo.BACKEND_PORT), "--events",
         os.path.join(run, "backend-events.jsonl"), "--transcript", demo.TRANSCRIPT] + options,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    if not process.stdout.readline().startswith("LISTENING"):
        process.kill()
        raise RuntimeError("the back-end simulator did not start: " + process.stderr.read())
    return process


def group_a_connections(events):
    return sorted({e["conn"] for e in events
                   if e["event"] == "pipeline" and e["pipelineId"] == "p-" + demo.GROUP_A_ID})


def group_a_targets(events):
    """language -> targetIndex in group A's pipeline."""
    for e in events:
        if e["event"] == "pipeline" and e["pipelineId"] == "p-" + demo.GROUP_A_ID and e["description"]:
            return {t["language"]: t["idx"] for t in e["description"]["targets"]}
    return {}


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


def sent_to(events, index):
    """Speech bytes the back end sent target `index` of group A's pipeline."""
    conns = set(group_a_connections(events))
    return sum(e["pcmBytes"] for e in events if e["event"] == "sent" and e["conn"] in conns
               and e["opName"] == "OP_CONSUME_TARGET_PCM" and e["targetIndex"] == index)


def the_cut(events):
    cuts = [e for e in events if e["event"] == "fault" and e.get("mode") == "cut"]
    return cuts[0] if cuts else None


def answered_after_the_cut(events):
    """Whether the back end has answered, on group A's connection after the
    cut, every burst it was given whole (the transcript goes to each target
    after its speech) and no burst is open there."""
    cut = the_cut(events)
    conns = [c for c in group_a_connections(events) if cut is not None and c > cut["conn"]]
    if not conns:
        return False
    conn = conns[-1]
    starts = sum(1 for e in events if e["event"] == "burst-start" and e["conn"] == conn and not e["nested"])
    ends = [e for e in events if e["event"] == "burst-end" and e["conn"] == conn and e["inBurst"]]
    if starts != len(ends):
        return False
    spoken = sum(1 for e in ends if e["pcmBytes"])
    texts = {}
    for e in events:
        if e["event"] == "sent" and e["conn"] == conn and e["opName"] == "OP_CONSUME_TARGET_JSON":
            texts[e["targetIndex"]] = texts.get(e["targetIndex"], 0) + 1
    wanting = [t["idx"] for e in events if e["event"] == "pipeline" and e["conn"] == conn and e["description"]
               for t in e["description"]["targets"] if t["wantText"]]
    return all(texts.get(index, 0) >= spoken for index in wanting)


# What the back end hears and answers (heartbeats apart: they never stop).
SPEECH_EVENTS = ("pcm", "burst-start", "burst-end", "sent", "sentence")


class HeardSoFar:
    """One target group's speech from the daemon, decoded as it comes in."""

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
    """Until every target group has carried the sweep's last block and as
    much speech as the back end sent it, the back end has answered whole on
    the connection after the cut and has been quiet for SETTLE_S; or until
    nothing has happened at the back end or in any group for QUIET_S once
    the cut is past (speech was lost).  How the wait ended.  The daemon may
    add samples of its own (more heard than answered), so the count alone
    cannot tell the end; nor can the last block alone, which a repeat after
    the cut brings again."""
    deadline = began + LIMIT_S
    seen_events = 0
    seen_packets = 0
    speech_at = quiet_from = time.monotonic()
    while time.monotonic() < deadline:
        events = demo.backend_events(run)
        now = time.monotonic()
        speech = sum(1 for e in events if e["event"] in SPEECH_EVENTS and e.get("opName") != "OP_HEARTBEAT")
        if speech != seen_events:
            seen_events, speech_at, quiet_from = speech, now, now
        for group in heard.values():
            group.update()
        packets = sum(group.packets for group in heard.values())
        if packets != seen_packets:
            seen_packets, quiet_from = packets, now
        targets = group_a_targets(events)
        carried = all(occurrences(last_block, group.samples) and
                      len(group.samples) // 2 >= sent_to(events, targets.get(GROUPS[name][1])) // 2
                      - (hd.PACKET_SAMPLES - 1)
                      for name, group in heard.items())
        if carried and answered_after_the_cut(events) and now - speech_at >= SETTLE_S:
            return "every group carried the sweep's end and what the back end sent"
        if the_cut(events) is not None and now - quiet_from > QUIET_S:
            return "the back end and the groups quiet for %.0f s, not every group carried the sweep's end" \
                   " and what the back end sent" % QUIET_S
        time.sleep(0.1)
    events = demo.backend_events(run)
    raise TimeoutError("no end to the translation after %.0f s: cut %s, back end %s, heard %s"
                       % (LIMIT_S, the_cut(events), speech_per_connection(events),
                          {name: len(group.samples) // 2 for name, group in heard.items()}))


def repeat_bound(cut, blocks):
    """Blocks a group may hear twice: the burst up to the cut and 1 s more
    for a cut inside the burst, the whole burst for one after its end."""
    if cut is None:
        return 0
    if cut["at"]["msAfterEnd"] is not None:
        return blocks
    return min(blocks, cut["at"]["heardBytes"] // BLOCK_BYTES + REPEAT_MARGIN_BLOCKS)


def trial(run, back_end, cut_point, group_names):
    signal_samples = sweep(SWEEP_S, SWEEP_FROM_HZ, SWEEP_TO_HZ, LEVEL)
    # Group A carries the sweep as PCMU: that, decoded, is what the daemon
    # can hear and what a target group should carry, sample for sample.
    # Each of its blocks must be unique, or a repeat could pass for another.
    carried = [hd.MULAW_TABLE[hd.mulaw_encode(s)] for s in signal_samples]
    blocks = blocks_of(carried)
    if len(set(blocks)) != len(blocks):
        raise RuntimeError("the sweep repeats a %d-sample block" % BLOCK)
    listeners = {name: hd.PayloadListener(GROUPS[name][0]) for name in group_names}
    for listener in listeners.values():
        listener.start()
    heard = {name: HeardSoFar(listener) for name, listener in listeners.items()}
    sender = hd.RtpSender(demo.GROUP_A, SPEAKER_SSRC)
    try:
        time.sleep(0.5)  # the listeners join their groups
        silence = [0] * int(PAD_S * RATE)
        began = time.monotonic()
        packets = sender.play(silence + signal_samples + silence)
        log("sent %d packets into group A (%s back end, cut %s)" % (packets, back_end, cut_point))
        ended_by = wait_for_the_translation(run, heard, blocks[-1], began)
        seconds = time.monotonic() - began
    finally:
        sender.close()
        for listener in listeners.values():
            listener.stop()
    events = demo.backend_events(run)
    targets = group_a_targets(events)
    cut = the_cut(events)
    groups = {}
    for name, group in heard.items():
        group.update()
        counts = [occurrences(block, group.samples) for block in blocks]
        groups[name] = {
            "language": GROUPS[name][1],
            "blocksOnce": sum(1 for c in counts if c == 1),
            "blocksMissing": [i for i, c in enumerate(counts) if c == 0],
            "blocksRepeated": [i for i, c in enumerate(counts) if c > 1],
            "blocksHeardMoreThanTwice": [i for i, c in enumerate(counts) if c > 2],
            "daemonPackets": group.packets,
            "samplesHeard": len(group.samples) // 2,
            "samplesAnswered": sent_to(events, targets.get(GROUPS[name][1])) // 2,
        }
    return {
        "backEnd": back_end,
        "simulatorOptions": back_end_options(back_end) + cut_options(cut_point),
        "cutPoint": cut_point,
        "cut": cut,
        "cuts": sum(1 for e in events if e["event"] == "fault" and e.get("mode") == "cut"),
        "blocks": len(blocks),
        "repeatBound": repeat_bound(cut, len(blocks)),
        "groups": groups,
        "endedBy": ended_by,
        "spurtSeconds": round(seconds, 1),
        "backEndConnections": speech_per_connection(events),
    }


def where(cut):
    if cut is None:
        return "no cut"
    at = cut["at"]
    text = "%s cut at %.2f s heard" % (cut["trigger"], at["heardBytes"] / 1000.0 / BYTES_PER_MS)
    if at["msAfterEnd"] is not None:
        text += ", %.0f ms after the end" % at["msAfterEnd"]
    if at["answeredBytes"]:
        text += ", answered %s s" % "/".join("%.2f" % (v / 1000.0 / BYTES_PER_MS)
                                             for v in at["answeredBytes"].values())
    return text


def summary(result):
    """The row's one line: per group the blocks missing and heard twice."""
    parts = ["%s: %d missing, %d twice, %d more often" % (
        name, len(g["blocksMissing"]), len(g["blocksRepeated"]) - len(g["blocksHeardMoreThanTwice"]),
        len(g["blocksHeardMoreThanTwice"])) for name, g in sorted(result["groups"].items())]
    return "%-15s %-15s %s; bound %d of %d; %s; %.1f s; %s" % (
        result["backEnd"], result["cutPoint"], "; ".join(parts), result["repeatBound"], result["blocks"],
        where(result["cut"]), result["spurtSeconds"], result["endedBy"])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the corvelquendd executable")
    parser.add_argument("--run-dir", required=True, help="folder for the run's files")
    parser.add_argument("--back-end", default="lag-0",
                        help="the back end: %s, or lag-MS (default lag-0)" % ", ".join(BACK_ENDS))
    parser.add_argument("--cut", default="heard-9000",
                        help="where the cut falls: %s, or heard-MS, end-MS, answered-MS (default heard-9000)"
                        % ", ".join("%s (%s)" % item for item in CUT_POINTS.items()))
    parser.add_argument("--log-level", type=int, default=3, help="the daemon's log level (default 3)")
    args = parser.parse_args(argv)
    try:
        options = back_end_options(args.back_end) + cut_options(args.cut)
    except ValueError as exc:
        parser.error(str(exc))
    group_names = ["B", "C"] if args.back_end in TWO_GROUP_BACK_ENDS else ["B"]
    run = os.path.abspath(args.run_dir)
    try:
        demo.prepare_network()
        demo.prepare_run_folder(run)
        write_configuration(run, "C" in group_names)
        simulator = start_simulator(run, options)
    except (RuntimeError, OSError, ValueError, KeyError) as exc:
        log("set-up failed: %s" % exc)
        return 2
    daemon = None
    try:
        daemon = demo.start_daemon(os.path.abspath(args.daemon), run, args.log_level)
        log("daemon %d started in %s (log in daemon.log)" % (daemon.pid, run))
        demo.wait_until_groups_connected(daemon, run, [demo.GROUP_A_ID] + [
            demo.GROUP_B_ID if name == "B" else GROUP_C_ID for name in group_names], "every group connected")
        result = trial(run, args.back_end, args.cut, group_names)
        result["status"] = demo.status_reports_after(os.path.join(run, "status.json"), time.time(), 2,
                                                     demo.STEP_LIMIT_S)
        with open(os.path.join(run, "reconnect.json"), "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
        log("row " + summary(result))
        log("back end %s" % result["backEndConnections"])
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
