#!/usr/bin/env python3
"""Writes the jitter trace the jitter-buffer benchmark replays.

One talker sends a 20 ms packet every 20 ms for 60 s.  Each packet's network
delay is a fixed 30 ms path plus a lognormal queueing delay (median 8 ms,
sigma 0.8: a p95 near 30 ms with a long tail); losses come in bursts from a
two-state (Gilbert-Elliott) channel: 0.5 % in the good state, 50 % in the bad
one, entered with probability 1 % per packet and left with 25 %.

Output (stdout): "seq,send_ms,delay_ms" per packet, delay_ms "lost" for a lost
packet.  Seeded, so the same file comes out every time.
"""
import math
import random

random.seed(20261213)
PACKETS = 3000
BASE_MS = 30.0
MEDIAN_MS = 8.0
SIGMA = 0.8

bad = False
print("seq,send_ms,delay_ms")
for seq in range(PACKETS):
    bad = (random.random() < 0.25) is False if bad else random.random() < 0.01
    lost = random.random() < (0.5 if bad else 0.005)
    if lost:
        print("%d,%d,lost" % (seq, seq * 20))
    else:
        delay = BASE_MS + random.lognormvariate(math.log(MEDIAN_MS), SIGMA)
        print("%d,%d,%.2f" % (seq, seq * 20, delay))
