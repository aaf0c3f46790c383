#pragma once

// Fetches one resource over HTTP/1.1, plain or over TLS, and hands the
// outcome to its owner: asynchronously on a worker thread "urlRetriever"
// (get), or on the caller's thread (syncFetch).  Every step of a fetch
// (connection attempts and the pauses between them, the handshake, writing,
// reading) shares one budget, timeoutMs, counted on the steady clock from
// the start of the fetch.
//
// Threads: the owner calls the setters, get, syncFetch, stop and the
// destructor, one fetch at a time.  Between get and the completion callback
// the fields belong to the worker; the callback runs on the worker and must
// neither stop nor delete its retriever (stop joins the thread it runs on).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/Security.hpp"
#include "runtime/CorvelSemaphore.hpp"
#include "runtime/utils/Chunked.hpp"

struct addrinfo;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace Crypto
{
class CertificateCollection;
}

class UrlRetriever
{
public:
    // Outcome of a fetch; a successful fetch keeps `none`.
    enum Result : int32_t
    {
        none = 0,
        setup_failure = 1,          // the TLS context could not be set up
        connect_timeout = 2,        // no address connected, stopped or out of budget
        connect_failure = 3,        // no address connected with budget left
        tls_handshake_timeout = 4,
        tls_handshake_failure = 5,  // including a refused server certificate
        write_timeout = 6,
        write_failure = 7,
        read_timeout = 8,
        read_failure = 9,
        parse_failure = 10,         // a malformed head or body, a body over the limit, a
                                    // switch of protocols or too many interim answers
        internal_failure = 11,      // a synchronous fetch failed without a code of its own, or
                                    // an asynchronous one could not start its thread
    };

    // Budget of a whole fetch at construction: 5 s, so a refused server gets
    // three attempts (pauses of 1.5 s and 3 s).
    static constexpr uint32_t kDefaultTimeoutMs = 5000;
    // Largest body a response may announce at construction: 16 MiB holds any
    // discovery document many times over while a hostile Content-Length
    // cannot make us reserve gigabytes.
    static constexpr uint64_t kDefaultMaxBodyBytes = 16ull << 20;
    // Header lines a response head may hold; one more is a parse failure.
    static constexpr size_t kMaxHeaders = 64;
    // Bytes asked of the socket per read.
    static constexpr size_t kReadChunkBytes = 8192;
    // Longest response head (status line, header lines, empty line): a peer
    // that sends more without ending it fails the fetch as a parse failure
    // instead of holding the worker for the rest of its budget.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    // Interim (1xx) answers taken before the final one; one more is a parse
    // failure.  A server sends one or two (100 Continue, 103 Early Hints),
    // and one that keeps sending them would hold the fetch to its budget.
    static constexpr size_t kMaxInterimResponses = 8;
    // Pause growth between connection attempts and its cap, milliseconds.
    static constexpr int64_t kRetryStepMs = 1500;
    static constexpr int64_t kRetryMaxMs = 30000;

    using CompletionCallback = std::function<void(UrlRetriever*)>;

    // A response as its reads arrive, without the socket: the head parsed
    // where the last incomplete parse stopped, then the body as the head
    // frames it (RFC 7230, 3.3.3).  Interim answers (1xx, up to
    // kMaxInterimResponses, each a head alone) come first and are passed
    // over; 101 is refused, as we never ask to switch protocols.  The
    // interim heads and the final one together are capped at kMaxHeadBytes.
    // The final answer's body is:
    // - none for an answer to HEAD and for a status of 204 or 304,
    //   whatever the head announces;
    // - chunked when Transfer-Encoding says so (Content-Length beside it is
    //   ignored), decoded as it arrives, up to the last chunk; a transfer
    //   coding other than chunked is refused, as nothing here could undo it;
    // - Content-Length bytes when the head has a readable one (an
    //   unreadable one is refused: the body's end would be a guess);
    // - otherwise everything up to the server's orderly close.
    // Bytes past the body are dropped.  The body, decoded, never exceeds
    // maxBodyBytes: more is a failure before it is stored (an announced
    // length or chunk size) or as soon as it arrives.  Failures log one
    // error line.
    class ResponseReader
    {
    public:
        enum class State
        {
            head,      // more head wanted
            body,      // head read, more body wanted
            complete,  // head and the whole body read
            failed,    // a malformed or too long head, 101 or too many interim
                       // answers, an unusable framing, a malformed chunk
                       // stream, or a body over the limit
        };

