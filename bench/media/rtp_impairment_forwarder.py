#!/usr/bin/env python3
"""Forwards an RTP stream from a local port to a group with scripted impairment.

A real sender (gst-launch-1.0 ... ! rtppcmupay ! udpsink, ffmpeg -f rtp) sends
to 127.0.0.1:LISTEN; this forwards every datagram to GROUP:PORT after dropping,
duplicating, swapping with its successor, holding it back behind a number of
its successors, delaying, clearing the marker, suppressing silent PCMU packets
or rewriting the SSRC, chosen by the index of the datagram in arrival order.
A hold reorders the same on a busy machine as on an idle one; a delay is
measured on the clock, so a sender that stalls and catches up puts more
datagrams ahead of the delayed one.  netem is not available everywhere the
engine is tested, and an index-based plan repeats exactly, so a run through
our group can be compared with a run of the same plan into a GStreamer receiver
(rtpjitterbuffer ! depay ! dec).  Every datagram forwarded or held back is
logged with its sequence number, timestamp, marker and length, so what the group
should have played can be worked out from the log.

Run it inside the network namespace of the engine under test; it stops a few
seconds after the sender went quiet.

  rtp_impairment_forwarder.py --listen 7000 --port 6000 --drop every:9 \
      --dup 3,40 --swap every:11 --delay 30:90 --log run.log
"""
import argparse
import socket
import struct
import threading
import time


def chosen(spec):
    """Indices as 'every:N' (each N-th datagram) or a comma list."""
    if spec.startswith('every:'):
        n = int(spec[len('every:'):])
        return lambda i: i % n == n - 1
    listed = {int(x) for x in spec.split(',') if x}
    return lambda i: i in listed


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--listen', type=int, required=True, help='local port the sender sends to')
    p.add_argument('--group', default='239.1.2.3', help='address to forward to (multicast or unicast)')
    p.add_argument('--port', type=int, required=True, help='port to forward to')
    p.add_argument('--interface', default='127.0.0.1', help='address of the multicast interface')
    p.add_argument('--drop', default='', help='datagrams not forwarded')
    p.add_argument('--dup', default='', help='datagrams forwarded twice')
    p.add_argument('--swap', default='', help='datagrams forwarded after their successor')
    p.add_argument('--hold', default='', help='INDEX:N,... datagrams forwarded right after their N-th successor')
    p.add_argument('--delay', default='', help='INDEX:MS,... datagrams forwarded MS later')
    p.add_argument('--clear-marker', action='store_true', help='clear the marker bit of every datagram')
    p.add_argument('--suppress-silence', action='store_true',
                   help='drop PCMU datagrams of digital silence and mark the next one, as a VAD sender does')
    p.add_argument('--ssrc-at', default='', help='INDEX:SSRC rewrite the SSRC from that datagram on')
    p.add_argument('--idle', type=float, default=3.0, help='seconds of quiet after which it stops')
    p.add_argument('--log', required=True)
    a = p.parse_args()

    drop, dup, swap = chosen(a.drop), chosen(a.dup), chosen(a.swap)
    hold = {int(k): int(v) for k, v in (x.split(':') for x in a.hold.split(',') if x)}
    delay = {int(k): int(v) for k, v in (x.split(':') for x in a.delay.split(',') if x)}
    ssrc_from = None
    if a.ssrc_at:
        index, ssrc = a.ssrc_at.split(':')
        ssrc_from = (int(index), int(ssrc, 0))

    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(('127.0.0.1', a.listen))
    rx.settimeout(a.idle)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(a.interface))
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    log = open(a.log, 'w')
    lock = threading.Lock()
    start = time.monotonic()

    def note(what, d):
        seq, ts = struct.unpack('!HI', d[2:8])
        log.write('%s seq=%d ts=%d m=%d len=%d t=%.3f\n' % (what, seq, ts, d[1] >> 7, len(d), time.monotonic() - start))
        log.flush()

    def send(d, what):
        with lock:
            tx.sendto(d, (a.group, a.port))
            note(what, d)

    def release_behind(at):
        for entry in [entry for entry in behind if entry[0] <= at]:
            behind.remove(entry)
            send(entry[1], 'held')

    index = 0
    held = None
    # Datagrams held back behind their successors: (index of the successor
    # after which each goes, datagram), in the order they came.
    behind = []
    mark_next = False
    heard = False
    timers = []
    while True:
        try:
            d = bytearray(rx.recv(65536))
        except socket.timeout:
            if heard:
                break
            continue
        heard = True
        if len(d) < 12:
            release_behind(index)
            index += 1
            continue
        if ssrc_from and index >= ssrc_from[0]:
            d[8:12] = struct.pack('!I', ssrc_from[1])
        if a.clear_marker:
            d[1] &= 0x7F
        if a.suppress_silence:
            payload = d[12 + 4 * (d[0] & 0x0F):]
            if all(b in (0xFF, 0x7F) for b in payload):
                mark_next = True
                with lock:
                    note('suppressed', d)
                release_behind(index)
                index += 1
                continue
            if mark_next:
                d[1] |= 0x80
                mark_next = False
        d = bytes(d)
        if drop(index):
            with lock:
                note('dropped', d)
        elif index in hold:
            behind.append((index + hold[index], d))
        elif index in delay:
            timer = threading.Timer(delay[index] / 1000.0, send, (d, 'delayed'))
            timer.start()
            timers.append(timer)
        elif swap(index) and held is None:
            held = d
        else:
            send(d, 'sent')
            if held is not None:
                send(held, 'swapped')
                held = None
            if dup(index):
                send(d, 'dup')
        release_behind(index)
        index += 1
    # A datagram still held when the sender stopped had no successor to
    # swap with: it goes out now, late, and is logged as such.
    if held is not None:
        send(held, 'swapped-last')
    for _, d in behind:
        send(d, 'held-last')
    for timer in timers:
        timer.join()
    log.close()


if __name__ == '__main__':
    main()
