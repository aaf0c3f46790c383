// The HTTP retriever against real servers: python3's http.server, a small
// python3 peer (plain and TLS) that records the request and answers with
// crafted bytes, and openssl s_server asking for a client certificate.
// Certificates are made per test run with the openssl command.
#include "engine/net/UrlRetriever.hpp"
#include "tests/engine/net/NetTestSupport.hpp"
#include "tests/support/CapturingLogger.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace
{

// A fetch's budget against a peer: generous, as the machine may be busy;
// only the tests about budgets use shorter ones.
constexpr uint32_t kPeerBudgetMs = 20000;

// The path leads into the source tree, so the script runs from there and needs no copy beside the
// test binary. It comes back without quotes; a caller that puts it into a shell command adds them.
std::string scriptPath(const char* name)
{
    return TestSupport::sourceDir() + "/tests/engine/net/" + name;
}

// Tries a real TCP connection to the port until one is accepted: up to 1200 tries with 50 ms
// between them, so the pauses alone add up to 60 s. The server sees the successful probe as a
// connection that closes without a request, so this suits servers that accept many connections. It
// does not suit Peer, which serves one and reports its port by itself.
bool waitUntilListening(int port)
{
    // A minute: interpreters start slowly on a machine shared by many builds.
    for (int i = 0; i < 1200; ++i) {
        // A new socket for each try, because a socket whose connect failed is not portably fit for
        // another connect. Should socket itself fail, connect on -1 fails too and the round counts
        // as not listening yet.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(fd);
        // Tested after the close, so the probe's descriptor is released on both outcomes.
        if (up) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The caller has to check this: the tests assert on it, so a server that did not start is
    // reported as such and not as a failed fetch.
    return false;
}

// A server started in the background, ended when the test ends however it
// ends.
struct BackgroundServer
{
    // The shell puts the command in the background and prints its process id through echo $!. The
    // redirection keeps the server's own output out of the text the id is read from. Commands
    // begin their last step with exec, so that the id is the server's own and not that of a
    // subshell around it, which a signal would end while the server lived on.
    explicit BackgroundServer(const std::string& command)
    {
        std::string pid;
        TestSupport::runCommand(command + " >/dev/null 2>&1 & echo $!", &pid);
        // Text that holds no number becomes 0, which the destructor takes as nothing to end.
        _pid = std::atoi(pid.c_str());
    }
    ~BackgroundServer()
    {
        // The test for a positive id matters: kill with 0 would signal this process's whole group,
        // the test run included. The signal is sent and not waited for, so the port may stay taken
        // for a moment afterwards.
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
        }
    }
    int _pid = 0;
};

using NetTest::Certificates;

// One connection of http_peer.py.
class Peer
{
public:
    // Starts the script and blocks until it has printed the port it listens on, so a constructed
    // Peer is ready for a connection and needs no waitUntilListening. Any failure leaves the port
    // at 0, which most tests assert against before they fetch. tlsFiles are appended in order:
    // certificate file, key file and, in the discovery test, a CA file; an empty list means plain
    // TCP.
    Peer(const std::string& mode, const std::string& response, const std::vector<std::string>& tlsFiles = {})
    {
        // The response travels in a file because it holds CR, LF, quotes and control bytes that
        // would not survive a shell command line. It is written before the script starts.
        TestSupport::writeFile(_folder.file("response"), response);
        std::string command = TestSupport::python3() + " '" + scriptPath("http_peer.py") + "' " + mode + " '" +
                              _folder.file("response") + "' '" + _folder.file("request") + "'";
        // The single quotes let a path contain spaces; a path with a single quote in it would end
        // the quoting early.
        for (const std::string& file : tlsFiles) {
            command += " '" + file + "'";
        }
        _pipe = ::popen(command.c_str(), "r");
        // popen succeeds as soon as the shell starts, so a script that cannot run shows up here as
        // a pipe without a number. That is why both the pipe and the count of numbers read are
        // checked.
        if (_pipe == nullptr || std::fscanf(_pipe, "%d", &_port) != 1) {
            _port = 0;
        }
    }
    ~Peer()
    {
        // pclose waits for the script to exit. This body runs before _folder is destroyed, so the
        // script is gone before the files it reads and writes are.
        if (_pipe != nullptr) {
            ::pclose(_pipe);
        }
    }
    int port() const { return _port; }
    // What the server read; complete once the peer has exited.
    std::string request()
    {
        // Waiting for the exit is what makes the recorded request complete. Call this after the
        // fetch: without a connection the script may have no reason to exit, and this would wait
        // with it.
        if (_pipe != nullptr) {
            ::pclose(_pipe);
            // Cleared so that neither a second call nor the destructor closes the same pipe again;
            // a later call just reads the file again.
            _pipe = nullptr;
        }
        return TestSupport::readFile(_folder.file("request"));
    }

private:
    // Declared first, so that it exists before the script is started and is removed last.
    TestSupport::TempDir _folder;
    FILE* _pipe = nullptr;
    int _port = 0;
};

// A copy of what a fetch left behind, taken once the retriever has been stopped. The -1 defaults
// lie outside the result codes, which start at 0, so a field that was not filled in cannot pass
// for a success.
struct Outcome
{
    int32_t result = -1;
    int32_t status = -1;
    std::string body;
    int callbacks = 0;
};

// One asynchronous fetch, waited for through the completion callback.
Outcome fetch(UrlRetriever& retriever)
{
    // The callback refers to this local counter. The fetch must therefore be over before this
    // function returns, which the stop below sees to, and a retriever used again afterwards needs
    // a callback of its own first.
    std::atomic<int> callbacks{0};
    retriever.setCompletionCallback([&](UrlRetriever*) { callbacks++; });
    Outcome outcome;
    // When get returns false no callback follows, so waiting for one would not end. The outcome is
    // still collected, with the result code that get left.
    if (retriever.get()) {
        // There is no deadline here: the loop relies on the retriever's own time limit to end the
        // fetch with a callback. That is why the tests set budgets that suit their peers.
        while (callbacks.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Stop comes before the results are read, so the worker is done with them. The counter is read
    // after it as well, so a second callback made while stopping would be counted and fail the
    // tests that expect exactly one.
    retriever.stop();
    outcome.result = retriever.getResult();
    outcome.status = retriever.getHttpStatus();
    // Built from pointer and length, so a body containing zero bytes is kept whole.
    outcome.body.assign(reinterpret_cast<const char*>(retriever.getResponseData()), retriever.getResponseSize());
    outcome.callbacks = callbacks.load();
    return outcome;
}

// Pins the numeric order of the codes to their names: the position in the array is the code, from
// 0 for none to 11 for internal_failure. Adding or moving a code means changing this table, and
// the first value past the end, 12, must give "unknown" just as -1 does.
TEST(UrlRetriever, ResultNames)
{
    const char* names[] = {"none",          "setup_failure", "connect_timeout", "connect_failure",
                           "tls_handshake_timeout", "tls_handshake_failure", "write_timeout", "write_failure",
                           "read_timeout",  "read_failure",  "parse_failure",   "internal_failure"};
    for (int32_t code = 0; code < 12; ++code) {
        EXPECT_STREQ(UrlRetriever::resultName(code), names[code]);
    }
    EXPECT_STREQ(UrlRetriever::resultName(12), "unknown");
    EXPECT_STREQ(UrlRetriever::resultName(-1), "unknown");
}

// Covers both ways of naming a target: a whole URL given as the path, and host, port and path set
// one by one. http.server drops the query when it looks up the file, so the request with ?x=1
// still returns doc.json in full.
TEST(UrlRetrieverPeers, FetchesFromPythonHttpServer)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    TestSupport::TempDir folder;
    std::string document;
    for (int i = 0; i < 3000; ++i) {
        document += "line " + std::to_string(i) + "\n";  // some 27 KB: several reads
    }
    TestSupport::writeFile(folder.file("doc.json"), document);
    // Chosen before the server starts, because the port has to appear both on its command line and
    // in the URL.
    const int port = TestSupport::freeTcpPort();
    BackgroundServer server("exec " + TestSupport::python3() + " -m http.server " + std::to_string(port) +
                            " --bind 127.0.0.1 --directory '" + folder.path() + "'");
    ASSERT_TRUE(waitUntilListening(port));

    CapturingLogger log;
    UrlRetriever retriever;
    retriever.setPath("http://127.0.0.1:" + std::to_string(port) + "/doc.json?x=1#frag");
    retriever.setTimeoutMs(kPeerBudgetMs);
    Outcome outcome = fetch(retriever);
    EXPECT_EQ(outcome.result, UrlRetriever::none);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, document);
    EXPECT_EQ(outcome.callbacks, 1);

    UrlRetriever missing;
    missing.setHost("127.0.0.1");
    missing.setPort(port);
    missing.setPath("/absent");
    missing.setTimeoutMs(kPeerBudgetMs);
    // A 404 is a successful fetch: syncFetch returns true and the result is none, because a
    // complete answer was read. Callers who care about the document must look at the status too.
    EXPECT_TRUE(missing.syncFetch());
    EXPECT_EQ(missing.getHttpStatus(), 404);
    EXPECT_EQ(missing.getResult(), UrlRetriever::none);
}

// Compares the request byte for byte, so the order of the headers, their spelling and the absence
// of extra ones are all fixed here. The table shows that an unset and an empty method both give
// GET, that a method's letters go out unchanged, and that an empty header line is left out.
// Content-Length is sent when there is a body, and as 0 for POST and PUT without one, whereas GET
// and DELETE without a body carry none.
TEST(UrlRetrieverPeers, RequestTextAsTheServerReadsIt)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    struct Row
    {
        const char* method;  // null: not set
        std::string body;
        std::vector<std::string> headers;
        std::string expected;  // after the request line's method and path
    };
    const std::string fixed = "Host: 127.0.0.1\r\nUser-Agent: Halcyx Corvel\r\nAccept: */*\r\nCache-Control: max-age=0\r\n";
    const std::vector<Row> rows = {
        {nullptr, "", {}, "GET /p/q HTTP/1.1\r\n" + fixed + "\r\n"},
        {"", "", {}, "GET /p/q HTTP/1.1\r\n" + fixed + "\r\n"},
        {"POST", "", {}, "POST /p/q HTTP/1.1\r\n" + fixed + "Content-Length: 0\r\n\r\n"},
        {"put", "", {}, "put /p/q HTTP/1.1\r\n" + fixed + "Content-Length: 0\r\n\r\n"},
        {"PUT", "abc", {}, "PUT /p/q HTTP/1.1\r\n" + fixed + "Content-Length: 3\r\n\r\nabc"},
        {"GET", "xy", {"X-One: 1", "", "X-Two: two"},
         "GET /p/q HTTP/1.1\r\n" + fixed + "X-One: 1\r\nX-Two: two\r\nContent-Length: 2\r\n\r\nxy"},
        {"DELETE", "", {}, "DELETE /p/q HTTP/1.1\r\n" + fixed + "\r\n"},
    };
    // A new peer for each row, since one serves a single connection and records a single request.
    for (const Row& row : rows) {
        Peer peer("whole", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
        ASSERT_GT(peer.port(), 0);
        UrlRetriever retriever;
        retriever.setHost("127.0.0.1");
        retriever.setTimeoutMs(kPeerBudgetMs);
        retriever.setPort(peer.port());
        retriever.setPath("/p/q");
        // Leaving the setter out for null is what separates "not set" from "set to an empty
        // string", the first two rows.
        if (row.method != nullptr) {
            retriever.setMethod(row.method);
        }
        retriever.setBody(row.body);
        for (const std::string& header : row.headers) {
            retriever.addHeader(header);
        }
        const Outcome outcome = fetch(retriever);
        EXPECT_EQ(outcome.result, UrlRetriever::none) << row.expected;
        EXPECT_EQ(outcome.status, 204);
        // request waits for the peer to exit, so the comparison sees the whole recorded request,
        // body included.
        EXPECT_EQ(peer.request(), row.expected);
    }

    // With host and port set, the path goes out as it stands, even a URL.
    Peer peer("whole", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    UrlRetriever retriever;
    retriever.setHost("127.0.0.1");
    retriever.setTimeoutMs(kPeerBudgetMs);
    retriever.setPort(peer.port());
    retriever.setPath("http://elsewhere.example/x?y");
    fetch(retriever);
    // rfind with position 0 can match at the start alone, so this is a starts-with test; the
    // headers after the request line are checked above.
    EXPECT_EQ(peer.request().rfind("GET http://elsewhere.example/x?y HTTP/1.1\r\n", 0), 0u);
}

// Sends complete, cut and malformed responses through the real socket path. The status column
// tells how far the reading got: 0 when the head itself was not accepted, and the server's status
// when the head was fine and the body then failed. A failed fetch hands out an empty body, even
// when part of it had arrived, as in the partial body row.
TEST(UrlRetrieverPeers, CraftedResponses)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    std::string manyHeaders = "HTTP/1.1 200 OK\r\n";
    // 65 lines, one more than the head may hold. The table adds the empty line that ends the head,
    // so the number of lines is what is wrong with it.
    for (int i = 0; i < 65; ++i) {
        manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    }
    std::string sixtyFour = "HTTP/1.1 200 OK\r\n";
    // 63 lines here and Content-Length as the 64th: exactly the number still accepted.
    for (int i = 0; i < 63; ++i) {
        sixtyFour += "X-H" + std::to_string(i) + ": v\r\n";
    }
    sixtyFour += "Content-Length: 2\r\n\r\nok";
    const std::string big(20000, 'q');
    const std::string statusLine = "HTTP/1.1 200 OK\r\n";
    // A head of exactly the cap, and one a byte longer.
    const std::string atCap = statusLine + "X-Pad: " +
                              std::string(UrlRetriever::kMaxHeadBytes - statusLine.size() - 11, 'p') + "\r\n\r\n";
    // The 11 taken off above are the 7 bytes of "X-Pad: " and the 4 of the closing CR LF CR LF.
    // With the 17 bytes of the status line the sum is 17 + 7 + (cap - 28) + 4, which is the cap.
    // The check guards that sum if one of the strings is edited.
    ASSERT_EQ(atCap.size(), UrlRetriever::kMaxHeadBytes);
    // Cuts the status line and the 7 bytes of "X-Pad: " off atCap, then puts them back with one
    // more p: the same head, one byte longer.
    const std::string overCap = statusLine + "X-Pad: p" + atCap.substr(statusLine.size() + 7);
    struct Row
    {
        const char* name;
        const char* mode;
        std::string response;
        // The limit is inclusive, as the two rows with a 5-byte body show: a limit of 4 refuses it
        // and one of 5 takes it.
        uint64_t maxBody;  // 0: the default
        int32_t result;
        int32_t status;
        std::string body;
    };
    // 16777217 is 16 MiB and one byte, so that row is refused on the announced length, although
    // just two bytes follow. The row beyond 64 bits makes sure that a length too large for the
    // integer is refused and does not wrap round to a small one. The 300000-byte header line must
    // be given up at the cap, without waiting for an end that does not come.
    const std::vector<Row> rows = {
        {"plain", "whole", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 5\r\n\r\nhello", 0, UrlRetriever::none, 200, "hello"},
        {"one byte at a time", "bytes", "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 5\r\n\r\nhello", 0,
         UrlRetriever::none, 200, "hello"},
        {"bare LF", "bytes", "HTTP/1.1 201 Created\nContent-Length: 3\n\nabc", 0, UrlRetriever::none, 201, "abc"},
        {"64 header lines", "whole", sixtyFour, 0, UrlRetriever::none, 200, "ok"},
        {"65 header lines", "whole", manyHeaders + "\r\n", 0, UrlRetriever::parse_failure, 0, ""},
        {"malformed status", "whole", "HTTP/1.1 2x0 OK\r\n\r\n", 0, UrlRetriever::parse_failure, 0, ""},
        {"no Content-Length, ended by the close", "close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nto the end", 0,
         UrlRetriever::none, 200, "to the end"},
        {"chunked", "whole", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
         UrlRetriever::none, 200, "hello"},
        {"large body", "whole", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + big, 0, UrlRetriever::none, 200,
         big},
        {"above the default limit", "whole", "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\nxx", 0,
         UrlRetriever::parse_failure, 200, ""},
        {"beyond 64 bits", "whole", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nxx", 0,
         UrlRetriever::parse_failure, 200, ""},
        {"above a set limit", "whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 4,
         UrlRetriever::parse_failure, 200, ""},
        {"at a set limit", "whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 5, UrlRetriever::none, 200,
         "hello"},
        {"partial body, then close", "close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", 0,
         UrlRetriever::read_failure, 200, ""},
        {"close before the head ends", "close", "HTTP/1.1 200 OK\r\nContent-", 0, UrlRetriever::read_failure, 0, ""},
        {"head at the cap", "close", atCap + "body", 0, UrlRetriever::none, 200, "body"},
        {"head a byte over the cap", "whole", overCap + "body", 0, UrlRetriever::parse_failure, 0, ""},
        {"header line that never ends", "whole", statusLine + "X-Endless: " + std::string(300000, 'e'), 0,
         UrlRetriever::parse_failure, 0, ""},
    };
    for (const Row& row : rows) {
        Peer peer(row.mode, row.response);
        ASSERT_GT(peer.port(), 0);
        UrlRetriever retriever;
        retriever.setHost("127.0.0.1");
        retriever.setTimeoutMs(kPeerBudgetMs);
        retriever.setPort(peer.port());
        retriever.setPath("/");
        // With 0 the setter is not called at all, so those rows run under the retriever's built-in
        // limit.
        if (row.maxBody != 0) {
            retriever.setMaxBodyBytes(row.maxBody);
        }
        const Outcome outcome = fetch(retriever);
        EXPECT_EQ(outcome.result, row.result) << row.name;
        EXPECT_EQ(outcome.status, row.status) << row.name;
        EXPECT_EQ(outcome.body, row.body) << row.name;
        // One callback per fetch holds for failures as much as for successes.
        EXPECT_EQ(outcome.callbacks, 1) << row.name;
    }
}

// A body whose bytes keep coming, each in time for the wait before it, but
// not all of it before the fetch's time ends: the time limit ends it as a
// read timeout, never as a success with nothing in it.
TEST(UrlRetrieverPeers, ABodyStillArrivingWhenTheTimeEndsIsAReadTimeout)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    Peer peer("trickle", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 't'));
    ASSERT_GT(peer.port(), 0);
    UrlRetriever retriever;
    retriever.setHost("127.0.0.1");
    // Short enough to run out while the peer is still sending the 5000 bytes one after another.
    // Each arrival keeps a single wait from expiring, so the limit has to count from the start of
    // the fetch and not from the last byte.
    retriever.setTimeoutMs(1500);
    retriever.setPort(peer.port());
    retriever.setPath("/");
    const Outcome outcome = fetch(retriever);
    EXPECT_EQ(outcome.result, UrlRetriever::read_timeout);
    // Some of the body had arrived by then, but a body that is not whole is not handed out.
    EXPECT_EQ(outcome.body, "");
    EXPECT_EQ(outcome.callbacks, 1);
}

