/*
 * Fetches one HTTP or HTTPS resource within a time budget, on a worker thread (get) or on the
 * caller's own (syncFetch). Both split the target, prepare TLS, connect, send the request and feed
 * what arrives to a ResponseReader, which finds the head, picks the body's framing and hands out
 * the body once it is whole. Sockets are non-blocking; the waits watch the budget counted from
 * _startMs and the _running flag, which stop clears before it shuts the socket down. The fetching
 * thread closes the socket under _socketLock, so stop cannot hit a reused descriptor number. The
 * setters take no lock, so they belong before a fetch begins.
 */
#include "engine/net/UrlRetriever.hpp"
#include "engine/net/SslIo.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "crypto/Certificates.hpp"
#include "crypto/TlsContext.hpp"
#include "runtime/Logger.hpp"
#include "runtime/Platform.hpp"
#include "runtime/StartThread.hpp"
#include "runtime/utils/Http.hpp"
#include "runtime/utils/Sockets.hpp"
#include "runtime/utils/Time.hpp"
#include "runtime/utils/Url.hpp"

namespace
{
constexpr const char* kTag = "UrlRetriever";
// Longest sleep between two looks at _running and the clock, ms: a stop that has no socket to shut
// down, during a name lookup or a retry pause, is noticed after about this long.
constexpr int64_t kSliceMs = 100;

// The name lookup in use; tests lend one that takes its time.
std::atomic<UrlRetriever::NameLookup> g_nameLookup{&::getaddrinfo};

// One name lookup, shared by the fetch that waits for it and the thread
// that runs it: a fetch that stops waiting leaves the rest to the thread,
// and whichever lets go last frees the answer.
struct HostLookup
{
    // Takes its own copy of the name, because the lookup thread may still read it after the
    // retriever is gone.
    explicit HostLookup(std::string name) : host(std::move(name)) {}
    ~HostLookup()
    {
        if (addresses != nullptr) {
            ::freeaddrinfo(addresses);
        }
    }
    // A copy would free the same address list twice.
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // The lookup itself runs without the lock, so the waiting fetch can wake, see its budget spent
    // and leave while the resolver is still busy.
    void run(UrlRetriever::NameLookup lookup)
    {
        addrinfo hints{};
        hints.ai_flags = AI_PASSIVE;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const int status = lookup(host.c_str(), nullptr, &hints, &found);
        // Read at once, before locking or anything else can overwrite errno.
        const int lookupErrno = errno;
        {
            std::lock_guard<std::mutex> hold(lock);
            error = status;
            savedErrno = lookupErrno;
            // A failed lookup leaves no list to free, so the pointer is kept only on success.
            addresses = status == 0 ? found : nullptr;
            done = true;
        }
        // Notifying after the unlock is sound because the running thread holds its own share of
        // this object, which therefore outlives the call.
        finished.notify_all();
    }

    const std::string host;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;       // guarded by lock, as are the three below
    int error = 0;           // the lookup's own result
    int savedErrno = 0;
    addrinfo* addresses = nullptr;  // owned until taken
};

// Indexed by the numeric result code in resultName, so the order here must follow the Result
// values; a new code needs its name at the same position.
const char* const kResultNames[] = {"none",          "setup_failure",     "connect_timeout",
                                    "connect_failure", "tls_handshake_timeout", "tls_handshake_failure",
                                    "write_timeout", "write_failure",     "read_timeout",
                                    "read_failure",  "parse_failure",     "internal_failure"};

// The Content-Length value: digits only (after the parser dropped the
// surrounding white space).  -1 when it is not a number, -2 when the number
// does not fit 64 bits.
int64_t contentLength(std::string_view value)
{
    if (value.empty() || value.size() > 63) {
        return -1;
    }
    uint64_t total = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return -1;
        }
        // Tested before multiplying, so the total stays within int64_t: the largest value let
        // through is 922337203685477579, which with a last digit of 9 becomes 9223372036854775799.
        if (total > (static_cast<uint64_t>(INT64_MAX) - 9) / 10) {
            return -2;
        }
        total = total * 10 + static_cast<uint64_t>(c - '0');
    }
    return static_cast<int64_t>(total);
}

enum class TransferCoding
{
    none,     // no Transfer-Encoding, or only identity
    chunked,
    unknown,  // refused, logged
};

// The codings of every Transfer-Encoding line, in order.  Only chunked alone
// is taken: we announce no other coding we could undo (no TE header), and
// chunked under another coding would hand the owner bytes it cannot read.
// "identity", which older servers send for no coding, is passed over.
TransferCoding transferCoding(std::span<const Utils::HttpHeaderField> fields)
{
    // Counts across all the lines, since "chunked" on two separate lines means the same as
    // "chunked, chunked" on one.
    size_t chunked = 0;
    for (const Utils::HttpHeaderField& field : fields) {
        // The length is compared first: strncasecmp over 17 characters alone would also match a
        // longer name that merely begins this way.
        if (field.name.size() != 17 || ::strncasecmp(field.name.data(), "Transfer-Encoding", 17) != 0) {
            continue;
        }
        std::string_view rest = field.value;
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            // With no comma, find gives npos and substr takes all that is left, so the last
            // element needs no special case.
            std::string_view coding = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
                coding.remove_prefix(1);
            }
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
                coding.remove_suffix(1);
            }
            // Empty elements are passed over too: ", chunked" and "identity, chunked" both count
            // one chunked, while "gzip, chunked" is refused at gzip.
            if (coding.empty() ||
                (coding.size() == 8 && ::strncasecmp(coding.data(), "identity", 8) == 0)) {
                continue;
            }
            if (coding.size() == 7 && ::strncasecmp(coding.data(), "chunked", 7) == 0) {
                ++chunked;
                continue;
            }
            LOGE(kTag, "HTTP parsing failure: unsupported transfer coding '%.*s'", static_cast<int>(coding.size()),
                 coding.data());
            return TransferCoding::unknown;
        }
    }
    if (chunked > 1) {
        LOGE(kTag, "HTTP parsing failure: chunked applied more than once");
        return TransferCoding::unknown;
    }
    return chunked == 1 ? TransferCoding::chunked : TransferCoding::none;
}
} // namespace

UrlRetriever::UrlRetriever() = default;

// The worker uses the TLS objects until it ends, so stop, which joins it, has to come before
// freeTls. A detached lookup thread may still be running afterwards; it holds nothing of this
// object.
UrlRetriever::~UrlRetriever()
{
    stop();
    freeTls();
}

void UrlRetriever::setHost(const std::string& host)
{
    _host = host;
}

void UrlRetriever::setPort(int32_t port)
{
    _port = port;
}

void UrlRetriever::setPath(const std::string& path)
{
    _path = path;
}

