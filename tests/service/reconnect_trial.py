#!/usr/bin/env python3
"""Talk spurts whose back-end connection is cut, once or twice, by one back end.

Runs inside a network namespace of its own (the caller starts it under
`unshare -n`, as root), with the talk-spurt demo's daemon and configuration,
except that group B carries PCMU so this driver can read the translated
speech itself, and, for a back end with two targets, a third group C
(Spanish, PCMU too) that A's pipeline translates into as well.

The back-end simulator plays one of the back ends of BACK_ENDS (a constant
lag, answers at the burst's end, a sentence translator, a lag that grows,
two targets at lags of their own, a lag that keeps the talker's pauses) and
cuts its connection at one of the cut points of CUT_POINTS (heard speech,
time after a burst's end, or answered speech, on the first burst or a later
one); asked to, it cuts the daemon's next connection as well, shortly after
it came, while that one still answers the speech written to it again.  A
cut point may instead be a back end that hangs a while after a burst's end,
then dies and restarts (every connection reset), or a network path to the
back end that dies silently after a spurt: the back end then sits in a
network namespace of its own behind a router, whose routes to both ends
become black holes (no FIN, no reset, no ICMP) until the path comes back
and the back end restarts at once.  The talker plays one of the talks of
TALKS into group A: one long sweep whose every 10 ms block of samples
differs from every other, in one talk spurt or in several back to back
(each a stretch of the sweep, the talker unkeyed between them), with or
without a pause (silence, the talker keyed) inside, or a key-up of silence
among them.  Then it

  1. plays the talk, every spurt between two bits of silence;
  2. waits until every target group has carried the sweep's last block and
     as much speech as the back end sent it, the back end has answered every
     burst of the connection after the last cut and stayed quiet a moment;
     or, should the daemon lose speech, until the back end and the groups
     have been quiet for QUIET_S, not counting a hang, a dead path or the
     time before a cut long after a burst's end; then for two status
     reports;
  3. counts, per target group, for every 10 ms block of the sweep as group A
     carried it (PCMU), how often exactly those samples come out of the
     group (PCMU decoded), leaving out the silent blocks of a pause, which a
     back end may leave unanswered; works out from the back end's event log
     how much of it each cut may make a group hear twice (repeat_bound); and
     writes <run>/reconnect.json (those counts and bounds, where each cut
     fell, the back end's speech per connection, the last status report,
     and for a dead path how long the daemon took to notice it) for the
     caller to judge.

Exit status: 0 when the trial ran (whatever it found), 2 when the set-up
failed, or the daemon's non-zero status.
"""

import argparse
import collections
import ctypes
import json
import math
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import half_duplex_trial as hd  # noqa: E402  (senders, group readers, G.711)

demo = hd.demo

RATE = 8000
BLOCK = 80
BLOCK_BYTES = 2 * BLOCK  # one block of the back end's 16-bit speech
SWEEP_FROM_HZ = 300.0
SWEEP_TO_HZ = 3000.0
LEVEL = 0.3
PAD_S = 0.2
BYTES_PER_MS = 2 * RATE // 1000
SPEAKER_SSRC = 0x5C0A0001
# A block whose samples all lie this close to zero is silence: a back end
# that keeps the talker's pauses leaves it unanswered, so the counts leave it
# out.  The simulator is given the same level.
SILENCE_LEVEL = 64
# The back end must have sent no speech and seen none this long before the
# wait may end: a reconnect may still bring the kept speech to it, and the
# repeats it causes are part of the count.
SETTLE_S = 2.0
# Should a group never carry the sweep's end and all the speech the back end
# sent it (the daemon lost some), the back end and every group being quiet
# this long ends the wait.  Longer than any pause a back end of BACK_ENDS
# makes inside an answer, with room to spare: a sentence translator's 5 s
# delay, a 5 s lag over the talker's 3 s pause, target C's 4 s lag.
QUIET_S = 10.0
LIMIT_S = 180.0

# What a cut may make a group hear twice (repeat_bound), in blocks.  A cut
# inside a burst: the burst up to the cut and this much more (1 s).
REPEAT_MARGIN_BLOCKS = 100
# Whatever the cut, no more than the back end had answered the group on that
# connection by the cut (nothing else reached the group before it), and
# these few blocks for a block split between two answer frames.
ANSWER_MARGIN_BLOCKS = 2
# The daemon lets an ended burst go, answered or not, this long after its
# end: a burst that ended earlier than this before a cut is not repeated.
KEEP_BOUND_MS = 30000
# A back end that answers at once (PROMPT_BACK_ENDS) has its burst judged
# answered and let go well within this after the burst's end: a cut later
# than that after it makes no group hear that burst twice.
PROMPT_LET_GO_MS = 2500
# Any back end has its bursts judged answered and let go once it sent the
# last of its answers, held none back, and then stayed quiet this long while
# its connection lived: no back end of BACK_ENDS, with any talk of TALKS,
# leaves a quiet as long between two answers (the longest, about 9.5 s, are
# those around the key-up talk's silent burst; a sentence translator's
# between two sentences is 5 s).  A cut later than that after the quiet
# began makes no group hear those bursts twice.  A hang or a dead path is no
# such quiet: the back end showed no sign of life through it.
LET_GO_QUIET_MS = 15000
# How long a hanging back end hangs before it dies and restarts, and how
# long a dead path stays dead before it comes back (the back end restarted
# at once): each far past the quiet after which a back end that still shows
# it is alive would be judged done.
HANG_MS = 10000
PATH_DEAD_MS = 20000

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
    # Sentences of 3 s, 3 s, then 6 s, each spoken 3 s (5 s) after it ended:
    # the third one's translation starts seconds after the second one's
    # ended, and after the burst's end.
    "sentence-3s-last-longer": ["--mode", "sentence", "--sentences-ms", "3000,3000,6000",
                                "--sentence-delay-ms", "3000"],
    "sentence-5s-last-longer": ["--mode", "sentence", "--sentences-ms", "3000,3000,6000",
                                "--sentence-delay-ms", "5000"],
    # Sentences of 3 s, 3 s, then the rest of the burst (about 8 s with the
    # daemon's hold), each spoken 6 s after it ended: the second one's
    # translation runs past the burst's end, then the back end is quiet
    # about 5 s before the third one's.
    "sentence-6s-last-longer": ["--mode", "sentence", "--sentences-ms", "3000,3000,9000",
                                "--sentence-delay-ms", "6000"],
    # Slower than real time: 0.4 s more lag for every second of the pipeline.
    "growing-0.4": ["--mode", "stream", "--lag-growth", "0.4"],
    # Group B answered 0.5 s behind, group C 4 s behind.
    "two-targets": ["--mode", "stream", "--target-lag-ms", "fr=500,es=4000"],
    # A stream 2.5 s (5 s) behind that leaves silence unanswered: the
    # talker's pause becomes a pause in the answer.
    "pause-2500": ["--mode", "stream", "--answer-lag-ms", "2500", "--skip-silence",
                   "--silence-level", str(SILENCE_LEVEL)],
    "pause-5000": ["--mode", "stream", "--answer-lag-ms", "5000", "--skip-silence",
                   "--silence-level", str(SILENCE_LEVEL)],
    # 6 s behind, the answer's pause begins after the daemon's end mark,
    # which comes a hold and the engine's own end of talk after the talker
    # stops: the back end answers after the end, then falls quiet 3 s.
    "pause-6000": ["--mode", "stream", "--answer-lag-ms", "6000", "--skip-silence",
                   "--silence-level", str(SILENCE_LEVEL)],
    # 1 s behind, leaving silence unanswered: a key-up of silence alone gets
    # no answer at all.
    "pause-1000": ["--mode", "stream", "--answer-lag-ms", "1000", "--skip-silence",
                   "--silence-level", str(SILENCE_LEVEL)],
    # Answers at once, and takes a start inside a burst (the next talker
    # keyed up within the daemon's end hold) for that burst's end and a new
    # burst's start.
    "lag-0-split": ["--mode", "stream", "--split-nested-starts"],
}
TWO_GROUP_BACK_ENDS = {"two-targets"}
# The back ends that answer a burst as it is spoken, with no lag: done as
# soon as its end is read.  (The one that answers only at the end shows a
# delay as long as the burst before its first answer, so the daemon keeps
# its bursts that long and half as long again after the answer.)
PROMPT_BACK_ENDS = {"lag-0", "lag-0-split"}
GROUPS = {"B": (demo.GROUP_B, "fr"), "C": (GROUP_C, "es")}