// The reader alone: a response split into any reads gives the same outcome
// as in one read, and no read asks for bytes past an announced body.  Rows
// that close end with the server's orderly close after their bytes.
TEST(UrlRetrieverResponseReader, AnySplitGivesTheSameOutcome)
{
    using State = UrlRetriever::ResponseReader::State;
    const std::string statusLine = "HTTP/1.1 404 Not Found\r\n";
    // The padding alone is as long as the cap, so the limit is reached before the end of the head
    // comes into sight.
    const std::string longHead = statusLine + "X: " + std::string(UrlRetriever::kMaxHeadBytes, 'x') + "\r\n\r\n";
    const std::string chunked = statusLine + "Transfer-Encoding: chunked\r\n\r\n";
    // Half of the 1000-byte body limit the reader is given below. Two of them reach it exactly and
    // one more byte passes it, both as plain text and as chunks of 1F4 (500) and 1F5 (501).
    const std::string fiveHundred(500, 'f');
    const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
    // Builds a run of count interim answers, 103 and 100 in turn, so that the bound is tested on a
    // mix of both kinds: a count of 3 gives 103, 100, 103.
    auto interims = [&](size_t count) {
        std::string text;
        for (size_t i = 0; i < count; ++i) {
            text += i % 2 == 0 ? early : "HTTP/1.1 100 Continue\r\n\r\n";
        }
        return text;
    };
    // headRequest says that the request was a HEAD, whose answer has no body whatever its headers
    // announce. state is where the reader must end after the bytes and, if closes is set, after
    // the close; head and body there mean that it is still waiting. status stays 0 until a final
    // head, or a 101, has been read.
    struct Row
    {
        const char* name;
        std::string bytes;
        bool headRequest;
        bool closes;
        State state;
        int32_t status;
        std::string body;
    };
    // The two rows on the heads' joint size turn on 31 bytes: 24 for the status line, 3 for "X: "
    // and 4 for the closing line ends. Taking off 31 makes early and the answer fill the cap
    // exactly, and taking off 28 makes them 3 bytes too long. For chunk sizes, 3E9 is 1001, one
    // over the limit, and 17 digits are refused even though the value is 1, because leading zeros
    // count as digits too.
    const Row rows[] = {
        {"body and trailing bytes", statusLine + "Content-Length: 4\r\n\r\nbodyEXTRA", false, false, State::complete,
         404, "body"},
        {"no body", statusLine + "\r\n", false, true, State::complete, 404, ""},
        {"body still wanted", statusLine + "Content-Length: 9\r\n\r\nbody", false, false, State::body, 404, ""},
        {"head still wanted", statusLine + "Content-Length: 9\r\n", false, false, State::head, 0, ""},
        {"control byte in the head", statusLine + "X: \x01\r\n\r\n", false, false, State::failed, 0, ""},
        {"body over the limit", statusLine + "Content-Length: 1001\r\n\r\n", false, false, State::failed, 404, ""},
        {"head over the cap", longHead, false, false, State::failed, 0, ""},
        {"unreadable length", statusLine + "Content-Length: 4 4\r\n\r\nbody", false, false, State::failed, 404, ""},
        {"identity coding, length", statusLine + "Transfer-Encoding: identity\r\nContent-Length: 4\r\n\r\nbodyX",
         false, false, State::complete, 404, "body"},
        {"to the close", statusLine + "\r\nall of it", false, true, State::complete, 404, "all of it"},
        {"to the close, not closed yet", statusLine + "\r\npart", false, false, State::body, 404, ""},
        {"to the close, at the limit", statusLine + "\r\n" + fiveHundred + fiveHundred, false, true, State::complete,
         404, fiveHundred + fiveHundred},
        {"to the close, over the limit", statusLine + "\r\n" + fiveHundred + fiveHundred + "!", false, true,
         State::failed, 404, ""},
        {"answer to HEAD", statusLine + "Content-Length: 5\r\n\r\n", true, false, State::complete, 404, ""},
        {"answer to HEAD, chunked", chunked, true, false, State::complete, 404, ""},
        {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", false, false,
         State::complete, 204, ""},
        {"304 without a length", "HTTP/1.1 304 Not Modified\r\n\r\n", false, false, State::complete, 304, ""},
        {"chunked: extensions, trailer, bytes after",
         chunked + "5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nT: v\r\n\r\nNEXT", false, false, State::complete,
         404, "hello0123456789"},
        {"chunked: bare LF", chunked + "3\nabc\n0\n\n", false, false, State::complete, 404, "abc"},
        {"chunked: coding in mixed case beside a length",
         statusLine + "Content-Length: 2\r\nTransfer-Encoding: cHuNkEd\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false, false,
         State::complete, 404, "abc"},
        {"chunked: cut off by the close", chunked + "5\r\nhel", false, true, State::body, 404, ""},
        {"chunked: the last chunk ends it, trailer or not", chunked + "1\r\na\r\n0\r\nT: v\r\n", false, false,
         State::complete, 404, "a"},
        {"chunked: size without digits", chunked + "5\r\nhello\r\n;x\r\n", false, false, State::failed, 404, ""},
        {"chunked: seventeen digits", chunked + "00000000000000001\r\na\r\n0\r\n\r\n", false, false, State::failed,
         404, ""},
        {"chunked: data past its size", chunked + "2\r\nabc\r\n0\r\n\r\n", false, false, State::failed, 404, ""},
        {"chunked: a chunk over the limit", chunked + "3E9\r\n", false, false, State::failed, 404, ""},
        {"chunked: a size beyond 64 bits", chunked + "FFFFFFFFFFFFFFFF\r\n", false, false, State::failed, 404, ""},
        {"chunked: chunks to the limit",
         chunked + "1F4\r\n" + fiveHundred + "\r\n1f4\r\n" + fiveHundred + "\r\n0\r\n\r\n", false, false,
         State::complete, 404, fiveHundred + fiveHundred},
        {"chunked: chunks a byte over the limit",
         chunked + "1F4\r\n" + fiveHundred + "\r\n1f5\r\n" + fiveHundred + "!\r\n0\r\n\r\n", false, false,
         State::failed, 404, ""},
        {"chunked twice", statusLine + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         false, false, State::failed, 404, ""},
        {"a coding other than chunked", statusLine + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false, false,
         State::failed, 404, ""},
        // Interim answers say nothing of the final one: their status, length
        // and coding are passed over, and the final answer is read as if it
        // had come alone.
        {"103 then the answer", early + statusLine + "Content-Length: 4\r\n\r\nbodyX", false, false,
         State::complete, 404, "body"},
        {"100 and 103 then the answer", "HTTP/1.1 100 Continue\r\n\r\n" + early + statusLine + "\r\nto the close",
         false, true, State::complete, 404, "to the close"},
        {"interim answer announcing a body", "HTTP/1.1 103 Early Hints\r\nContent-Length: 3\r\n\r\n" + chunked +
         "3\r\nabc\r\n0\r\n\r\n", false, false, State::complete, 404, "abc"},
        {"103 then the answer to HEAD", early + statusLine + "Content-Length: 5\r\n\r\n", true, false,
         State::complete, 404, ""},
        {"103, then the close", early, false, true, State::head, 0, ""},
        {"103 then a malformed answer", early + "HTTP/1.1 2x0 OK\r\n\r\n", false, false, State::failed, 0, ""},
        {"interim answers up to the bound", interims(UrlRetriever::kMaxInterimResponses) + statusLine +
         "Content-Length: 2\r\n\r\nok", false, false, State::complete, 404, "ok"},
        {"interim answers past the bound", interims(UrlRetriever::kMaxInterimResponses + 1) + statusLine +
         "Content-Length: 2\r\n\r\nok", false, false, State::failed, 0, ""},
        {"interim heads and the answer's over the cap together",
         early + statusLine + "X: " + std::string(UrlRetriever::kMaxHeadBytes - early.size() - 28, 'x') +
             "\r\n\r\n", false, false, State::failed, 0, ""},
        {"interim heads and the answer's at the cap together",
         early + statusLine + "X: " + std::string(UrlRetriever::kMaxHeadBytes - early.size() - 31, 'x') +
             "\r\n\r\n", false, true, State::complete, 404, ""},
        // We never ask to switch protocols, so an answer that does cannot be read.
        {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + statusLine + "\r\n", false,
         false, State::failed, 101, ""},
        {"103 then 101", early + "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, false, State::failed, 101,
         ""},
    };
    for (const Row& row : rows) {
        // One and two bytes put a cut at each position or nearly so, 7 moves the cuts out of step
        // with the short lines, and the last two sizes deliver most rows in a single read.
        for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{8192}, row.bytes.size()}) {
            SCOPED_TRACE(std::string(row.name) + ", reads of " + std::to_string(piece));
            // A new log for each run, so that the count of errors below belongs to this reader
            // alone.
            CapturingLogger log;
            UrlRetriever::ResponseReader reader(1000, row.headRequest);
            const auto* data = reinterpret_cast<const uint8_t*>(row.bytes.data());
            size_t at = 0;
            // Feeding stops when the reader has ended, as a real connection would: bytes that
            // follow a finished response may remain unread.
            while (at < row.bytes.size() &&
                   (reader.state() == State::head || reader.state() == State::body)) {
                const size_t wanted = reader.wanted();
                // A reader that is still waiting must ask for something, or the fetch would make
                // reads of zero bytes and not advance. The upper bound is the most that one read
                // may bring.
                ASSERT_GT(wanted, 0u);
                ASSERT_LE(wanted, UrlRetriever::kReadChunkBytes);
                // The smallest of the split under test, what the reader asks for and what is left.
                // With a split of 7 and 3 bytes left, at most 3 are passed. None of the three can
                // be 0 here, so each round moves on.
                const size_t count = std::min({piece, wanted, row.bytes.size() - at});
                reader.take(data + at, count);
                at += count;
            }
            // Only a response that is still open hears of the close; one that failed earlier, such
            // as the row over the limit, is left alone. closed answers whether the close completed
            // the response: true for a body that runs to the close, false for a cut chunk or an
            // interim answer alone, whose state then stays as it was.
            if (row.closes && (reader.state() == State::head || reader.state() == State::body)) {
                EXPECT_EQ(reader.closed(), row.state == State::complete);
            }
            EXPECT_EQ(row.state, reader.state());
            EXPECT_EQ(row.status, reader.statusCode());
            const bool ended = row.state == State::complete || row.state == State::failed;
            // wanted is 0 exactly when nothing more will be read, so a caller can use it as the
            // sign to stop.
            EXPECT_EQ(ended, reader.wanted() == 0);
            // Every failure says why, once.
            EXPECT_EQ(log.texts(ILogger::Level::error, "UrlRetriever").size(), row.state == State::failed ? 1u : 0u);
            // Empty in all states but complete: a part of a body is not given away, whether the
            // reader failed or is still waiting.
            const std::vector<uint8_t> body = reader.takeBody();
            EXPECT_EQ(row.body, std::string(body.begin(), body.end()));
            // A head over the cap fails at the first read that reaches it.
            if (row.bytes == longHead) {
                // Rounds the cap up to whole reads. With a cap of 100 and reads of 7, (100 + 6) /
                // 7 * 7 is 105: the fifteenth read is the first to reach 100. A split larger than
                // kReadChunkBytes is cut down to it, since the reader does not ask for more at
                // once.
                const size_t read = std::min(piece, UrlRetriever::kReadChunkBytes);
                EXPECT_EQ((UrlRetriever::kMaxHeadBytes + read - 1) / read * read, at);
            }
        }
    }
}