void UrlRetriever::setUseHttps(bool useHttps)
{
    _useHttps = useHttps;
}

// Replaces both values together. A key given without a certificate is dropped, and a certificate
// without a key leaves the key empty; setupTls looks at the certificate alone to decide whether to
// present one.
void UrlRetriever::setClientCertificate(const std::string& certificate, const std::string& key)
{
    _clientCertificate.clear();
    _clientKey.clear();
    if (!certificate.empty()) {
        _clientCertificate = certificate;
        if (!key.empty()) {
            _clientKey = key;
        }
    }
}

// Keeps a copy of the settings, so the caller's object need not outlive the call; null clears
// them.
void UrlRetriever::setTls(const ConfigurationObjects::Tls* tls)
{
    if (tls == nullptr) {
        _tls.clear();
    } else {
        _tls = *tls;
    }
}

void UrlRetriever::setCompletionCallback(CompletionCallback callback)
{
    _completionCallback = std::move(callback);
}

void UrlRetriever::setUserData(void* userData)
{
    _userData = userData;
}

// Null and the empty string both mean GET. syncFetch puts GET back when it is done, so another
// method must be set again before each such fetch.
void UrlRetriever::setMethod(const char* method)
{
    _method = method == nullptr || method[0] == '\0' ? "GET" : method;
}

void UrlRetriever::setBody(const std::string& body)
{
    _body = body;
}

// The line goes in without its line ending, as buildRequest adds one after each. Lines gather in
// the order given until clearHeaders or the end of a syncFetch; empty ones are ignored, since an
// empty line would end the request head early.
void UrlRetriever::addHeader(const std::string& line)
{
    if (!line.empty()) {
        _extraHeaders.push_back(line);
    }
}

void UrlRetriever::clearHeaders()
{
    _extraHeaders.clear();
}

// One budget for the whole fetch: name lookup, connection attempts with their pauses, handshake,
// request and response share it, counted from _startMs.
void UrlRetriever::setTimeoutMs(uint32_t timeoutMs)
{
    _timeoutMs = timeoutMs;
}

void UrlRetriever::setMaxBodyBytes(uint64_t bytes)
{
    _maxBodyBytes = bytes;
}

// Takes a plain integer, so values outside the table are answered with "unknown" instead of being
// used as an index.
const char* UrlRetriever::resultName(int32_t code)
{
    if (code < 0 || code >= static_cast<int32_t>(std::size(kResultNames))) {
        return "unknown";
    }
    return kResultNames[code];
}

int UrlRetriever::attachmentIndex()
{
    // One index for the process: renewing it per set-up leaked indexes and
    // made a retriever whose connection was stored under an older index
    // deny a good server.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// False once stop cleared the flag as well as when the budget is spent, so callers that must tell
// the two apart look at _running themselves.
bool UrlRetriever::timeLeft() const
{
    return _running && Utils::monotonicNowMs() - _startMs < static_cast<int64_t>(_timeoutMs);
}

// Looks at the clock alone, not at _running. The result stays between 0 and the budget: with a
// budget of 5000 ms, 1200 ms after the start leaves 3800, and 6000 ms after it leaves 0.
int64_t UrlRetriever::remainingMs() const
{
    const int64_t elapsed = Utils::monotonicNowMs() - _startMs;
    if (elapsed <= 0) {
        return _timeoutMs;
    }
    if (elapsed >= static_cast<int64_t>(_timeoutMs)) {
        return 0;
    }
    return static_cast<int64_t>(_timeoutMs) - elapsed;
}

bool UrlRetriever::waitForSocket(int socket, bool forRead, int64_t ms)
{
    // poll takes a negative timeout as a wait without end, so a spent budget has to be turned away
    // here.
    if (ms <= 0 || socket < 0) {
        return false;
    }
    pollfd descriptor{socket, static_cast<short>(forRead ? POLLIN : POLLOUT), 0};
    int ready = 0;
    // A signal may interrupt poll before anything is ready; that is neither a timeout nor a
    // failure, so the wait is entered again.
    do {
        ready = ::poll(&descriptor, 1, static_cast<int>(ms));
    } while (ready < 0 && errno == EINTR);
    // A shut-down socket reports POLLHUP/POLLERR: ready, so the caller's
    // next call fails at once and sees running cleared.
    return ready > 0;
}

// Waits for as long as the budget allows and records timeoutResult when nothing came. A true
// return means only that the next socket call will not block; it may still fail, as it does after
// stop shut the socket down.
bool UrlRetriever::awaitSocket(int socket, bool forRead, Result timeoutResult, const char* warning)
{
    if (waitForSocket(socket, forRead, remainingMs())) {
        return true;
    }
    LOGW(kTag, "%s", warning);
    _result = timeoutResult;
    return false;
}

// Lets an owner pass a whole URL through setPath. It is split only while the host or the port is
// missing; once both are filled in, later fetches on this object take the path as it stands.
void UrlRetriever::resolveTarget()
{
    if ((!_host.empty() && _port > 0) || _path.empty()) {
        return;
    }
    Utils::UrlParts parts;
    if (!Utils::splitUrl(_path, parts)) {
        // Text that cannot be split leaves all the fields untouched.
        return;
    }
    if (!parts.host.empty()) {
        _host.assign(parts.host);
    }
    _port = parts.port;
    // The parts are compared by length and content, because they carry no terminating zero to rely
    // on.
    const bool https = parts.scheme.size() == 5 && ::strncasecmp(parts.scheme.data(), "https", 5) == 0;
    const bool http = parts.scheme.size() == 4 && ::strncasecmp(parts.scheme.data(), "http", 4) == 0;
    // Without a port in the URL the scheme decides: https gives 443 with TLS, http gives 80
    // without. With a port, https still turns TLS on, while http leaves _useHttps as the owner set
    // it.
    if (_port <= 0) {
        if (https) {
            _port = 443;
            _useHttps = true;
        } else if (http) {
            _port = 80;
            _useHttps = false;
        }
    } else if (https) {
        _useHttps = true;
    }
    // The split path comes without its leading slash, so it is put back. The new string is built
    // in full before _path is overwritten.
    _path = "/" + std::string(parts.path);
}

// May be called repeatedly, since each pointer is cleared after its release. The anchors go last
// because the certificate check reads them for as long as a handshake can run.
void UrlRetriever::freeTls()
{
    if (_ssl != nullptr) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    if (_sslContext != nullptr) {
        SSL_CTX_free(_sslContext);
        _sslContext = nullptr;
    }
    _caCertificates.reset();
}

// Builds the context, the client certificate and the trust anchors for one fetch; connectToServer
// then makes a fresh SSL object from them for each attempt. On failure everything built so far is
// released, so the caller has nothing to undo.
bool UrlRetriever::setupTls()
{
    if (!_useHttps) {
        return true;
    }
    const SSL_METHOD* method = TLS_client_method();
    if (method == nullptr) {
        LOGF(kTag, "{%p} TLS_client_method() failed", static_cast<void*>(this));
        freeTls();
        return false;
    }
    _sslContext = Crypto::newSslContext(method);
    if (_sslContext == nullptr) {
        freeTls();
        LOGF(kTag, "{%p} createSslCtx() failed", static_cast<void*>(this));
        return false;
    }
    if (!_clientCertificate.empty()) {
        std::string error;
        if (!Crypto::useCertificateAndKeyOnSslContext(_sslContext, _clientCertificate, _clientKey, error)) {
            freeTls();
            LOGF(kTag, "{%p} %s", static_cast<void*>(this), error.c_str());
            return false;
        }
    }
    // Without peer verification no callback is installed, so neither the anchors nor the
    // attachment index are needed.
    if (!_tls.verifyPeers) {
        return true;
    }
    _caCertificates = std::make_unique<Crypto::CertificateCollection>();
    for (const std::string& text : _tls.caCertificates) {
        Crypto::CertificateCollection* loaded = Crypto::pemBundleToCertificates(text, Crypto::References::resolve);
        // A text that yields no certificate is logged and skipped, and the remaining ones are
        // still tried.
        if (loaded == nullptr || loaded->size() == 0) {
            LOGE(kTag, "failed to load ca certificate(s) '%s' verification", text.c_str());
        } else {
            for (X509* certificate : loaded->certificates()) {
                // loaded is deleted just below, so each certificate kept in the second collection
                // needs a reference of its own.
                X509_up_ref(certificate);
                _caCertificates->append(certificate);
            }
        }
        Crypto::deleteCertificateCollection(loaded);
    }
    // The system's anchors stand in only when the configured texts yielded none; a single
    // configured certificate that loads keeps them out.
    if (_caCertificates->size() == 0) {
        Crypto::collectSystemCaCertificates(_caCertificates.get());
    }
    // Asked for here so that a failure to get an index shows up as a set-up failure, before any
    // connection is made.
    if (attachmentIndex() < 0) {
        LOGF(kTag, "{%p} SSL_get_ex_new_index() failed", static_cast<void*>(this));
        freeTls();
        return false;
    }
    // On the client side SSL_VERIFY_PEER is the flag that counts; OpenSSL ignores the other two
    // outside servers.
    SSL_CTX_set_verify(_sslContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                       &UrlRetriever::verifyCallback);
    return true;
}

// OpenSSL calls this during SSL_connect, and a return of 0 aborts the handshake. Its own verdict,
// the first argument, is not used: setupTls keeps the anchors in _caCertificates and leaves the
// judgement to certificateVerifier. Being static, it finds the retriever through the pointer that
// connectToServer attached to the SSL object.
int UrlRetriever::verifyCallback(int, X509_STORE_CTX* context)
{
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr) {
        LOGE(kTag, "cb_clientCertificateVerifier could not get ssl object");
        return 0;
    }
    auto* retriever = static_cast<UrlRetriever*>(SSL_get_ex_data(ssl, attachmentIndex()));
    if (retriever == nullptr) {
        LOGE(kTag, "cb_clientCertificateVerifier could not get UrlRetriever object");
        return 0;
    }
    return retriever->certificateVerifier(context);
}

