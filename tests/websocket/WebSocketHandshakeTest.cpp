// The WebSocket upgrade checks: the accept value against RFC 6455's own
// example and against the openssl command line, and both checks over tables
// of answers and requests with their exact error texts.
#include "runtime/utils/Http.hpp"
#include "websocket/WebSocketHandshake.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// RFC 6455, section 1.3.
constexpr const char* kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The accept value is the base64 text of a 20-byte SHA-1 digest, hence 28 characters ending in a
// single '='.
constexpr const char* kRfcAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Builds a 101 response head around the given header lines. Each line must bring its own CRLF,
// because the CRLF added at the end is the blank line that closes the head.
std::string answer(const std::string& headerLines)
{
    return "HTTP/1.1 101 Switching Protocols\r\n" + headerLines + "\r\n";
}

TEST(WebSocketAccept, RfcExampleKeyGivesRfcAcceptValue)
{
    EXPECT_EQ(Utils::webSocketAcceptValue(kRfcKey), kRfcAccept);
}

TEST(WebSocketAccept, MatchesOpensslCommandLine)
{
    // The skip returns from the function it stands in, so this belongs in the test body itself,
    // ahead of the first command.
    CORVEL_REQUIRE_PROGRAM("openssl");
    // Keys of the usual 24-character form, and an empty and an odd one: the
    // digest covers whatever text the client sent.
    const std::vector<std::string> keys = {"x3JJHMbDL1EzLkh9GBhXDw==", "AQIDBAUGBwgJCgsMDQ4PEA==", "", "a b+c/d="};
    for (const std::string& key : keys) {
        // runCommand appends to its output, so each key needs a fresh string.
        std::string expected;
        // printf '%s' adds no newline that would enter the digest, and base64 -A writes one line
        // without a trailing newline, so the output can be compared as it is. The single quotes
        // keep the space in the last key together; a key that held a single quote itself would
        // break the command.
        const std::string command = "printf '%s' '" + key + Utils::kWebSocketKeyGuid +
                                    "' | openssl sha1 -binary | openssl base64 -A";
        // Stops at a failed command, since its output is no reference to compare with. The status
        // is that of the pipeline's last program.
        ASSERT_EQ(TestSupport::runCommand(command, &expected), 0) << command;
        EXPECT_EQ(Utils::webSocketAcceptValue(key.c_str()), expected) << "key '" << key << "'";
    }
}

struct ResponseCase
{
    const char* name;
    // The complete head, with status line and closing blank line, so that a row can vary the line
    // endings too.
    std::string head;
    bool accepted;
    std::string error;
};