// A server may send interim answers before the real one unasked: 103 Early
// Hints from a front end that preloads, 100 Continue from one that sends it
// to every request.  They are passed over and the final answer is the
// fetch's, its status and its body, whether the interim answer came in a
// read of its own or together with the final one.  101 (a switch of
// protocols we never ask for) ends the fetch as a failure, and so does an
// endless run of interim answers.
TEST(UrlRetrieverPeers, InterimAnswersArePassedOver)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    // The mark at which http_peer.py divides the response in its "pieces" modes; it does not reach
    // the client. Rows in the other modes must not contain it.
    const std::string cut = "<|piece|>";
    const std::string early = "HTTP/1.1 103 Early Hints\r\nLink: </doc.css>; rel=preload\r\n\r\n";
    const std::string proceed = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    std::string endless;
    // The loop includes the bound itself, so this makes one interim answer more than is allowed.
    // Each is a piece of its own, so the count has to last across reads.
    for (size_t i = 0; i <= UrlRetriever::kMaxInterimResponses; ++i) {
        endless += early + cut;
    }
    struct Row
    {
        const char* name;
        const char* mode;
        std::string response;
        int32_t result;
        int32_t status;
        std::string body;
    };
    // An interim status is not reported: 103 followed by the close gives a read failure with
    // status 0, not 103. 101 is the exception, as it is taken for the final answer and refused,
    // with its number kept. In the last row the valid answer after the run must not rescue the
    // fetch.
    const std::vector<Row> rows = {
        {"103, then the answer in a read of its own", "pieces", early + cut + ok, UrlRetriever::none, 200, "hello"},
        {"103 and the answer in one write", "whole", early + ok, UrlRetriever::none, 200, "hello"},
        {"100 and 103, a byte at a time", "bytes", proceed + early + ok, UrlRetriever::none, 200, "hello"},
        {"103, then a 404 with a body", "pieces",
         early + cut + "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\n\r\nmissing", UrlRetriever::none, 404,
         "missing"},
        {"103, then chunks", "pieces",
         early + cut + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         UrlRetriever::none, 200, "hello"},
        {"103, then the close", "pieces-close", early, UrlRetriever::read_failure, 0, ""},
        {"101", "whole", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + ok,
         UrlRetriever::parse_failure, 101, ""},
        {"interim answers without end", "pieces", endless + ok, UrlRetriever::parse_failure, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Peer peer(row.mode, row.response);
        ASSERT_GT(peer.port(), 0);
        // Made anew for each row and placed before the retriever, so it is destroyed after it and
        // still there for whatever the retriever logs to the end.
        CapturingLogger log;
        UrlRetriever retriever;
        retriever.setHost("127.0.0.1");
        retriever.setTimeoutMs(kPeerBudgetMs);
        retriever.setPort(peer.port());
        retriever.setPath("/doc");
        const Outcome outcome = fetch(retriever);
        EXPECT_EQ(outcome.result, row.result);
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_EQ(outcome.body, row.body);
        EXPECT_EQ(outcome.callbacks, 1);
    }
}