        // headRequest: the request was a HEAD, so the answer has no body.
        explicit ResponseReader(uint64_t maxBodyBytes, bool headRequest = false)
            : _maxBodyBytes(maxBodyBytes), _headRequest(headRequest)
        {
        }

        // Takes the bytes of one read; only in state head or body.
        State take(const uint8_t* data, size_t count);
        // The server ended the connection in an orderly way (a TCP close, or
        // TLS close_notify): true, with the state complete, when that ends
        // the body; false when the response was still owed bytes, which the
        // close cuts off (the state stays as it was).
        bool closed();
        State state() const { return _state; }
        // Bytes the next read may ask for: up to kReadChunkBytes, never past
        // a body of announced length.
        size_t wanted() const;
        // The final answer's status code once its head was read (101 for a
        // refused switch of protocols), else 0.
        int32_t statusCode() const { return _statusCode; }
        // The body once complete (empty before), moved out.
        std::vector<uint8_t> takeBody();

    private:
        enum class Framing
        {
            length,      // _contentBytes announced (0 for a body-less answer)
            chunked,
            untilClose,
        };

        State parseHead();
        State decodeChunks();
        State overLimit();

        uint64_t _maxBodyBytes;
        bool _headRequest;
        State _state = State::head;
        Framing _framing = Framing::length;
        // The head, then the body as far as read (chunked: decoded, with
        // the chunk text of the newest read behind it until it is decoded).
        std::vector<uint8_t> _bytes;
        // Where the head being parsed starts: past the interim answers'.
        size_t _headStart = 0;
        size_t _interimResponses = 0;
        // Length of the head's text at the last parse that found it
        // incomplete, so the next one starts near where it ended.
        size_t _parsedLength = 0;
        // Every head, interim ones included: the body starts here.
        size_t _headLength = 0;
        uint64_t _contentBytes = 0;
        // consumeTrailer stays clear: the last chunk ends the body, and the
        // trailer fields after it, which nothing here reads, stay unread on
        // a connection that ends with the fetch.
        Utils::ChunkedDecoder _chunks;
        size_t _decodedBytes = 0;  // chunked body data behind the head
        int32_t _statusCode = 0;
    };

    UrlRetriever();
    // Stops (joining any worker) and frees what the retriever owns.
    ~UrlRetriever();

    UrlRetriever(const UrlRetriever&) = delete;
    UrlRetriever& operator=(const UrlRetriever&) = delete;

    // Setters: only between fetches.
    void setHost(const std::string& host);  // also the Host header and the TLS server name
    void setPort(int32_t port);             // 0 or less: the URL's scheme decides
    void setPath(const std::string& path);  // a request target, or a whole URL
    void setUseHttps(bool useHttps);
    // Empties both; keeps the certificate when non-empty, and then the key
    // when non-empty too (a key without a certificate is ignored).  PEM text
    // or a reference ("@certstore://id", "@file://path").
    void setClientCertificate(const std::string& certificate, const std::string& key);
    // Copies the record; null restores the defaults (verify peers, refuse
    // self-signed, no CA list).  Of the record only verifyPeers,
    // allowSelfSignedCertificates and caCertificates take effect.
    void setTls(const ConfigurationObjects::Tls* tls);
    void setCompletionCallback(CompletionCallback callback);
    void setUserData(void* userData);
    void setMethod(const char* method);  // null or empty: "GET"
    void setBody(const std::string& body);
    void addHeader(const std::string& line);  // "Name: value" without a line end; empty ignored
    void clearHeaders();
    void setTimeoutMs(uint32_t timeoutMs);
    // Largest body accepted, decoded: a larger one ends the fetch with
    // parse_failure, before any of it is stored when its Content-Length or
    // a chunk size announces it.
    void setMaxBodyBytes(uint64_t bytes);

