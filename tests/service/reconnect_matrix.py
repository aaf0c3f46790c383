#!/usr/bin/env python3
"""Every back end of the reconnect trial against every cut point, by hand.

The suite runs a chosen score of rows of the trial (ReconnectTrialTest.cpp);
this runs the whole matrix, or the part named: every back end against every
cut point, each with the talks named (by default the back end's own talk),
leaving out a cut that does not fall inside a talk (a cut on the 5th burst
of a single spurt).  It runs a few rows at a time (each in a network
namespace of its own, so they do not meet), and prints one line per row as
it ends, then the table in order with each row's verdict by the suite's
rule: every cut struck, each on the daemon's next connection; every burst a
connection got whole, the next connection after a cut getting again only
what the daemon may still keep, and for a back end that hung or whose path
died while it still owed answers, the burst; in every target group no block
missing, none heard more often than twice unless two cuts each had it
answered, and no more heard twice than the row's bound, which the trial
works out.  Needs
root, as the trial does (a dead path's row makes two network namespaces
more of its own).

    sudo python3 tests/service/reconnect_matrix.py --daemon build/test/service/corvelquendd

Exit status: 0 when every row ran and passed, 1 otherwise.
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # keep the source tree clean

import reconnect_trial as trial  # noqa: E402  (the tables of back ends, talks and cut points)

OWN_TALK = "own"


def burst_faults(result):
    """What the back end was given, against what the pump handed over: the
    suite's rule for one spurt or for several."""
    cuts = result["cutList"]
    conns = result["backEndConnections"]
    group_a = [g for g in result["status"]["sessions"][0]["groups"] if g["id"] == "{demo-group-a}"]
    if not group_a or len(conns) != len(cuts) + 1:
        return ["%d connections for %d cuts" % (len(conns), len(cuts))]
    handed_over = 2 * group_a[0]["rxSamples"]["transferred"]
    faults = []
    if any(c["conn"] != conn["conn"] for c, conn in zip(cuts, conns)):
        faults.append("a cut on another connection than the daemon's next")
    if result["talk"]["bursts"] == 1:
        if any(end != handed_over for conn in conns for end in conn["burstEnds"]):
            faults.append("a burst not written whole (%d handed over)" % handed_over)
        for k, cut in enumerate(cuts):
            ends, after = len(conns[k]["burstEnds"]), len(conns[k + 1]["burstEnds"])
            if cut["inBurst"]:
                next_inside = k + 1 < len(cuts) and cuts[k + 1]["inBurst"]
                if ends or after != (0 if next_inside else 1):
                    faults.append("cut %d inside the burst: %d and %d ends" % (k + 1, ends, after))
            elif ends != 1 or after > (1 if cut["endedBursts"][-1]["mayRepeat"] else 0) \
                    or (cut.get("mustRepeat") and after != 1):
                faults.append("cut %d after the end: %d and %d ends%s"
                              % (k + 1, ends, after, ", owed answers" if cut.get("mustRepeat") else ""))
        return faults
    if len(cuts) != 1:
        return faults + ["%d cuts of several bursts" % len(cuts)]
    first, second = conns[0]["burstEnds"], conns[1]["burstEnds"]
    resent = len(second) - (result["talk"]["bursts"] - len(first))
    may_repeat = sum(1 for burst in cuts[0]["endedBursts"] if burst["mayRepeat"])
    if resent < 0 or len(first) > result["talk"]["bursts"]:
        return faults + ["%d and %d bursts of %d" % (len(first), len(second), result["talk"]["bursts"])]
    if resent > may_repeat:
        faults.append("%d bursts again, %d kept" % (resent, may_repeat))
    if second[:resent] != first[len(first) - resent:]:
        faults.append("bursts again not whole")
    if sum(first) + sum(second[resent:]) != handed_over:
        faults.append("%d bytes written once, %d handed over" % (sum(first) + sum(second[resent:]), handed_over))
    return faults