// Judges the one certificate OpenSSL is looking at; it runs again for others in the chain. The
// order is dates, host name for the leaf, self-signed certificates, then a full verification
// against our own anchors. It returns 1 to accept and 0 to deny.
int UrlRetriever::certificateVerifier(X509_STORE_CTX* context)
{
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    if (certificate == nullptr) {
        LOGW(kTag, "far-end did not present a certificate - denying access");
        return 0;
    }
    LOGD(kTag, "certificateVerifier - far-end certificate:\n%s", Crypto::certificateToText(certificate).c_str());

    const int validity = Crypto::checkCertificateTimeValidity(certificate);
    if (validity == 1) {
        LOGE(kTag, "far-end's certificate is not yet valid - denying access");
        return 0;
    }
    if (validity == 2) {
        LOGE(kTag, "far-end's certificate has expired - denying access");
        return 0;
    }

    // The leaf must name the host we meant to reach: without this any
    // certificate a trusted CA issued, for any name, would pass.
    if (X509_STORE_CTX_get_error_depth(context) == 0) {
        if (!Crypto::certificateNamesHost(certificate, _host)) {
            LOGE(kTag, "far-end's certificate does not name '%s' - denying access", _host.c_str());
            return 0;
        }
    }

    // Two tests for self-signed: the certificate counts as its own issuer, or its subject and
    // issuer names are equal. Either one is enough.
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME* issuer = X509_get_issuer_name(certificate);
    const bool selfSigned = X509_check_issued(certificate, certificate) == X509_V_OK ||
                            (subject != nullptr && issuer != nullptr && X509_NAME_cmp(subject, issuer) == 0);
    if (selfSigned) {
        // This acceptance comes after the date and host name checks, so an expired or wrongly
        // named self-signed leaf is denied even when the setting allows self-signed certificates.
        if (_tls.allowSelfSignedCertificates) {
            return 1;
        }
        // A root the server sends along with its chain is fine when it is
        // one of our own trust anchors.
        for (X509* anchor : _caCertificates->certificates()) {
            if (X509_cmp(anchor, certificate) == 0) {
                return 1;
            }
        }
        LOGE(kTag, "far-end presented a self-signed certificate - denying access");
        return 0;
    }

    // The certificates the server sent serve only to build a path from this one up to an anchor;
    // being in this list gives them no trust. When the context has none, the SSL object's peer
    // chain is used.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(context);
    if (chain == nullptr) {
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
        chain = ssl != nullptr ? SSL_get_peer_cert_chain(ssl) : nullptr;
    }
    X509_STORE_CTX* verifyContext = X509_STORE_CTX_new();
    if (verifyContext == nullptr) {
        LOGE(kTag, "X509_STORE_CTX_new failed - denying access");
        return 0;
    }
    // A store of its own, filled from _caCertificates, makes those anchors the trusted set of this
    // second verification.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        X509_STORE_CTX_free(verifyContext);
        LOGE(kTag, "X509_STORE_new failed - denying access");
        return 0;
    }
    for (X509* anchor : _caCertificates->certificates()) {
        if (X509_STORE_add_cert(store, anchor) != 1) {
            LOGE(kTag, "X509_STORE_add_cert failed for ca certificate - denying access");
        }
    }
    // Starts as a denial, so an error on the way needs only to log and fall through to the
    // clean-up.
    int accepted = 0;
    if (X509_STORE_CTX_init(verifyContext, store, certificate, chain) != 1) {
        LOGE(kTag, "X509_STORE_CTX_init failed - denying access");
    } else if (X509_verify_cert(verifyContext) == 1) {
        accepted = 1;
    } else {
        const int code = X509_STORE_CTX_get_error(verifyContext);
        // Both codes mean that the path ends in a self-signed certificate that is not among the
        // anchors, which is what the setting permits. Any other error is a denial whatever the
        // setting says.
        if ((code == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT || code == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) &&
            _tls.allowSelfSignedCertificates) {
            accepted = 1;
        } else {
            LOGE(kTag, "X509_verify_cert returned %d, errorCode=%d, msg=%s - denying access", 0, code,
                 X509_verify_cert_error_string(code));
        }
    }
    X509_STORE_free(store);
    X509_STORE_CTX_free(verifyContext);
    return accepted;
}

