// URL splitting: the relay link's lenient split and the retriever's
// well-formedness verdict, both from the one splitter.
#include "runtime/utils/Url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

struct ParseUrlRow
{
    const char* url;
    const char* scheme;
    const char* host;
    int32_t port;
    const char* path;
};

TEST(ParseUrl, Table)
{
    const std::vector<ParseUrlRow> rows = {
        {"wss://10.1.2.3:7443/path?x=1", "wss", "10.1.2.3", 7443, "/path?x=1"},
        {"10.1.2.3", "", "10.1.2.3", 0, ""},
        {"host:7443", "", "host", 7443, ""},
        {"tcp://relay.example.com:7443", "tcp", "relay.example.com", 7443, ""},
        {"quic://relay.example.com", "quic", "relay.example.com", 0, ""},
        {"https://relay.example.com/vn/ws", "https", "relay.example.com", 0, "/vn/ws"},
        {"WSS://Relay:8443/", "WSS", "Relay", 8443, "/"},  // case kept
        {"tcp://host:0", "tcp", "host", 0, ""},
        {"tcp://host:65535", "tcp", "host", 65535, ""},
        {"tcp://host:65536", "tcp", "host", 0, ""},
        {"tcp://host:99999", "tcp", "host", 0, ""},
        {"tcp://host:abc", "tcp", "host", 0, ""},
        {"tcp://host:12abc/x", "tcp", "host", 0, "/x"},
        {"tcp://host:-1", "tcp", "host", 0, ""},
        {"tcp://host:", "tcp", "host", 0, ""},
        {"tcp://host:4294967296", "tcp", "host", 0, ""},
        // Bracketed IPv6 literals are not recognised: the first ':' ends the host.
        {"tcp://[::1]:7443", "tcp", "[", 0, ""},
        // A user part is not the host.
        {"wss://user:secret@relay:8443/x", "wss", "relay", 8443, "/x"},
        // The authority ends at a query or fragment as well as at a path.
        {"wss://relay:8443?x=1", "wss", "relay", 8443, "?x=1"},
        {"wss://relay#top", "wss", "relay", 0, "#top"},
        {"://relay:1", "", "relay", 1, ""},
        {"/only/a/path", "", "", 0, "/only/a/path"},
        {"", "", "", 0, ""},
    };
    for (const ParseUrlRow& row : rows) {
        std::string scheme = "old", host = "old", path = "old";
        int32_t port = 99;
        Utils::parseUrl(row.url, scheme, host, port, path);
        EXPECT_EQ(scheme, row.scheme) << row.url;
        EXPECT_EQ(host, row.host) << row.url;
        EXPECT_EQ(port, row.port) << row.url;
        EXPECT_EQ(path, row.path) << row.url;
    }
}

TEST(TransportFromScheme, ExactAndCaseSensitive)
{
    const std::vector<std::pair<std::string, int>> rows = {
        {"tcp", 0}, {"wss", 1}, {"quic", 2}, {"WSS", -1}, {"Tcp", -1}, {"https", -1}, {"", -1}, {"tcp ", -1},
    };
    for (const auto& [scheme, code] : rows) {
        EXPECT_EQ(Utils::transportFromScheme(scheme), code) << "'" << scheme << "'";
    }
}

struct SplitRow
{
    const char* url;
    bool wellFormed;
    const char* scheme;
    const char* username;
    const char* password;
    const char* host;
    int32_t port;
    const char* path;
    const char* query;
    const char* fragment;
};

TEST(SplitUrl, Table)
{
    const std::vector<SplitRow> rows = {
        {"https://user:pass@example.com:8443/a/b?q=1&r=2#frag", true, "https", "user", "pass", "example.com", 8443,
         "a/b", "q=1&r=2", "frag"},
        {"http://example.com", true, "http", "", "", "example.com", 0, "", "", ""},
        {"http://example.com/", true, "http", "", "", "example.com", 0, "", "", ""},
        {"http://example.com?x", true, "http", "", "", "example.com", 0, "", "x", ""},
        {"http://example.com/p#f?x", true, "http", "", "", "example.com", 0, "p", "", "f?x"},
        {"http://u:p@x@example.com/", true, "http", "u", "p@x", "example.com", 0, "", "", ""},
        {"http://example.com:70000", true, "http", "", "", "example.com", 0, "", "", ""},
        // A port that is no number below 65536 is 0, with or without a path.
        {"http://example.com:70000/x", true, "http", "", "", "example.com", 0, "x", "", ""},
        {"http://example.com:8a/x", true, "http", "", "", "example.com", 0, "x", "", ""},
        {"/a//b/?x=1#y", true, "", "", "", "", 0, "a//b/", "x=1", "y"},
        // Refused, with what could be found.
        {"https://user@example.com:8443/a", false, "https", "user", "", "example.com", 8443, "a", "", ""},
        {"http://@example.com/", false, "http", "", "", "example.com", 0, "", "", ""},
        {"http://example.com:/", false, "http", "", "", "example.com", 0, "", "", ""},
        {"http://:80/", false, "http", "", "", "", 80, "", "", ""},
        {"http://", false, "http", "", "", "", 0, "", "", ""},
        {"://example.com", false, "", "", "", "example.com", 0, "", "", ""},
        {"example.com", false, "", "", "", "example.com", 0, "", "", ""},
        {"mailto:someone", false, "", "", "", "mailto", 0, "", "", ""},
        {"?x", false, "", "", "", "", 0, "", "x", ""},
        {"", false, "", "", "", "", 0, "", "", ""},
    };
    for (const SplitRow& row : rows) {
        Utils::UrlParts parts;
        EXPECT_EQ(Utils::splitUrl(row.url, parts), row.wellFormed) << row.url;
        EXPECT_EQ(parts.scheme, row.scheme) << row.url;
        EXPECT_EQ(parts.username, row.username) << row.url;
        EXPECT_EQ(parts.password, row.password) << row.url;
        EXPECT_EQ(parts.host, row.host) << row.url;
        EXPECT_EQ(parts.port, row.port) << row.url;
        EXPECT_EQ(parts.path, row.path) << row.url;
        EXPECT_EQ(parts.query, row.query) << row.url;
        EXPECT_EQ(parts.fragment, row.fragment) << row.url;
    }
}

TEST(SplitUrl, PartsPointIntoTheTextAndAreClearedFirst)
{
    const std::string text = "wss://relay:8443/vn?a=1";
    Utils::UrlParts parts;
    parts.query = "stale";
    parts.hasUserInfo = true;
    ASSERT_TRUE(Utils::splitUrl(text, parts));
    EXPECT_EQ(parts.host.data(), text.data() + 6);
    EXPECT_EQ(parts.target, "/vn?a=1");
    EXPECT_EQ(parts.portText, "8443");
    EXPECT_TRUE(parts.hasScheme);
    EXPECT_TRUE(parts.hasPort);
    EXPECT_FALSE(parts.hasUserInfo);

    ASSERT_TRUE(Utils::splitUrl("/x", parts));
    EXPECT_TRUE(parts.query.empty());
    EXPECT_FALSE(parts.hasScheme);
    EXPECT_FALSE(parts.hasPort);
}

} // namespace
