#pragma once

// The signer that timeline event storage hands to the RIFF writer and feeds
// itself for JSON events: ISigner over the crypto layer's SHA-256 digest
// signature.  Once an update or the finish fails, it stays failed and gives
// no certificate and no signature, so a writer never stores a signature that
// does not cover what it wrote.
//
// Threads: one thread at a time (a save task owns it).

#include "crypto/Signatures.hpp"
#include "crypto/SigningInterfaces.hpp"

class EventSigner final : public ISigner
{
public:
    EventSigner() = default;
    ~EventSigner() override;

    bool start(const char* certificatePem, const char* privateKeyPem) override;
    void reset() override;
    void update(const void* data, size_t length) override;
    void finish() override;
    bool hasError() override { return _error; }
    const char* getCertificatePem() override;
    const char* getSignatureHex() override;

private:
    bool _error = false;
    Crypto::Signer _signer;
};
