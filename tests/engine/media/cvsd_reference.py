#!/usr/bin/env python3
"""Continuously variable slope delta modulation, written from its description.

Usage: cvsd_reference.py encode PCM_FILE BITS_FILE
       cvsd_reference.py decode BITS_FILE PCM_FILE

PCM is raw signed 16-bit little-endian mono at 8000 Hz; the bit stream carries
one bit per sample, the first sample's bit in the most significant bit of the
first byte.  Every operation is rounded to 32-bit floating point as it is done
(a float32 product or sum is the correctly rounded exact result, and double
precision holds the exact result of one float32 operation before it is
rounded), so the output is what a single-precision implementation gives.
"""
import array
import struct
import sys

_f32 = struct.Struct("<f")


def f32(x):
    return _f32.unpack(_f32.pack(x))[0]


MIN_STEP = f32(50.0)
MAX_STEP = f32(16000.0)
LEAK = f32(0.98)
GROWTH = f32(1.06)
DECAY = f32(0.98)
RUN_LENGTH = 3
INPUT_FILTER = f32(0.995)


class Modulator:
    def __init__(self):
        self.integrator = f32(0.0)
        self.step = f32(2000.0)
        self.run_count = 0
        self.last_bit = 0

    def adapt(self, bit):
        """Moves the step for this bit; returns the step from before it."""
        before = self.step
        if bit == self.last_bit:
            self.run_count += 1
            if self.run_count >= RUN_LENGTH:
                self.step = min(f32(self.step * GROWTH), MAX_STEP)
        else:
            self.last_bit = bit
            self.run_count = 1
            self.step = max(f32(self.step * DECAY), MIN_STEP)
        return before

    def integrate(self, bit, step):
        self.integrator = f32(f32(self.integrator * LEAK) + (step if bit else -step))


def to_sample(value):
    if not value < 32767.0:
        return 32767
    if not value > -32768.0:
        return -32768
    return int(value)  # toward zero


def encode(samples):
    m = Modulator()
    previous = f32(0.0)
    bits = []
    for s in samples:
        x = f32(float(s))
        v = f32(f32(x - previous) + f32(INPUT_FILTER * previous))
        bit = 1 if v >= m.integrator else 0
        before = m.adapt(bit)
        m.integrate(bit, before)
        previous = x
        bits.append(bit)
    out = bytearray((len(bits) + 7) // 8)
    for k, bit in enumerate(bits):
        if bit:
            out[k // 8] |= 0x80 >> (k % 8)
    return bytes(out)


def decode(data):
    m = Modulator()
    out = array.array("h")
    for byte in data:
        for k in range(8):
            bit = (byte >> (7 - k)) & 1
            m.integrate(bit, m.step)
            m.adapt(bit)
            out.append(to_sample(m.integrator))
    return out


def main():
    command, source, target = sys.argv[1:4]
    data = open(source, "rb").read()
    if command == "encode":
        samples = array.array("h")
        samples.frombytes(data[: len(data) // 2 * 2])
        if sys.byteorder != "little":
            samples.byteswap()
        open(target, "wb").write(encode(samples))
    elif command == "decode":
        samples = decode(data)
        if sys.byteorder != "little":
            samples.byteswap()
        open(target, "wb").write(samples.tobytes())
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
