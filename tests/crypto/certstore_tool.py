#!/usr/bin/env python3
"""Independent reader and writer of the certificate store file, written from
the description of the file format with python3-cryptography, so the tests
can check the C++ store against a second implementation in both directions.

usage:
  certstore_tool.py read FILE PASSWORD_HEX
      checks the file and prints its document text; on a refused file prints
      the reason to standard error and exits 1.
  certstore_tool.py write FILE PASSWORD_HEX DOCUMENT_FILE
      writes a store file holding the document text read from DOCUMENT_FILE
      (as it stands, no re-serialisation).
  certstore_tool.py header FILE
      prints the header fields as JSON (version, flags, keyRandom, digest).

The 64-byte store key comes from CORVEL_CERTSTORE_KEY (128 hex digits) when
it is set and not empty, else it is the built-in key.
"""

import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

MAGIC = b"Corvel CertStore"
HEADER = 98
SALT = b"5e0a9c17-6b43-4d8e-a7f1-c92b08e3d46a"
ITERATIONS = 15000
BUILT_IN_KEY = bytes.fromhex(
    "AFDB6FDBEDA5C3340088355CE0CE78A36E53EA37DF4FE40E2314CAA2AC0B0DE4"
    "FDF956FBC7E52CA7D809C44CE3EA587A8BAE979FB3278F0BCE5CFEF63EE65CD7"
)


class Refused(Exception):
    pass


def store_key() -> bytes:
    configured = os.environ.get("CORVEL_CERTSTORE_KEY", "")
    if not configured:
        return BUILT_IN_KEY
    key = bytes.fromhex(configured)
    if len(key) != 64:
        raise Refused("store key setting is not 64 bytes")
    return key


def file_key(password_hex: str, key_random: bytes) -> bytes:
    text = store_key().hex().upper() + password_hex + key_random.hex().upper()
    if len(text) % 2 != 0:
        raise Refused("Password failure")
    try:
        material = bytes.fromhex(text)
    except ValueError:
        raise Refused("Password failure")
    return PBKDF2HMAC(algorithm=hashes.SHA1(), length=32, salt=SALT, iterations=ITERATIONS).derive(material)


def digest(image: bytes) -> bytes:
    return hashlib.sha256(image[:66] + image[98:]).digest()


def read_store(image: bytes, password_hex: str) -> str:
    if len(image) < HEADER:
        raise Refused("Invalid certstore file size")
    if image[:16] != MAGIC:
        raise Refused("Not an Corvel CertStore")
    if image[32] != 1:
        raise Refused("Unsupported certstore version")
    if digest(image) != image[66:98]:
        raise Refused("CertStore has been corrupted")
    if len(image) == HEADER:
        return ""
    key = file_key(password_hex, image[50:66])
    encrypted = image[HEADER:]
    if len(encrypted) < 32 or (len(encrypted) - 16) % 16 != 0:
        raise Refused("Cannot decrypt certstore")
    decryptor = Cipher(algorithms.AES(key), modes.CBC(encrypted[:16])).decryptor()
    padded = decryptor.update(encrypted[16:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        plain = unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        raise Refused("Cannot decrypt certstore")
    return plain.split(b"\0", 1)[0].decode("utf-8")


def write_store(document: bytes, password_hex: str) -> bytes:
    header = bytearray(HEADER)
    header[:16] = MAGIC
    header[32] = 1
    header[50:66] = os.urandom(16)
    key = file_key(password_hex, bytes(header[50:66]))
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    padded = padder.update(document) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    image = bytes(header) + iv + encryptor.update(padded) + encryptor.finalize()
    return image[:66] + digest(image) + image[98:]


def main(argv):
    if len(argv) >= 4 and argv[1] == "read":
        with open(argv[2], "rb") as f:
            image = f.read()
        try:
            sys.stdout.write(read_store(image, argv[3]))
        except Refused as refusal:
            sys.stderr.write(str(refusal) + "\n")
            return 1
        return 0
    if len(argv) >= 5 and argv[1] == "write":
        with open(argv[4], "rb") as f:
            document = f.read()
        with open(argv[2], "wb") as f:
            f.write(write_store(document, argv[3]))
        return 0
    if len(argv) >= 3 and argv[1] == "header":
        with open(argv[2], "rb") as f:
            image = f.read()
        json.dump(
            {
                "version": image[32],
                "flags": image[33],
                "keyRandom": image[50:66].hex().upper(),
                "digestOk": digest(image) == image[66:98],
                "reservedZero": image[16:32] == bytes(16) and image[34:50] == bytes(16),
                "size": len(image),
            },
            sys.stdout,
        )
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
