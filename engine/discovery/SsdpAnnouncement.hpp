#pragma once

// The reading of one SSDP NOTIFY datagram, as a pure function: no socket,
// clock, lock or log inside, so it can be tested and fuzzed on its own.  The
// discovery manager's handler wraps it with its bookkeeping.
//
// Every byte read is checked against the datagram's end; the datagram need
// not end with a NUL and may hold any bytes.  Reentrant, never throws.

#include <cstdint>
#include <span>
#include <string_view>

#include <sys/socket.h>

namespace Ssdp
{

// Lifetime of an announcement without a usable max-age, seconds.
inline constexpr int64_t kDefaultLifetimeSecs = 900;
// Longest lifetime an announcement gets, seconds (24 h).  A device's max-age
// is its own word, and one that announced a lifetime of years and then fell
// silent would keep its entry, and every talk group of its document, for as
// long as the engine runs; devices re-announce within minutes, so a day
// costs a live device nothing.
inline constexpr int64_t kMaxSsdpLifetimeSecs = 24 * 60 * 60;
// Header fields of one datagram that are read; later ones are not.
inline constexpr size_t kMaxHeaderFields = 64;
// Characters of a max-age value that are read; a longer value is cut there.
inline constexpr size_t kMaxAgeTextCapacity = 255;
// Decimal values read from a header saturate here, so a hostile 2^40 reads
// as the largest 32-bit version instead of wrapping to a small one.
inline constexpr int64_t kDecimalCeiling = 0xFFFFFFFFll;

// Why a datagram was not taken.
enum class Verdict
{
    accepted,
    notNotify,        // does not begin with "NOTIFY * " (any case)
    noRequestLine,    // no CR LF after the request line
    noHeaderField,    // not one complete header field
    noVersion,        // X-KESTRIN-CV missing, or below 1
    noDeviceId,       // X-KESTRIN-ID missing or empty
    noLocation,       // LOCATION missing or empty
};

// What an accepted NOTIFY says; the views point into the datagram.
struct Announcement
{
    std::string_view deviceId;
    std::string_view location;
    uint32_t configurationVersion = 0;
    // max-age when given and at least 1 (at most kMaxSsdpLifetimeSecs), else
    // kDefaultLifetimeSecs.
    int64_t lifetimeSecs = kDefaultLifetimeSecs;
};

// Reads a NOTIFY; out is written only when the verdict is accepted.
Verdict parseNotify(std::span<const uint8_t> datagram, Announcement& out);

// The signed decimal number at the start of text (leading blanks and one
// sign allowed) up to its first non-digit; 0 when there is no digit.
// Saturates at +-kDecimalCeiling.
int64_t readLeadingDecimal(std::string_view text);

// True when location is an http or https URL without user part whose host is
// an IPv4 literal equal to the sender's address (an IPv4-mapped IPv6 sender
// counts as its IPv4 address).  Anything else (a host name, another address,
// an IPv6 literal, no sender) is false: a device document is fetched only
// from the host that announced it, so a datagram from anywhere on the LAN
// cannot make us connect, with our client certificate, where it likes.
bool locationIsAtSender(std::string_view location, const sockaddr_storage* sender);

} // namespace Ssdp