// Bodies framed by chunks or by the end of the connection, as the web
// servers of devices and platform services send them, over plain TCP and
// over TLS.  Each piece mark of http_peer.py starts a read of its own, so
// cuts fall inside the head, inside chunk size lines, between CR and LF and
// inside data.
TEST(UrlRetrieverPeers, ChunkedAndCloseDelimitedBodies)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    CORVEL_REQUIRE_PROGRAM("openssl");
    Certificates& certs = Certificates::get();
    ASSERT_TRUE(certs.ok());
    const std::string cut = "<|piece|>";
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string untilClose = "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n";
    // Some 25 KB in chunks of varying sizes: several reads, chunk heads
    // wherever the reads happen to end.
    std::string manyChunks;
    // The same bytes without their chunk framing: what the fetch must return. The row that runs to
    // the close sends it as it is.
    std::string manyData;
    for (int i = 0; i < 400; ++i) {
        // Lengths run from 37 to 86 and start again after 50 chunks, while the letters start again
        // after 26. Neighbouring chunks therefore differ in letter, and a byte lost or taken twice
        // at a boundary shows in the comparison.
        const std::string data(static_cast<size_t>(37 + i % 50), static_cast<char>('a' + i % 26));
        char size[32];
        // Chunk sizes are hexadecimal: the first chunk, 37 bytes long, is announced as 25.
        std::snprintf(size, sizeof(size), "%zx", data.size());
        manyChunks += std::string(size) + "\r\n" + data + "\r\n";
        manyData += data;
    }
    const std::string sixteen = "0123456789abcdef";
    struct Row
    {
        const char* name;
        const char* mode;
        std::string response;
        const char* method;  // null: GET
        uint64_t maxBody;    // 0: the default
        uint32_t budgetMs;   // 0: kPeerBudgetMs
        int32_t result;
        int32_t status;
        std::string body;
    };
    // In the first row the size 10, which is 16 in hexadecimal, is cut between its digits; a
    // reader that acted on the 1 alone would take one byte. With a limit of 15, chunks of 6, 6 and
    // 3 just fit and 6, 6 and 6 do not, though none is too large alone. The rows held open have
    // the full budget, so an answer without a body that was waited on would end as read_timeout.
    // The row never closed is meant to time out and has a short budget.
    const std::vector<Row> rows = {
        {"cut in the head, the size line, the CR LF and the data", "pieces",
         "HTTP/1.1 200 OK\r\nTransfer-Enc" + cut + "oding: chunked\r\n\r\n5\r\nhel" + cut + "lo\r" + cut + "\n1" + cut +
             "0\r\n0123456789abcdef\r\n0" + cut + "\r\n\r\n",
         nullptr, 0, 0, UrlRetriever::none, 200, "hello0123456789abcdef"},
        {"chunk extensions", "pieces", chunked + "5;name=\"v\"\r\nhello\r\n" + cut + "3;x\r\nabc\r\n0;last\r\n\r\n",
         nullptr, 0, 0, UrlRetriever::none, 200, "helloabc"},
        {"trailer fields", "pieces", chunked + "4\r\nbody\r\n0\r\nX-Digest: abc\r\n" + cut + "X-More: 1\r\n\r\n",
         nullptr, 0, 0, UrlRetriever::none, 200, "body"},
        {"coding in upper case, Content-Length beside it ignored", "whole",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n6\r\nsix by\r\n0\r\n\r\n", nullptr,
         0, 0, UrlRetriever::none, 200, "six by"},
        {"many chunks over several reads", "whole", chunked + manyChunks + "0\r\n\r\n", nullptr, 0, 0,
         UrlRetriever::none, 200, manyData},
        {"last chunk alone", "whole", chunked + "0\r\n\r\n", nullptr, 0, 0, UrlRetriever::none, 200, ""},
        {"size line without hex digits", "whole", chunked + "5\r\nhello\r\nzz\r\n", nullptr, 0, 0,
         UrlRetriever::parse_failure, 200, ""},
        {"data longer than its size", "whole", chunked + "2\r\nabc\r\n0\r\n\r\n", nullptr, 0, 0,
         UrlRetriever::parse_failure, 200, ""},
        {"a chunk over the body limit", "whole", chunked + "10\r\n" + sixteen + "\r\n0\r\n\r\n", nullptr, 15, 0,
         UrlRetriever::parse_failure, 200, ""},
        {"chunks adding up over the body limit", "pieces",
         chunked + "6\r\n012345\r\n" + cut + "6\r\n012345\r\n" + cut + "6\r\n012345\r\n0\r\n\r\n", nullptr, 15, 0,
         UrlRetriever::parse_failure, 200, ""},
        {"chunks adding up to the body limit", "pieces",
         chunked + "6\r\n012345\r\n" + cut + "6\r\n012345\r\n" + cut + "3\r\nabc\r\n0\r\n\r\n", nullptr, 15, 0,
         UrlRetriever::none, 200, "012345012345abc"},
        {"reset inside a chunk", "pieces-reset", chunked + "a\r\nhalf", nullptr, 0, 0, UrlRetriever::read_failure,
         200, ""},
        {"closed before the last chunk", "pieces-close", chunked + "4\r\nbody\r\n", nullptr, 0, 0,
         UrlRetriever::read_failure, 200, ""},
        {"a coding that is not chunked", "whole",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b", nullptr, 0, 0, UrlRetriever::parse_failure,
         200, ""},
        {"to the close, cut", "pieces-close", untilClose + "hello " + cut + "world", nullptr, 0, 0,
         UrlRetriever::none, 200, "hello world"},
        {"to the close, HTTP/1.0, several reads", "pieces-close", "HTTP/1.0 200 OK\r\n\r\n" + cut + manyData, nullptr,
         0, 0, UrlRetriever::none, 200, manyData},
        {"to the close, empty", "pieces-close", untilClose, nullptr, 0, 0, UrlRetriever::none, 200, ""},
        {"to the close, over the body limit", "pieces-close", untilClose + sixteen, nullptr, 15, 0,
         UrlRetriever::parse_failure, 200, ""},
        {"to the close, at the body limit", "pieces-close", untilClose + sixteen.substr(1), nullptr, 15, 0,
         UrlRetriever::none, 200, sixteen.substr(1)},
        {"to the close, reset", "pieces-reset", untilClose + "partial", nullptr, 0, 0, UrlRetriever::read_failure,
         200, ""},
        {"to the close, never closed", "pieces", untilClose + "partial", nullptr, 0, 1500, UrlRetriever::read_timeout,
         200, ""},
        {"unreadable Content-Length", "whole", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", nullptr, 0, 0,
         UrlRetriever::parse_failure, 200, ""},
        {"204 without a length, held open", "pieces", "HTTP/1.1 204 No Content\r\n\r\n", nullptr, 0, 0,
         UrlRetriever::none, 204, ""},
        {"304 without a length, held open", "pieces", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", nullptr, 0,
         0, UrlRetriever::none, 304, ""},
        {"HEAD answered with a Content-Length, held open", "pieces", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
         "HEAD", 0, 0, UrlRetriever::none, 200, ""},
        {"HEAD answered as chunked, held open", "pieces", chunked, "HEAD", 0, 0, UrlRetriever::none, 200, ""},
    };
    // The whole table runs twice with the same expectations, because how a body is framed must not
    // depend on whether the bytes come through TLS.
    for (const bool tls : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + row.name);
            std::vector<std::string> tlsFiles;
            if (tls) {
                tlsFiles = {certs.path("server.pem"), certs.path("server.key")};
            }
            Peer peer(row.mode, row.response, tlsFiles);
            ASSERT_GT(peer.port(), 0);
            CapturingLogger log;
            UrlRetriever retriever;
            retriever.setHost("localhost");
            retriever.setPort(peer.port());
            retriever.setPath("/doc");
            retriever.setUseHttps(tls);
            ConfigurationObjects::Tls trust;
            trust.caCertificates.push_back(certs.pem("ca.pem"));
            // Set in the plain runs too, where setUseHttps is false: trust settings alone must not
            // turn a fetch into a TLS one.
            retriever.setTls(&trust);
            retriever.setTimeoutMs(row.budgetMs != 0 ? row.budgetMs : kPeerBudgetMs);
            if (row.method != nullptr) {
                retriever.setMethod(row.method);
            }
            if (row.maxBody != 0) {
                retriever.setMaxBodyBytes(row.maxBody);
            }
            const Outcome outcome = fetch(retriever);
            EXPECT_EQ(outcome.result, row.result);
            EXPECT_EQ(outcome.status, row.status);
            EXPECT_EQ(outcome.body, row.body);
            EXPECT_EQ(outcome.callbacks, 1);
            // A refused response is explained by one error line, not by one from each layer it
            // passes through.
            if (row.result == UrlRetriever::parse_failure) {
                EXPECT_EQ(log.texts(ILogger::Level::error, "UrlRetriever").size(), 1u);
            }
        }
    }
}