// Ends the connection but keeps _sslContext, so that the worker can connect again. It belongs to
// the fetching thread, as _ssl is used there without a lock. A second call finds -1 and does
// nothing.
void UrlRetriever::closeSocket()
{
    // SSL_free releases the SSL object but not the descriptor, because SSL_set_fd leaves that with
    // us; the socket is closed separately below.
    if (_ssl != nullptr) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    std::lock_guard<std::mutex> hold(_socketLock);
    const int socket = _socket.exchange(-1);
    if (socket > 0) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
    }
}

void UrlRetriever::setNameLookup(NameLookup lookup)
{
    // Null puts the system's getaddrinfo back. A lookup already begun keeps the function it
    // started with.
    g_nameLookup.store(lookup != nullptr ? lookup : &::getaddrinfo);
}

// On success the caller owns the list and must free it with freeaddrinfo. Running out of time and
// being stopped both report connect_timeout; a failed lookup returns false without setting a
// result.
bool UrlRetriever::lookUpHost(addrinfo** addresses)
{
    // On a thread of its own: a name server that does not answer would
    // otherwise hold the fetch past its budget, and past a stop, for as
    // long as the resolver keeps retrying.  The answer is the resolver's
    // own list, in its order.
    auto job = std::make_shared<HostLookup>(_host);
    // Read once, so the thread and the fallback below use the same function even if setNameLookup
    // is called meanwhile.
    const NameLookup lookup = g_nameLookup.load();
    std::thread lookupThread;
    // The thread captures the shared job and the function by value and not this, because it may go
    // on after the retriever was destroyed.
    if (startThread(lookupThread, "addrResolver", [job, lookup] {
            PlatformSetThreadName("addrResolver");
            job->run(lookup);
        })) {
        // Nobody joins this thread: joining would bring back the very wait it is there to avoid.
        lookupThread.detach();
    } else {
        // No thread to spare: look up here, as the fetch's own step.
        job->run(lookup);
    }
    // Declared after job, so it is released before job on return; the other way round the mutex
    // could be destroyed while still locked.
    std::unique_lock<std::mutex> hold(job->lock);
    // done is tested under the lock before waiting, so an answer that came before the wait began
    // is not missed and a spurious wake-up just loops.
    while (!job->done) {
        if (!timeLeft()) {
            LOGW(kTag, "{%p} name lookup of '%s' abandoned: the fetch %s", static_cast<void*>(this),
                 _host.c_str(), _running ? "ran out of time" : "was stopped");
            _result = connect_timeout;
            return false;
        }
        // stop only clears the running flag: looked at every slice.
        job->finished.wait_for(hold, std::chrono::milliseconds(std::min(kSliceMs, std::max<int64_t>(
                                                                                         remainingMs(), 1))));
    }
    if (job->error != 0) {
        LOGE(kTag, "{%p} getaddrinfo('%s') failed, errno=%d", static_cast<void*>(this), _host.c_str(),
             job->savedErrno);
        return false;
    }
    *addresses = job->addresses;
    // Takes the list away from the job, whose destructor would otherwise free it under the caller.
    job->addresses = nullptr;
    return true;
}

