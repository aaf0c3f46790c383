// The HTTP head parser: its in-place core over tables of heads with the
// incomplete/malformed verdicts, a head fed one byte at a time, the record
// forms the relay link reads, and real peers (curl as a client, Python's
// http.server as a server) on a loopback socket.
#include "runtime/utils/Http.hpp"
#include "tests/support/Python3.hpp"
#include "tests/support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace
{
using Utils::HttpHeadForm;
using Utils::kHttpHeadIncomplete;
using Utils::kHttpHeadMalformed;

// Negative, so it can't be mistaken for a real head length; checkTable swaps it for the size of
// the row's text.
constexpr int64_t kWhole = -100;  // expected result: the length of the whole text

struct HeadRow
{
    const char* name;
    std::string text;
    // Holds kWhole, a literal length or one of the two verdicts, and is compared with the parser's
    // return value.
    int64_t result;
};

// With previousLength left at 0 the text is parsed as if seen for the first time. The head and
// fields keep views into text, so a caller that passes a temporary string may afterwards read only
// the numbers, not the views.
int64_t parse(const std::string& text, HttpHeadForm form, Utils::HttpHead& head,
              std::vector<Utils::HttpHeaderField>& fields, size_t previousLength = 0)
{
    return Utils::parseHttpHeaders(text, form, head, fields, previousLength);
}

void checkTable(HttpHeadForm form, const std::vector<HeadRow>& rows)
{
    for (const HeadRow& row : rows) {
        Utils::HttpHead head;
        // A new array for each row keeps one row's fields out of the next. Eight slots are more
        // than any row's headers need, so a malformed verdict can't come from a full array.
        std::vector<Utils::HttpHeaderField> fields(8);
        // For the plain response row, kWhole becomes 15 + 2 + 17 + 2 + 2 = 38: status line, line
        // end, header, line end, empty line. A verdict passes through unchanged.
        const int64_t expected = row.result == kWhole ? static_cast<int64_t>(row.text.size()) : row.result;
        EXPECT_EQ(parse(row.text, form, head, fields), expected) << row.name;
    }
}

TEST(HttpHeadCore, ResponseVerdicts)
{
    // Incomplete means that more bytes could still make the head valid, as with "HTTP/1.";
    // malformed means that no further byte can. The NUL row passes an explicit length because
    // construction from the literal alone would stop at the NUL and leave a text that is merely
    // incomplete.
    checkTable(HttpHeadForm::response,
               {
                   {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", kWhole},
                   {"no headers", "HTTP/1.1 204 No Content\r\n\r\n", kWhole},
                   {"no reason", "HTTP/1.0 404\r\n\r\n", kWhole},
                   {"bare line feeds", "HTTP/1.1 200 OK\nA: b\n\n", kWhole},
                   {"spaces before status", "HTTP/1.1   200 OK\r\n\r\n", kWhole},
                   {"bytes above 0x7F in a value", "HTTP/1.1 200 OK\r\nX: caf\xc3\xa9\r\n\r\n", kWhole},
                   {"reason glued to status", "HTTP/1.1 200OK\r\n\r\n", kHttpHeadMalformed},
                   {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", kHttpHeadMalformed},
                   {"letter in status", "HTTP/1.1 2x0 OK\r\n\r\n", kHttpHeadMalformed},
                   {"not HTTP/1.x", "HTTP/2 200 OK\r\n\r\n", kHttpHeadMalformed},
                   {"no space after version", "HTTP/1.1\t200 OK\r\n\r\n", kHttpHeadMalformed},
                   {"space before colon", "HTTP/1.1 200 OK\r\nName : v\r\n\r\n", kHttpHeadMalformed},
                   {"empty name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", kHttpHeadMalformed},
                   {"line without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", kHttpHeadMalformed},
                   {"first header folded", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", kHttpHeadMalformed},
                   {"CR without LF", "HTTP/1.1 200 OK\r\nA: b\rX\r\n\r\n", kHttpHeadMalformed},
                   {"control byte in value", std::string("HTTP/1.1 200 OK\r\nA: b\x01\r\n\r\n"), kHttpHeadMalformed},
                   {"NUL in value", std::string("HTTP/1.1 200 OK\r\nA: b\0c\r\n\r\n", 26), kHttpHeadMalformed},
                   {"DEL in reason", "HTTP/1.1 200 O\x7fK\r\n\r\n", kHttpHeadMalformed},
                   {"short", "HTTP/1.", kHttpHeadIncomplete},
                   {"no empty line", "HTTP/1.1 200 OK\r\nA: b\r\n", kHttpHeadIncomplete},
                   {"ends in CR", "HTTP/1.1 200 OK\r\nA: b\r\n\r", kHttpHeadIncomplete},
                   {"ends in a name", "HTTP/1.1 200 OK\r\nConte", kHttpHeadIncomplete},
                   {"empty", "", kHttpHeadIncomplete},
               });
}

TEST(HttpHeadCore, ResponseParts)
{
    const std::string text = "HTTP/1.0 301 Moved  Permanently\r\nLocation: wss://other:8443/\r\n"
                             "X-Pad:  \t value with  inner  spaces \t \r\n"
                             "Folded: first\r\n \t second\r\n\r\nbody";
    Utils::HttpHead head;
    std::vector<Utils::HttpHeaderField> fields(8);
    // The four bytes of "body" lie behind the empty line and don't count towards the head.
    ASSERT_EQ(parse(text, HttpHeadForm::response, head, fields), static_cast<int64_t>(text.size() - 4));
    EXPECT_EQ(head.version, "HTTP/1.0");
    EXPECT_EQ(head.minorVersion, 0);
    EXPECT_EQ(head.statusCode, 301);
    // Only the spaces around the reason are dropped; the double space inside it stays.
    EXPECT_EQ(head.reason, "Moved  Permanently");
    // Four fields from three headers: the folded line takes a slot of its own, so an array must
    // have room for continuation lines too.
    ASSERT_EQ(head.fieldCount, 4u);
    EXPECT_EQ(fields[0].name, "Location");
    EXPECT_EQ(fields[0].value, "wss://other:8443/");
    EXPECT_EQ(fields[1].name, "X-Pad");
    // Spaces and tabs are trimmed at both ends of the value, while the runs inside it are kept.
    EXPECT_EQ(fields[1].value, "value with  inner  spaces");
    // The core leaves a folded value in pieces. Joining them is left to the record form, which
    // UpgradeAnswer checks with "one two".
    EXPECT_EQ(fields[2].value, "first");
    // A continuation: no name, the whole line as its value.
    EXPECT_EQ(fields[3].name.data(), nullptr);
    EXPECT_EQ(fields[3].value, " \t second");
    // Views into the caller's text, not copies.
    EXPECT_EQ(fields[0].value.data(), text.data() + text.find("wss://"));
}

TEST(HttpHeadCore, FieldArrayCapacity)
{
    const std::string two = "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n";
    const std::string three = "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n";
    Utils::HttpHead head;
    // The size of the vector is the capacity the parser gets; it doesn't grow the array.
    std::vector<Utils::HttpHeaderField> fields(2);
    EXPECT_EQ(parse(two, HttpHeadForm::response, head, fields), static_cast<int64_t>(two.size()));
    EXPECT_EQ(head.fieldCount, 2u);
    // The third header finds no slot, so a well-formed head is refused as malformed instead of
    // being cut short silently. The two fields already stored still count.
    EXPECT_EQ(parse(three, HttpHeadForm::response, head, fields), kHttpHeadMalformed);
    EXPECT_EQ(head.fieldCount, 2u);
    std::vector<Utils::HttpHeaderField> none;
    // An empty array is enough for a head without headers: 15 bytes of status line plus two line
    // ends of 2 bytes give 19.
    EXPECT_EQ(parse("HTTP/1.1 200 OK\r\n\r\n", HttpHeadForm::response, head, none), 19);
}

TEST(HttpHeadCore, StatusLineIsKeptWhenTheRestIsMissing)
{
    Utils::HttpHead head;
    std::vector<Utils::HttpHeaderField> fields(8);
    // The text is a temporary string that is gone after this statement, so the checks below read
    // only numbers and none of the views.
    EXPECT_EQ(parse("HTTP/1.1 503 Busy\r\nRetry-After: 5\r\n", HttpHeadForm::response, head, fields),
              kHttpHeadIncomplete);
    EXPECT_EQ(head.statusCode, 503);
    EXPECT_EQ(head.minorVersion, 1);
    // The Retry-After line has its line end and is therefore stored; only the empty line that
    // closes the head is missing.
    EXPECT_EQ(head.fieldCount, 1u);
}

TEST(HttpHeadCore, RequestVerdictsAndParts)
{
    // One empty line before the request line is skipped but counted: "\r\nGET / HTTP/1.0\n\n"
    // gives 2 + 14 + 2 = 18. A second one is malformed. A text that ends in CR stays incomplete,
    // since the LF may be the next byte to arrive.
    checkTable(HttpHeadForm::request,
               {
                   {"plain", "GET /chat HTTP/1.1\r\nHost: h\r\n\r\n", kWhole},
                   {"leading empty line", "\r\nGET / HTTP/1.0\n\n", kWhole},
                   {"spaces between words", "GET   /x   HTTP/1.1\r\n\r\n", kWhole},
                   {"space after version", "GET /x HTTP/1.1 \r\n\r\n", kHttpHeadMalformed},
                   {"control in method", "G\x01T / HTTP/1.1\r\n\r\n", kHttpHeadMalformed},
                   {"empty method", " / HTTP/1.1\r\n\r\n", kHttpHeadMalformed},
                   {"not HTTP/1.x", "GET / HTTP/2.0\r\n\r\n", kHttpHeadMalformed},
                   {"two empty lines first", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", kHttpHeadMalformed},
                   {"cut in the version", "GET / HTTP/1.1\r", kHttpHeadIncomplete},
                   {"cut in the path", "GET /ch", kHttpHeadIncomplete},
               });
    const std::string text = "\nPOST /api/v1?x=%20 HTTP/1.1\r\nHost: a\r\n\r\n";
    Utils::HttpHead head;
    std::vector<Utils::HttpHeaderField> fields(4);
    // The length includes the skipped line feed at the front, so it can be used directly as the
    // offset of whatever follows the head.
    ASSERT_EQ(parse(text, HttpHeadForm::request, head, fields), static_cast<int64_t>(text.size()));
    EXPECT_EQ(head.method, "POST");
    // The path is handed over as sent, with its query and with %20 not decoded.
    EXPECT_EQ(head.path, "/api/v1?x=%20");
    EXPECT_EQ(head.version, "HTTP/1.1");
    EXPECT_EQ(head.minorVersion, 1);
    EXPECT_EQ(head.fieldCount, 1u);

    const std::string cut = "GET /x HTTP";
    // The same head object is used again on purpose: the parse before left minorVersion at 1, so
    // the -1 below shows that a call resets what it doesn't reach, while the method it did read is
    // available.
    EXPECT_EQ(parse(cut, HttpHeadForm::request, head, fields), kHttpHeadIncomplete);
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.minorVersion, -1);
}

TEST(HttpHeadCore, HeaderBlockAlone)
{
    // What SSDP hands over after its NOTIFY line.
    const std::string block = "HOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n";
    Utils::HttpHead head;
    std::vector<Utils::HttpHeaderField> fields(8);
    // This form expects no start line; the first line is already a header.
    ASSERT_EQ(parse(block, HttpHeadForm::headerBlock, head, fields), static_cast<int64_t>(block.size()));
    ASSERT_EQ(head.fieldCount, 3u);
    EXPECT_EQ(fields[1].name, "NT");
    EXPECT_EQ(fields[1].value, "upnp:rootdevice");
    // A lone line end is a complete block of two bytes with no headers. The count drops from 3 to
    // 0, so nothing is left over from the call before.
    EXPECT_EQ(parse("\r\n", HttpHeadForm::headerBlock, head, fields), 2);
    EXPECT_EQ(head.fieldCount, 0u);
}

// Every prefix of a head is incomplete until the empty line has arrived,
// then the head length; calling again with the previous length (as a
// reader of a socket does) changes none of the answers.
void checkSplitAtEveryByte(HttpHeadForm form, const std::string& head, const std::string& after)
{
    // The bytes in after must never change the answer: once the head is complete, its length stays
    // the same however much follows.
    const std::string text = head + after;
    size_t previous = 0;
    // The upper bound is included so that the full text is tested too. With the head "\r\n" and
    // "rest" behind it, cuts 0 and 1 are incomplete and cuts 2 to 6 all give 2.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string prefix = text.substr(0, cut);
        const int64_t expected = cut < head.size() ? kHttpHeadIncomplete : static_cast<int64_t>(head.size());
        Utils::HttpHead parsed;
        std::vector<Utils::HttpHeaderField> fields(8);
        // A failed ASSERT leaves only this helper, so the calling test still goes on to its next
        // head.
        ASSERT_EQ(parse(prefix, form, parsed, fields), expected) << "cut at " << cut;
        // The previous length is usually one byte short of the prefix, so the closing empty line
        // gets split across calls: "\r\n\r" was seen before and only "\n" is new. The parser has
        // to recognise it all the same.
        const int64_t incremental = parse(prefix, form, parsed, fields, previous);
        ASSERT_EQ(incremental, expected) << "cut at " << cut << " after " << previous;
        if (incremental == kHttpHeadIncomplete) {
            // Moves on only while the head is incomplete, as in readHead. After that it stays at
            // the head's size minus one, so the later cuts also test larger steps between two
            // calls.
            previous = cut;
        }
    }
}

TEST(HttpHeadCore, HeadSplitAtAnyByte)
{
    // The control byte 0x05 behind the head would be malformed inside it, so this also shows that
    // the parser stops at the empty line.
    checkSplitAtEveryByte(HttpHeadForm::response,
                          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
                          "\x82\x05hello");
    // The body brings a second empty line, but the first one decides: the result stays 22 while
    // the text grows to 28 bytes.
    checkSplitAtEveryByte(HttpHeadForm::response, "HTTP/1.0 200 OK\nA: b\n\n", "body\n\n");
    // Here the leading line end must not be taken for the end of the head, whereas in the
    // headerBlock case below the same two bytes are the whole head.
    checkSplitAtEveryByte(HttpHeadForm::request, "\r\nGET /chat HTTP/1.1\r\nHost: server\r\n\r\n", "x");
    checkSplitAtEveryByte(HttpHeadForm::headerBlock, "NT: a\r\nUSN: b\r\n\r\n", "");
    checkSplitAtEveryByte(HttpHeadForm::headerBlock, "\r\n", "rest");
}

// ---------------------------------------------------------------------------

TEST(HttpResponseRecord, UpgradeAnswer)
{
    const std::string text = "HTTP/1.1 101 Switching Protocols\r\n"
                             "Upgrade: websocket\r\n"
                             "Connection: Upgrade\r\n"
                             "Sec-WebSocket-Accept:   abc   \r\n"
                             "X-Twice: first\r\n"
                             "x-twice: second\r\n"
                             "X-Folded: one\r\n  two\r\n"
                             "\r\n"
                             "\r\nframe bytes\r\n";
    const Utils::HttpResponse response = Utils::parseHttpHeaders(text);
    EXPECT_EQ(response.version, "HTTP/1.1");
    EXPECT_EQ(response.statusCode, 101);
    // No line-end byte is part of the text.
    EXPECT_EQ(response.statusText, "Switching Protocols");
    // The record stores names in lower case, so X-Twice and x-twice meet in one entry and the
    // later value wins. A folded line is joined to its value with a single space.
    EXPECT_EQ(response.headers,
              (Utils::HttpHeaderMap{{"connection", "Upgrade"},
                                    {"sec-websocket-accept", "abc"},
                                    {"upgrade", "websocket"},
                                    {"x-folded", "one two"},
                                    {"x-twice", "second"}}));
    // Everything after the head, a leading line end included.
    EXPECT_EQ(response.body, "\r\nframe bytes\r\n");
    // The body is 2 + 11 + 2 = 15 bytes, so head length and body together cover the text without a
    // gap.
    EXPECT_EQ(response.headLength, static_cast<int64_t>(text.size() - 15));
    EXPECT_EQ(Utils::headerValue(response.headers, "upgrade"), "websocket");
    // An absent header reads as empty text and isn't an error.
    EXPECT_EQ(Utils::headerValue(response.headers, "location"), "");
}

struct RecordRow
{
    const char* name;
    std::string text;
    int32_t statusCode;
    Utils::HttpHeaderMap headers;
    std::string body;
    // Carries the verdict when the head didn't end properly, so callers have to check it before
    // they rely on the other members.
    int64_t headLength;
};

TEST(HttpResponseRecord, IncompleteAndMalformedHeadsKeepWhatCameFirst)
{
    // Parsing stops at the first bad line: "B: 2" after "broken" is not reported, and a bad status
    // line leaves the code at 0 with no headers. The body stays empty even when bytes follow,
    // because without a complete head there is no point where it could start.
    const std::vector<RecordRow> rows = {
        {"no empty line", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n", 200, {{"a", "1"}, {"b", "2"}}, "",
         kHttpHeadIncomplete},
        {"line without colon", "HTTP/1.1 200 OK\r\nA: 1\r\nbroken\r\nB: 2\r\n\r\nbody", 200, {{"a", "1"}}, "",
         kHttpHeadMalformed},
        {"status not a number", "HTTP/1.1 abc OK\r\nA: 1\r\n\r\n", 0, {}, "", kHttpHeadMalformed},
        {"not an HTTP answer", "SSH-2.0-OpenSSH_9.2\r\n", 0, {}, "", kHttpHeadMalformed},
        {"empty", "", 0, {}, "", kHttpHeadIncomplete},
    };
    for (const RecordRow& row : rows) {
        const Utils::HttpResponse response = Utils::parseHttpHeaders(row.text);
        EXPECT_EQ(response.statusCode, row.statusCode) << row.name;
        EXPECT_EQ(response.headers, row.headers) << row.name;
        EXPECT_EQ(response.body, row.body) << row.name;
        EXPECT_EQ(response.headLength, row.headLength) << row.name;
    }
}

TEST(HttpRequestRecord, UpgradeRequest)
{
    const Utils::HttpRequest request = Utils::parseHttpRequest(
        "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/chat");
    EXPECT_EQ(request.version, "HTTP/1.1");
    EXPECT_EQ(request.headers.size(), 4u);
    EXPECT_EQ(Utils::headerValue(request.headers, "sec-websocket-key"), "dGhlIHNhbXBsZSBub25jZQ==");
    EXPECT_EQ(request.body, "");
    EXPECT_GT(request.headLength, 0);
}

// ---------------------------------------------------------------------------

// Reads from a socket until the head is complete, the way a transport does:
// append, parse with the previous length, repeat.  The head length, or the
// failure verdict.
int64_t readHead(int fd, HttpHeadForm form, std::string& text, Utils::HttpHead& head,
                 std::vector<Utils::HttpHeaderField>& fields)
{
    size_t previous = 0;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        // Bounds each wait to ten seconds so that a silent peer fails the test instead of hanging
        // it. Timeout and poll error both end here; a closed or failed connection gives -4 below.
        if (::poll(&entry, 1, 10000) != 1) {
            return -3;
        }
        char buffer[7];  // small reads, so the head arrives in many pieces
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            return -4;
        }
        text.append(buffer, static_cast<size_t>(n));
        // The append may have moved the text and left the old views dangling, so every call has to
        // fill head and fields anew. For the same reason the caller must not change text while it
        // still uses them.
        const int64_t result = Utils::parseHttpHeaders(text, form, head, fields, previous);
        if (result != kHttpHeadIncomplete) {
            return result;
        }
        // Set only after the parse: it has to be the length that call saw, not the length
        // including the next read.
        previous = text.size();
    }
}

// Returns a listening socket that the caller must close, or -1. The port is left at 0 in the
// address, so the system picks a free one and parallel test runs don't collide.
int listenOnLoopback(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The order matters: the chosen port can be read back only after bind, and the socket must
    // listen before a client is given that port.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Compares names exactly, case included, unlike the record's lower-case map, and returns the first
// match. "(absent)" keeps a missing header apart from one with an empty value.
std::string fieldValue(const Utils::HttpHead& head, const std::vector<Utils::HttpHeaderField>& fields,
                       std::string_view name)
{
    // Only the first fieldCount slots belong to this head; the array is usually larger.
    for (size_t i = 0; i < head.fieldCount; ++i) {
        if (fields[i].name == name) {
            return std::string(fields[i].value);
        }
    }
    return "(absent)";
}

TEST(HttpPeers, RequestFromCurl)
{
    CORVEL_REQUIRE_PROGRAM("curl");
    uint16_t port = 0;
    const int listener = listenOnLoopback(port);
    ASSERT_GE(listener, 0);
    // curl needs its own thread because it waits for the answer that this thread sends further
    // down. If an ASSERT ends the test early, the future's destructor waits for curl, which its -m
    // 10 limits to ten seconds.
    auto client = std::async(std::launch::async, [port] {
        std::string output;
        TestSupport::runCommand("curl -s -m 10 -H 'Upgrade: websocket' -H 'Connection: Upgrade' "
                                "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'X-Spaced:   padded   ' "
                                "'http://127.0.0.1:" + std::to_string(port) + "/chat?room=7'",
                                &output);
        return output;
    });
    pollfd entry{listener, POLLIN, 0};
    // Polling first keeps accept from blocking forever when curl never connects.
    ASSERT_EQ(::poll(&entry, 1, 10000), 1);
    const int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);

    std::string text;
    Utils::HttpHead head;
    std::vector<Utils::HttpHeaderField> fields(16);
    const int64_t length = readHead(connection, HttpHeadForm::request, text, head, fields);
    // A GET without a body sends nothing behind the empty line, so the head must be all that was
    // received.
    EXPECT_EQ(length, static_cast<int64_t>(text.size())) << text;
    EXPECT_EQ(head.method, "GET");
    EXPECT_EQ(head.path, "/chat?room=7");
    EXPECT_EQ(head.version, "HTTP/1.1");
    EXPECT_EQ(fieldValue(head, fields, "Host"), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(fieldValue(head, fields, "Upgrade"), "websocket");
    EXPECT_EQ(fieldValue(head, fields, "X-Spaced"), "padded");
    // rfind with position 0 looks only at the start of the text, which makes this a prefix test
    // independent of curl's version.
    EXPECT_EQ(fieldValue(head, fields, "User-Agent").rfind("curl/", 0), 0u);

    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    ASSERT_EQ(::send(connection, answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    ::close(connection);
    ::close(listener);
    // Waits for curl to finish; with -s its output is just the two body bytes, which shows that
    // curl accepted the answer.
    EXPECT_EQ(client.get(), "ok");
}

TEST(HttpPeers, ResponseFromPythonHttpServer)
{
    CORVEL_REQUIRE_PROGRAM("python3");
    TestSupport::TempDir folder;
    FILE* file = std::fopen(folder.file("page.txt").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("0123456789", file);
    std::fclose(file);

    // The server prints its port once it listens and serves one request.
    const std::string script =
        "import http.server, sys, functools\n"
        "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
        "server = http.server.HTTPServer(('127.0.0.1', 0), handler)\n"
        "print(server.server_address[1], flush=True)\n"
        "server.handle_request()\n";
    // The script sits in double quotes on the shell's command line, so it may contain only single
    // quotes itself. The folder arrives as sys.argv[1], and the server's request log on stderr is
    // thrown away.
    FILE* server =
        ::popen((TestSupport::python3() + " -c \"" + script + "\" '" + folder.path() + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(server, nullptr);
    int port = 0;
    // Blocks until the port is printed. The server already listens by then, so the connect below
    // can't come too early; without flush=True the line could stay in the pipe's buffer and both
    // sides would wait.
    ASSERT_EQ(std::fscanf(server, "%d", &port), 1);

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    const std::string request = "GET /page.txt HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

    std::string text;
    Utils::HttpHead head;
    std::vector<Utils::HttpHeaderField> fields(16);
    const int64_t length = readHead(fd, HttpHeadForm::response, text, head, fields);
    // Must be an ASSERT: a negative result cast to size_t below would make substr throw.
    ASSERT_GT(length, 0) << text;
    EXPECT_EQ(head.statusCode, 200);
    EXPECT_EQ(head.reason, "OK");
    EXPECT_EQ(fieldValue(head, fields, "Content-Length"), "10");
    // Spelled with a small t, as Python's server sends it, because fieldValue is case-sensitive.
    EXPECT_EQ(fieldValue(head, fields, "Content-type"), "text/plain");
    // The body follows the head; read what is still missing.
    std::string body = text.substr(static_cast<size_t>(length));
    char buffer[64];
    ssize_t n;
    // The last seven-byte read of readHead may already have brought up to six body bytes, so only
    // the rest is fetched. A closed connection or an error ends the loop and the comparison below
    // then fails.
    while (body.size() < 10 && (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
        body.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(body, "0123456789");
    ::close(fd);
    ::pclose(server);
}

} // namespace
