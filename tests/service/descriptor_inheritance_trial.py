#!/usr/bin/env python3
"""What a status command inherits from the daemon that runs it.

Runs inside a network namespace of its own (the caller starts it under
`unshare -n`, as root), with the talk-spurt demo's daemon, back-end simulator
and configuration, except that group A also reaches its traffic through a
relay link to the test relay (tools/test-relay, entry "a" over "tcp"), and
that the status report, written every second, runs a command.  Then it

  1. waits until the relay holds the daemon's link (group A's stream
     registered over it) and the back end holds the daemon's connection (a
     pipeline made on it);
  2. lets the status command look: from then on the command's shell has a
     shell of its own list the descriptors it holds (/proc/<shell>/fd, "ls
     -l") into a file.  The shell that looks is another process, and the
     command's own shell opens nothing to start it, so the listing holds
     exactly what the daemon handed the command;
  3. checks that the relay link and the back-end connection were never
     closed while it waited, so both were open when the command ran;
  4. writes <run>/descriptors.json (each descriptor of the listing with what
     it points at, and those link checks) for the caller to judge.

Exit status: 0 when the trial ran (whatever it found), 2 when the set-up
failed, or the daemon's non-zero status.
"""

import argparse
import json
import os
import shlex
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "service", "demo"))

import half_duplex_trial as hd  # noqa: E402  (the daemon's stop)
import talk_spurt as demo  # noqa: E402  (the demo's set-up, simulator and daemon)

RELAY = os.path.join(ROOT, "tools", "test-relay", "test_relay.py")
RELAY_ENTRY = "a"
# How long anything may take on a slow (sanitizer) build.
STEP_LIMIT_S = 90.0


def log(text):
    print("descriptors: " + text, flush=True)


def read_events(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.endswith("\n")]
    except OSError:
        return []


def start_relay(run):
    """The test relay with one "tcp" entry and a throw-away certificate for
    127.0.0.1, taking the daemon's identity certificate as the client's;
    returns the process, its event log and the entry's port."""
    demo.run_quietly(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                      "-keyout", os.path.join(run, "relay.key"), "-out", os.path.join(run, "relay.pem")])
    events = os.path.join(run, "relay-events.jsonl")
    process = subprocess.Popen(
        [sys.executable, RELAY, "--cert", os.path.join(run, "relay.pem"), "--key", os.path.join(run, "relay.key"),
         "--ca", os.path.join(run, "identity-cert.pem"), "--entry", RELAY_ENTRY + ":tcp:0", "--udp-port", "0", "--control-port", "0", "--events", events],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(os.path.join(run, "relay.log"), "w"),
        start_new_session=True)

    def ready():
        if process.poll() is not None:
            raise RuntimeError("the test relay exited with status %d" % process.returncode)
        return any(e.get("event") == "ready" for e in read_events(events))

    demo.wait_for(ready, STEP_LIMIT_S, "the test relay")
    port = next(e["port"] for e in read_events(events) if e.get("event") == "listening"
                and e.get("entry") == RELAY_ENTRY)
    return process, events, port


def write_configuration(run, relay_port, go, listing):
    """Group A through the relay as well; a status report every second whose
    command lists its shell's descriptors once `go` exists (and no listing
    is there yet)."""
    with open(os.path.join(run, "relay.pem"), encoding="utf-8") as f:
        relay_certificate = f.read()
    path = os.path.join(run, "translation.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    for group in document["groups"]:
        if group["id"] == demo.GROUP_A_ID:
            group["vantors"] = [{"host": {"address": "127.0.0.1", "port": relay_port}, "protocol": 0,
                                 "verifyPeer": True, "caCertificates": [relay_certificate],
                                 "connectionTimeoutSecs": 2, "transactionTimeoutMs": 5000}]
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)

    # The inner shell writes the listing, so the redirection (and the copy
    # of standard output dash keeps while it lasts) is its own; the
    # command's shell only waits for it.  $1 is the command's shell.
    lister = 'ls -l /proc/$1/fd > "$2.part" && mv "$2.part" "$2"'
    command = "[ -e %s ] && [ ! -e %s ] && sh -c %s lister $$ %s; true" % (
        shlex.quote(go), shlex.quote(listing), shlex.quote(lister), shlex.quote(listing))
    path = os.path.join(run, "corvelquendd_conf.json")
    with open(path, encoding="utf-8") as f:
        document = json.load(f)
    document["statusReport"]["intervalSecs"] = 1
    document["statusReport"]["runCmd"] = command
    with open(path, "w", encoding="utf-8") as f:
        json.dump(document, f, indent=1)


