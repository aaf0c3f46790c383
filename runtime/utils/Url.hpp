#pragma once

// URL splitting for the relay link (which picks its transport from the
// scheme) and the HTTP retriever.  One splitter serves both: it always
// reports every part it can find, and its result says whether the text is a
// well-formed absolute (or path-only) URL.  Reentrant, allocates nothing,
// never logs and never throws.

#include <cstdint>
#include <string>
#include <string_view>

namespace Utils
{

// The parts of a URL as views into the text given to splitUrl (which must
// outlive them).  Absent parts are empty.
//
//   scheme://username:password@host:port/path?query#fragment
//
// Bracketed IPv6 literals are not recognised: the first ':' after the user
// part always ends the host ("tcp://[::1]:7443" gives host "[" and port 0).
struct UrlParts
{
    std::string_view scheme;    // before "://", case kept
    std::string_view username;  // before the ':' of the user part
    std::string_view password;  // after it
    std::string_view host;
    std::string_view portText;  // after the ':' that ends the host
    // portText as a decimal number when it is one below 65536 (leading white
    // space and a '+' are read as Utils::parseUInt32 reads them), otherwise 0.
    int32_t port = 0;
    // What a request line names: from the '/', '?' or '#' that ends the
    // authority to the end of the text (path, query and fragment).
    std::string_view target;
    std::string_view path;      // the target's path without its leading '/'
    std::string_view query;     // after '?', up to '#'
    std::string_view fragment;  // after '#'

    bool hasScheme = false;
    bool hasUserInfo = false;
    bool hasPort = false;
};

// Splits text into out (cleared first).  Returns true when the text is a
// well-formed URL:
// - a path-only text (starting with '/') fills only target, path, query and
//   fragment, and is well formed;
// - otherwise it needs a non-empty scheme followed by "://" and a non-empty
//   host; a user part ("user:password@") must hold ':' and a non-empty user
//   text; a ':' after the host needs a port text after it.
// Whatever the result, out holds every part found, so a lenient caller
// (parseUrl) can use it as well.
bool splitUrl(std::string_view text, UrlParts& out);

// The relay link's split: scheme (empty without "://"), host, port (0 when
// absent or unusable) and path (the target: from the first '/' on, query and
// fragment included; empty when none).  Every output is cleared first; it
// never fails ("10.1.2.3" gives host 10.1.2.3, port 0, empty path).
void parseUrl(const std::string& url, std::string& scheme, std::string& host, int32_t& port, std::string& path);

// The relay transport a scheme selects: "tcp" 0, "wss" 1, "quic" 2, anything
// else -1.  Exact and case-sensitive ("WSS" is -1).
int transportFromScheme(const std::string& scheme);

// One name/value pair of a query, as pointers into the text given to
// parseUrlQuery.  value is null when the pair has no '='.
struct UrlQueryParam
{
    char* name = nullptr;
    char* value = nullptr;
};

// Splits a path into its elements in place: every run of characters other
// than '/' is one element, the '/' that ends it is overwritten with NUL.
// Leading, trailing and repeated '/' make no empty element.  Stores at most
// maxParts element starts in parts (the last stored element then ends at
// its own '/', the rest of the text is left as it was).  Returns the number
// stored, or -1 for a null or empty path (or null parts).
int splitUrlPath(char* path, char** parts, int maxParts);

// Splits a query in place into pairs separated by delimiter, each cut at its
// first '=' (overwritten with NUL).  When maxParams pairs are reached the
// last one keeps any further delimiters in its text.  Returns the number of
// pairs stored, or -1 for a null or empty query (or null params).  Nothing
// is percent-decoded.
int parseUrlQuery(char* query, char delimiter, UrlQueryParam* params, int maxParams);

} // namespace Utils