// Tries the addresses in order until one connects, then performs the TLS handshake on it if HTTPS
// is wanted. On success _socket, and _ssl for HTTPS, are ready for sendRequest. After a TLS
// failure both may still be open, and the caller's closeSocket releases them.
bool UrlRetriever::connectToServer()
{
    addrinfo* addresses = nullptr;
    if (!lookUpHost(&addresses)) {
        _socket = -1;
        return false;
    }
    int connected = -1;
    for (addrinfo* address = addresses; address != nullptr && connected < 0; address = address->ai_next) {
        if (address->ai_family == AF_INET) {
            // The lookup was made without a service name, so the addresses carry no port until it
            // is written here, in network byte order.
            reinterpret_cast<sockaddr_in*>(address->ai_addr)->sin_port = htons(static_cast<uint16_t>(_port));
        } else if (address->ai_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(address->ai_addr)->sin6_port = htons(static_cast<uint16_t>(_port));
        } else {
            continue;
        }
        const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            LOGE(kTag, "{%p} socket() failed", static_cast<void*>(this));
            continue;
        }
        const int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
            LOGE(kTag, "{%p} setsockopt(SO_REUSEADDR) failed", static_cast<void*>(this));
            ::close(fd);
            continue;
        }
        Utils::setSocketNoSigPipe(fd);
        // Non-blocking mode makes connect, the SSL calls, send and recv return at once, so that
        // the waiting happens in waitForSocket, where the budget applies. A blocking socket would
        // ignore it.
        const int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            LOGE(kTag, "{%p} failed to set non-blocking mode", static_cast<void*>(this));
            ::close(fd);
            continue;
        }
        // Published before the wait so that stop's shutdown ends it.
        {
            std::lock_guard<std::mutex> hold(_socketLock);
            _socket = fd;
        }
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            connected = fd;
            break;
        }
        // A non-blocking connect usually reports that it is under way; success or failure shows
        // later, when the socket becomes writable.
        if (errno == EINPROGRESS || errno == EAGAIN) {
            const int64_t remaining = remainingMs();
            // One address may use all the time left: with a budget of 10000 ms and 2000 ms spent
            // on the lookup, this wait can last 8000 ms.
            if (_running && waitForSocket(fd, false, remaining)) {
                int error = 0;
                socklen_t length = sizeof(error);
                // A refused connection makes the socket writable too, so SO_ERROR tells the
                // outcome. _running is looked at again because stop's shutdown also ends the wait.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 && _running) {
                    connected = fd;
                    break;
                }
            } else {
                LOGW(kTag, "connect timeout after %u ms", static_cast<unsigned>(remaining));
            }
        }
        {
            // Forgetting the number and closing it happen under one lock; between the two steps
            // stop could otherwise shut down a descriptor already given to someone else.
            std::lock_guard<std::mutex> hold(_socketLock);
            _socket = -1;
            ::close(fd);
        }
    }
    ::freeaddrinfo(addresses);

    if (connected < 0) {
        _result = timeLeft() ? connect_failure : connect_timeout;
        LOGE(kTag, "{%p} connect() failed/timed out after %u ms", static_cast<void*>(this), _timeoutMs);
        closeSocket();
        return false;
    }
    if (!_useHttps) {
        return true;
    }

    _ssl = SSL_new(_sslContext);
    if (_ssl == nullptr) {
        LOGE(kTag, "{%p} SSL_new() failed", static_cast<void*>(this));
        return false;
    }
    // Must precede SSL_connect, as verifyCallback runs inside it and denies the certificate when
    // it finds no retriever attached.
    if (_tls.verifyPeers && SSL_set_ex_data(_ssl, attachmentIndex(), this) != 1) {
        LOGE(kTag, "{%p} SSL_set_ex_data() failed err=%d", static_cast<void*>(this), SSL_get_error(_ssl, 0));
        return false;
    }
    if (SSL_set_fd(_ssl, connected) != 1) {
        LOGE(kTag, "{%p} SSL_set_fd() failed", static_cast<void*>(this));
        return false;
    }
    // Sends the host name in the handshake, so that a server with several names can choose the
    // certificate that certificateVerifier will compare with _host.
    if (!_host.empty() && SSL_set_tlsext_host_name(_ssl, _host.c_str()) != 1) {
        LOGE(kTag, "{%p} SSL_set_tlsext_host_name('%s') failed", static_cast<void*>(this), _host.c_str());
        return false;
    }

    while (true) {
        if (!timeLeft()) {
            LOGW(kTag, "{%p} SSL_connect exceeded max operation time", static_cast<void*>(this));
            _result = tls_handshake_timeout;
            return false;
        }
        // Tells a wait that ran out from a retry that ended for another reason: both leave the
        // handshake wanting I/O, but only the first is reported as a timeout here.
        bool gaveUp = false;
        const SslIo::Result handshake = SslIo::retry(
            _ssl, nullptr, [this] { return SSL_connect(_ssl); },
            [&](const SslIo::Result& wanted) {
                // The handshake may need to read or to write at any step, so the direction to wait
                // for comes from the last result.
                gaveUp = !waitForSocket(connected, wanted.wantsRead(), remainingMs());
                return !gaveUp && timeLeft();
            });
        const int ret = handshake.rc;
        if (ret == 1) {
            if (timeLeft()) {
                return true;
            }
            // The handshake finished but the time ran out or stop was called; the test at the head
            // of the loop then reports the timeout.
            continue;
        }
        const int error = handshake.error;
        if (handshake.wantsIo()) {
            if (gaveUp) {
                LOGW(kTag, "{%p} SSL_connect timeout after %u ms", static_cast<void*>(this), _timeoutMs);
                _result = tls_handshake_timeout;
                return false;
            }
            continue;
        }
        char text[256] = "none";
        const unsigned long first = ERR_get_error();
        if (first != 0) {
            ERR_error_string_n(first, text, sizeof(text));
        }
        LOGE(kTag, "{%p} SSL_connect() failed cret=%d ssl_err=%d host='%s' openssl_err=%s",
             static_cast<void*>(this), ret, error, _host.c_str(), text);
        // Empties this thread's OpenSSL error queue. SSL_get_error consults it, so entries left
        // behind could distort the verdict on a later call.
        for (unsigned long more = ERR_get_error(); more != 0; more = ERR_get_error()) {
            ERR_error_string_n(more, text, sizeof(text));
            LOGE(kTag, "{%p} OpenSSL: %s", static_cast<void*>(this), text);
        }
        _result = tls_handshake_failure;
        return false;
    }
}

// A plain connection has nothing to wait for. With TLS, connectToServer succeeds only after
// SSL_connect has finished, so the loop condition is normally false at once.
bool UrlRetriever::waitForHandshake()
{
    if (_ssl == nullptr) {
        return true;
    }
    while (!SSL_is_init_finished(_ssl)) {
        if (!timeLeft()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
    }
    return _running;
}

// Composes head and body as one string, so sendRequest has a single buffer to work through. The
// extra lines follow the fixed ones, in the order they were added.
std::string UrlRetriever::buildRequest() const
{
    std::string request;
    request.reserve(256 + _body.size());
    request += _method.empty() ? "GET" : _method;
    request += ' ';
    request += _path;
    request += " HTTP/1.1\r\nHost: ";
    request += _host;
    request += "\r\nUser-Agent: Halcyx Corvel\r\nAccept: */*\r\nCache-Control: max-age=0\r\n";
    for (const std::string& line : _extraHeaders) {
        request += line;
        request += "\r\n";
    }
    // POST and PUT state a length even for an empty body, giving "Content-Length: 0", so the
    // server does not have to guess whether a body follows. A GET without a body sends no such
    // line.
    if (!_body.empty() || ::strcasecmp(_method.c_str(), "POST") == 0 || ::strcasecmp(_method.c_str(), "PUT") == 0) {
        request += "Content-Length: " + std::to_string(_body.size()) + "\r\n";
    }
    request += "\r\n";
    request += _body;
    return request;
}

bool UrlRetriever::sendRequest()
{
    if (!waitForHandshake()) {
        return false;
    }
    const std::string request = buildRequest();
    // The number stays valid for the whole call: stop shuts the socket down but leaves closing it
    // to the fetching thread.
    const int socket = _socket;
    // Advances only by what a call accepted, so a partial write goes on from there: 300 of 1000
    // bytes taken leaves 700 from offset 300. A TLS write that has to be repeated gets the same
    // pointer and length, as OpenSSL requires.
    size_t written = 0;
    while (_running && timeLeft() && written < request.size()) {
        if (_ssl != nullptr) {
            bool gaveUp = false;
            const SslIo::Result result = SslIo::retry(
                _ssl, nullptr,
                [&] { return SSL_write(_ssl, request.data() + written, static_cast<int>(request.size() - written)); },
                [&](const SslIo::Result& wanted) {
                    gaveUp = !awaitSocket(socket, wanted.wantsRead(), write_timeout,
                                          "HTTP write timeout waiting for SSL socket readiness");
                    return !gaveUp && _running && timeLeft();
                });
            if (result.rc > 0) {
                written += static_cast<size_t>(result.rc);
                continue;
            }
            if (result.wantsIo()) {
                // Without a failed wait the retry ended because of the clock or a stop, and the
                // loop condition settles that. After a failed wait awaitSocket has already stored
                // write_timeout.
                if (!gaveUp) {
                    continue;
                }
            } else {
                LOGE(kTag, "HTTP write failure (ssl_error=%d)", result.error);
                _result = write_failure;
            }
            return false;
        }
        // MSG_NOSIGNAL turns a write to a connection the peer has closed into an EPIPE error,
        // where it could otherwise raise SIGPIPE and end the process.
        const ssize_t count = ::send(socket, request.data() + written, request.size() - written, MSG_NOSIGNAL);
        if (count > 0) {
            written += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == ETIMEDOUT || errno == EINTR)) {
            if (awaitSocket(socket, false, write_timeout, "HTTP write timeout waiting for socket readiness")) {
                continue;
            }
        } else {
            LOGE(kTag, "HTTP write failure (errno=%d)", errno);
            _result = write_failure;
        }
        return false;
    }
    // True only when all bytes went out within the budget and no stop came, so the caller may go
    // on to read the response.
    return _running && written == request.size() && timeLeft();
}

