#!/usr/bin/env python3
"""Packs codec frames into payloads as the wireline format lays them out.

Usage: wireline_pack.py BITS_PER_FRAME BLOCKS FRAMES_FILE PAYLOADS_FILE

FRAMES_FILE holds frames of ceil(BITS_PER_FRAME / 8) bytes each, a frame's
first bit in the most significant bit of its first byte, as codec tools write
them.  Every BLOCKS frames in a row become one payload: their bit strings one
after the other with no gap, the first bit in the most significant bit of
byte 0, the last byte filled with zero bits.  Frames short of a whole payload
at the end are left out.  The payloads are written one after the other.

Written from the format alone, sharing nothing with the C++ packer it checks.
"""
import sys


def frame_bits(frame, bits):
    value = int.from_bytes(frame, "big")
    return value >> (len(frame) * 8 - bits)


def pack(frames, bits):
    value = 0
    for frame in frames:
        value = (value << bits) | frame_bits(frame, bits)
    total = bits * len(frames)
    size = (total + 7) // 8
    return (value << (size * 8 - total)).to_bytes(size, "big")


def main():
    bits, blocks = int(sys.argv[1]), int(sys.argv[2])
    data = open(sys.argv[3], "rb").read()
    frame_bytes = (bits + 7) // 8
    frames = [data[i:i + frame_bytes] for i in range(0, len(data) - frame_bytes + 1, frame_bytes)]
    out = bytearray()
    for start in range(0, len(frames) - blocks + 1, blocks):
        out += pack(frames[start:start + blocks], bits)
    open(sys.argv[4], "wb").write(bytes(out))


if __name__ == "__main__":
    main()
