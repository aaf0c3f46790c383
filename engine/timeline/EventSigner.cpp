/*
 * Forwards signing calls to _signer, in the order start, update, finish, then the getters, with
 * _error blocking later updates and finishes.
 */
#include "engine/timeline/EventSigner.hpp"

EventSigner::~EventSigner()
{
    _signer.reset();
}

bool EventSigner::start(const char* certificatePem, const char* privateKeyPem)
{
    _error = false;
    // A failed initialize shows only in this result; hasError stays false.
    return _signer.initialize(certificatePem != nullptr ? certificatePem : "",
                              privateKeyPem != nullptr ? privateKeyPem : "");
}

void EventSigner::reset()
{
    // Leaves _error as it is: after a failure only start clears it.
    _signer.reset();
}

void EventSigner::update(const void* data, size_t length)
{
    if (!_error && !_signer.update(data, length)) {
        _error = true;
    }
}

void EventSigner::finish()
{
    if (!_error && !_signer.finalize()) {
        _error = true;
    }
}

const char* EventSigner::getCertificatePem()
{
    return _error ? nullptr : _signer.getCertificatePem();
}

const char* EventSigner::getSignatureHex()
{
    return _error ? nullptr : _signer.getSignatureHex();
}
