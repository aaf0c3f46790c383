// The NOTIFY reader on its own: crafted datagrams with the verdict and the
// values each must give, the decimal reading, and the check that a device's
// document is fetched only from the address that announced it.
#include "engine/discovery/SsdpAnnouncement.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace
{

using Ssdp::Verdict;

// The span points into the string's own storage, so the string must outlive it. A temporary such
// as bytesOf(notify(...)) is fine as an argument, because it lives until the full call to
// parseNotify has returned.
std::span<const uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A NOTIFY with the given header lines after the request line.
std::string notify(const std::string& headers, const std::string& requestLine = "NOTIFY * HTTP/1.1")
{
    // Only the request line gets its CR LF here. The headers must bring their own, and the closing
    // empty line is there only if a caller adds it: notify("\r\n") is a request line followed
    // directly by the empty line.
    return requestLine + "\r\n" + headers;
}

// These three lines are the smallest set that gets accepted. Each ends in its own CR LF, so tests
// can join them in any order or leave one out to provoke the matching verdict.
const std::string kId = "X-KESTRIN-ID: dev-7\r\n";
const std::string kCv = "X-KESTRIN-CV: 5\r\n";
const std::string kLocation = "LOCATION: http://10.0.0.7:8080/core.json\r\n";

TEST(SsdpNotify, CraftedDatagramsGiveTheirVerdictAndValues)
{
    struct Case
    {
        // Shown by SCOPED_TRACE when a row fails.
        const char* name;
        std::string datagram;
        Verdict verdict;
        // This and the fields below it are compared only for accepted rows; in refused rows they
        // are filler.
        uint32_t version;
        // 900 is what a row expects when no usable max-age was given: header absent, no digits,
        // zero or negative.
        int64_t lifetimeSecs;
        const char* deviceId;
        const char* location;
    };
    const char* loc = "http://10.0.0.7:8080/core.json";
    // Most rows change one thing against the plain one. The version is clamped and not wrapped:
    // 2^40 is 1099511627776, whose low 32 bits are all zero, so a plain cut would give 0 and the
    // verdict noVersion instead of 0xFFFFFFFF.
    const Case cases[] = {
        {"plain alive", notify("NTS: ssdp:alive\r\n" + kId + kCv + kLocation + "\r\n"), Verdict::accepted, 5, 900,
         "dev-7", loc},
        {"method in lower case", notify(kId + kCv + kLocation + "\r\n", "notify * HTTP/1.1"), Verdict::accepted, 5,
         900, "dev-7", loc},
        {"no blank after the asterisk", notify(kId + kCv + kLocation, "NOTIFY *HTTP/1.1"), Verdict::notNotify, 0, 0,
         "", ""},
        {"another method", notify(kId + kCv + kLocation, "M-SEARCH * HTTP/1.1"), Verdict::notNotify, 0, 0, "", ""},
        {"shorter than the method", "NOTIFY *", Verdict::notNotify, 0, 0, "", ""},
        {"empty", "", Verdict::notNotify, 0, 0, "", ""},
        {"no CR LF", "NOTIFY * HTTP/1.1\nX-KESTRIN-ID: dev-7\nX-KESTRIN-CV: 5\nLOCATION: x\n\n", Verdict::noRequestLine, 0, 0, "", ""},
        {"no header field", notify("\r\n"), Verdict::noHeaderField, 0, 0, "", ""},
        {"version 0", notify(kId + "X-KESTRIN-CV: 0\r\n" + kLocation), Verdict::noVersion, 0, 0, "", ""},
        {"negative version", notify(kId + "X-KESTRIN-CV: -3\r\n" + kLocation), Verdict::noVersion, 0, 0, "", ""},
        {"version without digits", notify(kId + "X-KESTRIN-CV: v5\r\n" + kLocation), Verdict::noVersion, 0, 0, "",
         ""},
        {"version 7abc", notify(kId + "X-KESTRIN-CV: 7abc\r\n" + kLocation), Verdict::accepted, 7, 900, "dev-7", loc},
        {"version 2^40 saturates", notify(kId + "X-KESTRIN-CV: 1099511627776\r\n" + kLocation), Verdict::accepted,
         0xFFFFFFFFu, 900, "dev-7", loc},
        {"version 2^32 - 1", notify(kId + "X-KESTRIN-CV: 4294967295\r\n" + kLocation), Verdict::accepted,
         0xFFFFFFFFu, 900, "dev-7", loc},
        {"no version", notify(kId + kLocation), Verdict::noVersion, 0, 0, "", ""},
        {"empty id", notify("X-KESTRIN-ID:\r\n" + kCv + kLocation), Verdict::noDeviceId, 0, 0, "", ""},
        {"no location", notify("NTS: ssdp:byebye\r\n" + kId + kCv + "\r\n"), Verdict::noLocation, 0, 0, "", ""},
        {"header names in mixed case", notify("x-Kestrin-Id: dev-7\r\nX-kestrin-cv: 5\r\nLocation: " +
                                              std::string(loc) + "\r\n"),
         Verdict::accepted, 5, 900, "dev-7", loc},
        {"a later field overrides", notify(kId + kCv + "X-KESTRIN-CV: 6\r\n" + kLocation), Verdict::accepted, 6, 900,
         "dev-7", loc},
        {"max-age with blanks", notify(kId + kCv + kLocation + "CACHE-CONTROL: max-age = 1800\r\n"),
         Verdict::accepted, 5, 1800, "dev-7", loc},
        {"max-age quoted, other directives", notify(kId + kCv + kLocation +
                                                    "Cache-Control: no-cache, MAX-AGE=\"120\"\r\n"),
         Verdict::accepted, 5, 120, "dev-7", loc},
        {"cache-control without max-age", notify(kId + kCv + kLocation + "CACHE-CONTROL: no-cache\r\n"),
         Verdict::accepted, 5, 900, "dev-7", loc},
        {"max-age 0", notify(kId + kCv + kLocation + "CACHE-CONTROL: max-age=0\r\n"), Verdict::accepted, 5, 900,
         "dev-7", loc},
        {"max-age negative", notify(kId + kCv + kLocation + "CACHE-CONTROL: max-age=-60\r\n"), Verdict::accepted, 5,
         900, "dev-7", loc},
        {"max-age empty", notify(kId + kCv + kLocation + "CACHE-CONTROL: max-age=\r\n"), Verdict::accepted, 5, 900,
         "dev-7", loc},
        {"max-age not a number", notify(kId + kCv + kLocation + "CACHE-CONTROL: max-age=soon\r\n"),
         Verdict::accepted, 5, 900, "dev-7", loc},
        {"max-age 2^40 held to a day", notify(kId + kCv + kLocation + "CACHE-CONTROL: max-age=1099511627776\r\n"),
         Verdict::accepted, 5, Ssdp::kMaxSsdpLifetimeSecs, "dev-7", loc},
        // A continuation line carries no name, so it sets nothing; the
        // location it would extend stays as the line gave it.
        {"folded line ignored", notify(kId + kCv + kLocation + " X-KESTRIN-CV: 9\r\n"), Verdict::accepted, 5, 900,
         "dev-7", loc},
        // Fields before a malformed line still count.
        {"malformed after the fields", notify(kId + kCv + kLocation + "Bad Name: x\r\n"), Verdict::accepted, 5, 900,
         "dev-7", loc},
        {"malformed before the location", notify(kId + kCv + "Bad Name: x\r\n" + kLocation), Verdict::noLocation, 0,
         0, "", ""},
        {"no closing empty line", notify(kId + kCv + kLocation), Verdict::accepted, 5, 900, "dev-7", loc},
        {"last field unterminated", notify(kId + kCv + "LOCATION: http://10.0.0.7/x"), Verdict::noLocation, 0, 0, "",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ssdp::Announcement out;
        // A marker value: if it survives, a refused datagram did not write the id. This matters
        // for rows such as the one without a location, where a good id was read before the
        // refusal.
        out.deviceId = "untouched";
        const Verdict verdict = Ssdp::parseNotify(bytesOf(c.datagram), out);
        EXPECT_EQ(verdict, c.verdict);
        // An accepted datagram must overwrite the marker, which the comparison with c.deviceId
        // below covers.
        if (c.verdict == Verdict::accepted) {
            EXPECT_EQ(out.configurationVersion, c.version);
            EXPECT_EQ(out.lifetimeSecs, c.lifetimeSecs);
            EXPECT_EQ(out.deviceId, c.deviceId);
            EXPECT_EQ(out.location, c.location);
        } else {
            EXPECT_EQ(out.deviceId, "untouched");
        }
    }
}

TEST(SsdpNotify, SixtyFifthFieldIsNotRead)
{
    // Id and location are fields 1 and 2 and the 62 fillers make 64, so anything appended is the
    // 65th.
    std::string headers = kId + kLocation;
    for (int i = 0; i < 62; ++i) {
        headers += "X-Filler-" + std::to_string(i) + ": f\r\n";
    }
    // Each header line ends in exactly one newline, so this count guards the arithmetic above. If
    // it were off, the test would no longer sit on the limit.
    ASSERT_EQ(std::count(headers.begin(), headers.end(), '\n'), 64);
    Ssdp::Announcement out;
    // The version comes last as field 65 and goes unread, hence noVersion.
    EXPECT_EQ(Ssdp::parseNotify(bytesOf(notify(headers + kCv)), out), Verdict::noVersion);
    // With the version in front the datagram still has 65 fields, but the one left out is now a
    // filler. Going past the limit therefore does not refuse a datagram by itself.
    EXPECT_EQ(Ssdp::parseNotify(bytesOf(notify(kCv + headers)), out), Verdict::accepted);
}

TEST(SsdpNotify, ReadsOnlyWithinTheDatagram)
{
    // The version's digits run on past the datagram's end in memory.
    const std::string memory = notify(kId + kLocation + "X-KESTRIN-CV: 4") + "2\r\n";
    Ssdp::Announcement out;
    // Dropping the last three bytes, "2\r\n", leaves the version line as "4" without its CR LF. An
    // unfinished line sets nothing, so the result is neither 4 nor the 42 that a read past the
    // span would find.
    ASSERT_EQ(Ssdp::parseNotify(bytesOf(memory).first(memory.size() - 3), out), Verdict::noVersion);
    ASSERT_EQ(Ssdp::parseNotify(bytesOf(memory), out), Verdict::accepted);
    EXPECT_EQ(out.configurationVersion, 42u);
}

TEST(SsdpNotify, LeadingDecimal)
{
    // Leading blanks, a tab and one sign are accepted, and reading stops at the first character
    // that is not a digit. Without digits the result is 0, so a caller cannot tell "" from "0".
    // Both ends are held at 2^32 - 1 in size, even for numbers too long for 64 bits.
    const std::pair<const char*, int64_t> cases[] = {
        {"0", 0},           {"17", 17},         {"  +17x", 17},   {"\t-4", -4},     {"", 0},
        {"-", 0},           {"x1", 0},          {"4294967295", 4294967295ll},      {"4294967296", 4294967295ll},
        {"99999999999999999999999", 4294967295ll}, {"-99999999999999999999", -4294967295ll},
    };
    for (const auto& [text, value] : cases) {
        EXPECT_EQ(Ssdp::readLeadingDecimal(text), value) << text;
    }
}

// sockaddr_storage has room and alignment for either family, so both helpers can return the same
// type by value.
sockaddr_storage ipv4(const char* address)
{
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    // The port is in network byte order. Accepted locations name port 8080 or none, so the
    // sender's port takes no part in the check.
    in->sin_port = htons(1900);
    ::inet_pton(AF_INET, address, &in->sin_addr);
    return storage;
}

sockaddr_storage ipv6(const char* address)
{
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in6*>(&storage);
    in->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &in->sin6_addr);
    return storage;
}

TEST(SsdpNotify, LocationMustNameTheSendersAddress)
{
    const sockaddr_storage sender = ipv4("192.168.4.20");
    // The IPv4-mapped form, in which a dual-stack IPv6 socket reports an IPv4 peer. It has to
    // count as the same address as the plain one.
    const sockaddr_storage mapped = ipv6("::ffff:192.168.4.20");
    const sockaddr_storage native6 = ipv6("fd00::20");
    struct Case
    {
        const char* location;
        // A pointer, so that the last row can pass no sender at all.
        const sockaddr_storage* sender;
        bool fetched;
    };
    // The host must be a plain dotted quad equal to the sender's address. 3232236564 is 192·2^24 +
    // 168·2^16 + 4·2^8 + 20, the sender's address in another spelling, and "020" is read as octal
    // 16 by some address readers. An IPv6 literal is refused even when it is the sender's own.
    const Case cases[] = {
        {"http://192.168.4.20:8080/core.json", &sender, true},
        {"HTTPS://192.168.4.20/core.json", &sender, true},
        {"http://192.168.4.20", &sender, true},
        {"http://192.168.4.20:8080/core.json", &mapped, true},
        {"http://192.168.4.21:8080/core.json", &sender, false},    // another host
        {"http://127.0.0.1:8080/core.json", &sender, false},       // our own loopback
        {"http://device.local:8080/core.json", &sender, false},    // a host name
        {"http://localhost/core.json", &sender, false},
        {"http://3232236564/core.json", &sender, false},           // the same address as one number
        {"http://192.168.4.020/core.json", &sender, false},        // not the strict dotted quad
        {"http://user:pw@192.168.4.20/core.json", &sender, false}, // user part
        {"ftp://192.168.4.20/core.json", &sender, false},
        {"file:///etc/passwd", &sender, false},
        {"/core.json", &sender, false},
        {"192.168.4.20:8080/core.json", &sender, false},
        {"", &sender, false},
        {"http://[fd00::20]/core.json", &native6, false},
        {"http://192.168.4.20/core.json", &native6, false},
        {"http://192.168.4.20/core.json", nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Ssdp::locationIsAtSender(c.location, c.sender), c.fetched) << c.location;
    }
}

} // namespace