// Adds one read's bytes and moves the state on: head until the blank line is found, then body,
// then complete or failed. The last two are final, and later bytes are ignored.
UrlRetriever::ResponseReader::State UrlRetriever::ResponseReader::take(const uint8_t* data, size_t count)
{
    if (_state != State::head && _state != State::body) {
        return _state;
    }
    // The vector grows geometrically: a body read in 8 KiB pieces costs a
    // logarithmic number of copies, not one per read.
    if (count > 0) {
        _bytes.insert(_bytes.end(), data, data + count);
    }
    // A read often brings the end of the head together with the first body bytes, so once the head
    // is parsed the same call goes on to judge the body.
    if (_state == State::head) {
        _state = parseHead();
        if (_state != State::body) {
            return _state;
        }
    }
    switch (_framing) {
    case Framing::length:
        // More than the announced length may be present, as reads during the head are not cut to
        // it; takeBody drops the surplus. A head of 200 bytes announcing 500, with 600 bytes read
        // in all, has 400 of its body and stays in this state.
        if (_bytes.size() - _headLength >= _contentBytes) {
            _state = State::complete;
        }
        break;
    case Framing::chunked:
        _state = decodeChunks();
        break;
    // Nothing but the end of the connection completes this framing, which closed reports; here
    // only the limit can end it.
    case Framing::untilClose:
        if (_bytes.size() - _headLength > _maxBodyBytes) {
            _state = overLimit();
        }
        break;
    }
    return _state;
}

// Tells whether the end of the connection is a proper end of the response. It is for a body framed
// by the close; in an unfinished head, a counted body or a chunked one it means that bytes are
// missing, and false lets the caller report a read failure.
bool UrlRetriever::ResponseReader::closed()
{
    if (_state != State::body || _framing != Framing::untilClose) {
        return false;
    }
    _state = State::complete;
    return true;
}

UrlRetriever::ResponseReader::State UrlRetriever::ResponseReader::overLimit()
{
    LOGE(kTag, "HTTP parsing failure: body above the limit of %llu bytes",
         static_cast<unsigned long long>(_maxBodyBytes));
    return State::failed;
}

// Decodes in place. The buffer holds the head, the data decoded so far, then new chunk text: with
// a head of 150 bytes and 1000 decoded, decoding starts at 1150. _chunks carries the decoder's
// position across calls, so a chunk may be split anywhere between reads.
UrlRetriever::ResponseReader::State UrlRetriever::ResponseReader::decodeChunks()
{
    // The decoded data stays behind the head; the chunk text after it is
    // the newest read's, as every earlier one was consumed whole.
    const size_t start = _headLength + _decodedBytes;
    size_t length = _bytes.size() - start;
    if (length == 0) {
        return State::body;
    }
    // length goes in as the size of the chunk text and comes back as the size of the data: the 10
    // bytes of "5", CRLF, "hello", CRLF become 5.
    const int64_t rest = Utils::decodeChunked(&_chunks, reinterpret_cast<char*>(_bytes.data() + start), &length);
    if (rest == -1) {
        LOGE(kTag, "HTTP parsing failure: malformed chunked body");
        return State::failed;
    }
    _decodedBytes += length;
    // Drops the consumed chunk text, and once the body ended what followed it.
    _bytes.resize(start + length);
    // A chunk whose announced size does not fit fails before its data is
    // stored, not after the server has sent up to the limit of it.
    if (_decodedBytes > _maxBodyBytes || _chunks.bytesLeftInChunk > _maxBodyBytes - _decodedBytes) {
        // The first test protects the unsigned subtraction in the second from wrapping. With a
        // limit of 1000, 900 bytes decoded and 200 left in the chunk, 200 exceeds the remaining
        // 100 and the body is refused.
        return overLimit();
    }
    // Zero or more means the closing chunk was seen; the other negative value means the text so
    // far is good and more is needed.
    return rest >= 0 ? State::complete : State::body;
}