// Over TLS the body's end is the server's close_notify: a connection that
// just ends may have been cut by anyone on the path, so a body it ends is
// not taken as whole.  Plain TCP has nothing better than its own end.
TEST(UrlRetrieverPeers, BodyEndedWithoutCloseNotifyIsNotWholeOverTls)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    CORVEL_REQUIRE_PROGRAM("openssl");
    Certificates& certs = Certificates::get();
    ASSERT_TRUE(certs.ok());
    // The same bytes and the same abrupt end on both transports, so the difference in outcome
    // comes from TLS alone.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        std::vector<std::string> tlsFiles;
        if (tls) {
            tlsFiles = {certs.path("server.pem"), certs.path("server.key")};
        }
        Peer peer("pieces-drop", "HTTP/1.1 200 OK\r\n\r\n{\"groups\":[", tlsFiles);
        ASSERT_GT(peer.port(), 0);
        CapturingLogger log;
        UrlRetriever retriever;
        // Here the scheme of the URL selects TLS, without setUseHttps.
        retriever.setPath(std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(peer.port()) + "/");
        ConfigurationObjects::Tls trust;
        trust.caCertificates.push_back(certs.pem("ca.pem"));
        retriever.setTls(&trust);
        retriever.setTimeoutMs(kPeerBudgetMs);
        const Outcome outcome = fetch(retriever);
        // The status is 200 in both runs because the head arrived whole. Over TLS the unfinished
        // JSON must not reach the caller, who could not tell from the result that it was cut.
        EXPECT_EQ(outcome.result, tls ? UrlRetriever::read_failure : UrlRetriever::none);
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.body, tls ? "" : "{\"groups\":[");
    }
}