    void* getUserData() const { return _userData; }
    int32_t getHttpStatus() const { return _httpStatus; }
    // The body of the last fetch: valid until the next fetch starts.
    size_t getResponseSize() const { return _response.size(); }
    const uint8_t* getResponseData() const { return _response.data(); }
    int32_t getResult() const { return _result; }
    // The code's name ("none", "setup_failure", ...), "unknown" for others.
    static const char* resultName(int32_t code);

    // Starts an asynchronous fetch: false (result setup_failure, no thread,
    // no callback) when TLS cannot be set up, and false with result
    // internal_failure (no callback) when the system gives no thread for
    // it.  The callback follows once per fetch; call stop before the next
    // get.
    bool get();
    // The same fetch on the calling thread without retries: true when the
    // request was written and the response read within the budget.  The
    // callback (when set) is called before it returns, except after a TLS
    // set-up failure.  Method, body and extra headers are reset afterwards.
    bool syncFetch();
    // Ends a running fetch (its waits end at once) and joins the worker;
    // returns at once when no fetch was started.
    void stop();

    // How host names become addresses, process-wide: getaddrinfo, which a
    // null restores.  Tests lend a lookup that takes its time.  Each lookup
    // runs on a short-lived thread "addrResolver" that the fetch waits for
    // only while it runs within its budget.
    using NameLookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static void setNameLookup(NameLookup lookup);

    // The process-wide index under which a connection object carries its
    // retriever for the verification callback: obtained once, on first use.
    static int attachmentIndex();

private:
    void resolveTarget();
    bool setupTls();
    void freeTls();
    // The host's addresses in the resolver's order, into addresses (for
    // freeaddrinfo); false, logged, when the lookup failed, or when the
    // fetch was stopped or ran out of time first (connect_timeout).
    bool lookUpHost(addrinfo** addresses);
    bool connectToServer();
    bool sendRequest();
    bool readResponse();
    void closeSocket();
    void workerThread();
    bool timeLeft() const;
    int64_t remainingMs() const;
    bool waitForSocket(int socket, bool forRead, int64_t ms);
    // waitForSocket for the rest of the budget; false, with timeoutResult
    // set and the warning logged, when the budget ran out first.
    bool awaitSocket(int socket, bool forRead, Result timeoutResult, const char* warning);
    bool waitForHandshake();
    int certificateVerifier(X509_STORE_CTX* context);
    static int verifyCallback(int preverified, X509_STORE_CTX* context);
    std::string buildRequest() const;

    // owned
    // The fetch's socket.  Published, closed and (by stop, from the owner's
    // thread) shut down under _socketLock; the worker reads it freely.
    std::atomic<int> _socket{-1};
    std::mutex _socketLock;
    std::string _host;
    int32_t _port = 0;
    std::string _path;
    bool _useHttps = false;
    std::vector<uint8_t> _response;
    int32_t _httpStatus = 0;
    uint32_t _timeoutMs = kDefaultTimeoutMs;
    uint64_t _maxBodyBytes = kDefaultMaxBodyBytes;
    int64_t _startMs = 0;
    SSL* _ssl = nullptr;
    std::atomic<bool> _running{false};
    SSL_CTX* _sslContext = nullptr;
    std::string _clientCertificate;
    std::string _clientKey;
    ConfigurationObjects::Tls _tls;
    std::unique_ptr<Crypto::CertificateCollection> _caCertificates;
    std::thread _worker;
    CorvelSemaphore _started;
    CorvelSemaphore _ended;
    // Set by get when a worker will raise `ended`; stop waits only then.
    bool _awaitingEnd = false;
    CompletionCallback _completionCallback;
    void* _userData = nullptr;
    std::string _method = "GET";
    std::string _body;
    std::vector<std::string> _extraHeaders;
    std::atomic<int32_t> _result{none};
};
