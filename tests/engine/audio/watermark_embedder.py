#!/usr/bin/env python3
"""An embedding side for the watermark reader, written from the scheme alone.

Adds the 127-chip code of an enterprise ID to raw signed 16-bit mono audio:
every period of period_ms the code fills the period's last 127 x n samples
(n = rate // chip_rate), so a code ends on every period boundary, at
amplitude strength x 32767.

usage: watermark_embedder.py IN OUT RATE CHIP_RATE PERIOD_MS ID STRENGTH
"""
import struct
import sys

MULTIPLIER_A, MULTIPLIER_B = 37, 83
TAPS_A, TAPS_B = (0, 1), (0, 3)


def seed(ident, multiplier):
    value = (ident * multiplier) % 127
    return value or 1


def step(value, taps):
    feedback = ((value >> taps[0]) ^ (value >> taps[1])) & 1
    return (value >> 1) | (feedback << 6)


def code(ident):
    a, b = seed(ident, MULTIPLIER_A), seed(ident, MULTIPLIER_B)
    chips = []
    for _ in range(127):
        chips.append(1 if (a ^ b) & 1 else -1)
        a, b = step(a, TAPS_A), step(b, TAPS_B)
    return chips


def main():
    src, dst, rate, chip_rate, period_ms, ident, strength = sys.argv[1:8]
    rate, chip_rate, period_ms, ident = int(rate), int(chip_rate), int(period_ms), int(ident)
    amplitude = float(strength) * 32767
    data = open(src, 'rb').read()
    samples = list(struct.unpack('<%dh' % (len(data) // 2), data[: len(data) // 2 * 2]))
    n = rate // chip_rate
    length = 127 * n
    period = rate * period_ms // 1000
    chips = code(ident)
    for end in range(period, len(samples) + 1, period):
        start = end - length
        for i in range(length):
            value = samples[start + i] + amplitude * chips[i // n]
            samples[start + i] = max(-32768, min(32767, int(round(value))))
    open(dst, 'wb').write(struct.pack('<%dh' % len(samples), *samples))


if __name__ == '__main__':
    main()