// What discovery does with a device's talk-group document: a GET over TLS
// with our client certificate, bounded to discovery's document size, and
// the body kept when the status is 200 and the body is not empty.  The
// device's server sends the document in chunks.
TEST(UrlRetrieverPeers, DiscoveryFetchOfAChunkedDocument)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    CORVEL_REQUIRE_PROGRAM("openssl");
    Certificates& certs = Certificates::get();
    ASSERT_TRUE(certs.ok());
    const std::string document =
        R"({"groups":[{"id":"G1","name":"alpha","address":"239.1.1.1","port":7000},)"
        R"({"id":"G2","name":"bravo","address":"239.1.1.2","port":7002}]})";
    // The document is 134 bytes long, so both halves are 67 bytes and both size lines read 43. The
    // second size is taken as the rest and not as half again, so a document of odd length would be
    // framed correctly too.
    const size_t half = document.size() / 2;
    char first[16];
    char second[16];
    std::snprintf(first, sizeof(first), "%zX", half);
    std::snprintf(second, sizeof(second), "%zx", document.size() - half);
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                                 "\r\n" +
                                 std::string(first) + "\r\n" + document.substr(0, half) + "\r\n<|piece|>" +
                                 std::string(second) + "\r\n" + document.substr(half) + "\r\n0\r\n\r\n";
    // The third file is the CA for the client's certificate; the other TLS tests in this file that
    // use Peer pass two files.
    Peer peer("pieces", response, {certs.path("server.pem"), certs.path("server.key"), certs.path("ca.pem")});
    ASSERT_GT(peer.port(), 0);
    UrlRetriever retriever;
    retriever.setHost("localhost");
    retriever.setPort(peer.port());
    retriever.setPath("/core.json");
    retriever.setUseHttps(true);
    // Takes the PEM text itself, hence pem here, while the peer's command line needs file names
    // and gets path.
    retriever.setClientCertificate(certs.pem("client.pem"), certs.pem("client.key"));
    ConfigurationObjects::Tls trust;
    trust.caCertificates.push_back(certs.pem("ca.pem"));
    retriever.setTls(&trust);
    // 1 MiB. With chunks no length is announced beforehand, so the limit has to be applied as they
    // arrive.
    retriever.setMaxBodyBytes(1 << 20);
    retriever.setTimeoutMs(kPeerBudgetMs);
    const Outcome outcome = fetch(retriever);
    EXPECT_EQ(outcome.result, UrlRetriever::none);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, document);
    EXPECT_EQ(peer.request().rfind("GET /core.json HTTP/1.1\r\n", 0), 0u);
}

TEST(UrlRetrieverPeers, SilentServerGivesReadTimeout)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    Peer peer("silent", "");
    UrlRetriever retriever;
    retriever.setHost("127.0.0.1");
        retriever.setTimeoutMs(kPeerBudgetMs);
    retriever.setPort(peer.port());
    retriever.setPath("/");
    // Replaces the longer budget set above, so the silent peer costs one second. The connection
    // itself succeeds, which makes this a read timeout and not a connect one, and without a head
    // the status stays 0.
    retriever.setTimeoutMs(1000);
    const Outcome outcome = fetch(retriever);
    EXPECT_EQ(outcome.result, UrlRetriever::read_timeout);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.callbacks, 1);
}

// Nothing listens on the port, so each attempt is refused at once and the time goes into the
// pauses, which grow by 1.5 s. The fetch ends inside a pause, yet the result is connect_failure,
// after the refusals, and not connect_timeout. No budget is set, so the retriever's default
// applies.
TEST(UrlRetriever, RefusedPortRetriesThenFails)
{
    CapturingLogger log;
    UrlRetriever retriever;
    retriever.setPath("http://127.0.0.1:" + std::to_string(TestSupport::freeTcpPort()) + "/");
    const Outcome outcome = fetch(retriever);
    EXPECT_EQ(outcome.result, UrlRetriever::connect_failure);
    EXPECT_EQ(outcome.callbacks, 1);
    std::vector<std::string> steps;
    // Rebuilds the sequence of attempts and pauses from the debug log, which makes the wording of
    // those messages part of this test. The pause lines also contain the word connection, so the
    // search uses "trying connection" to tell the two apart.
    for (const std::string& text : log.texts(ILogger::Level::debug, "UrlRetriever")) {
        if (text.find("trying connection") != std::string::npos) {
            steps.push_back("try");
        } else if (text.find("pause for") != std::string::npos) {
            steps.push_back(text.substr(text.find("pause for")));
        }
    }
    // Attempts at 0, 1.5 and 4.5 s of the 5 s budget; the third pause (4.5 s)
    // starts when the machine is quick enough to reach it, and the budget
    // ends inside it.
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4),
              (std::vector<std::string>{"try", "pause for 1500 before connection", "try",
                                        "pause for 3000 before connection"}));
    // A fourth attempt would come at 4.5 + 4.5 = 9 s, well past the budget.
    EXPECT_LE(std::count(steps.begin(), steps.end(), "try"), 3);
    if (steps.size() > 4) {
        EXPECT_EQ(steps, (std::vector<std::string>{"try", "pause for 1500 before connection", "try",
                                                   "pause for 3000 before connection", "try",
                                                   "pause for 4500 before connection"}));
    }
}

// stop must cut a pause short, not sit it out. It must also have made the callback by the time it
// returns, as the count is read straight afterwards without waiting.
TEST(UrlRetriever, StopDuringPauseEndsWithOneCallback)
{
    CapturingLogger log;
    UrlRetriever retriever;
    retriever.setPath("http://127.0.0.1:" + std::to_string(TestSupport::freeTcpPort()) + "/");
    // A minute, so that stop ends the fetch and not the time limit.
    retriever.setTimeoutMs(60000);
    std::atomic<int> callbacks{0};
    retriever.setCompletionCallback([&](UrlRetriever*) { callbacks++; });
    ASSERT_TRUE(retriever.get());
    // Waits up to about 4 s for the log to show the first pause. Stopping earlier could catch the
    // connection attempt instead, which is not the case meant here.
    for (int i = 0; i < 400; ++i) {
        bool pausing = false;
        for (const std::string& text : log.texts(ILogger::Level::debug, "UrlRetriever")) {
            pausing = pausing || text.find("pause for 1500") != std::string::npos;
        }
        if (pausing) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    retriever.stop();
    EXPECT_EQ(callbacks.load(), 1);
    retriever.stop();  // a second stop returns at once
    EXPECT_EQ(callbacks.load(), 1);
}

// Separates two kinds of failure. One found while setting up is reported by the return value and
// the result, with no callback; one met by the fetch itself, such as a name that does not resolve,
// does call back, even from syncFetch. The two retrievers share one counter, so it goes from 0 to
// 1.
TEST(UrlRetriever, SetupAndInternalFailures)
{
    CapturingLogger log;
    UrlRetriever never;
    never.stop();  // never started: returns at once

    int callbacks = 0;
    UrlRetriever retriever;
    retriever.setCompletionCallback([&](UrlRetriever*) { callbacks++; });
    retriever.setPath("https://127.0.0.1:9/");
    // The unreadable certificate makes the TLS set-up fail before a connection is tried, so it
    // does not matter whether anything listens on port 9.
    retriever.setClientCertificate("not a certificate", "not a key");
    EXPECT_FALSE(retriever.get());
    EXPECT_EQ(retriever.getResult(), UrlRetriever::setup_failure);
    retriever.stop();
    EXPECT_FALSE(retriever.syncFetch());
    EXPECT_EQ(retriever.getResult(), UrlRetriever::setup_failure);
    EXPECT_EQ(callbacks, 0);

    // A name that does not resolve fails without a code of its own.
    UrlRetriever unresolved;
    unresolved.setCompletionCallback([&](UrlRetriever*) { callbacks++; });
    // The .invalid domain is reserved and has no names in it, so the lookup fails on any network.
    unresolved.setPath("http://no-such-host.invalid/x");
    EXPECT_FALSE(unresolved.syncFetch());
    EXPECT_EQ(unresolved.getResult(), UrlRetriever::internal_failure);
    EXPECT_EQ(callbacks, 1);
}

// While held, no thread of this process can be created: the default stack
// of a new thread is larger than the address space.
class NoNewThreads
{
public:
    // 1 << 47 bytes is 128 TiB, the whole user address space of a usual x86-64 process. Mapping
    // such a stack fails, so pthread_create returns an error and std::thread throws
    // std::system_error. The present defaults are saved first, as the destructor needs them. The
    // setting holds for the whole process, so nothing else may need a new thread meanwhile.
    NoNewThreads()
    {
        pthread_getattr_default_np(&_saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t{1} << 47);
        // Records whether the C library took the setting. If it did not, threads can still be made
        // and the test would prove nothing, hence its assertion on held.
        _held = pthread_setattr_default_np(&huge) == 0;
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads()
    {
        // Restored before the saved attributes are destroyed; later tests depend on being able to
        // start threads.
        pthread_setattr_default_np(&_saved);
        pthread_attr_destroy(&_saved);
    }
    bool held() const { return _held; }

private:
    pthread_attr_t _saved;
    bool _held = false;
};

// A fetch whose thread cannot be made fails at once, with an error: no
// worker would ever end it, so a stop that waited for that end would wait
// for ever.  What the TLS set-up built is freed, and the next fetch works.
TEST(UrlRetriever, FetchWithoutAThreadFailsInsteadOfWaitingForEver)
{
    CapturingLogger log;
    // Once plain and once over TLS, because the second has a TLS set-up to undo when the thread
    // cannot be made.
    for (const char* path : {"http://127.0.0.1:9/x", "https://127.0.0.1:9/x"}) {
        SCOPED_TRACE(path);
        std::atomic<int> callbacks{0};
        // Leaked when the fetch escapes with an exception: its stop, in the
        // destructor, would never return.
        auto* retriever = new UrlRetriever();
        retriever->setCompletionCallback([&](UrlRetriever*) { callbacks++; });
        retriever->setPath(path);
        // Keeps the second fetch below short, as what listens on port 9 is of no interest here.
        retriever->setTimeoutMs(200);
        bool started = true;
        bool threw = false;
        {
            // The block is as small as it can be: threads are possible again before the assertions
            // run and before the retriever is used a second time.
            NoNewThreads noThreads;
            ASSERT_TRUE(noThreads.held());
            try {
                started = retriever->get();
            } catch (const std::system_error&) {
                // Noted and not asserted on the spot, so that the thread defaults are restored
                // first and the message below can explain what went wrong.
                threw = true;
            }
        }
        ASSERT_FALSE(threw) << "the failure escaped the fetch and left it waiting for a thread that never ran";
        EXPECT_FALSE(started);
        EXPECT_EQ(retriever->getResult(), UrlRetriever::internal_failure);
        retriever->stop();
        // get has already told the caller by returning false; a callback on top of it would report
        // the same failure twice.
        EXPECT_EQ(callbacks.load(), 0);

        // Threads again: the same retriever fetches, and hears its outcome.
        ASSERT_TRUE(retriever->get());
        ASSERT_TRUE(NetTest::eventually([&] { return callbacks.load() == 1; }));
        retriever->stop();
        // Whether port 9 refuses or times out is left open. What counts is that the new fetch has
        // replaced the old result with its own.
        EXPECT_NE(retriever->getResult(), UrlRetriever::internal_failure);
        delete retriever;
    }
    const auto errors = log.texts(ILogger::Level::error, "UrlRetriever");
    // One for each path. The search goes by the text, because the second fetch to port 9 may log
    // errors of its own.
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& text) {
                                return text.find("could not start the fetch thread") != std::string::npos;
                            }),
              2);
}

