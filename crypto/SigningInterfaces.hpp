#pragma once

// The incremental signer and verifier that file writers and readers feed:
// the RIFF/WAVE writer and reader (engine/audio/RiffFile.hpp), timeline event
// storage and the engine interface's RIFF checks.  The writers and readers
// only see these interfaces, so they need no certificate, key or OpenSSL of
// their own; the implementations wrap Crypto::Signer and Crypto::Verifier
// (crypto/Signatures.hpp).
//
// Threads: an implementation belongs to one thread at a time, like the
// crypto objects it wraps.

#include <cstddef>
#include <cstdint>

// Signs everything given to update, in order.  Its owner starts it on a
// certificate and private key (this node's configuration) before handing it
// to a writer; the writer feeds it, finishes it and reads the two texts.
class ISigner
{
public:
    virtual ~ISigner() = default;

    // Loads the certificate and its key; false when either is unusable.
    virtual bool start(const char* certificatePem, const char* privateKeyPem) = 0;
    virtual void reset() = 0;
    // Adds bytes to the signed data; a failure is remembered (hasError).
    virtual void update(const void* data, size_t length) = 0;
    // Completes the signature; a failure is remembered (hasError).
    virtual void finish() = 0;
    // Any step since start failed.
    virtual bool hasError() = 0;
    // The signer's certificate PEM and, after finish, the signature as hex;
    // null or empty when unavailable.  Owned by the signer.
    virtual const char* getCertificatePem() = 0;
    virtual const char* getSignatureHex() = 0;
};

// Checks a signature over everything given to update, in order.  The
// certificate given to start came with the signed data (a file, a peer), so
// an implementation must take it as PEM as it stands and never follow a
// reference in it (Crypto::References::literal).
class IVerifier
{
public:
    virtual ~IVerifier() = default;

    // Loads the certificate; false when it is unusable.
    virtual bool start(const char* certificatePem) = 0;
    virtual void reset() = 0;
    // Adds bytes to the verified data; a failure is remembered (hasError).
    virtual void update(const void* data, size_t length) = 0;
    // True when the signature matches the certificate's key over every byte
    // given to update.
    virtual bool verify(const uint8_t* signature, size_t length) = 0;
    virtual bool hasError() = 0;
};
