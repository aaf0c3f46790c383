#!/usr/bin/env python3
"""Every back end of the reconnect trial against every cut point, by hand.

The suite runs a chosen dozen rows of the trial (ReconnectTrialTest.cpp);
this runs the whole matrix, or the part named, a few rows at a time (each in
a network namespace of its own, so they do not meet), and prints one line
per row as it ends, then the table in order with each row's verdict by the
suite's rule: in every target group no block missing, none heard more than
twice, and no more heard twice than the row's bound.  Needs root, as the
trial does.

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

import reconnect_trial as trial  # noqa: E402  (the tables of back ends and cut points)


def verdict(result):
    """The suite's judgement of one row, as a list of faults (empty: pass)."""
    faults = []
    if result["cuts"] != 1:
        faults.append("%d cuts" % result["cuts"])
    for name, group in sorted(result["groups"].items()):
        twice = len(group["blocksRepeated"])
        if group["blocksMissing"]:
            faults.append("%s lost %d" % (name, len(group["blocksMissing"])))
        if group["blocksHeardMoreThanTwice"]:
            faults.append("%s heard %d more than twice" % (name, len(group["blocksHeardMoreThanTwice"])))
        if twice > result["repeatBound"]:
            faults.append("%s heard %d twice, bound %d" % (name, twice, result["repeatBound"]))
    return faults


def run_row(daemon, root, back_end, cut, log_level):
    run = os.path.join(root, "%s--%s" % (back_end, cut))
    environment = dict(os.environ)
    environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"
    began = time.monotonic()
    done = subprocess.run(["unshare", "-n", sys.executable, os.path.join(HERE, "reconnect_trial.py"),
                           "--daemon", daemon, "--run-dir", run, "--back-end", back_end, "--cut", cut,
                           "--log-level", str(log_level)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=environment)
    wall = time.monotonic() - began
    try:
        with open(os.path.join(run, "reconnect.json"), encoding="utf-8") as f:
            result = json.load(f)
    except (OSError, ValueError):
        result = None
    if done.returncode != 0 or result is None:
        tail = done.stdout.strip().splitlines()[-3:]
        return "%-15s %-15s did not run (status %d): %s" % (back_end, cut, done.returncode, " | ".join(tail)), False
    faults = verdict(result)
    line = "%s %s; wall %.0f s" % ("PASS" if not faults else "FAIL", trial.summary(result), wall)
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
    parser.add_argument("--jobs", type=int, default=4, help="rows at a time (default 4)")
    parser.add_argument("--run-dir", help="folder for the rows' folders (default: a new temporary one)")
    parser.add_argument("--log-level", type=int, default=3, help="the daemon's log level (default 3)")
    args = parser.parse_args(argv)
    rows = [(b, c) for b in args.back_ends.split(",") for c in args.cuts.split(",")]
    for back_end, cut in rows:
        try:
            trial.back_end_options(back_end)
            trial.cut_options(cut)
        except ValueError as exc:
            parser.error(str(exc))
    root = os.path.abspath(args.run_dir or tempfile.mkdtemp(prefix="reconnect-matrix-"))
    os.makedirs(root, exist_ok=True)
    daemon = os.path.abspath(args.daemon)
    print("%d rows, %d at a time, in %s" % (len(rows), args.jobs, root), flush=True)
    lines = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = {pool.submit(run_row, daemon, root, b, c, args.log_level): (b, c) for b, c in rows}
        for future in concurrent.futures.as_completed(futures):
            lines[futures[future]] = future.result()
            print(lines[futures[future]][0], flush=True)
    print("\nthe matrix:")
    for row in rows:
        print(lines[row][0])
    return 0 if all(ok for _, ok in lines.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