// A name server that does not answer: every lookup waits until the test
// lets it go.
struct HeldNames
{
    // Guards open, entered and left. changed is notified after a change to any of the three, since
    // the lookups wait for open and HoldNameLookups waits for left to catch up with entered.
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    int left = 0;

    // open is set under the lock, so a lookup that has just found it false cannot miss the
    // notification. It is not reset, so calling this twice is harmless and later lookups pass
    // straight through.
    void release()
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            open = true;
        }
        changed.notify_all();
    }
    int entries()
    {
        std::lock_guard<std::mutex> hold(lock);
        return entered;
    }
    int exits()
    {
        std::lock_guard<std::mutex> hold(lock);
        return left;
    }
};

// The replacement lookup has getaddrinfo's signature, with no room for a context argument, so it
// finds its state here. It is read without a lock: it has to be set before the lookup is installed
// and may be cleared only after the last held lookup is done with it.
HeldNames* g_heldNames = nullptr;

// Counts itself in, waits to be let go, then does the real lookup, so the caller receives a
// genuine address list that it can free in the usual way. The lock is not held during the real
// lookup, so entries and exits can be read meanwhile.
int heldLookup(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    HeldNames& names = *g_heldNames;
    {
        std::unique_lock<std::mutex> hold(names.lock);
        ++names.entered;
        names.changed.notify_all();
        names.changed.wait(hold, [&] { return names.open; });
    }
    const int status = ::getaddrinfo(node, service, hints, result);
    // Told under the lock: the waiter may end the names as soon as it
    // sees the count, so nothing of them is touched after the unlock.
    std::lock_guard<std::mutex> hold(names.lock);
    ++names.left;
    names.changed.notify_all();
    return status;
}

// Lends heldLookup for its scope; the lookups it held are let go and
// waited for before it ends.
class HoldNameLookups
{
public:
    HoldNameLookups()
    {
        // Set before the lookup is installed, since heldLookup follows the pointer without
        // checking it.
        g_heldNames = &names;
        UrlRetriever::setNameLookup(&heldLookup);
    }
    ~HoldNameLookups()
    {
        // The order matters. Without the release the wait would not end, and without the wait a
        // lookup abandoned by its fetch could still be using names when they are destroyed. The
        // function and the pointer are taken back last, when no held lookup can use them.
        names.release();
        std::unique_lock<std::mutex> hold(names.lock);
        names.changed.wait(hold, [&] { return names.left == names.entered; });
        // Unlocked by hand, as the mutex is a member and must not be held when it is destroyed
        // after this body.
        hold.unlock();
        UrlRetriever::setNameLookup(nullptr);
        g_heldNames = nullptr;
    }
    HeldNames names;
};

// A name lookup that does not come back holds the fetch neither past its
// budget nor past a stop: the fetch ends, with connect_timeout, while the
// lookup still waits.
TEST(UrlRetriever, NameLookupEndsWithTheBudgetAndWithStop)
{
    CapturingLogger log;
    {
        // Declared before the retriever, so it outlives it: the retriever has to be able to end
        // while the lookup is still held.
        HoldNameLookups held;
        std::atomic<int> callbacks{0};
        UrlRetriever retriever;
        retriever.setCompletionCallback([&](UrlRetriever*) { callbacks++; });
        retriever.setPath("http://localhost:9/x");
        retriever.setTimeoutMs(300);
        ASSERT_TRUE(retriever.get());
        const bool ended = NetTest::eventually([&] { return callbacks.load() == 1; });
        EXPECT_TRUE(ended) << "the fetch waits for the name lookup past its budget";
        EXPECT_EQ(held.names.entries(), 1);
        // No lookup has returned, so it was the budget that ended the fetch and not a late answer.
        EXPECT_EQ(held.names.exits(), 0);
        // When the expectation has failed, the lookup is let go so that the stop below can return:
        // the test then fails with its message and does not hang.
        if (!ended) {
            held.names.release();
        }
        retriever.stop();
        EXPECT_EQ(callbacks.load(), 1);
        EXPECT_EQ(retriever.getResult(), UrlRetriever::connect_timeout);
    }
    {
        HoldNameLookups held;
        std::atomic<int> callbacks{0};
        UrlRetriever retriever;
        retriever.setCompletionCallback([&](UrlRetriever*) { callbacks++; });
        retriever.setPath("http://localhost:9/x");
        // Ten minutes, far longer than the test waits, so that only stop can end this fetch.
        retriever.setTimeoutMs(600000);
        ASSERT_TRUE(retriever.get());
        // Makes sure the lookup is really under way; a stop that came before it would test
        // something else.
        ASSERT_TRUE(NetTest::eventually([&] { return held.names.entries() == 1; }));
        std::atomic<bool> stopped{false};
        // stop runs on a thread of its own, so that this one can notice when it gets stuck and let
        // the lookup go. Up to the join the checks are EXPECT and not ASSERT: leaving the block
        // with the thread still joinable would end the whole process.
        std::thread stopper([&] {
            retriever.stop();
            stopped = true;
        });
        const bool returned = NetTest::eventually([&] { return stopped.load(); });
        EXPECT_TRUE(returned) << "stop waits for the name lookup";
        EXPECT_EQ(held.names.exits(), 0);
        if (!returned) {
            held.names.release();
        }
        stopper.join();
        EXPECT_EQ(callbacks.load(), 1);
        // A fetch stopped during the lookup reports the same code as one whose time ran out there.
        EXPECT_EQ(retriever.getResult(), UrlRetriever::connect_timeout);
    }
    const auto warnings = log.texts(ILogger::Level::warning, "UrlRetriever");
    // One warning from each of the two blocks: an abandoned lookup leaves a trace in the log, with
    // the name that was looked up.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& text) {
                                return text.find("name lookup of 'localhost' abandoned") != std::string::npos;
                            }),
              2);
}

