#include "runtime/utils/Url.hpp"

#include "runtime/utils/Env.hpp"

#include <cstring>

namespace Utils
{

namespace
{
// The port text's number when it is one below 65536, else 0.  parseUInt32
// wants a terminated text; a port text longer than any number is refused
// before it is copied.
int32_t portValue(std::string_view text)
{
    char buffer[16];
    if (text.empty() || text.size() >= sizeof(buffer)) {
        return 0;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = 0;
    uint32_t value = 0;
    if (!parseUInt32(buffer, &value) || value > 65535) {
        return 0;
    }
    return static_cast<int32_t>(value);
}

void splitTarget(std::string_view target, UrlParts& out)
{
    out.target = target;
    std::string_view rest = target;
    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        out.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    const size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        out.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    if (!rest.empty() && rest.front() == '/') {
        out.path = rest.substr(1);
    }
}
} // namespace

bool splitUrl(std::string_view text, UrlParts& out)
{
    out = UrlParts{};

    if (!text.empty() && text.front() == '/') {
        splitTarget(text, out);
        return true;
    }

    // A scheme is the text before the first ':' when "//" follows it and
    // nothing before it belongs to a path, query or fragment.
    std::string_view rest = text;
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.substr(colon, 3) == "://" &&
        text.substr(0, colon).find_first_of("/?#") == std::string_view::npos) {
        out.hasScheme = true;
        out.scheme = text.substr(0, colon);
        rest = text.substr(colon + 3);
    }

    const size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    if (authorityEnd != std::string_view::npos) {
        splitTarget(rest.substr(authorityEnd), out);
    }

    bool wellFormed = out.hasScheme && !out.scheme.empty() && !rest.empty();

    // A host cannot hold '@', so the last one ends the user part.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        out.hasUserInfo = true;
        const std::string_view userInfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const size_t separator = userInfo.find(':');
        out.username = userInfo.substr(0, separator);
        if (separator != std::string_view::npos) {
            out.password = userInfo.substr(separator + 1);
        }
        wellFormed = wellFormed && !userInfo.empty() && separator != std::string_view::npos;
    }

    const size_t portSeparator = authority.find(':');
    out.host = authority.substr(0, portSeparator);
    if (portSeparator != std::string_view::npos) {
        out.hasPort = true;
        out.portText = authority.substr(portSeparator + 1);
        out.port = portValue(out.portText);
        wellFormed = wellFormed && !out.portText.empty();
    }
    return wellFormed && !out.host.empty();
}

void parseUrl(const std::string& url, std::string& scheme, std::string& host, int32_t& port, std::string& path)
{
    UrlParts parts;
    splitUrl(url, parts);
    scheme.assign(parts.scheme);
    host.assign(parts.host);
    port = parts.port;
    path.assign(parts.target);
}

int transportFromScheme(const std::string& scheme)
{
    if (scheme == "tcp") {
        return 0;
    }
    if (scheme == "wss") {
        return 1;
    }
    if (scheme == "quic") {
        return 2;
    }
    return -1;
}

int splitUrlPath(char* path, char** parts, int maxParts)
{
    if (path == nullptr || path[0] == '\0' || parts == nullptr) {
        return -1;
    }
    int count = 0;
    char* cursor = path;
    while (count < maxParts) {
        while (*cursor == '/') {
            ++cursor;
        }
        if (*cursor == '\0') {
            break;
        }
        parts[count++] = cursor;
        while (*cursor != '\0' && *cursor != '/') {
            ++cursor;
        }
        if (*cursor == '\0') {
            break;
        }
        *cursor++ = '\0';
    }
    return count;
}

namespace
{
void splitQueryPair(char* start, UrlQueryParam& param)
{
    param.name = start;
    param.value = nullptr;
    char* equals = std::strchr(start, '=');
    if (equals != nullptr) {
        *equals = '\0';
        param.value = equals + 1;
    }
}
} // namespace

int parseUrlQuery(char* query, char delimiter, UrlQueryParam* params, int maxParams)
{
    if (query == nullptr || query[0] == '\0' || params == nullptr) {
        return -1;
    }
    if (maxParams <= 0) {
        return 0;
    }
    int count = 0;
    char* start = query;
    // A NUL delimiter would find the text's own end: treat it as absent.
    char* next = delimiter == '\0' ? nullptr : std::strchr(start, delimiter);
    while (count + 1 < maxParams && next != nullptr) {
        *next = '\0';
        splitQueryPair(start, params[count++]);
        start = next + 1;
        next = std::strchr(start, delimiter);
    }
    splitQueryPair(start, params[count++]);
    return count;
}

} // namespace Utils
