#pragma once

// The verifier for signed data that carries its own certificate (a RIFF
// file, a stored timeline event): the certificate is read as PEM as it
// stands, never followed as a reference, and any failed step stays failed
// until the verifier is started again or reset for the next file.

#include "crypto/Signatures.hpp"
#include "crypto/SigningInterfaces.hpp"

namespace Crypto
{

class LiteralVerifier : public IVerifier
{
public:
    // A reader keeps one verifier for file after file: an earlier file's
    // failure must not refuse the next one, so each start is a clean slate.
    bool start(const char* certificatePem) override
    {
        _error = false;
        return _verifier.initialize(certificatePem != nullptr ? certificatePem : "", References::literal);
    }
    void reset() override
    {
        _error = false;
        _verifier.reset();
    }
    void update(const void* data, size_t length) override { _error = _error || !_verifier.update(data, length); }
    bool verify(const uint8_t* signature, size_t length) override
    {
        _error = _error || !_verifier.verify(signature, length);
        return !_error;
    }
    bool hasError() override { return _error; }

private:
    bool _error = false;
    Verifier _verifier;
};

} // namespace Crypto
