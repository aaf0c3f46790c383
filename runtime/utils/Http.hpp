#pragma once

// The one HTTP/1.x message-head parser of the system.  The relay link reads
// WebSocket upgrade answers with it, the HTTP retriever its responses, SSDP
// discovery the header block of its NOTIFY messages, and the WebSocket
// server side its upgrade requests.
//
// The core (the first parseHttpHeaders below) parses in place, over a
// caller's text it never copies, with every byte checked against the end
// before it is read; it can be called again on a growing text until the head
// is complete.  The record forms (HttpResponse, HttpRequest) run the same
// core and copy what it found, with names lower-cased.
//
// Rules of the core (RFC 7230 with the usual tolerance): lines end with CR LF
// or a bare LF; field names are RFC 7230 tokens followed directly by ':'
// (white space before the ':' is refused, as it is a request-smuggling
// vector); spaces and tabs around a value are dropped; a line that starts
// with a space or tab continues the previous field (obsolete folding); a
// control byte other than tab, or DEL, anywhere in the head refuses it.
//
// Reentrant, no shared state, never logs and never throws.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace Utils
{

// Results of the core besides a head length.
inline constexpr int64_t kHttpHeadMalformed = -1;
// A correct but incomplete beginning: read more and call again with the
// whole text.
inline constexpr int64_t kHttpHeadIncomplete = -2;

enum class HttpHeadForm
{
    response,     // status line and header lines
    request,      // request line and header lines
    headerBlock,  // header lines alone (SSDP, after its own first line)
};

// One header line.  A continuation line (obsolete folding) has an empty name
// whose data() is null, and its whole line, leading white space included, as
// value.
struct HttpHeaderField
{
    std::string_view name;
    std::string_view value;
};

// What the core found, as views into the text it was given.  Fields of the
// first line are written as soon as they are read, also when the result is
// incomplete or malformed later on.
struct HttpHead
{
    std::string_view version;  // "HTTP/1.1" once read
    int minorVersion = -1;     // the digit after "HTTP/1."; -1 until read
    int statusCode = 0;        // response: three digits
    std::string_view reason;   // response: the reason phrase, leading spaces dropped
    std::string_view method;   // request
    std::string_view path;     // request
    size_t fieldCount = 0;     // header lines stored in the caller's array
};

// Parses the head at the start of text: returns the length of the head (up
// to and including the empty line that ends it), kHttpHeadMalformed, or
// kHttpHeadIncomplete.  Header lines go to fields in order; one more line
// than fields holds is malformed.  previousLength: the text's length at the
// last call that returned incomplete (0 at the first call); when given, the
// parse first looks for the end of the head from three bytes before it and
// returns incomplete at once when there is none, so a head that arrives in
// many pieces is not parsed from the start each time.
int64_t parseHttpHeaders(std::string_view text, HttpHeadForm form, HttpHead& head,
                         std::span<HttpHeaderField> fields, size_t previousLength = 0);

// Header fields by lower-cased name; a repeated name keeps its last value, a
// continuation line is joined to its field with one space.
using HttpHeaderMap = std::map<std::string, std::string>;

struct HttpResponse
{
    std::string version;     // "HTTP/1.1"
    int32_t statusCode = 0;  // 0 when the status line could not be read
    std::string statusText;  // the reason phrase
    HttpHeaderMap headers;
    std::string body;        // everything after the head; empty when the head is not complete
    // The core's result: the head length, kHttpHeadMalformed or
    // kHttpHeadIncomplete.  On either failure the record holds what came
    // before the fault.
    int64_t headLength = kHttpHeadIncomplete;
};

struct HttpRequest
{
    std::string method;
    std::string path;
    std::string version;  // "HTTP/1.1"
    HttpHeaderMap headers;
    std::string body;
    int64_t headLength = kHttpHeadIncomplete;
};

// A response head and what follows it, as a record.
HttpResponse parseHttpHeaders(std::string_view text);
// A request head and what follows it, as a record.
HttpRequest parseHttpRequest(std::string_view text);

// The header's value, or empty when the map has no such (lower-case) name.
std::string headerValue(const HttpHeaderMap& headers, const std::string& lowerCaseName);

} // namespace Utils