TEST(WebSocketUpgradeResponse, ClientCheckTable)
{
    // Ends in CRLF even where the "bare line feeds" row uses it, so that row in fact mixes both
    // endings.
    const std::string good = std::string("Sec-WebSocket-Accept: ") + kRfcAccept + "\r\n";
    const std::vector<ResponseCase> cases = {
        {"valid answer", answer("Upgrade: websocket\r\nConnection: Upgrade\r\n" + good), true, ""},
        {"values compared without case", answer("UPGRADE: WebSocket\r\nconnection: UPGRADE\r\n" + good), true, ""},
        {"bare line feeds", "HTTP/1.1 101 OK\nUpgrade: websocket\nConnection: upgrade\n" + good + "\n", true, ""},
        {"no Upgrade", answer("Connection: Upgrade\r\n" + good), false, "missing or invalid Upgrade header"},
        {"other protocol", answer("Upgrade: h2c\r\nConnection: Upgrade\r\n" + good), false,
         "missing or invalid Upgrade header"},
        {"no Connection", answer("Upgrade: websocket\r\n" + good), false, "missing or invalid Connection header"},
        // The client check wants exactly "upgrade"; a list fails it.
        {"Connection list", answer("Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + good), false,
         "missing or invalid Connection header"},
        {"no accept", answer("Upgrade: websocket\r\nConnection: Upgrade\r\n"), false,
         std::string("invalid WebSocket-Accept header\nExpected: ") + kRfcAccept + "\nGot: "},
        {"wrong accept", answer("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: abc\r\n"), false,
         std::string("invalid WebSocket-Accept header\nExpected: ") + kRfcAccept + "\nGot: abc"},
        {"accept compared with case",
         answer("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n"),
         false,
         std::string("invalid WebSocket-Accept header\nExpected: ") + kRfcAccept + "\nGot: S3PPLMBITXAQ9KYGZZHZRBK+XOO="},
    };
    for (const ResponseCase& row : cases) {
        // Starts non-empty because accepted rows expect an empty text: the client check has to
        // clear what an earlier call left.
        std::string error = "left over from an earlier call";
        const Utils::HttpResponse response = Utils::parseHttpHeaders(row.head);
        EXPECT_EQ(Utils::verifyWebSocketUpgradeResponse(response, kRfcKey, error), row.accepted) << row.name;
        EXPECT_EQ(error, row.error) << row.name;
    }
}

TEST(WebSocketUpgradeResponse, AcceptForAnotherKeyFails)
{
    // The accept value is right for kRfcKey, but the check below is given another key and must
    // derive its expectation from that one.
    const Utils::HttpResponse response = Utils::parseHttpHeaders(
        answer(std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ") + kRfcAccept +
               "\r\n"));
    std::string error;
    EXPECT_FALSE(Utils::verifyWebSocketUpgradeResponse(response, "AQIDBAUGBwgJCgsMDQ4PEA==", error));
    EXPECT_EQ(error, "invalid WebSocket-Accept header\nExpected: " +
                         Utils::webSocketAcceptValue("AQIDBAUGBwgJCgsMDQ4PEA==") + "\nGot: " + kRfcAccept);
}

struct RequestCase
{
    const char* name;
    // Placed between the Host line and the closing blank line, so each header here needs its own
    // CRLF.
    std::string headerLines;
    bool accepted;
    // Compared only for refused rows; an accepted row must leave the caller's text alone.
    std::string error;
};

// The server check differs from the client's: it takes "keep-alive, Upgrade" as a Connection
// value, but refuses "WebSocket" with capitals as an Upgrade value.
TEST(WebSocketUpgradeRequest, ServerCheckTable)
{
    const std::string key = std::string("Sec-WebSocket-Key: ") + kRfcKey + "\r\n";
    const std::vector<RequestCase> cases = {
        {"valid request", "Upgrade: websocket\r\nConnection: Upgrade\r\n" + key, true, ""},
        {"Connection list", "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + key, true, ""},
        {"no Upgrade", "Connection: Upgrade\r\n" + key, false, "Missing or invalid Upgrade header"},
        // The server check compares the Upgrade value exactly.
        {"Upgrade with capitals", "Upgrade: WebSocket\r\nConnection: Upgrade\r\n" + key, false,
         "Missing or invalid Upgrade header"},
        {"no Connection", "Upgrade: websocket\r\n" + key, false, "Missing Connection header"},
        {"Connection without upgrade", "Upgrade: websocket\r\nConnection: keep-alive\r\n" + key, false,
         "Connection header does not contain Upgrade"},
        {"no key", "Upgrade: websocket\r\nConnection: Upgrade\r\n", false, "Missing sec-websocket-key header"},
    };
    for (const RequestCase& row : cases) {
        // The server check writes its text only when it refuses, so this marker must survive an
        // accepted request.
        std::string error = "untouched";
        const Utils::HttpRequest request =
            Utils::parseHttpRequest("GET /chat HTTP/1.1\r\nHost: server.example.com\r\n" + row.headerLines + "\r\n");
        EXPECT_EQ(Utils::verifyWebSocketUpgradeRequest(request, error), row.accepted) << row.name;
        EXPECT_EQ(error, row.accepted ? "untouched" : row.error) << row.name;
    }
}

} // namespace