# What the talker says into group A, by name: bursts, each a stretch of
# burstMs of the sweep with gapMs between them (no RTP: the talker
# unkeyed), a pause of pauseMs (silence, the talker keyed) that far before
# the sweep's end, and the silentBurst-th burst (counted from 1; 0: none) a
# key-up of silence, every sample zero, in place of its stretch.
TALKS = {
    "sweep": {"bursts": 1, "burstMs": 12000, "gapMs": 0, "pauseMs": 0, "pauseBeforeEndMs": 0},
    # The talker pauses 3 s while keyed, then says a last half second.
    "pause": {"bursts": 1, "burstMs": 12000, "gapMs": 0, "pauseMs": 3000, "pauseBeforeEndMs": 500},
    # Bursts whose answers, a few seconds behind, run into the next burst.
    "bursts": {"bursts": 5, "burstMs": 3000, "gapMs": 1800, "pauseMs": 0, "pauseBeforeEndMs": 0},
    # A busy group: 3 s bursts every 5 s.
    "busy": {"bursts": 6, "burstMs": 3000, "gapMs": 2000, "pauseMs": 0, "pauseBeforeEndMs": 0},
    # Busier: each talker keys up 1.5 s after the last one stopped, within
    # the daemon's end hold, so each burst starts before the last one ended.
    "busy-close": {"bursts": 8, "burstMs": 3000, "gapMs": 1500, "pauseMs": 0, "pauseBeforeEndMs": 0},
    # 3 s bursts every 6 s, the third a key-up with nothing said.
    "key-up": {"bursts": 6, "burstMs": 3000, "gapMs": 3000, "pauseMs": 0, "pauseBeforeEndMs": 0,
               "silentBurst": 3},
}
# The talk a back end gets unless told otherwise: one that shows what it
# does differently.
OWN_TALKS = {"pause-2500": "pause", "pause-5000": "pause", "pause-6000": "pause", "pause-1000": "key-up",
             "lag-0-split": "busy-close"}

# The cut points, by name: "heard-MS" cuts once the back end heard MS of the
# burst's speech, "end-MS" MS after it read the burst's end, "answered-MS"
# once every target has been sent MS of the burst's translated speech (the
# slowest target sets the moment); "@K" strikes on the connection's K-th
# burst with speech instead of the first; "+again-MS" cuts the daemon's next
# connection too, MS after it came.  "hang-MS" hangs the whole back end MS
# after it read the burst's end, for HANG_MS, then has it die and restart
# (every connection reset, everything it held back dropped), the restart
# being the cut; "blackhole-MS" kills the network path to the back end
# silently MS after the talker's spurt (the driver sent its last packet),
# for PATH_DEAD_MS, then brings it back and restarts the back end at once,
# the restart being the cut; "@K" strikes after the K-th burst (spurt).
CUT_POINTS = {
    "early": "heard-3000",
    # During a later sentence's translation, for the sentence translators.
    "sentence": "heard-10000",
    "end": "end-300",
    # The answer to the sweep's 11th second: for the back ends that still
    # answer after the burst's end (5 s behind, the sentences, the growing
    # lag, target C), inside the last answer.
    "answer": "answered-11200",
    # Long after the end: a back end that answers at once has been answered
    # and judged so.
    "late": "end-3000",
    # With the talker's pause before the last half second: for a back end
    # that keeps pauses 6 s behind, inside the answer's pause after the
    # burst's end, well past the 2 s quiet that once judged an answer over,
    # the last words not yet answered.
    "answer-pause": "end-3500",
    # For 2.5 s behind, whose answer's pause ends before the burst's end
    # does: late in the burst, in the hold after the talker stopped.
    "last-words": "heard-14500",
    # For the 6 s sentence translator with its last sentence longer: after
    # the end, between the second sentence's translation (which ends a
    # second after the burst's end) and the third's (about 5 s later).
    "between-sentences": "end-5000",
    # Early in the 5th burst of several.
    "fifth": "heard-500@5",
    # Mid-burst, then the next connection a second after it came.
    "again": "heard-9000+again-1000",
    # Early in the 8th burst of several, as the back end counts them.
    "eighth": "heard-500@8",
    # Long after the 6th burst's end: the back end, alive and quiet, has
    # long been done with every burst.
    "sixth-long-after": "end-20000@6",
    # The back end hangs just after the burst's end, then restarts.
    "hang": "hang-300",
    # The path dies just after the talker stopped, before the daemon's end
    # mark; later, around that mark.
    "dead-path": "blackhole-600",
    "dead-path-late": "blackhole-1500",
}