// Parses from _headStart, skipping interim answers, and chooses the body's framing. It returns
// head while the blank line has not arrived, body once the framing is known, and failed otherwise.
// The order of choice is bodiless answers, Transfer-Encoding, Content-Length, then the end of the
// connection.
UrlRetriever::ResponseReader::State UrlRetriever::ResponseReader::parseHead()
{
    Utils::HttpHeaderField fields[kMaxHeaders];
    Utils::HttpHead head;
    int64_t parsed = 0;
    for (;;) {
        // Never more than the cap reaches the parser, so heads that do not
        // end cost one pass over at most kMaxHeadBytes, whatever their reads.
        const size_t visible = std::min(_bytes.size(), kMaxHeadBytes);
        const std::string_view text(reinterpret_cast<const char*>(_bytes.data()) + _headStart,
                                    visible - _headStart);
        head = Utils::HttpHead();
        parsed = Utils::parseHttpHeaders(text, Utils::HttpHeadForm::response, head,
                                         std::span<Utils::HttpHeaderField>(fields, kMaxHeaders), _parsedLength);
        if (parsed == Utils::kHttpHeadIncomplete) {
            // The cap counts from the start of the buffer, so interim heads use it up as well.
            // Below it, the length seen is remembered and passed to the next parse, and more bytes
            // are awaited.
            if (visible < kMaxHeadBytes) {
                _parsedLength = text.size();
                return State::head;
            }
            LOGE(kTag, "HTTP parsing failure: head longer than %zu bytes", kMaxHeadBytes);
            return State::failed;
        }
        if (parsed < 0) {
            LOGE(kTag, "HTTP parsing failure: general failure");
            return State::failed;
        }
        if (head.statusCode < 100 || head.statusCode >= 200) {
            break;
        }
        if (head.statusCode == 101) {
            // Whatever follows is another protocol's, which nothing here reads.
            _statusCode = head.statusCode;
            LOGE(kTag, "HTTP parsing failure: the server switched protocols unasked");
            return State::failed;
        }
        // An interim answer (100 Continue, 103 Early Hints, ...), which a
        // server may send unasked: a head alone, and the final answer follows.
        if (++_interimResponses > kMaxInterimResponses) {
            LOGE(kTag, "HTTP parsing failure: more than %zu interim answers", kMaxInterimResponses);
            return State::failed;
        }
        // Steps over the interim head and parses what is already there. A bare "HTTP/1.1 100
        // Continue" head is 25 bytes, so _headStart goes from 0 to 25, and a final head of 180
        // bytes then makes _headLength 205.
        _headStart += static_cast<size_t>(parsed);
        // Nothing of the next head has been examined yet, so the remembered length must not carry
        // over.
        _parsedLength = 0;
    }
    _headLength = _headStart + static_cast<size_t>(parsed);
    _statusCode = head.statusCode;
    const bool bodiless = _headRequest || _statusCode == 204 || _statusCode == 304;
    if (bodiless) {
        // Whatever its head says, such an answer ends with it: waiting for
        // the body a HEAD answer announces would hold the fetch until the
        // server closes, or the budget runs out.
        _framing = Framing::length;
        // With zero bytes wanted, take finds the body complete in the same call.
        _contentBytes = 0;
        return State::body;
    }
    const std::span<const Utils::HttpHeaderField> lines(fields, head.fieldCount);
    // Looked at before Content-Length: when a response carries both, the chunks mark where the
    // body ends and the length is not used.
    switch (transferCoding(lines)) {
    case TransferCoding::chunked:
        _framing = Framing::chunked;
        return State::body;
    case TransferCoding::unknown:
        return State::failed;
    case TransferCoding::none:
        break;
    }
    // Distinct from the -1 and -2 that contentLength returns, so a missing line is not mistaken
    // for a bad one.
    int64_t length = -3;  // no Content-Length line
    for (const Utils::HttpHeaderField& field : lines) {
        if (field.name.size() == 14 && ::strncasecmp(field.name.data(), "Content-Length", 14) == 0) {
            length = contentLength(field.value);
            // The first such line decides.
            break;
        }
    }
    if (length == -3) {
        _framing = Framing::untilClose;
        return State::body;
    }
    if (length == -1) {
        LOGE(kTag, "HTTP parsing failure: unreadable content length");
        return State::failed;
    }
    // Refused from the head alone, before any more of the body is read. -2 stands for a number too
    // large to represent and is therefore treated as above the limit.
    if (length == -2 || static_cast<uint64_t>(length) > _maxBodyBytes) {
        LOGE(kTag, "HTTP parsing failure: content length above the limit of %llu bytes",
             static_cast<unsigned long long>(_maxBodyBytes));
        return State::failed;
    }
    _framing = Framing::length;
    _contentBytes = static_cast<uint64_t>(length);
    return State::body;
}

// The number of bytes to ask for next; 0 means that the reader is complete or has failed and the
// read loop should end.
size_t UrlRetriever::ResponseReader::wanted() const
{
    if (_state == State::head) {
        return kReadChunkBytes;
    }
    if (_state != State::body) {
        return 0;
    }
    if (_framing != Framing::length) {
        return kReadChunkBytes;
    }
    const uint64_t already = _bytes.size() - _headLength;
    // Asks for no more than the body still lacks, so a finished response is not followed by a
    // pointless wait. While the state is body fewer bytes than announced have arrived, so the
    // subtraction cannot wrap.
    return static_cast<size_t>(std::min<uint64_t>(_contentBytes - already, kReadChunkBytes));
}

// Returns nothing unless the response is complete, and empties the reader, so it is meant to be
// called once.
std::vector<uint8_t> UrlRetriever::ResponseReader::takeBody()
{
    if (_state != State::complete) {
        return {};
    }
    // Cuts off whatever came after the announced length. The chunked decoder has already trimmed
    // its own surplus, and a body ended by the close has none.
    if (_framing == Framing::length) {
        _bytes.resize(_headLength + static_cast<size_t>(_contentBytes));
    }
    // _headLength also covers any interim heads, so this one erase leaves the body alone at the
    // front.
    _bytes.erase(_bytes.begin(), _bytes.begin() + static_cast<std::ptrdiff_t>(_headLength));
    _headLength = 0;
    // A member is not moved from implicitly on return; without std::move the whole body would be
    // copied.
    return std::move(_bytes);
}

// Alternates between asking the reader how much it wants and handing it what arrived. The failing
// branches set _result, directly or through awaitSocket, and _response stays empty unless the
// whole body came.
bool UrlRetriever::readResponse()
{
    _response.clear();
    if (!waitForHandshake()) {
        return false;
    }
    const int socket = _socket;
    // The reader has to know about HEAD, because such an answer may announce a length with no body
    // behind it.
    ResponseReader reader(_maxBodyBytes, ::strcasecmp(_method.c_str(), "HEAD") == 0);
    uint8_t chunk[kReadChunkBytes];
    bool failed = false;

    while (_running) {
        if (!timeLeft()) {
            // Bytes kept coming, each within the wait before it, but the
            // response did not end in the fetch's time.
            LOGW(kTag, "HTTP read timeout before the response was complete");
            _result = read_timeout;
            failed = true;
            break;
        }
        const size_t want = reader.wanted();
        if (want == 0) {
            break;
        }
        ssize_t count = 0;
        if (_ssl != nullptr) {
            bool gaveUp = false;
            const SslIo::Result result = SslIo::retry(
                _ssl, nullptr, [&] { return SSL_read(_ssl, chunk, static_cast<int>(want)); },
                [&](const SslIo::Result& wanted) {
                    gaveUp = !awaitSocket(socket, wanted.wantsRead(), read_timeout,
                                          "HTTP read timeout waiting for SSL response data");
                    return !gaveUp && _running && timeLeft();
                });
            count = result.rc;
            if (count <= 0) {
                const int error = result.error;
                // Only close_notify ends a body: a connection that merely
                // ends (SSL_ERROR_SSL, unexpected EOF) may have been cut by
                // anyone on the path, and is a read failure below.
                if (error == SSL_ERROR_ZERO_RETURN && reader.closed()) {
                    break;
                }
                if (result.wantsIo()) {
                    // As in sendRequest, a retry that ended without a failed wait goes back to the
                    // loop's own tests of the clock and the flag.
                    if (!gaveUp) {
                        continue;
                    }
                } else {
                    LOGE(kTag, "HTTP read failure (ssl_error=%d)", error);
                    _result = read_failure;
                }
                failed = true;
                break;
            }
        } else {
            count = ::recv(socket, chunk, want, 0);
            // Zero is the peer's orderly close. It completes a body framed by the close; anywhere
            // else the response was cut short.
            if (count == 0) {
                if (reader.closed()) {
                    break;
                }
                _result = read_failure;
                failed = true;
                break;
            }
            if (count < 0) {
                if (errno == EAGAIN || errno == ETIMEDOUT || errno == EINTR) {
                    if (awaitSocket(socket, true, read_timeout, "HTTP read timeout waiting for response data")) {
                        continue;
                    }
                } else {
                    LOGE(kTag, "HTTP read failure (errno=%d)", errno);
                    _result = read_failure;
                }
                failed = true;
                break;
            }
        }

        const ResponseReader::State state = reader.take(chunk, static_cast<size_t>(count));
        // The status is published as soon as the head is through, so the owner can see it even
        // when the body fails later.
        if (state != ResponseReader::State::head) {
            _httpStatus = reader.statusCode();
        }
        if (state == ResponseReader::State::failed) {
            _result = parse_failure;
            failed = true;
            break;
        }
    }

    // A response that ended in time is whole even when the time ran out
    // right after its last byte.
    const bool ok = !failed && _running;
    // A body is handed over only when all of it arrived: a partial one
    // would look like a whole document to an owner that checks the status.
    if (ok) {
        _response = reader.takeBody();
    }
    return ok;
}

