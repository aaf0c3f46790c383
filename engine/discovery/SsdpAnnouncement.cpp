/*
 * Turns one NOTIFY datagram into an announcement and checks that the URL it names lies on the
 * sending host. parseNotify works in stages (request line, header block, needed values) and
 * returns the verdict of the first one that fails. The id and location it hands out are views, so
 * the datagram's bytes must outlive them. locationIsAtSender is a separate step that needs the
 * sender's socket address, which parseNotify never sees.
 */
#include "engine/discovery/SsdpAnnouncement.hpp"

#include "runtime/utils/Http.hpp"
#include "runtime/utils/Text.hpp"
#include "runtime/utils/Url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace Ssdp
{
namespace
{

constexpr std::string_view kMethod = "NOTIFY * ";

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // Equal sizes keep strncasecmp inside both views; empty views, whose data pointer may be null,
    // never reach it.
    return a.size() == b.size() && (a.empty() || ::strncasecmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace

int64_t readLeadingDecimal(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
        ++at;
    }
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // Clamping at every digit also keeps the arithmetic in range: value is at most 4294967295
        // before the step, so ten times that plus 9 fits easily in 64 bits.
        value = std::min<int64_t>(value * 10 + (text[at] - '0'), kDecimalCeiling);
    }
    return negative ? -value : value;
}

Verdict parseNotify(std::span<const uint8_t> datagram, Announcement& out)
{
    const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    if (text.size() < kMethod.size() || !equalsIgnoringCase(text.substr(0, kMethod.size()), kMethod)) {
        return Verdict::notNotify;
    }
    // Only the nine characters of kMethod are compared; the rest of the request line is passed
    // over unchecked.
    const size_t lineEnd = text.find("\r\n");
    if (lineEnd == std::string_view::npos) {
        return Verdict::noRequestLine;
    }
    std::array<Utils::HttpHeaderField, kMaxHeaderFields> fields;
    Utils::HttpHead head;
    // Malformed or unfinished blocks still give the fields read before the
    // fault: devices in the field often omit the closing empty line.
    Utils::parseHttpHeaders(text.substr(lineEnd + 2), Utils::HttpHeadForm::headerBlock, head, fields);
    if (head.fieldCount == 0) {
        return Verdict::noHeaderField;
    }

    Announcement found;
    int64_t version = 0;
    int64_t maxAge = 0;
    // A repeated header replaces the earlier one, so the last occurrence counts, even when its
    // value is empty.
    for (size_t i = 0; i < head.fieldCount; ++i) {
        const Utils::HttpHeaderField& field = fields[i];
        if (equalsIgnoringCase(field.name, "X-KESTRIN-ID")) {
            found.deviceId = field.value;
        } else if (equalsIgnoringCase(field.name, "X-KESTRIN-CV")) {
            version = readLeadingDecimal(field.value);
        } else if (equalsIgnoringCase(field.name, "LOCATION")) {
            found.location = field.value;
        } else if (equalsIgnoringCase(field.name, "CACHE-CONTROL")) {
            // The key finder reads NUL-terminated text.
            const std::string value(field.value);
            std::array<char, kMaxAgeTextCapacity + 1> age{};
            bool present = false;
            const size_t length = Utils::findKeyValue(value.c_str(), "max-age", age.data(), kMaxAgeTextCapacity,
                                                      &present);
            maxAge = present && length > 0 ? readLeadingDecimal(std::string_view(age.data(), length)) : 0;
        }
    }
    if (version < 1) {
        return Verdict::noVersion;
    }
    if (found.deviceId.empty()) {
        return Verdict::noDeviceId;
    }
    if (found.location.empty()) {
        return Verdict::noLocation;
    }
    // The cast loses nothing: readLeadingDecimal saturates at 4294967295, and values below 1 were
    // refused above.
    found.configurationVersion = static_cast<uint32_t>(version);
    // For example, 1800 is kept, 100000 is cut to 86400, and a zero, negative or missing max-age
    // gives 900.
    found.lifetimeSecs = maxAge >= 1 ? std::min(maxAge, kMaxSsdpLifetimeSecs) : kDefaultLifetimeSecs;
    out = found;
    return Verdict::accepted;
}

bool locationIsAtSender(std::string_view location, const sockaddr_storage* sender)
{
    if (sender == nullptr) {
        return false;
    }
    in_addr senderAddress{};
    if (sender->ss_family == AF_INET) {
        senderAddress = reinterpret_cast<const sockaddr_in*>(sender)->sin_addr;
    } else if (sender->ss_family == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(sender)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&six)) {
            return false;
        }
        // A mapped address holds its IPv4 part in bytes 12 to 15, in network order like sin_addr,
        // so the two forms compare directly.
        std::memcpy(&senderAddress, six.s6_addr + 12, sizeof(senderAddress));
    } else {
        return false;
    }
    Utils::UrlParts parts;
    if (!Utils::splitUrl(location, parts) || parts.hasUserInfo ||
        !(equalsIgnoringCase(parts.scheme, "http") || equalsIgnoringCase(parts.scheme, "https"))) {
        return false;
    }
    // inet_pton takes only the strict dotted quad: no names, no short forms.
    const std::string host(parts.host);
    in_addr named{};
    // A NUL inside the host is refused first because inet_pton stops there: it would accept the
    // address in front and ignore whatever follows.
    if (host.size() > INET_ADDRSTRLEN || host.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, host.c_str(), &named) != 1) {
        return false;
    }
    return named.s_addr == senderAddress.s_addr;
}

} // namespace Ssdp