Cut = collections.namedtuple("Cut", "kind ms burst again_ms")
Talk = collections.namedtuple("Talk", "bursts burst_ms gap_ms pause_ms pause_before_end_ms silent_burst")
# The kinds of cut the simulator makes when told to, and those where it
# restarts: after a hang of its own, or at once when a dead path comes back.
CUT_KINDS = ("heard", "end", "answered")
RESTART_KINDS = ("hang", "blackhole")


def log(text):
    print("reconnect: " + text, flush=True)


def back_end_options(name):
    if name in BACK_ENDS:
        return list(BACK_ENDS[name])
    if name.startswith("lag-") and name[4:].isdigit():
        return ["--mode", "stream", "--answer-lag-ms", name[4:]]
    if name.startswith("pause-") and name[6:].isdigit():
        return ["--mode", "stream", "--answer-lag-ms", name[6:], "--skip-silence",
                "--silence-level", str(SILENCE_LEVEL)]
    raise ValueError("no back end %r (one of %s, lag-MS or pause-MS)" % (name, ", ".join(BACK_ENDS)))


def prompt(name):
    return name in PROMPT_BACK_ENDS or (name.startswith("lag-") and name[4:].isdigit() and int(name[4:]) == 0)


def talk_of(name, overrides):
    """The talk by its name, with any figure of `overrides` (not None) put
    in its place; ValueError for a talk the trial cannot play."""
    if name not in TALKS:
        raise ValueError("no talk %r (one of %s)" % (name, ", ".join(TALKS)))
    figures = dict(TALKS[name])
    figures.update({k: v for k, v in overrides.items() if v is not None})
    talk = Talk(figures["bursts"], figures["burstMs"], figures["gapMs"], figures["pauseMs"],
                figures["pauseBeforeEndMs"], figures.get("silentBurst", 0))
    if talk.bursts < 1 or talk.burst_ms <= 0 or talk.gap_ms < 0 or talk.pause_ms < 0:
        raise ValueError("a talk needs a burst or more, of some length, and no negative gap or pause")
    if any(v % 10 for v in talk[1:5]):
        raise ValueError("a talk's lengths must be whole 10 ms blocks")
    if not 0 <= talk.silent_burst <= talk.bursts or (talk.silent_burst and talk.bursts < 2):
        raise ValueError("the silent burst must be one of the talk's %d, and not its only one" % talk.bursts)
    if talk.pause_ms and not 0 <= talk.pause_before_end_ms <= talk.bursts * talk.burst_ms:
        raise ValueError("the pause must fall inside the %d ms sweep" % (talk.bursts * talk.burst_ms))
    return talk