def verdict(result):
    """The suite's judgement of one row, as a list of faults (empty: pass)."""
    faults = []
    if result["cuts"] != result["cutsExpected"]:
        faults.append("%d of %d cuts" % (result["cuts"], result["cutsExpected"]))
    else:
        faults += burst_faults(result)
    for name, group in sorted(result["groups"].items()):
        twice = len(group["blocksRepeated"])
        if group["blocksMissing"]:
            faults.append("%s lost %d" % (name, len(group["blocksMissing"])))
        if len(group["blocksHeardMoreThanTwice"]) > group["moreThanTwiceBound"]:
            faults.append("%s heard %d more than twice, bound %d"
                          % (name, len(group["blocksHeardMoreThanTwice"]), group["moreThanTwiceBound"]))
        if twice > group["repeatBound"]:
            faults.append("%s heard %d twice, bound %d" % (name, twice, group["repeatBound"]))
    return faults


def run_row(daemon, root, back_end, cut, talk, log_level):
    run = os.path.join(root, "%s--%s--%s" % (back_end, cut, talk))
    environment = dict(os.environ)
    environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
    began = time.monotonic()
    done = subprocess.run(["unshare", "-n", sys.executable, os.path.join(HERE, "reconnect_trial.py"),
                           "--daemon", daemon, "--run-dir", run, "--back-end", back_end, "--cut", cut,
                           "--talk", talk, "--log-level", str(log_level)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=environment)
    wall = time.monotonic() - began
    try:
        with open(os.path.join(run, "reconnect.json"), encoding="utf-8") as f:
            result = json.load(f)
    except (OSError, ValueError):
        result = None
    if done.returncode != 0 or result is None:
        tail = done.stdout.strip().splitlines()[-3:]
        return "%-23s %-22s %-6s did not run (status %d): %s" % (back_end, cut, talk, done.returncode,
                                                                 " | ".join(tail)), False
    faults = verdict(result)
    line = "%s %-6s %s; wall %.0f s" % ("PASS" if not faults else "FAIL", talk, trial.summary(result), wall)
    if faults:
        line += "; " + ", ".join(faults)
    return line, not faults


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the corvelquendd executable")
    parser.add_argument("--back-ends", default=",".join(trial.BACK_ENDS),
                        help="back ends, comma-separated (default: all of them)")
    parser.add_argument("--cuts", default=",".join(trial.CUT_POINTS),
                        help="cut points, comma-separated (default: %s)" % ",".join(trial.CUT_POINTS))
    parser.add_argument("--talks", default=OWN_TALK,
                        help="talks, comma-separated: %s, or %s for each back end's own (default %s)"
                        % (", ".join(trial.TALKS), OWN_TALK, OWN_TALK))
    parser.add_argument("--jobs", type=int, default=4, help="rows at a time (default 4)")
    parser.add_argument("--run-dir", help="folder for the rows' folders (default: a new temporary one)")
    parser.add_argument("--log-level", type=int, default=3, help="the daemon's log level (default 3)")
    args = parser.parse_args(argv)
    rows = []
    left_out = 0
    for back_end in args.back_ends.split(","):
        for cut in args.cuts.split(","):
            for talk in args.talks.split(","):
                if talk == OWN_TALK:
                    talk = trial.OWN_TALKS.get(back_end, "sweep")
                try:
                    trial.back_end_options(back_end)
                    cut_point = trial.parse_cut(cut)
                    talk_figures = trial.talk_of(talk, {})
                except ValueError as exc:
                    parser.error(str(exc))
                try:
                    trial.cut_options(cut_point, talk_figures)
                except ValueError:
                    left_out += 1
                    continue
                if (back_end, cut, talk) not in rows:
                    rows.append((back_end, cut, talk))
    root = os.path.abspath(args.run_dir or tempfile.mkdtemp(prefix="reconnect-matrix-"))
    os.makedirs(root, exist_ok=True)
    daemon = os.path.abspath(args.daemon)
    print("%d rows (%d cuts left out that fall outside their talk), %d at a time, in %s"
          % (len(rows), left_out, args.jobs, root), flush=True)
    lines = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = {pool.submit(run_row, daemon, root, b, c, t, args.log_level): (b, c, t) for b, c, t in rows}
        for future in concurrent.futures.as_completed(futures):
            lines[futures[future]] = future.result()
            print(lines[futures[future]][0], flush=True)
    print("\nthe matrix:")
    for row in rows:
        print(lines[row][0])
    return 0 if all(ok for _, ok in lines.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