TEST(UrlRetrieverPeers, CertificateTable)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    CORVEL_REQUIRE_PROGRAM("openssl");
    Certificates& certs = Certificates::get();
    ASSERT_TRUE(certs.ok());
    // caFiles are the extra trust anchors, and an empty list leaves the system's own. chainFile
    // replaces what the server sends, while the key still follows from server, so the chain has to
    // begin with that server's certificate.
    struct Row
    {
        const char* name;
        const char* server;     // certificate (and key) the server shows
        const char* chainFile;  // what it sends; null: the certificate alone
        const char* host;
        std::vector<std::string> caFiles;
        bool verifyPeers;
        bool allowSelfSigned;
        int32_t result;
    };
    // The self-signed rows show that allowSelfSignedCertificates forgives the missing issuer and
    // nothing more: with a wrong name the handshake still fails. The same certificate passes
    // without the flag when it is listed as an anchor. Turning verifyPeers off drops both the
    // issuer and the name check.
    const std::vector<Row> rows = {
        {"trusted, by name", "server", nullptr, "localhost", {"ca.pem"}, true, false, UrlRetriever::none},
        {"trusted, by IP literal", "server", nullptr, "127.0.0.1", {"ca.pem"}, true, false, UrlRetriever::none},
        {"root sent along", "server", "withroot.pem", "localhost", {"ca.pem"}, true, false, UrlRetriever::none},
        {"name mismatch", "wrongname", nullptr, "localhost", {"ca.pem"}, true, false,
         UrlRetriever::tls_handshake_failure},
        {"expired", "expired", nullptr, "localhost", {"ca.pem"}, true, false, UrlRetriever::tls_handshake_failure},
        {"not yet valid", "notyet", nullptr, "localhost", {"ca.pem"}, true, false,
         UrlRetriever::tls_handshake_failure},
        {"wrong CA", "foreign", nullptr, "localhost", {"ca.pem"}, true, false, UrlRetriever::tls_handshake_failure},
        {"system roots only", "server", nullptr, "localhost", {}, true, false, UrlRetriever::tls_handshake_failure},
        {"self-signed, flag off", "selfsigned", nullptr, "localhost", {}, true, false,
         UrlRetriever::tls_handshake_failure},
        {"self-signed, flag on", "selfsigned", nullptr, "localhost", {}, true, true, UrlRetriever::none},
        {"self-signed anchor", "selfsigned", nullptr, "localhost", {"selfsigned.pem"}, true, false,
         UrlRetriever::none},
        {"self-signed, flag on, wrong name", "selfwrong", nullptr, "localhost", {}, true, true,
         UrlRetriever::tls_handshake_failure},
        {"verifyPeers off, wrong CA", "foreign", nullptr, "localhost", {}, false, false, UrlRetriever::none},
        {"verifyPeers off, wrong name", "wrongname", nullptr, "localhost", {}, false, false, UrlRetriever::none},
    };
    for (const Row& row : rows) {
        const std::string chain = certs.path(row.chainFile != nullptr ? row.chainFile
                                                                      : std::string(row.server) + ".pem");
        Peer peer("whole", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                  {chain, certs.path(std::string(row.server) + ".key")});
        ASSERT_GT(peer.port(), 0);
        CapturingLogger log;
        UrlRetriever retriever;
        retriever.setHost(row.host);
        retriever.setTimeoutMs(kPeerBudgetMs);
        retriever.setPort(peer.port());
        retriever.setPath("/");
        retriever.setUseHttps(true);
        ConfigurationObjects::Tls tls;
        tls.verifyPeers = row.verifyPeers;
        tls.allowSelfSignedCertificates = row.allowSelfSigned;
        for (const std::string& file : row.caFiles) {
            tls.caCertificates.push_back(certs.pem(file));
        }
        retriever.setTls(&tls);
        // Run without a callback: syncFetch returns when the fetch is over, so the result can be
        // read at once. Its return value must agree with the result, true for none and false for
        // the rest.
        const bool ok = retriever.syncFetch();
        EXPECT_EQ(retriever.getResult(), row.result) << row.name;
        EXPECT_EQ(ok, row.result == UrlRetriever::none) << row.name;
        if (row.result == UrlRetriever::none) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(retriever.getResponseData()),
                                  retriever.getResponseSize()),
                      "ok")
                << row.name;
        }
    }
}

// Two fetches check certificates in the same process at the same time, so state shared between
// them would show as a failed handshake or a wrong result. Three rounds give an overlap more
// chances to matter.
TEST(UrlRetrieverPeers, TwoVerifyingRetrieversAtOnce)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    CORVEL_REQUIRE_PROGRAM("openssl");
    Certificates& certs = Certificates::get();
    ASSERT_TRUE(certs.ok());
    for (int round = 0; round < 3; ++round) {
        // Declared before the retrievers, so the peers are destroyed after them, and waiting for
        // the scripts comes last.
        std::vector<std::unique_ptr<Peer>> peers;
        std::vector<std::unique_ptr<UrlRetriever>> retrievers;
        std::atomic<int> done{0};
        ConfigurationObjects::Tls tls;
        tls.caCertificates.push_back(certs.pem("ca.pem"));
        for (int i = 0; i < 2; ++i) {
            // Sending a byte at a time draws each exchange out, so the two have longer to overlap.
            peers.push_back(std::make_unique<Peer>("bytes", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                                                   std::vector<std::string>{certs.path("server.pem"),
                                                                            certs.path("server.key")}));
            auto retriever = std::make_unique<UrlRetriever>();
            retriever->setPath("https://localhost:" + std::to_string(peers.back()->port()) + "/");
            retriever->setTls(&tls);
            retriever->setTimeoutMs(kPeerBudgetMs);
            // Both callbacks add to one counter, possibly at the same moment, which is why it is
            // atomic.
            retriever->setCompletionCallback([&](UrlRetriever*) { done++; });
            retrievers.push_back(std::move(retriever));
        }
        // Started in a loop of their own, once both peers are up, so that starting the second peer
        // does not delay the second fetch until the first has finished.
        for (auto& retriever : retrievers) {
            ASSERT_TRUE(retriever->get());
        }
        while (done.load() < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& retriever : retrievers) {
            retriever->stop();
            EXPECT_EQ(retriever->getResult(), UrlRetriever::none);
            EXPECT_EQ(retriever->getHttpStatus(), 200);
        }
    }
}

// openssl s_server with -WWW serves a file as HTTP/1.0 without a
// Content-Length: the body runs to its close_notify.
TEST(UrlRetrieverPeers, OpensslWwwServerWithoutContentLength)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    Certificates& certs = Certificates::get();
    ASSERT_TRUE(certs.ok());
    TestSupport::TempDir folder;
    std::string document;
    for (int i = 0; i < 2000; ++i) {
        document += "{\"line\":" + std::to_string(i) + "}\n";  // some 25 KB: several reads
    }
    TestSupport::writeFile(folder.file("doc.json"), document);
    const int port = TestSupport::freeTcpPort();
    // -WWW looks files up relative to the working directory, hence the cd. exec makes openssl take
    // the place of the subshell, so that the server and not a shell is ended with the test.
    BackgroundServer server("cd '" + folder.path() + "' && exec openssl s_server -quiet -accept " +
                            std::to_string(port) + " -cert '" + certs.path("server.pem") + "' -key '" +
                            certs.path("server.key") + "' -WWW");
    ASSERT_TRUE(waitUntilListening(port));

    ConfigurationObjects::Tls tls;
    tls.caCertificates.push_back(certs.pem("ca.pem"));
    UrlRetriever retriever;
    retriever.setPath("https://localhost:" + std::to_string(port) + "/doc.json");
    retriever.setTls(&tls);
    retriever.setTimeoutMs(kPeerBudgetMs);
    const Outcome outcome = fetch(retriever);
    EXPECT_EQ(outcome.result, UrlRetriever::none);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body.size(), document.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two documents of this size;
    // the size check before it gives the first hint.
    EXPECT_TRUE(outcome.body == document);
}

// openssl s_server with -HTTP serves a crafted response file and insists on
// a client certificate from our CA.
TEST(UrlRetrieverPeers, ClientCertificateWithOpensslServer)
{
    CORVEL_REQUIRE_PROGRAM("openssl");
    Certificates& certs = Certificates::get();
    ASSERT_TRUE(certs.ok());
    TestSupport::TempDir folder;
    // With -HTTP the file holds the entire response, status line and headers included, so the
    // Content-Length written here must match the 7 bytes of "secured".
    TestSupport::writeFile(folder.file("doc"), "HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nsecured");
    const int port = TestSupport::freeTcpPort();
    // The capital V matters: -Verify demands a certificate from the client, while -verify would
    // merely ask for one. The 1 is the allowed chain depth, and -CAfile names the CA that the
    // client's certificate must come from.
    BackgroundServer server("cd '" + folder.path() + "' && exec openssl s_server -quiet -accept " +
                            std::to_string(port) + " -cert '" + certs.path("server.pem") + "' -key '" +
                            certs.path("server.key") + "' -CAfile '" + certs.path("ca.pem") + "' -Verify 1 -HTTP");
    ASSERT_TRUE(waitUntilListening(port));

    ConfigurationObjects::Tls tls;
    tls.caCertificates.push_back(certs.pem("ca.pem"));
    UrlRetriever retriever;
    retriever.setPath("https://localhost:" + std::to_string(port) + "/doc");
    retriever.setTls(&tls);
    retriever.setClientCertificate(certs.pem("client.pem"), certs.pem("client.key"));
    retriever.setTimeoutMs(kPeerBudgetMs);
    const Outcome outcome = fetch(retriever);
    EXPECT_EQ(outcome.result, UrlRetriever::none);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "secured");

    // Without one the server ends the handshake.
    UrlRetriever anonymous;
    anonymous.setPath("https://localhost:" + std::to_string(port) + "/doc");
    anonymous.setTls(&tls);
    EXPECT_FALSE(anonymous.syncFetch());
    // The exact code is left open. In TLS 1.3 the client can finish its side of the handshake
    // before the server has judged the missing certificate, so the refusal may surface in the
    // handshake or in the exchange after it.
    EXPECT_NE(anonymous.getResult(), UrlRetriever::none);
}

} // namespace
