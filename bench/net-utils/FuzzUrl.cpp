// Feeds arbitrary text to the URL splitter.  Every part must lie inside the
// text, the port must be a port, a well-formed URL must have a host (or be a
// bare path), and the relay link's split must agree with the parts.
#include "bench/fuzz/FuzzChecks.hpp"
#include "runtime/utils/Url.hpp"

#include <cstdint>
#include <string>
#include <string_view>

using FuzzChecks::check;
using FuzzChecks::inside;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Utils::UrlParts parts;
    const bool wellFormed = Utils::splitUrl(text, parts);
    for (std::string_view part : {parts.scheme, parts.username, parts.password, parts.host, parts.portText,
                                  parts.target, parts.path, parts.query, parts.fragment}) {
        check(inside(part, text));
    }
    check(parts.port >= 0 && parts.port <= 65535);
    check(parts.port == 0 || parts.hasPort);
    check(!wellFormed || !parts.host.empty() || (!text.empty() && text.front() == '/'));
    check(parts.host.find_first_of("/?#@") == std::string_view::npos);

    const std::string copy(text);
    std::string scheme, host, path;
    int32_t port = -1;
    Utils::parseUrl(copy, scheme, host, port, path);
    check(scheme == parts.scheme && host == parts.host && port == parts.port && path == parts.target);
    Utils::transportFromScheme(scheme);
    return 0;
}