def parse_listing(text):
    """[{"fd": n, "target": what it points at}] from "ls -l" lines."""
    out = []
    for line in text.splitlines():
        if " -> " not in line:
            continue
        left, target = line.split(" -> ", 1)
        out.append({"fd": int(left.split()[-1]), "target": target})
    return sorted(out, key=lambda d: d["fd"])


def trial(run, daemon, relay_events, go, listing):
    def link_registered():
        if daemon.poll() is not None:
            raise RuntimeError("the daemon exited with status %d" % daemon.returncode)
        return any(e.get("event") == "registered" and e.get("result") == "OK" for e in read_events(relay_events))

    def back_end_connected():
        if daemon.poll() is not None:
            raise RuntimeError("the daemon exited with status %d" % daemon.returncode)
        return any(e.get("event") == "pipeline" for e in demo.backend_events(run))

    demo.wait_for(link_registered, STEP_LIMIT_S, "the daemon's relay link with group A's stream")
    demo.wait_for(back_end_connected, STEP_LIMIT_S, "the daemon's back-end connection")
    link = next(e for e in read_events(relay_events) if e.get("event") == "registered")["conn"]
    log("relay link (relay conn %d) and back-end connection up; the status command may look now" % link)
    with open(go, "w"):
        pass
    demo.wait_for(lambda: os.path.exists(listing) or daemon.poll() is not None, STEP_LIMIT_S,
                  "the status command's listing")
    if not os.path.exists(listing):
        raise RuntimeError("the daemon exited with status %d" % daemon.returncode)
    with open(listing, encoding="utf-8") as f:
        descriptors = parse_listing(f.read())
    log("the status command held: %s" % ", ".join("%d -> %s" % (d["fd"], d["target"]) for d in descriptors))
    relay_closed = [e for e in read_events(relay_events) if e.get("event") == "closed" and e.get("conn") == link]
    back_end_closed = [e for e in demo.backend_events(run) if e.get("event") == "connection-closed"]
    return {
        "descriptors": descriptors,
        "relayLinkConn": link,
        "relayLinkClosed": len(relay_closed),
        "backEndConnectionsOpened": len([e for e in demo.backend_events(run) if e.get("event") == "connection-opened"]),
        "backEndConnectionsClosed": len(back_end_closed),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the corvelquendd executable")
    parser.add_argument("--run-dir", required=True, help="folder for the run's files")
    parser.add_argument("--log-level", type=int, default=4, help="the daemon's log level (default 4)")
    args = parser.parse_args(argv)
    run = os.path.abspath(args.run_dir)
    go = os.path.join(run, "list-now")
    listing = os.path.join(run, "command-descriptors.txt")

    relay = None
    try:
        demo.prepare_network()
        demo.prepare_run_folder(run)
        for stale in (go, listing, os.path.join(run, "relay-events.jsonl"), os.path.join(run, "descriptors.json")):
            if os.path.exists(stale):
                os.unlink(stale)
        relay, relay_events, relay_port = start_relay(run)
        write_configuration(run, relay_port, go, listing)
    except (RuntimeError, TimeoutError, OSError, StopIteration) as exc:
        log("set-up failed: %s" % exc)
        if relay is not None:
            relay.terminate()
            relay.wait()
        return 2

    simulator = demo.start_simulator(run)
    daemon = None
    try:
        daemon = demo.start_daemon(os.path.abspath(args.daemon), run, args.log_level)
        log("daemon %d started in %s (log in daemon.log)" % (daemon.pid, run))
        result = trial(run, daemon, relay_events, go, listing)
        with open(os.path.join(run, "descriptors.json"), "w", encoding="utf-8") as f:
            json.dump(result, f, indent=1)
        return 0
    except (RuntimeError, TimeoutError, OSError, StopIteration) as exc:
        log("failed: %s" % exc)
        return 2
    finally:
        status = hd.stop_daemon(daemon, log)
        simulator.send_signal(signal.SIGTERM)
        simulator.wait()
        relay.send_signal(signal.SIGTERM)
        relay.wait()
        if status:
            sys.exit(status if status > 0 else 3)


if __name__ == "__main__":
    sys.exit(main())
