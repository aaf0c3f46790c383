#pragma once

// Calls on a non-blocking SSL object (TLS or QUIC) and their retry.
//
// A non-blocking handshake, read or write answers "want read" or "want
// write" whenever the socket is not ready; the call is then repeated once
// the socket is, as often as it takes.  Every such call clears the thread's
// error queue first: SSL_get_error reads the queue, and an error left there
// by an earlier call (of any object on this thread) would turn a plain "want
// read" into a failure.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

namespace SslIo
{

// The outcome of one call.  rc is the call's own result; error is
// SSL_get_error's code for an rc of 0 or below, SSL_ERROR_NONE otherwise.
struct Result
{
    int rc = 0;
    int error = SSL_ERROR_NONE;

    bool wantsIo() const { return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE; }
    bool wantsRead() const { return error == SSL_ERROR_WANT_READ; }
};

// One call: clears the error queue, runs call (which returns the SSL
// function's result) and reads the error code when the result is 0 or
// below.  The queue is left as the call left it, for the caller's log line.
// The caller holds whatever lock guards ssl.
template <typename Call>
Result attempt(SSL* ssl, Call&& call)
{
    Result result;
    ERR_clear_error();
    result.rc = call();
    if (result.rc <= 0) {
        result.error = SSL_get_error(ssl, result.rc);
    }
    return result;
}

// Repeats call until it gives a result above 0 or fails otherwise than by
// wanting I/O.  Between tries wait(result) waits for what the call wants,
// with the caller's bound, and says whether to try again; when it says no,
// the last result (rc <= 0, wantsIo) comes back, so the caller tells its
// own timeout or stop from a failure.  lock, when given, is held over each
// call and its error code but never over the wait, so that another thread
// sharing the object (the link's reader and writer) gets its turn.
template <typename Call, typename Wait>
Result retry(SSL* ssl, std::mutex* lock, Call&& call, Wait&& wait)
{
    for (;;) {
        Result result;
        {
            std::unique_lock<std::mutex> hold;
            if (lock != nullptr) {
                hold = std::unique_lock<std::mutex>(*lock);
            }
            result = attempt(ssl, call);
        }
        if (result.rc > 0 || !result.wantsIo() || !wait(result)) {
            return result;
        }
    }
}

// The usual wait of a TLS object on a socket: one poll of descriptor for
// what result wants, for at most timeoutMs.
void waitOnSocket(int descriptor, const Result& result, int timeoutMs);

} // namespace SslIo
