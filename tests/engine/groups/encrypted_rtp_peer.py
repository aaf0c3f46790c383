#!/usr/bin/env python3
"""An independent sender for encrypted groups, written from the wire format
alone: speech as G.711 mu-law RTP (payload type 0, 20 ms per packet), each
datagram sealed as a group's media encryption frames it -- 16 random IV bytes,
then AES-256-CBC with PKCS#7 padding over the whole RTP datagram.  The 32-byte
key is handed in (the test derives it with `openssl kdf`), never computed
here.  Packets are paced in real time."""

import argparse
import os
import socket
import struct
import time


BIAS = 0x84
CLIP = 32635


def mulaw(sample):
    """G.711 mu-law of one signed 16-bit sample."""
    sign = 0x80 if sample < 0 else 0
    if sample < 0:
        sample = -sample
    sample = min(sample, CLIP) + BIAS
    exponent = 7
    mask = 0x4000
    while exponent > 0 and not sample & mask:
        exponent -= 1
        mask >>= 1
    mantissa = (sample >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def seal(key, datagram):
    # Imported here: the library takes seconds to load on a busy machine,
    # and the talkers that only borrow mulaw() must start at once.
    from cryptography.hazmat.primitives import padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    plain = padder.update(datagram) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + encryptor.update(plain) + encryptor.finalize()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", required=True, help="64 hex digits (colons allowed)")
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--raw", required=True, help="signed 16-bit little-endian mono PCM at 8000 Hz")
    parser.add_argument("--ssrc", type=lambda v: int(v, 0), default=0x5EED1234)
    args = parser.parse_args()

    key = bytes.fromhex(args.key.replace(":", ""))
    if len(key) != 32:
        raise SystemExit("the key must be 32 bytes")
    with open(args.raw, "rb") as f:
        pcm = f.read()
    samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm[: len(pcm) // 2 * 2])

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    start = time.monotonic()
    for index, offset in enumerate(range(0, len(samples) - 159, 160)):
        payload = bytes(mulaw(s) for s in samples[offset : offset + 160])
        header = struct.pack("!BBHII", 0x80, 0x80 if index == 0 else 0, index & 0xFFFF, offset, args.ssrc)
        sock.sendto(seal(key, header + payload), (args.address, args.port))
        delay = start + (index + 1) * 0.02 - time.monotonic()
        if delay > 0:
            time.sleep(delay)


if __name__ == "__main__":
    main()