// Repeats the connection step, handshake included, until it succeeds or the budget ends. Once
// connected, the request is made a single time: a server may already have acted on one that failed
// halfway, so it is not sent again.
void UrlRetriever::workerThread()
{
    PlatformSetThreadName("urlRetriever");
    _started.notify();
    int64_t pauseMs = 0;
    // The pause grows by a step per failed attempt: 1.5 s, 3 s, ... 30 s.
    int64_t nextPauseMs = 0;
    while (timeLeft()) {
        if (pauseMs > 0) {
            LOGD(kTag, "{%p} pause for %ld before connection", static_cast<void*>(this), static_cast<long>(pauseMs));
            // Sleeps in slices so that a stop or the end of the budget cuts a long pause short.
            while (pauseMs > 0 && timeLeft()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
                pauseMs -= kSliceMs;
            }
            if (!timeLeft()) {
                break;
            }
        }
        LOGD(kTag, "{%p} trying connection to '%s'", static_cast<void*>(this), _host.c_str());
        if (!connectToServer()) {
            closeSocket();
            // kRetryMaxMs caps the growth, so the pause stays there for the attempts that follow.
            nextPauseMs = std::min(nextPauseMs + kRetryStepMs, kRetryMaxMs);
            pauseMs = nextPauseMs;
            continue;
        }
        LOGD(kTag, "{%p} connected to '%s' for '%s'", static_cast<void*>(this), _host.c_str(), _path.c_str());
        if (sendRequest()) {
            readResponse();
        }
        break;
    }
    // Socket and TLS objects are released before the end is announced, so whoever waits for _ended
    // finds nothing of the connection still open.
    closeSocket();
    freeTls();
    _ended.notify();
    LOGD(kTag, "completed");
    if (_completionCallback) {
        // Runs on the worker thread, so it must not call stop or destroy the retriever: both would
        // have this thread join itself.
        _completionCallback(this);
    }
}

// Starts a fetch and returns at once. True means that the worker runs and will call the completion
// callback, if one is set; false means that the fetch never began, the reason is in _result and no
// callback comes.
bool UrlRetriever::get()
{
    LOGD(kTag, "{%p} getting", static_cast<void*>(this));
    // An owner that skipped stop after the last fetch would otherwise make
    // the thread assignment below end the process.
    if (_worker.joinable()) {
        stop();
    }
    _result = none;
    _httpStatus = 0;
    _response.clear();
    // Has to come before setupTls, because the URL's scheme can switch _useHttps.
    resolveTarget();
    if (!setupTls()) {
        _result = setup_failure;
        _ended.notify();
        return false;
    }
    // Both are reset before the thread exists; done later, this could wipe out the notification of
    // a worker that finished quickly.
    _started.reset();
    _ended.reset();
    // The flag and the start time must be in place before the thread starts, as its first step is
    // to ask timeLeft.
    _running = true;
    _startMs = Utils::monotonicNowMs();
    _socket = -1;
    if (!startThread(_worker, "urlRetriever", [this] { workerThread(); })) {
        // No worker will ever raise `ended`: a stop that waited for it
        // would wait for ever, and the owner would hear of no outcome.
        LOGE(kTag, "{%p} could not start the fetch thread", static_cast<void*>(this));
        _running = false;
        freeTls();
        _result = internal_failure;
        _ended.notify();
        return false;
    }
    // Set only once a worker exists, so that stop waits for _ended only when there was one to
    // raise it.
    _awaitingEnd = true;
    return true;
}

// Does the whole fetch on the calling thread and returns its outcome. There is one connection
// attempt, without the worker's retries. The callback also runs here, before the return, except
// after a set-up failure.
bool UrlRetriever::syncFetch()
{
    _ended.reset();
    _result = none;
    _httpStatus = 0;
    _response.clear();
    resolveTarget();
    if (!setupTls()) {
        _result = setup_failure;
        _ended.notify();
        return false;
    }
    _running = true;
    _startMs = Utils::monotonicNowMs();
    _socket = -1;
    LOGD(kTag, "{%p} sync fetch to '%s'", static_cast<void*>(this), _host.c_str());

    // Each step runs only if the one before it succeeded, so _result keeps the reason of the first
    // failure.
    const bool ok = connectToServer() && sendRequest() && readResponse();
    // Some failures return without naming a result, such as an unresolved host name or a failed
    // SSL_new; the owner still gets a reason.
    if (!ok && _result == none) {
        _result = internal_failure;
    }
    closeSocket();
    freeTls();
    _running = false;
    // Method, body and extra headers last for one syncFetch. Host, port, path and TLS settings
    // stay for the next.
    _method = "GET";
    _body.clear();
    _extraHeaders.clear();
    _ended.notify();
    if (_completionCallback) {
        _completionCallback(this);
    }
    return ok;
}

// Ends a fetch begun with get and returns once its thread has finished, callback included. It does
// nothing harmful when no fetch runs, which the destructor and get rely on.
void UrlRetriever::stop()
{
    // Cleared before the shutdown: the worker that the shutdown wakes must find the flag already
    // down, or it would take the broken socket for a network failure and try again.
    _running = false;
    {
        // Held across the shutdown: the worker closes its socket under the
        // same lock, so the number read here cannot meanwhile have been
        // closed and given to another socket of the process.
        std::lock_guard<std::mutex> hold(_socketLock);
        const int socket = _socket;
        if (socket > 0) {
            ::shutdown(socket, SHUT_RDWR);
        }
    }
    if (_awaitingEnd) {
        _ended.wait();
        _awaitingEnd = false;
    }
    if (_worker.joinable()) {
        // The end is announced before the callback runs, so the join is what makes stop wait for
        // the callback as well.
        _worker.join();
    }
    _socket = -1;
}