def pause_place(talk):
    """(burst, ms into its stretch of the sweep) where the pause goes."""
    at = talk.bursts * talk.burst_ms - talk.pause_before_end_ms
    burst = min(at // talk.burst_ms, talk.bursts - 1)
    return burst, at - burst * talk.burst_ms


def burst_ms_of(talk, index):
    """Burst `index`'s length (0 first), its pause included."""
    return talk.burst_ms + (talk.pause_ms if talk.pause_ms and pause_place(talk)[0] == index else 0)


def parse_cut(point, burst=None, again_ms=None):
    """The cut point by its name or as written, with a burst or a second
    cut given apart put in place of its own; ValueError when malformed."""
    spec = CUT_POINTS.get(point, point)
    main, *extras = spec.split("+")
    main, _, on_burst = main.partition("@")
    kind, _, ms = main.partition("-")
    again = 0
    for extra in extras:
        name, _, value = extra.partition("-")
        if name != "again" or not value.isdigit() or int(value) <= 0:
            raise ValueError("no second cut %r in %r (again-MS)" % (extra, point))
        again = int(value)
    if kind not in CUT_KINDS + RESTART_KINDS or not ms.isdigit() or int(ms) <= 0 \
            or (on_burst and (not on_burst.isdigit() or int(on_burst) < 1)):
        raise ValueError("no cut point %r (one of %s, or heard-MS, end-MS, answered-MS, each with @K "
                         "and +again-MS to taste, hang-MS or blackhole-MS with @K)"
                         % (point, ", ".join(CUT_POINTS)))
    cut = Cut(kind, int(ms), burst if burst is not None else int(on_burst or 1),
              again_ms if again_ms is not None else again)
    if kind in RESTART_KINDS and cut.again_ms:
        raise ValueError("a back end that restarts is cut once (%r)" % point)
    return cut


def cut_options(cut, talk, hang_ms=HANG_MS):
    """The simulator's options for a cut, as it falls in `talk` (none for a
    dead path, which the driver makes)."""
    if cut.burst > talk.bursts:
        raise ValueError("a cut on burst %d needs as many bursts; the talk has %d" % (cut.burst, talk.bursts))
    if cut.kind == "blackhole":
        return []
    if cut.kind == "hang":
        options = ["--hang-after-end-ms", str(cut.ms), "--hang-ms", str(hang_ms)]
        return options + (["--hang-burst", str(cut.burst)] if cut.burst != 1 else [])
    if cut.kind == "heard":
        if cut.ms >= burst_ms_of(talk, cut.burst - 1):
            raise ValueError("a cut by heard speech must fall inside the %d ms burst"
                             % burst_ms_of(talk, cut.burst - 1))
        options = ["--cut-after-bytes", str(cut.ms * BYTES_PER_MS)]
    elif cut.kind == "end":
        options = ["--cut-after-end-ms", str(cut.ms)]
    else:
        options = ["--cut-after-answered-bytes", str(cut.ms * BYTES_PER_MS)]
    if cut.burst != 1:
        options += ["--cut-burst", str(cut.burst)]
    if cut.again_ms:
        options += ["--cut-again-after-ms", str(cut.again_ms)]
    return options


def sweep(seconds, f0, f1, level):
    count = int(round(seconds * RATE))
    rate = (f1 - f0) / seconds
    return [int(level * 32767 * math.sin(2 * math.pi * (f0 * n / RATE + rate * (n / RATE) ** 2 / 2)))
            for n in range(count)]


def spurts_of(talk):
    """The talk's spurts, as samples: consecutive stretches of one sweep,
    the pause's silence inserted where it falls."""
    samples = sweep(talk.bursts * talk.burst_ms / 1000.0, SWEEP_FROM_HZ, SWEEP_TO_HZ, LEVEL)
    per = talk.burst_ms * RATE // 1000
    spurts = [samples[i * per:(i + 1) * per] for i in range(talk.bursts)]
    if talk.silent_burst:
        spurts[talk.silent_burst - 1] = [0] * per
    if talk.pause_ms:
        burst, ms = pause_place(talk)
        at = ms * RATE // 1000
        spurts[burst] = spurts[burst][:at] + [0] * (talk.pause_ms * RATE // 1000) + spurts[burst][at:]
    return spurts


def blocks_of(samples):
    return [struct.pack("<%dh" % BLOCK, *samples[at:at + BLOCK])
            for at in range(0, len(samples) - BLOCK + 1, BLOCK)]


def silent(block):
    return all(abs(s) <= SILENCE_LEVEL for s in struct.unpack("<%dh" % BLOCK, block))


def write_configuration(run, with_group_c, back_end_address=None):
    """The half-duplex trial's configuration (group B on PCMU), and group C
    on PCMU in the session when the back end has two targets; the back end
    at back_end_address (on the demo's port) when given."""
    hd.write_configuration(run)
    if back_end_address:
        path = os.path.join(run, "corvelquendd_conf.json")
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        document["proxy"]["address"] = back_end_address
        with open(path, "w", encoding="utf-8") as f:
            json.dump(document, f, indent=1)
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


def die_with_this_process():
    """For a child about to exec: killed should this driver die first, so
    that no namespace holder outlives a trial that was itself killed."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class DeadPath:
    """The back end behind a router, each in a network namespace of its own
    (a process holds each), joined to this one by veth pairs:

        daemon 10.77.1.1 -- 10.77.1.2 router 10.77.2.1 -- 10.77.2.2 back end

    die() makes the router's routes to both ends black holes: every packet
    either way vanishes, with no FIN, no reset and no ICMP, as when a link
    or a box on the way fails.  revive() removes them, then has the back
    end restart at once (SIGUSR1): what sat behind the dead path is a fresh
    back end.  tear_down() ends both holders (their namespaces and the veth
    pairs go with them) and removes this namespace's end."""

    DAEMON = "10.77.1.1"
    ROUTER_DAEMON_SIDE = "10.77.1.2"
    ROUTER_BACK_END_SIDE = "10.77.2.1"
    BACK_END = "10.77.2.2"
    DAEMON_LINK = "cq-daemon"

    def __init__(self):
        self.holders = {}
        self.simulator = None
        self.died_at = None      # monotonic, and wall clock for the daemon's log
        self.died_wall = None
        self.revived_at = None
        self.error = None
        self.spurt_over_at = None
        self.stopping = threading.Event()
        self.thread = None

    def schedule(self, after_s, dead_s):
        """Kills the path after_s from now, brings it back dead_s later, on
        a thread of its own (the driver waits meanwhile)."""
        self.spurt_over_at = time.monotonic()

        def run():
            try:
                if self.stopping.wait(after_s):
                    return
                self.die()
                if self.stopping.wait(max(0.0, self.died_at + dead_s - time.monotonic())):
                    return
                self.revive()
            except (RuntimeError, OSError) as exc:
                self.error = str(exc)

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def back_end_pid(self):
        return self.holders["back end"].pid

    def build(self):
        own = os.readlink("/proc/self/ns/net")
        for name in ("router", "back end"):
            self.holders[name] = subprocess.Popen(["unshare", "-n", "sleep", "3600"], stdin=subprocess.DEVNULL,
                                                  preexec_fn=die_with_this_process)
        for name, holder in self.holders.items():
            demo.wait_for(lambda: holder.poll() is not None or os.readlink("/proc/%d/ns/net" % holder.pid) != own,
                          demo.STEP_LIMIT_S, "the %s's namespace" % name)
            if holder.poll() is not None:
                raise RuntimeError("the %s's namespace holder exited with status %d" % (name, holder.returncode))
        router, back_end = str(self.holders["router"].pid), str(self.back_end_pid())
        self._ip(None, "link add %s type veth peer name cq-to-daemon netns %s" % (self.DAEMON_LINK, router),
                 "addr add %s/24 dev %s" % (self.DAEMON, self.DAEMON_LINK),
                 "link set %s up" % self.DAEMON_LINK,
                 "route add 10.77.2.0/24 via %s" % self.ROUTER_DAEMON_SIDE)
        self._ip(router, "link add cq-to-back-end type veth peer name cq-to-router netns %s" % back_end,
                 "addr add %s/24 dev cq-to-daemon" % self.ROUTER_DAEMON_SIDE,
                 "addr add %s/24 dev cq-to-back-end" % self.ROUTER_BACK_END_SIDE,
                 "link set lo up", "link set cq-to-daemon up", "link set cq-to-back-end up")
        demo.run_quietly(["nsenter", "-t", router, "-n", "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"])
        self._ip(back_end, "addr add %s/24 dev cq-to-router" % self.BACK_END,
                 "link set lo up", "link set cq-to-router up",
                 "route add 10.77.1.0/24 via %s" % self.ROUTER_BACK_END_SIDE)

    def check(self, port):
        """Connects to the back end's port across the router; OSError when
        the path does not carry it.  (The back end logs the probe as a
        connection that sent nothing.)"""
        with socket.create_connection((self.BACK_END, port), timeout=10):
            pass

    def die(self):
        self._ip(str(self.holders["router"].pid), "route add blackhole %s/32" % self.DAEMON,
                 "route add blackhole %s/32" % self.BACK_END)
        self.died_at, self.died_wall = time.monotonic(), time.time()

    def revive(self):
        self._ip(str(self.holders["router"].pid), "route del blackhole %s/32" % self.DAEMON,
                 "route del blackhole %s/32" % self.BACK_END)
        self.simulator.send_signal(signal.SIGUSR1)
        self.revived_at = time.monotonic()

    def stop(self):
        """No more dying or coming back."""
        self.stopping.set()
        if self.thread is not None:
            self.thread.join()

    def tear_down(self):
        self.stop()
        for holder in self.holders.values():
            if holder.poll() is None:
                holder.kill()
            holder.wait()
        subprocess.run(["ip", "link", "del", self.DAEMON_LINK], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    @staticmethod
    def _ip(pid, *commands):
        where = ["nsenter", "-t", pid, "-n"] if pid else []
        result = subprocess.run(where + ["ip", "-batch", "-"], input="\n".join(commands) + "\n",
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            raise RuntimeError("ip %s: %s" % ("; ".join(commands), result.stdout.strip()))


# The daemon's line when nothing it wrote to the back end was acknowledged
# for too long, and the stamp that begins each of its log lines (local time).
DEAD_PATH_LINE = re.compile(r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) .*\[lpc=(\w+)\] nothing written was "
                            r"acknowledged for (\d+) ms")


def dead_path_noticed(run, died_wall):
    """Each proxy client's first notice of the dead path in the daemon's log,
    after `died_wall`: {"client", "afterMs" (since the path died), "ackedMsAgo"
    (what the line says)}, in the order logged."""
    notices = {}
    with open(os.path.join(run, "daemon.log"), encoding="utf-8", errors="replace") as f:
        for line in f:
            found = DEAD_PATH_LINE.search(line)
            if not found:
                continue
            stamp = time.mktime(time.strptime(found.group(1), "%Y-%m-%d %H:%M:%S")) + int(found.group(2)) / 1000.0
            if stamp >= died_wall - 1 and found.group(3) not in notices:
                notices[found.group(3)] = {"client": found.group(3), "afterMs": round((stamp - died_wall) * 1000),
                                           "ackedMsAgo": int(found.group(4))}
    return list(notices.values())


def start_simulator(run, options, path=None):
    """The demo's simulator on the demo's port, as the back end `options`
    describe, with the demo's transcript after every burst; behind `path`
    (a DeadPath), in its back end's namespace on its address.  Its `origin`
    is the monotonic time its event clock counts from."""
    where = ["nsenter", "-t", str(path.back_end_pid()), "-n"] if path else []
    host = ["--host", DeadPath.BACK_END] if path else []
    process = subprocess.Popen(
        where + [sys.executable, demo.SIMULATOR, "--port", str(demo.BACKEND_PORT), "--events",
                 os.path.join(run, "backend-events.jsonl"), "--transcript", demo.TRANSCRIPT] + host + options,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    if not process.stdout.readline().startswith("LISTENING"):
        process.kill()
        raise RuntimeError("the back-end simulator did not start: " + process.stderr.read())
    announced = time.monotonic()
    # Its first event says when it announced itself, on its own clock.
    process.origin = announced - demo.first_event(run)["tMs"] / 1000.0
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


def cut_lines(events):
    """The cuts' fault lines with their places in the log, in order: the
    simulator's cuts, and its restarts, each taken for a cut of group A's
    connection (restart_as_cut)."""
    lines = []
    for at, e in enumerate(events):
        if e["event"] != "fault":
            continue
        if e.get("mode") == "cut":
            lines.append((at, e))
        elif e.get("action") == "restart":
            line = restart_as_cut(events, at)
            if line is not None:
                lines.append((at, line))
    return lines


def restart_as_cut(events, at):
    """The restart at events[at] as a cut's fault line: on the connection
    that hung (after a hang), or on group A's connection open then (a
    restart at once); where it fell in that connection's bursts, as the
    simulator says of a cut.  None when group A had no connection there."""
    restart = events[at]
    conn = None
    if restart.get("mode") == "hang":
        conn = next((e.get("conn") for e in reversed(events[:at])
                     if e["event"] == "fault" and e.get("mode") == "hang" and e.get("action") == "hang"), None)
    else:
        closed = {e["conn"] for e in events[:at] if e["event"] == "connection-closed"}
        opened = [e["conn"] for e in events[:at] if e["event"] == "pipeline"
                  and e["pipelineId"] == "p-" + demo.GROUP_A_ID and e["conn"] not in closed]
        conn = opened[-1] if opened else None
    if conn is None:
        return None
    burst, in_burst, heard, ended_at, ended_bytes = None, False, 0, None, 0
    for e in events[:at]:
        if e.get("conn") != conn:
            continue
        if e["event"] == "burst-start":
            if e["burst"] != burst:
                heard = 0
            burst, in_burst = e["burst"], True
        elif e["event"] == "pcm" and e["burst"] is not None:
            heard = e["burstBytes"]
        elif e["event"] == "burst-end" and e["inBurst"]:
            in_burst, ended_at, ended_bytes = False, e["tMs"], e["pcmBytes"]
    answered = {}
    for e in events[:at]:
        if e["event"] == "sent" and e["conn"] == conn and e["opName"] == "OP_CONSUME_TARGET_PCM" \
                and e.get("burst") == burst:
            answered[str(e["targetIndex"])] = answered.get(str(e["targetIndex"]), 0) + e["pcmBytes"]
    ended = not in_burst and ended_at is not None
    return {"event": "fault", "tMs": restart["tMs"], "conn": conn, "mode": restart.get("mode"),
            "action": "restart", "trigger": "hang" if restart.get("mode") == "hang" else "restart",
            "burst": burst,
            "at": {"heardBytes": heard if in_burst else ended_bytes,
                   "msAfterEnd": round(restart["tMs"] - ended_at, 3) if ended else None,
                   "answeredBytes": answered}}


def the_cut(events):
    cuts = cut_lines(events)
    return cuts[0][1] if cuts else None


def answered_after_the_cut(events):
    """Whether the back end has answered, on group A's connection after the
    last cut, every burst it was given whole (the transcript goes to each
    target after its speech) and no burst is open there."""
    cuts = cut_lines(events)
    conns = [c for c in group_a_connections(events) if cuts and c > cuts[-1][1]["conn"]]
    if not conns:
        return False
    conn = conns[-1]
    starts = sum(1 for e in events if e["event"] == "burst-start" and e["conn"] == conn
                 and (not e["nested"] or e.get("split")))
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


def is_answer(e):
    return e["event"] == "sent" and e["opName"] in ("OP_CONSUME_TARGET_PCM", "OP_CONSUME_TARGET_JSON")


def cut_records(events, group_names, prompt_back_end, path_died_ms=None):
    """Each cut as the bound needs it: its connection, whether it fell inside
    a burst (and the burst's speech heard by then) or how long after one's
    end, the connection's bursts that had ended by then (bytes, how long
    before the cut, whether the daemon may still keep them: within the keep
    bound, and not let go after a back end that answers at once answered it
    or after the back end, alive, was done and quiet LET_GO_QUIET_MS), what
    the back end had answered each group on it by then, and, for a restart,
    whether the daemon must give the next connection the burst again: the
    back end still owed it speech when it stopped showing any sign of life
    (hung, or its path died, at `path_died_ms` on its clock), so the daemon
    could not have seen it done."""
    targets = group_a_targets(events)
    records = []
    for at, cut in cut_lines(events):
        conn = cut["conn"]
        before = events[:at]
        heard = cut["at"]["heardBytes"]
        in_burst = cut["at"]["msAfterEnd"] is None and heard > 0
        restart = cut.get("action") == "restart"
        # Replies held back when the cut or the restart took the connection
        # never reached the daemon (one cut to a connection).
        held = [e for e in events if e["event"] == "reply-dropped" and e["conn"] == conn
                and e.get("reason") != "connection closed"]
        last_answer = max((e["tMs"] for e in before if is_answer(e) and e["conn"] == conn), default=None)
        quiet_ms = None if last_answer is None else cut["tMs"] - last_answer
        done_and_quiet = not restart and not held and quiet_ms is not None and quiet_ms >= LET_GO_QUIET_MS
        must_repeat = False
        if restart:
            silent_from = path_died_ms if cut["mode"] != "hang" else next(
                (e["tMs"] for e in reversed(before) if e["event"] == "fault" and e.get("mode") == "hang"), None)
            lost = [e for e in before if e["event"] == "sent" and e["conn"] == conn
                    and e["opName"] == "OP_CONSUME_TARGET_PCM" and silent_from is not None
                    and e["tMs"] >= silent_from]
            must_repeat = not in_burst and bool(lost or any(e.get("pcmBytes") for e in held))
        ended = []
        for e in before:
            if e["event"] == "burst-end" and e["conn"] == conn and e["inBurst"] and e["pcmBytes"]:
                ms = round(cut["tMs"] - e["tMs"])
                ended.append({"bytes": e["pcmBytes"], "msBeforeCut": ms, "mayRepeat":
                              ms < KEEP_BOUND_MS and (not prompt_back_end or ms < PROMPT_LET_GO_MS)
                              and not (done_and_quiet and ms >= LET_GO_QUIET_MS)})
        # A cut without a lag goes in order behind the replies already due,
        # which the log may show after its fault line; nothing else follows
        # the cut on the connection.
        answered = {}
        for name in group_names:
            index = targets.get(GROUPS[name][1])
            answered[name] = sum(e["pcmBytes"] for e in events if e["event"] == "sent" and e["conn"] == conn
                                 and e["opName"] == "OP_CONSUME_TARGET_PCM" and e["targetIndex"] == index)
        records.append({"conn": conn, "trigger": cut["trigger"], "burst": cut["burst"], "inBurst": in_burst,
                        "heardBytes": heard if in_burst else 0, "msAfterEnd": cut["at"]["msAfterEnd"],
                        "endedBursts": ended, "answeredBytes": answered, "quietMsBeforeCut": quiet_ms,
                        "mustRepeat": must_repeat})
    return records


def repeat_figure(record, group):
    """Blocks one cut may make `group` hear twice: what the daemon may still
    keep of the connection's speech (the ended bursts it may keep, whole,
    and the burst under way up to the cut and a second more), but never
    more than the back end had answered the group there by the cut."""
    kept = sum(-(-burst["bytes"] // BLOCK_BYTES) for burst in record["endedBursts"] if burst["mayRepeat"])
    if record["inBurst"]:
        kept += record["heardBytes"] // BLOCK_BYTES + REPEAT_MARGIN_BLOCKS
    answered = record["answeredBytes"][group]
    return min(kept, -(-answered // BLOCK_BYTES) + ANSWER_MARGIN_BLOCKS if answered else 0)


def repeat_bound(records, group, blocks):
    """(blocks `group` may hear twice, blocks it may hear more often): each
    cut's figure, added; a block heard three times needs two cuts that
    each had it answered, so at most all figures but the largest."""
    figures = [repeat_figure(record, group) for record in records]
    if not figures:
        return 0, 0
    return min(blocks, sum(figures)), min(blocks, sum(figures) - max(figures))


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


def speech_burst_end(events, k):
    """When (the back end's clock) a group A connection's k-th burst with
    speech ended, on the first connection that had that many; None before."""
    for conn in group_a_connections(events):
        ends = [e["tMs"] for e in events if e["event"] == "burst-end" and e["conn"] == conn
                and e["inBurst"] and e["pcmBytes"]]
        if len(ends) >= k:
            return ends[k - 1]
    return None


def fault_under_way(events, cut, struck, simulator, path, hang_ms):
    """Whether the back end and the groups may be quiet for a while yet
    with nothing lost: a cut long after a burst's end, or a hang, still to
    come; a hang under way; a dead path not yet back."""
    if path is not None:
        if path.error:
            raise RuntimeError("the dead path: %s" % path.error)
        return path.revived_at is None
    hanging = [e.get("action") for e in events if e["event"] == "fault" and e.get("mode") == "hang"]
    if hanging and hanging[-1] == "hang":
        return True
    if struck or cut.kind not in ("end", "hang"):
        return False
    ended = speech_burst_end(events, cut.burst)
    if ended is None:
        return False
    due = ended + cut.ms + (hang_ms if cut.kind == "hang" else 0)
    # A second for the back end to strike on a busy machine.
    return (time.monotonic() - simulator.origin) * 1000.0 < due + 1000


def wait_for_the_translation(run, heard, last_block, cuts, began, under_way=lambda events, struck: False):
    """Until every target group has carried the sweep's last block and as
    much speech as the back end sent it, the `cuts` cuts have struck, the
    back end has answered whole on the connection after the last one and
    has been quiet for SETTLE_S; or until nothing has happened at the back
    end or in any group for QUIET_S (speech was lost, or a cut never
    came), not counting the time `under_way(events, cuts struck)` says a
    fault is under way or still to come.  How the wait ended.  The daemon
    may add samples of its own (more heard than answered), so the count
    alone cannot tell the end; nor can the last block alone, which a repeat
    after a cut brings again."""
    deadline = began + LIMIT_S
    seen_events = 0
    seen_packets = 0
    speech_at = quiet_from = time.monotonic()
    while time.monotonic() < deadline:
        events = demo.backend_events(run)
        now = time.monotonic()
        if under_way(events, len(cut_lines(events))):
            quiet_from = now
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
        struck = len(cut_lines(events))
        if carried and struck >= cuts and answered_after_the_cut(events) and now - speech_at >= SETTLE_S:
            return "every group carried the sweep's end and what the back end sent"
        if now - quiet_from > QUIET_S:
            if struck < cuts:
                return "the back end and the groups quiet for %.0f s after %d of %d cuts" % (QUIET_S, struck, cuts)
            return "the back end and the groups quiet for %.0f s, not every group carried the sweep's end" \
                   " and what the back end sent" % QUIET_S
        time.sleep(0.1)
    events = demo.backend_events(run)
    raise TimeoutError("no end to the translation after %.0f s: cuts %s, back end %s, heard %s"
                       % (LIMIT_S, [e for _, e in cut_lines(events)], speech_per_connection(events),
                          {name: len(group.samples) // 2 for name, group in heard.items()}))


def play(sender, spurts, gap_ms, spurt_over=lambda index: None):
    """The spurts into group A in real time, each between two bits of
    silence, gap_ms of nothing between them, `spurt_over(index)` called as
    each one's last packet has gone; (packets sent, when each spurt began,
    in seconds from the first)."""
    silence = [0] * int(PAD_S * RATE)
    first = start = time.monotonic()
    packets = 0
    starts = []
    for index, spurt in enumerate(spurts):
        starts.append(round(start - first, 2))
        samples = silence + spurt + silence
        packets += sender.play(samples)
        spurt_over(index)
        if index + 1 < len(spurts):
            length = -(-len(samples) // hd.PACKET_SAMPLES) * hd.PACKET_SAMPLES
            planned = start + length / RATE + gap_ms / 1000.0
            # A spurt a busy machine held up ends late: the gap after it
            # stays whole all the same, or two bursts would run into one.
            start = max(planned, time.monotonic() + gap_ms / 1000.0)
            # The talker's clock runs on while it is unkeyed.
            sender.timestamp += gap_ms * RATE // 1000 + int(round((start - planned) * RATE))
            time.sleep(max(0.0, start - time.monotonic()))
    return packets, starts


def trial(run, back_end, talk, cut, group_names, simulator, path=None, hang_ms=HANG_MS, dead_ms=PATH_DEAD_MS):
    spurts = spurts_of(talk)
    # Group A carries the sweep as PCMU: that, decoded, is what the daemon
    # can hear and what a target group should carry, sample for sample.
    # Each of its blocks must be unique, or a repeat could pass for another;
    # silent ones (a pause) are all alike and go unanswered, so they are
    # left out.
    every = [block for spurt in spurts for block in blocks_of([hd.MULAW_TABLE[hd.mulaw_encode(s)] for s in spurt])]
    blocks = [block for block in every if not silent(block)]
    if len(set(blocks)) != len(blocks):
        raise RuntimeError("the sweep repeats a %d-sample block" % BLOCK)
    listeners = {name: hd.PayloadListener(GROUPS[name][0]) for name in group_names}
    for listener in listeners.values():
        listener.start()
    heard = {name: HeardSoFar(listener) for name, listener in listeners.items()}
    sender = hd.RtpSender(demo.GROUP_A, SPEAKER_SSRC)
    expected_cuts = 2 if cut.again_ms else 1
    try:
        time.sleep(0.5)  # the listeners join their groups
        began = time.monotonic()

        def spurt_over(index):
            if path is not None and index + 1 == cut.burst:
                path.schedule(cut.ms / 1000.0, dead_ms / 1000.0)

        packets, starts = play(sender, spurts, talk.gap_ms, spurt_over)
        log("sent %d packets in %d spurts into group A (%s back end)" % (packets, len(spurts), back_end))
        ended_by = wait_for_the_translation(
            run, heard, blocks[-1], expected_cuts, began,
            lambda events, struck: fault_under_way(events, cut, struck, simulator, path, hang_ms))
        seconds = time.monotonic() - began
    finally:
        sender.close()
        for listener in listeners.values():
            listener.stop()
    events = demo.backend_events(run)
    targets = group_a_targets(events)
    died_ms = None if path is None or path.died_at is None else (path.died_at - simulator.origin) * 1000.0
    records = cut_records(events, group_names, prompt(back_end), died_ms)
    groups = {}
    for name, group in heard.items():
        group.update()
        counts = [occurrences(block, group.samples) for block in blocks]
        twice, more_often = repeat_bound(records, name, len(blocks))
        groups[name] = {
            "language": GROUPS[name][1],
            "blocksOnce": sum(1 for c in counts if c == 1),
            "blocksMissing": [i for i, c in enumerate(counts) if c == 0],
            "blocksRepeated": [i for i, c in enumerate(counts) if c > 1],
            "blocksHeardMoreThanTwice": [i for i, c in enumerate(counts) if c > 2],
            "repeatBound": twice,
            "moreThanTwiceBound": more_often,
            "daemonPackets": group.packets,
            "samplesHeard": len(group.samples) // 2,
            "samplesAnswered": sent_to(events, targets.get(GROUPS[name][1])) // 2,
        }
    return {
        "backEnd": back_end,
        "promptBackEnd": prompt(back_end),
        "simulatorOptions": back_end_options(back_end) + cut_options(cut, talk),
        "talk": dict(talk._asdict(), spurtStartsS=starts),
        "cutPoint": cut._asdict(),
        "cut": the_cut(events),
        "cuts": len(records),
        "cutsExpected": expected_cuts,
        "cutList": records,
        "blocks": len(blocks),
        "blocksSilent": len(every) - len(blocks),
        "groups": groups,
        "endedBy": ended_by,
        "spurtSeconds": round(seconds, 1),
        "backEndConnections": speech_per_connection(events),
        "fault": fault_figures(run, events, cut, path),
    }


def fault_figures(run, events, cut, path):
    """A hang or a dead path as it happened: for a hang, its fault line;
    for a dead path, when it died after the spurt, how long it stayed dead,
    and each proxy client's notice of it in the daemon's log."""
    if cut.kind == "hang":
        hang = next((e for e in events if e["event"] == "fault" and e.get("mode") == "hang"
                     and e.get("action") == "hang"), None)
        return {"kind": "hang", "hang": hang}
    if path is None:
        return None
    figures = {"kind": "blackhole", "diedAfterSpurtMs": None, "deadMs": None, "noticed": []}
    if path.died_at is not None:
        figures["diedAfterSpurtMs"] = round((path.died_at - path.spurt_over_at) * 1000)
        figures["noticed"] = dead_path_noticed(run, path.died_wall)
        if path.revived_at is not None:
            figures["deadMs"] = round((path.revived_at - path.died_at) * 1000)
    return figures


def where(record):
    text = "%s cut on connection %d, burst %s" % (record["trigger"], record["conn"], record["burst"])
    if record["inBurst"]:
        text += " at %.2f s heard" % (record["heardBytes"] / 1000.0 / BYTES_PER_MS)
    elif record["msAfterEnd"] is not None:
        text += " %.0f ms after its end" % record["msAfterEnd"]
    if any(record["answeredBytes"].values()):
        text += ", answered %s s" % "/".join("%.2f" % (v / 1000.0 / BYTES_PER_MS)
                                             for _, v in sorted(record["answeredBytes"].items()))
    return text


def summary(result):
    """The row's one line: per group the blocks missing and heard twice,
    against the bounds."""
    parts = ["%s: %d missing, %d twice (bound %d), %d more often (bound %d)" % (
        name, len(g["blocksMissing"]), len(g["blocksRepeated"]) - len(g["blocksHeardMoreThanTwice"]),
        g["repeatBound"], len(g["blocksHeardMoreThanTwice"]), g["moreThanTwiceBound"])
        for name, g in sorted(result["groups"].items())]
    cut = result["cutPoint"]
    fault = result.get("fault") or {}
    notice = ""
    if fault.get("kind") == "blackhole":
        notice = "; path dead %s ms, %s ms after the spurt, noticed %s" % (
            fault["deadMs"], fault["diedAfterSpurtMs"],
            ", ".join("%d ms after" % n["afterMs"] for n in fault["noticed"]) or "never")
    return "%-23s %-22s %s of %d (%d silent left out); %s%s; %.1f s; %s" % (
        result["backEnd"], "%s-%d@%d%s" % (cut["kind"], cut["ms"], cut["burst"],
                                           "+again-%d" % cut["again_ms"] if cut["again_ms"] else ""),
        "; ".join(parts), result["blocks"], result["blocksSilent"],
        "; ".join(where(r) for r in result["cutList"]) or "no cut", notice, result["spurtSeconds"],
        result["endedBy"])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the corvelquendd executable")
    parser.add_argument("--run-dir", required=True, help="folder for the run's files")
    parser.add_argument("--back-end", default="lag-0",
                        help="the back end: %s, or lag-MS (default lag-0)" % ", ".join(BACK_ENDS))
    parser.add_argument("--cut", default="heard-9000",
                        help="where the cut falls: %s, or heard-MS, end-MS, answered-MS, with @K for the K-th"
                        " burst and +again-MS for a second cut (default heard-9000)"
                        % ", ".join("%s (%s)" % item for item in CUT_POINTS.items()))
    parser.add_argument("--cut-burst", type=int, metavar="K",
                        help="the cut strikes on the K-th burst with speech (default: the cut point's, or 1)")
    parser.add_argument("--cut-again-after-ms", type=int, metavar="N",
                        help="cut the daemon's next connection too, N ms after it came (default: the cut"
                        " point's, or none)")
    parser.add_argument("--talk", help="what the talker says: %s (default: %s, sweep otherwise)"
                        % (", ".join(TALKS), ", ".join("%s for %s" % (talk, back_end)
                                                       for back_end, talk in OWN_TALKS.items())))
    parser.add_argument("--bursts", type=int, metavar="N", help="talk spurts, back to back (default: the talk's)")
    parser.add_argument("--burst-ms", type=int, metavar="MS", help="each spurt's stretch of the sweep")
    parser.add_argument("--gap-ms", type=int, metavar="MS", help="nothing sent between two spurts this long")
    parser.add_argument("--pause-ms", type=int, metavar="MS", help="silence inside the sweep, the talker keyed")
    parser.add_argument("--pause-before-end-ms", type=int, metavar="MS", help="that far before the sweep's end")
    parser.add_argument("--silent-burst", type=int, metavar="K",
                        help="the K-th burst a key-up of silence (0: none; default: the talk's)")
    parser.add_argument("--hang-ms", type=int, default=HANG_MS, metavar="MS",
                        help="how long a hanging back end hangs (default %d)" % HANG_MS)
    parser.add_argument("--path-dead-ms", type=int, default=PATH_DEAD_MS, metavar="MS",
                        help="how long a dead path stays dead (default %d)" % PATH_DEAD_MS)
    parser.add_argument("--log-level", type=int, default=3, help="the daemon's log level (default 3)")
    args = parser.parse_args(argv)
    try:
        talk = talk_of(args.talk or OWN_TALKS.get(args.back_end, "sweep"),
                       {"bursts": args.bursts, "burstMs": args.burst_ms, "gapMs": args.gap_ms,
                        "pauseMs": args.pause_ms, "pauseBeforeEndMs": args.pause_before_end_ms,
                        "silentBurst": args.silent_burst})
        cut = parse_cut(args.cut, args.cut_burst, args.cut_again_after_ms)
        options = back_end_options(args.back_end) + cut_options(cut, talk, args.hang_ms)
        if args.hang_ms <= 0 or args.path_dead_ms <= 0:
            raise ValueError("a hang and a dead path last a while")
    except ValueError as exc:
        parser.error(str(exc))
    group_names = ["B", "C"] if args.back_end in TWO_GROUP_BACK_ENDS else ["B"]
    run = os.path.abspath(args.run_dir)
    path = DeadPath() if cut.kind == "blackhole" else None
    simulator = None
    try:
        demo.prepare_network()
        demo.prepare_run_folder(run)
        write_configuration(run, "C" in group_names, path and DeadPath.BACK_END)
        if path is not None:
            path.build()
        simulator = start_simulator(run, options, path)
        if path is not None:
            path.simulator = simulator
            path.check(demo.BACKEND_PORT)
    except (RuntimeError, OSError, ValueError, KeyError, TimeoutError) as exc:
        log("set-up failed: %s" % exc)
        if simulator is not None:
            simulator.terminate()
            simulator.wait()
        if path is not None:
            path.tear_down()
        return 2
    daemon = None
    try:
        daemon = demo.start_daemon(os.path.abspath(args.daemon), run, args.log_level)
        log("daemon %d started in %s (log in daemon.log)" % (daemon.pid, run))
        demo.wait_until_groups_connected(daemon, run, [demo.GROUP_A_ID] + [
            demo.GROUP_B_ID if name == "B" else GROUP_C_ID for name in group_names], "every group connected")
        result = trial(run, args.back_end, talk, cut, group_names, simulator, path, args.hang_ms,
                       args.path_dead_ms)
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
        if path is not None:
            path.stop()
        status = hd.stop_daemon(daemon, log)
        simulator.terminate()
        simulator.wait()
        if path is not None:
            path.tear_down()
        if status:
            sys.exit(status if status > 0 else 3)


if __name__ == "__main__":
    sys.exit(main())
