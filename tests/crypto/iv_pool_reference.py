#!/usr/bin/env python3
"""Independent reproduction of the crypto layer's deterministic byte pool
(createRandomBytesFromPassphrase), written from the description of the
algorithm with python3-cryptography, for the tests to compare byte for byte.

usage: iv_pool_reference.py PASSWORD_HEX N [CERT_PEM_FILE KEY_PEM_FILE]
prints the first N pool bytes as lower-case hex.
"""

import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

SALT = b"5e0a9c17-6b43-4d8e-a7f1-c92b08e3d46a"
POOL_CONSTANT = b"c3a1f7d2-94be-4e05-8b6a-2f0d71e9c548"


def pbkdf2_sha1(password: bytes, iterations: int, length: int) -> bytes:
    return PBKDF2HMAC(algorithm=hashes.SHA1(), length=length, salt=SALT, iterations=iterations).derive(password)


def key_der(pem: bytes) -> bytes:
    """The key's own DER structure with every part: PKCS#1 RSAPrivateKey for
    RSA, SEC1 ECPrivateKey (parameters and public key included) for EC."""
    key = serialization.load_pem_private_key(pem, password=None)
    return key.private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()
    )


def pool(password: bytes, n: int, cert_pem: bytes = b"", key_pem: bytes = b"") -> bytes:
    key = pbkdf2_sha1(password, 15000, 32)
    material = password + POOL_CONSTANT
    if cert_pem and key_pem:
        material += x509.load_pem_x509_certificate(cert_pem).public_bytes(serialization.Encoding.DER)
        material += key_der(key_pem)
    seed = bytearray(pbkdf2_sha1(material, 10000, 512))

    # AES-256-ECB over the first 511 seed bytes per round.  Whole blocks go
    # out; the bytes short of a block wait for the next round, so rounds
    # yield 496, then 512 bytes.  Each round's output overwrites the seed's
    # start.
    out = bytearray()
    pending = b""
    while len(out) < n:
        data = pending + bytes(seed[:511])
        whole = len(data) // 16 * 16
        encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        block = encryptor.update(data[:whole]) + encryptor.finalize()
        pending = data[whole:]
        seed[: len(block)] = block
        out += block
    return bytes(out[:n])


def main() -> int:
    if len(sys.argv) not in (3, 5):
        print(__doc__, file=sys.stderr)
        return 2
    password = bytes.fromhex(sys.argv[1])
    n = int(sys.argv[2])
    cert_pem = key_pem = b""
    if len(sys.argv) == 5:
        with open(sys.argv[3], "rb") as f:
            cert_pem = f.read()
        with open(sys.argv[4], "rb") as f:
            key_pem = f.read()
    print(pool(password, n, cert_pem, key_pem).hex())
    return 0


if __name__ == "__main__":
    sys.exit(main())
